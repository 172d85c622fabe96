/*
 * Creates and deletes whole buckets and reads and writes their policies, with a storage client
 * built for each call. Every command checks its arguments, gets a BucketActionClient that ties the
 * call to the profile the page was opened with, and sends its requests through blocking_within.
 * Those answers have two layers: an empty outer value means the time ran out, an inner error came
 * from the request itself. Saving a policy also holds one shared lock, because it reads, compares
 * and then writes. Creating and deleting finish by dropping the bucket listings kept for the
 * profile.
 */
#include "commands/bucket_management.hpp"

#include <arpa/inet.h>

#include <string>
#include <variant>

#include "commands/frame.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "util/async_rwlock.hpp"

namespace commands::bucket_management {

namespace {

// Plain ASCII ranges, so upper case and the bytes of multi-byte characters fail whatever the
// locale is.
bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_dotted_ipv4(std::string_view name) {
    // inet_pton reads up to a terminating zero, which a string_view need not have, hence the copy.
    const std::string text(name);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

AppResult<void> validate_bucket_name(std::string_view name) {
    bool valid = name.size() >= 3 && name.size() <= 63 && is_letter_or_digit(name.front()) &&
                 is_letter_or_digit(name.back()) && name.find("..") == std::string_view::npos && !is_dotted_ipv4(name);
    // Looks at the inner characters too: "my-logs.2024" passes, "my_logs" fails at the underscore.
    for (const char c : name)
        if (!is_letter_or_digit(c) && c != '.' && c != '-') valid = false;
    if (valid) return {};
    return std::unexpected(AppError::config(
        "Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a letter or "
        "number."));
}

}  // namespace commands::bucket_management

namespace commands::bucket_management {

namespace {

// Serves twice per request: as the limit of the storage call itself and as the limit of the wait
// for it in blocking_within.
constexpr auto request_limit = std::chrono::seconds(120);

// The flag is the one blocking_within hands to the request, passed on so that the storage call can
// notice a cancellation.
s3::CallOptions limited(std::shared_ptr<std::atomic<bool>> cancel) {
    return s3::CallOptions{request_limit, std::move(cancel)};
}

// Requests under the time limit, made outside the coroutines and kept in a named
// variable there: g++ 12 destroys lambdas made inside a coroutine, and
// temporaries inside a co_await, twice.
auto head_bucket_call(s3::Client client, std::string bucket) {
    // Captures by copy, here and in the calls below, so the request holds no reference into the
    // coroutine that started it.
    return [=](std::shared_ptr<std::atomic<bool>> cancel) { return client.head_bucket(bucket, limited(cancel)); };
}
// An empty location means that the request names no region; create_bucket decides when that is
// right.
auto create_bucket_call(s3::Client client, std::string bucket, std::optional<std::string> location) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) {
        return client.create_bucket(bucket, location, limited(cancel));
    };
}
auto delete_bucket_call(s3::Client client, std::string bucket) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) { return client.delete_bucket(bucket, limited(cancel)); };
}
auto read_policy_call(s3::Client client, std::string bucket) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) { return client.get_bucket_policy(bucket, limited(cancel)); };
}
// One call for both outcomes of a save: a text replaces the stored policy, no text deletes it.
auto write_policy_call(s3::Client client, std::string bucket, std::optional<std::string> policy) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) {
        return policy ? client.put_bucket_policy(bucket, *policy, limited(cancel))
                      : client.delete_bucket_policy(bucket, limited(cancel));
    };
}

// Strips one white space character after another from the front. An empty text is blank, and the
// first other character ends the search, so a no-break space followed by "eu" is not blank.
bool is_blank(std::string_view text) {
    // Unicode white space: ASCII blanks, NEL, NBSP and the U+2000 block among others.
    static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                                "\u3000"};
    while (!text.empty()) {
        const char c = text.front();
        // The range covers tab, line feed, vertical tab, form feed and carriage return.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            text.remove_prefix(1);
            continue;
        }
        bool matched = false;
        for (const auto space : wide) {
            if (text.starts_with(space)) {
                // The wide characters take two or three bytes in UTF-8, so the whole match is
                // removed; cutting one byte would leave a broken rest that matches nothing.
                text.remove_prefix(space.size());
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

// The one lock that makes a policy's read-compare-write exclusive in this application.
util::AsyncRwLock<std::monostate>& policy_writes() {
    // Built on the first call and shared by all later ones. It guards no data, only the order of
    // the saves, and it is not split by bucket: a save to one bucket also waits for a save to
    // another.
    static util::AsyncRwLock<std::monostate> lock;
    return lock;
}

}  // namespace

AppResult<json::Value> parse_policy(std::string_view text) {
    // Counts bytes before any parsing: 20 x 1024 = 20480 is still accepted, 20481 is not.
    // put_bucket_policy applies the same limit to the new, the expected and the stored text.
    if (text.size() > 20480) return std::unexpected(AppError::config("Bucket policies must be at most 20 KB."));
    // A repeated key is refused: a lenient reader would keep one of them and drop the other statement.
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(AppError::config("Invalid policy JSON: " + value.error().message));
    if (!value->is_object()) return std::unexpected(AppError::config("A bucket policy must be a JSON object."));
    return std::move(*value);
}

// Walks both values together, so key order and layout do not matter while array order does:
// {"a":1,"b":2} equals {"b":2,"a":1}, but ["x","y"] differs from ["y","x"].
bool same_policy(const json::Value& a, const json::Value& b) {
    // Must come before the comparisons below: it keeps numbers of different kinds apart, and it
    // lets the branches look at the type of a alone.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding every key of a in b proves that b has no further key. Without
        // this test an added member in b would go unnoticed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_policy(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_policy(a[i], b[i])) return false;
        return true;
    }
    // Only values without members get here, and their types are already known to be equal.
    return a == b;
}

// Ties an action to the profile its page showed. If the user switches profiles while a dialog is
// open, the ids differ and nothing is sent to the wrong account.
asio::awaitable<AppResult<BucketActionClient>> bucket_action_client(run::App& app,
                                                                    const std::optional<std::string>& expected_profile_id,
                                                                    const std::optional<std::string>& region) {
    auto active = co_await frame::active_profile_or(app, AppError::profile_not_found("No active profile selected"));
    if (!active) co_return std::unexpected(active.error());
    // A page that sends no profile id is refused as well, so a caller cannot skip the check by
    // leaving it out.
    if (!expected_profile_id || *expected_profile_id != active->id)
        co_return std::unexpected(AppError::config("The active profile changed. Reopen the bucket action."));
    auto config = s3::client::load_sdk_config(*active, region);
    auto client = s3::client::client_from_sdk_config(config, *active);
    if (!client) co_return std::unexpected(client.error());
    // Worked out before the return below moves the profile and the client away. Either sign is
    // enough: the kind of credentials, or an endpoint in the finished client configuration.
    const bool custom = std::holds_alternative<credentials::manager::CustomEndpoint>(active->credential_type) ||
                        client->config().endpoint.has_value();
    co_return BucketActionClient{std::move(*active), std::move(*client), custom};
}

// Tells three cases apart: a text, a bucket without a policy, and a failure. The client and bucket
// are references, so the caller must keep both alive until the answer is in.
asio::awaitable<AppResult<std::optional<std::string>>> read_bucket_policy(run::App& app, const s3::Client& client,
                                                                         const std::string& bucket) {
    auto call = read_policy_call(client, bucket);  // named: see head_bucket_call
    auto answer = co_await app.runtime.blocking_within(request_limit, std::move(call));
    if (!answer) co_return std::unexpected(AppError::s3("Reading bucket policy timed out."));
    if (*answer) co_return std::optional<std::string>(std::move(**answer));
    const auto& error = answer->error();
    // The service reports a missing policy as an error, but for the callers it is a normal state.
    // Other errors, such as a denied read, must not look like it, or a save could overwrite a
    // policy nobody has seen.
    if (error.is_service() && error.code() == "NoSuchBucketPolicy") co_return std::nullopt;
    co_return std::unexpected(AppError::s3("Could not read bucket policy: " + error.report()));
}

asio::awaitable<run::Outcome> create_bucket(run::App& app, run::Args args) {
    auto name = args.required<std::string>("bucketName");
    if (!name) co_return std::unexpected(name.error());
    auto region = args.required<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());
    const auto refuse = [](AppError error) { return run::answer(AppResult<void>(std::unexpected(std::move(error)))); };

    // Refused before a client is built, because the region goes into its configuration.
    if (is_blank(*region)) co_return refuse(AppError::config("Enter a region for the bucket."));
    const std::optional<std::string> action_region = *region;
    auto action = co_await bucket_action_client(app, *expected, action_region);
    if (!action) co_return refuse(action.error());
    if (auto valid = validate_bucket_name(*name); !valid) co_return refuse(valid.error());

    // In us-east-1, S3 can answer a repeated creation of one's own bucket with success, so an
    // existing bucket has to be found beforehand. Elsewhere the creation request itself has to
    // report it.
    const bool plain_us_east = !action->custom_endpoint && *region == "us-east-1";
    if (plain_us_east) {
        auto call = head_bucket_call(action->client, *name);
        auto head = co_await app.runtime.blocking_within(request_limit, std::move(call));
        if (!head) co_return refuse(AppError::s3("Checking bucket availability timed out."));
        if (*head) co_return refuse(AppError::config("This bucket already exists. Choose a different name."));
        // Only 404 means that the name looks free. A 403, for example, can come from a bucket in
        // another account and stops the creation here.
        if (head->error().status() != 404)
            co_return refuse(AppError::s3("Could not check bucket availability: " + head->error().report()));
    }
    // S3 takes us-east-1 as the default and does not accept it as a location. So eu-west-1 on AWS
    // is sent as the location, while us-east-1 and any custom endpoint send none.
    std::optional<std::string> location;
    if (!action->custom_endpoint && *region != "us-east-1") location = *region;
    auto call = create_bucket_call(action->client, *name, location);
    auto created = co_await app.runtime.blocking_within(request_limit, std::move(call));
    // After a time-out the bucket may exist all the same, which is why the message asks for a
    // refresh before another try.
    if (!created)
        co_return refuse(
            AppError::s3("Could not create bucket timed out. Check the connection and refresh before retrying."));
    if (!*created) co_return refuse(AppError::s3("Could not create bucket: " + created->error().report()));
    // Done only after a confirmed creation, so that the next listing shows the new bucket.
    co_await frame::forget_bucket_listings(app, action->profile.id, *name);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> delete_bucket(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto confirmation = args.optional<std::string>("confirmation");
    if (!confirmation) co_return std::unexpected(confirmation.error());
    const auto refuse = [](AppError error) { return run::answer(AppResult<void>(std::unexpected(std::move(error)))); };

    // The match is byte for byte and is made before any client exists. The separate test for empty
    // text keeps an empty confirmation from matching an empty bucket name.
    if (!*confirmation || confirmation->value().empty() || **confirmation != common->bucket)
        co_return refuse(AppError::config("Type the bucket name exactly to confirm deletion."));
    auto action = co_await bucket_action_client(app, common->expected_profile_id, common->bucket_region);
    if (!action) co_return refuse(action.error());
    constexpr std::string_view must_be_empty =
        "Could not delete bucket. It must be empty, including object versions and delete markers";
    auto call = delete_bucket_call(action->client, common->bucket);
    auto deleted = co_await app.runtime.blocking_within(request_limit, std::move(call));
    if (!deleted)
        co_return refuse(AppError::s3(std::string(must_be_empty) +
                                      " timed out. Check the connection and refresh before retrying."));
    if (!*deleted) co_return refuse(AppError::s3(std::string(must_be_empty) + ": " + deleted->error().report()));
    co_await frame::forget_bucket_listings(app, action->profile.id, common->bucket);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> get_bucket_policy(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto action = co_await bucket_action_client(app, common->expected_profile_id, common->bucket_region);
    if (!action) co_return run::answer(AppResult<void>(std::unexpected(action.error())));
    auto policy = co_await read_bucket_policy(app, action->client, common->bucket);
    if (!policy) co_return run::answer(AppResult<void>(std::unexpected(policy.error())));
    // The text goes out as stored, without parsing, so even a policy that parse_policy would
    // refuse can be shown. Null stands for no policy.
    co_return *policy ? json::Ordered(**policy) : json::Ordered(nullptr);
}

// Saves only if the stored policy still equals the one the editor was opened with. A missing
// "policy" asks for removal, a missing "expectedPolicy" says that there was none when the editor
// opened.
asio::awaitable<run::Outcome> put_bucket_policy(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto policy = args.optional<std::string>("policy");
    if (!policy) co_return std::unexpected(policy.error());
    auto expected_policy = args.optional<std::string>("expectedPolicy");
    if (!expected_policy) co_return std::unexpected(expected_policy.error());
    const auto refuse = [](AppError error) { return run::answer(AppResult<void>(std::unexpected(std::move(error)))); };

    auto action = co_await bucket_action_client(app, common->expected_profile_id, common->bucket_region);
    if (!action) co_return refuse(action.error());
    // Held until the coroutine ends, across both requests. Released any earlier, two saves could
    // read the same stored policy, both find it unchanged, and the second would overwrite the
    // first.
    auto exclusive = co_await policy_writes().write();

    std::optional<json::Value> wanted;
    if (*policy) {
        auto parsed = parse_policy(**policy);
        if (!parsed) co_return refuse(parsed.error());
        wanted = std::move(*parsed);
    }
    std::optional<json::Value> opened_with;
    if (*expected_policy) {
        auto parsed = parse_policy(**expected_policy);
        if (!parsed) co_return refuse(parsed.error());
        opened_with = std::move(*parsed);
    }
    // Read under the lock and straight from the service, since the comparison is only worth
    // something against the current state.
    auto stored_text = co_await read_bucket_policy(app, action->client, common->bucket);
    if (!stored_text) co_return refuse(stored_text.error());
    std::optional<json::Value> stored;
    if (*stored_text) {
        // A stored text that cannot be parsed ends the save, because there is nothing to compare
        // with.
        auto parsed = parse_policy(**stored_text);
        if (!parsed) co_return refuse(parsed.error());
        stored = std::move(*parsed);
    }
    // No policy on either side counts as unchanged, and a policy on one side only as changed. The
    // first test also ensures that opened_with has a value whenever stored has one, so both can be
    // read.
    const bool unchanged = stored.has_value() == opened_with.has_value() &&
                           (!stored || same_policy(*stored, *opened_with));
    if (!unchanged)
        co_return refuse(AppError::config("The bucket policy changed since it was opened. Reload it before saving."));

    const std::string label = wanted ? "Could not save bucket policy" : "Could not remove bucket policy";
    // Compact, members in name order: the stored text is ours, not the editor's layout.
    std::optional<std::string> body;
    // Left empty for a removal, which makes write_policy_call send the delete request.
    if (wanted) body = wanted->dump();
    auto call = write_policy_call(action->client, common->bucket, body);
    auto written = co_await app.runtime.blocking_within(request_limit, std::move(call));
    if (!written) co_return refuse(AppError::s3(label + " timed out. Check the connection and refresh before retrying."));
    if (!*written) co_return refuse(AppError::s3(label + ": " + written->error().report()));
    co_return json::Ordered(nullptr);
}

}  // namespace commands::bucket_management
