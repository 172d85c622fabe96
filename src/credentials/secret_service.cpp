// The Secret Service backend of the keychain store, on libsecret.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <libsecret/secret.h>

#include "credentials/secret_service.hpp"
#include "core/logging.hpp"

namespace credentials::keychain {

namespace {

constexpr std::string_view target = "kel_data_lib::credentials::keychain";

// The static lets callers keep the pointer for the whole run. The attribute names passed to
// libsecret must be the two listed here, each followed by its value, with a null to end the list.
const SecretSchema* schema() {
    // Items are matched by their two attributes alone, so items written by
    // other tools under the same service and account are found too.
    static const SecretSchema value = {
        "org.kel-data.Credentials",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// unique_ptr calls its deleter only for a non-null pointer, so neither of these two has to test
// for null.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectDeleter {
    // Gives up one reference; the object goes away only when no one else holds it.
    void operator()(gpointer object) const { g_object_unref(object); }
};

// The limit covers one call of the function passed in, however many requests it makes. A write
// passes through here twice, once for the collection and once for the store, so it can take up to
// about two limits.
std::optional<SecretError> limited(std::string_view operation,
                                   const std::function<void(GCancellable*, GError**)>& call) {
    return run_with_time_limit(operation, secret_service_time_limit, call);
}

// The object path of the collection new items go to. A missing default collection or a locked one
// would make the daemon ask the user to create or unlock a keyring: those count as failures, so
// that no prompt is ever left open behind a secret that went to the file instead.
std::expected<std::string, SecretError> default_collection() {
    std::optional<std::string> path;
    bool locked = false;
    const auto failure = limited("collection", [&](GCancellable* cancellable, GError** error) {
        std::unique_ptr<SecretService, GObjectDeleter> service(
            secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, error));
        // An early return leaves path empty. If libsecret filled in error, limited reports that;
        // if not, the missing path is reported below as having no default keyring.
        if (!service) return;
        std::unique_ptr<SecretCollection, GObjectDeleter> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error));
        if (!collection) return;
        locked = secret_collection_get_locked(collection.get()) != FALSE;
        // Copied into a string here because the text belongs to the collection, which is released
        // when this lambda ends.
        path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    });
    // A failed request is reported first, since path and locked say nothing reliable after one.
    if (failure) return std::unexpected(*failure);
    if (!path) return std::unexpected(SecretError{false, "Secure storage has no default keyring"});
    if (locked) return std::unexpected(SecretError{false, "The default keyring is locked"});
    return std::move(*path);
}

class SecretServiceBackend final : public SecretBackend {
public:
    std::expected<std::string, SecretError> read(std::string_view service, std::string_view account) override {
        // A string_view need not end in a null character, which the C calls rely on, so each is
        // copied first.
        const std::string s(service), a(account);
        gchar* secret = nullptr;
        const auto failure = limited("read", [&](GCancellable* cancellable, GError** error) {
            secret = secret_password_lookup_nonpageable_sync(schema(), cancellable, error, "service", s.c_str(),
                                                             "account", a.c_str(), nullptr);
        });
        if (failure) {
            if (secret != nullptr) secret_password_free(secret);
            return std::unexpected(*failure);
        }
        // No result and no error means that no item matched. The true flag marks this as not
        // found, which sets it apart from a store that could not answer.
        if (secret == nullptr) return std::unexpected(SecretError{true, std::string(not_found_text)});
        std::string out(secret);
        // Memory from libsecret must go back through its own function, which also wipes the secret
        // before freeing it.
        secret_password_free(secret);
        return out;
    }

    // Asks whether a write could succeed without storing anything. The answer holds only for the
    // moment, as the keyring may be locked afterwards, so write looks the collection up again.
    std::expected<void, SecretError> writable() override {
        if (auto path = default_collection(); !path) return std::unexpected(path.error());
        return {};
    }

    std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        // Naming the collection by its path, never by the alias, keeps libsecret from creating one.
        auto collection = default_collection();
        if (!collection) return std::unexpected(collection.error());
        const std::string s(service), a(account), value(secret);
        // The label is what keyring tools show to the user; lookups go by the two attributes and
        // ignore it.
        const std::string label = s + " " + a;
        gboolean stored = FALSE;
        const auto failure = limited("store", [&](GCancellable* cancellable, GError** error) {
            stored = secret_password_store_sync(schema(), collection->c_str(), label.c_str(), value.c_str(),
                                                cancellable, error, "service", s.c_str(), "account", a.c_str(),
                                                nullptr);
        });
        if (failure) return std::unexpected(*failure);
        // Covers a false result that came without an error, so that a secret is never reported as
        // stored when it was not.
        if (!stored) return std::unexpected(SecretError{false, "Secure storage refused the item"});
        return {};
    }

    std::expected<void, SecretError> remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        gboolean removed = FALSE;
        const auto failure = limited("delete", [&](GCancellable* cancellable, GError** error) {
            removed = secret_password_clear_sync(schema(), cancellable, error, "service", s.c_str(), "account",
                                                 a.c_str(), nullptr);
        });
        if (failure) return std::unexpected(*failure);
        // A false result without an error means there was nothing to delete; it carries the same
        // not-found flag as read, so a caller can treat it as already gone.
        if (!removed) return std::unexpected(SecretError{true, std::string(not_found_text)});
        return {};
    }
};

}  // namespace

// Runs call on the calling thread while a second thread waits to cancel it, so call must pass the
// cancellable on to whatever may block; one that ignores it is not cut short. It must not throw
// either: leaving before the join would destroy a running thread object and end the program.
std::optional<SecretError> run_with_time_limit(std::string_view operation, std::chrono::milliseconds limit,
                                               const std::function<void(GCancellable*, GError**)>& call) {
    std::unique_ptr<GCancellable, GObjectDeleter> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Everything the thread captures is declared before it and stays alive until the join.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate handles early wake-ups and a call that finished before the wait began.
        // With a limit of 200 ms and a call taking 50, the wait ends at about 50 and nothing is
        // cancelled.
        if (!finished.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable.get());
    });
    // GLib expects an error pointer to start out null.
    GError* raw_error = nullptr;
    call(cancellable.get(), &raw_error);
    {
        // Setting the flag under the lock closes the gap between the watchdog's test of it and its
        // going to sleep, in which the notification would be lost.
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();

    std::unique_ptr<GError, GErrorDeleter> error(raw_error);
    // Only the error decides the outcome, so a call that succeeds just as the limit runs out still
    // counts as a success.
    if (!error) return std::nullopt;
    // Cancellation is told apart by its error code, since GLib's own message would not say that
    // the time limit was the cause.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        logging::warn(target, "Secure storage did not answer a {} request within {} ms", operation, limit.count());
        return SecretError{false, "Secure storage did not answer in time"};
    }
    return SecretError{false, error->message != nullptr ? error->message : "Secure storage failed"};
}

// The backend has no fields, so each call can hand out a new one with nothing to share between
// them.
std::shared_ptr<SecretBackend> secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace credentials::keychain
