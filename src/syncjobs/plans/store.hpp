#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/runs.hpp"
#include "util/fd.hpp"

namespace syncjobs::model {

// A paired collector agent.
struct CollectorLink {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string os;
    std::string os_name;
    std::string version;
    std::int64_t paired_at = 0;
    std::string connection_id;

    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<CollectorLink> from_json(const json::Value& value);
    friend bool operator==(const CollectorLink&, const CollectorLink&) = default;
};

}  // namespace syncjobs::model

// sync.json: every plan, connection, run record, encrypted backup, report
// setting and paired collector, with the lock that keeps a second copy of the
// application out of the same data directory.
namespace syncjobs::store {

inline constexpr std::size_t max_file_bytes = 33'554'432;
inline constexpr std::size_t max_history = 300;

// A known encrypted backup; its key lives in the keychain item "backup-key-" + id.
struct Repository {
    std::string id;
    std::string name;
    model::Place place;
    std::string fingerprint;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> key_saved_at;
    bool imported = false;

    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    // "place" may also be a bare bucket folder without "kind", as older files wrote it.
    [[nodiscard]] static json::Result<Repository> from_json(const json::Value& value);
    friend bool operator==(const Repository&, const Repository&) = default;
};

// Where machine reports are published.
struct Reporting {
    std::optional<model::KelPlace> place;
    std::string machine_id;
    std::string machine_name;
    std::optional<std::int64_t> last_published_at;
    std::optional<std::string> last_error;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Reporting> from_json(const json::Value& value);
    friend bool operator==(const Reporting&, const Reporting&) = default;
};

struct SyncData {
    std::uint8_t version = 1;
    std::vector<model::SyncJob> jobs;
    std::vector<model::Connection> connections;
    // Oldest first.
    std::vector<model::RunRecord> history;
    bool migrated_saved_jobs = false;
    std::vector<Repository> repositories;
    Reporting reporting;
    std::vector<model::CollectorLink> collectors;

    [[nodiscard]] AppResult<const model::Connection*> connection(std::string_view id) const;
    [[nodiscard]] AppResult<model::SyncJob*> job_mut(std::string_view id);
    [[nodiscard]] AppResult<const model::CollectorLink*> collector(std::string_view id) const;
    [[nodiscard]] AppResult<const Repository*> repository(std::string_view id) const;
    // Replaces the record of the same run in place, else appends; keeps the newest 300.
    void record(model::RunRecord run);

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<SyncData> from_json(const json::Value& value);
    friend bool operator==(const SyncData&, const SyncData&) = default;
};

// The store's data as one change left it, kept whole while anyone holds it.
struct Snapshot {
    std::shared_ptr<const SyncData> data;
    std::optional<std::string> error;
};

class SyncStore {
public:
    // Locks sync.lock beside path and reads path; a missing file is an empty store.
    [[nodiscard]] static AppResult<SyncStore> open(const std::filesystem::path& path);
    // A store that could not be opened: empty, and every change answers error.
    [[nodiscard]] static SyncStore unavailable(std::filesystem::path path, std::string error);

    // Runs step on a copy of the data, writes the file and only then keeps the
    // copy; a failing step or write changes nothing.
    template <class Step>
    auto change(Step&& step) -> std::invoke_result_t<Step&, SyncData&> {
        if (error_) return std::unexpected(model::invalid(*error_));
        SyncData copy = *data_;
        auto result = step(copy);
        if (!result) return result;
        if (auto written = commit(std::move(copy)); !written) return std::unexpected(written.error());
        return result;
    }

    [[nodiscard]] const SyncData& data() const { return *data_; }
    [[nodiscard]] Snapshot snapshot() const { return {data_, error_}; }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    SyncStore(std::filesystem::path path, SyncData data, std::optional<std::string> error, util::UniqueFd lock)
        : path_(std::move(path)), data_(std::make_shared<const SyncData>(std::move(data))), error_(std::move(error)),
          lock_(std::move(lock)) {}

    [[nodiscard]] AppResult<void> commit(SyncData copy);

    std::filesystem::path path_;
    std::shared_ptr<const SyncData> data_;
    std::optional<std::string> error_;
    util::UniqueFd lock_;
};

}  // namespace syncjobs::store
