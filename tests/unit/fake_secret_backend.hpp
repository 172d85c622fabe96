/*
 * Stands in for the system keyring in tests by keeping secrets in a map under a joined service and
 * account key. Tests fill and inspect the map directly and set the fail flags to make an operation
 * refuse, while the code under test goes through the overridden methods. Read, write and remove
 * hold the mutex, but direct access to the public members does not, so touch those only while no
 * other thread uses the backend.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "credentials/keychain.hpp"

namespace test {

// An in-memory secure store; each operation can be told to fail.
class FakeSecretBackend final : public credentials::keychain::SecretBackend {
public:
    using SecretError = credentials::keychain::SecretError;

    std::expected<std::string, SecretError> read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so a refused read counts too; a test can thus prove
        // that the keychain was not asked.
        ++reads;
        if (fail_reads) return std::unexpected(SecretError{false, "read refused"});
        const auto found = items.find(key(service, account));
        // The bool in SecretError tells a missing item (true) from a store that refused (false),
        // and callers react differently to the two.
        if (found == items.end())
            return std::unexpected(SecretError{true, std::string(credentials::keychain::not_found_text)});
        return found->second;
    }
    // As in a desktop keyring, writes fail exactly when the store says it cannot take an item.
    std::expected<void, SecretError> writable() override {
        if (fail_writes) return std::unexpected(SecretError{false, "write refused"});
        return {};
    }
    std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (fail_writes) return std::unexpected(SecretError{false, "write refused"});
        items[key(service, account)] = std::string(secret);
        return {};
    }
    std::expected<void, SecretError> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (fail_removes) return std::unexpected(SecretError{false, "delete refused"});
        // erase() returns how many entries it removed, so 0 means that the item was never there.
        if (items.erase(key(service, account)) == 0)
            return std::unexpected(SecretError{true, std::string(credentials::keychain::not_found_text)});
        return {};
    }

    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "|" + std::string(account);
    }
    // Spells out the service and account names under which an item is expected now; legacy() does
    // so for the earlier service. They must match the names KeychainStorage builds, or seeded
    // items are not found.
    static std::string current(std::string_view name) { return key("kel-data-credentials", "kel-data-" + std::string(name)); }
    static std::string legacy(std::string_view name) {
        return key("kel-s3-client-credentials", "kel-s3-client-" + std::string(name));
    }

    std::map<std::string, std::string> items;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_removes = false;
    int reads = 0;

private:
    std::mutex mutex_;
};

}  // namespace test
