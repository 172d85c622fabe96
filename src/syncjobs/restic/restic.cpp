#include "syncjobs/restic/restic.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "syncjobs/plans/wire.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace syncjobs::restic {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A system error number as the engine words it: "permission denied".
std::string errno_words(std::int64_t number) {
    std::string text = std::strerror(static_cast<int>(number));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The reason of a JSON error line; older engines give only the failed call, and
// some errors none at all.
std::optional<std::string> json_error_reason(const json::Value& line) {
    const auto error = line.find("error");
    if (error == line.end() || !error->is_object()) return std::nullopt;
    if (const auto message = error->find("message"); message != error->end() && message->is_string())
        return message->get<std::string>();
    const auto err = error->find("Err");
    if (err == error->end() || !err->is_number_integer()) return std::nullopt;
    std::string out;
    if (const auto op = error->find("Op"); op != error->end() && op->is_string()) out = op->get<std::string>();
    if (const auto path = error->find("Path"); path != error->end() && path->is_string())
        out += (out.empty() ? "" : " ") + path->get<std::string>();
    const std::string reason = errno_words(err->get<std::int64_t>());
    return out.empty() ? reason : out + ": " + reason;
}

// One JSON error line of the engine.
struct JsonError {
    std::string text;
    std::string item;
    bool explained = false;
};

std::optional<JsonError> json_error(std::string_view trimmed) {
    auto value = json::parse_strict(trimmed);
    if (!value || !value->is_object()) return std::nullopt;
    const auto type = value->find("message_type");
    if (type == value->end() || !type->is_string() || type->get<std::string>() != "error") return std::nullopt;
    const auto reason = json_error_reason(*value);
    JsonError out{reason.value_or("error"), {}, reason.has_value()};
    const auto item = value->find("item");
    if (item != value->end() && item->is_string()) out.item = item->get<std::string>();
    if (!out.item.empty() && !contains(out.text, out.item)) out.text = out.item + ": " + out.text;
    return out;
}

std::string without_prefix(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
}

}  // namespace

std::optional<std::filesystem::path> locate() {
    return rclone::find_program("KEL_RESTIC", "kel-restic", "restic", true);
}

AppResult<std::filesystem::path> binary() {
    if (auto program = locate()) return std::move(*program);
    return std::unexpected(
        AppError::sync("The encrypted backup engine is missing from this installation. Reinstall K-EL Secure Data."));
}

std::string Output::error_message(std::string_view step) const {
    if (code == exit_locked)
        return fmt::format("{} failed: the encrypted backup is in use by another computer or run. Try again later.",
                           step);
    if (code == exit_wrong_key) return fmt::format("{} failed: the key does not open this encrypted backup.", step);
    if (signal) return fmt::format("{} failed: the encrypted backup engine was stopped by signal {}.", step, *signal);
    if (!errors.empty()) return fmt::format("{} failed: {}", step, errors.back());
    // An engine that fails without a line of its error words still says why on its last line.
    if (last_line) return fmt::format("{} failed: {}", step, *last_line);
    return fmt::format("{} failed (exit code {}).", step, code ? std::to_string(*code) : std::string("unknown"));
}

std::optional<std::string> error_text(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) return std::nullopt;
    if (!trimmed.starts_with('{')) {
        const std::string lower = util::to_ascii_lower(trimmed);
        if (!lower.starts_with("fatal:") && !lower.starts_with("error") && !contains(lower, "failed") &&
            !contains(lower, "wrong password"))
            return std::nullopt;
        return without_prefix(without_prefix(trimmed, "Fatal: "), "fatal: ");
    }
    auto error = json_error(trimmed);
    if (!error) return std::nullopt;
    return std::move(error->text);
}

void ErrorLines::feed(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) return;
    std::optional<std::string> text;
    if (trimmed.starts_with('{')) {
        if (auto error = json_error(trimmed)) {
            if (error->explained) file_error_ = error->text;
            else unexplained_item_ = error->item;
            text = std::move(error->text);
        }
    } else {
        // Only reasons that say nothing is there mean "no repository": a refused
        // connection or access comes with the same opening line.
        if (trimmed.starts_with("Fatal: unable to open config file:") &&
            (contains(trimmed, "no such file or directory") || contains(trimmed, "does not exist")))
            no_repository_ = true;
        if (contains(trimmed, "repository is already locked")) locked_ = true;
        if (contains(trimmed, "wrong password or no key found")) wrong_key_ = true;
        last_line_ = std::string(trimmed);
        text = error_text(trimmed);
    }
    if (!text) return;
    if (kept_.size() == max_error_lines) kept_.pop_front();
    kept_.push_back(std::move(*text));
}

std::optional<std::int32_t> ErrorLines::exit_code(std::optional<std::int32_t> code) const {
    if (code != 1) return code;
    if (wrong_key_) return exit_wrong_key;
    if (locked_) return exit_locked;
    if (no_repository_) return exit_no_repository;
    return code;
}

std::string repository_url(std::string_view endpoint, const model::KelPlace& place) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string_view prefix = place.prefix;
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (prefix.empty()) return fmt::format("s3:{}/{}", endpoint, place.bucket);
    return fmt::format("s3:{}/{}/{}", endpoint, place.bucket, prefix);
}

std::string snapshot_path(std::string_view folder) {
    while (folder.ends_with('/') || folder.ends_with('\\')) folder.remove_suffix(1);
    if (folder.empty()) return "/";
    if (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0]))) {
        const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0])));
        std::string rest(folder.substr(2));
        std::ranges::replace(rest, '\\', '/');
        const auto start = rest.find_first_not_of('/');
        rest = start == std::string::npos ? std::string() : rest.substr(start);
        return rest.empty() ? fmt::format("/{}", drive) : fmt::format("/{}/{}", drive, rest);
    }
    return std::string(folder);
}

std::vector<std::string> retention_args(const model::Retention& retention) {
    const std::pair<std::string_view, std::uint32_t> keeps[] = {{"--keep-last", retention.last},
                                                                {"--keep-daily", retention.daily},
                                                                {"--keep-weekly", retention.weekly},
                                                                {"--keep-monthly", retention.monthly},
                                                                {"--keep-yearly", retention.yearly}};
    std::vector<std::string> out;
    for (const auto& [flag, count] : keeps) {
        if (count == 0) continue;
        out.emplace_back(flag);
        out.push_back(std::to_string(count));
    }
    return out;
}

std::string escape_pattern(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '\\' || c == '*' || c == '?' || c == '[') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace {

constexpr auto snapshot_summary_fields = std::tuple{
    wire::or_default("total_files_processed", &SnapshotSummary::total_files_processed),
    wire::or_default("total_bytes_processed", &SnapshotSummary::total_bytes_processed),
    wire::or_default("data_added", &SnapshotSummary::data_added)};

constexpr auto snapshot_fields = std::tuple{
    wire::required("id", &Snapshot::id),
    wire::required("short_id", &Snapshot::short_id),
    wire::required("time", &Snapshot::time),
    wire::or_default("hostname", &Snapshot::hostname),
    wire::or_default("paths", &Snapshot::paths),
    wire::optional("tags", &Snapshot::tags),
    wire::optional("summary", &Snapshot::summary)};

}  // namespace

json::Ordered SnapshotSummary::to_json() const { return wire::write(*this, snapshot_summary_fields); }

json::Result<SnapshotSummary> SnapshotSummary::from_json(const json::Value& value) {
    return wire::read<SnapshotSummary>(value, "struct SnapshotSummary", snapshot_summary_fields);
}

json::Ordered Snapshot::to_json() const { return wire::write(*this, snapshot_fields); }

json::Result<Snapshot> Snapshot::from_json(const json::Value& value) {
    return wire::read<Snapshot>(value, "struct Snapshot", snapshot_fields);
}

void sort_newest_first(std::vector<Snapshot>& snapshots) {
    // A time that does not read sorts last, by its text.
    const auto instant = [](const Snapshot& snapshot) { return util::parse_rfc3339_nanos(snapshot.time); };
    std::vector<std::pair<std::optional<util::NanoTime>, std::size_t>> keys;
    keys.reserve(snapshots.size());
    for (std::size_t i = 0; i < snapshots.size(); ++i) keys.emplace_back(instant(snapshots[i]), i);
    std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
        if (a.first && b.first) return *a.first > *b.first;
        if (a.first || b.first) return a.first.has_value();
        return snapshots[a.second].time > snapshots[b.second].time;
    });
    std::vector<Snapshot> sorted;
    sorted.reserve(snapshots.size());
    for (const auto& key : keys) sorted.push_back(std::move(snapshots[key.second]));
    snapshots = std::move(sorted);
}

AppResult<std::vector<Snapshot>> read_snapshots(std::string_view text) {
    const auto unreadable = [] { return AppError::sync("The list of snapshots could not be read."); };
    auto value = json::parse_strict(util::trim(text));
    if (!value) return std::unexpected(unreadable());
    auto list = json::decode<std::vector<Snapshot>>(*value);
    if (!list) return std::unexpected(unreadable());
    sort_newest_first(*list);
    return std::move(*list);
}

std::uint64_t count_of(const json::Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

bool BackupTally::record(const json::Value& value) {
    if (!value.is_object()) return false;
    const auto type = value.find("message_type");
    if (type == value.end() || !type->is_string()) return false;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "status") {
        // The line that closes the scan carries no byte counts: it is no progress.
        if (value.contains("action")) return false;
        bytes_done = count_of(value, "bytes_done");
        total_bytes = count_of(value, "total_bytes");
        files_done = count_of(value, "files_done");
        total_files = count_of(value, "total_files");
        return true;
    }
    if (name == "summary") {
        summary = value;
        return false;
    }
    if (name != "verbose_status") return false;
    const auto item = value.find("item");
    if (item == value.end() || !item->is_string()) return false;
    const auto& path = item->get_ref<const std::string&>();
    if (path.empty() || path.ends_with('/') || path.ends_with('\\')) return false;
    const auto action = value.find("action");
    if (action == value.end() || !action->is_string()) return false;
    const auto& what = action->get_ref<const std::string&>();
    if (what == "new") {
        ++new_count;
        if (new_files.size() < max_paths) new_files.push_back(path);
    } else if (what == "modified") {
        ++modified_count;
        if (modified_files.size() < max_paths) modified_files.push_back(path);
    } else if (what == "unchanged") {
        ++unchanged_count;
    }
    return false;
}

std::optional<std::string> BackupTally::snapshot_id() const {
    if (!summary) return std::nullopt;
    const auto id = summary->find("snapshot_id");
    if (id == summary->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    return id->get<std::string>();
}

std::optional<std::uint64_t> BackupTally::summary_u64(std::string_view key) const {
    if (!summary) return std::nullopt;
    const auto it = summary->find(key);
    if (it == summary->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

namespace {
// The prune report follows the list of groups as plain text.
json::Value forget_groups(std::string_view output) {
    auto value = json::parse_strict(util::trim(output.substr(0, output.find('\n'))));
    return value && value->is_array() ? std::move(*value) : json::Value::array();
}
}  // namespace

std::optional<std::string> kept_snapshot_id(std::string_view output, std::string_view short_id) {
    for (const auto& group : forget_groups(output)) {
        if (!group.is_object() || !group.contains("keep") || !group["keep"].is_array()) continue;
        for (const auto& snapshot : group["keep"]) {
            if (!snapshot.is_object() || !snapshot.contains("id") || !snapshot["id"].is_string()) continue;
            const auto& id = snapshot["id"].get_ref<const std::string&>();
            if (!short_id.empty() && id.starts_with(short_id)) return id;
        }
    }
    return std::nullopt;
}

std::uint64_t removed_snapshots(std::string_view output) {
    std::uint64_t removed = 0;
    for (const auto& group : forget_groups(output)) {
        if (!group.is_object()) continue;
        const auto remove = group.find("remove");
        if (remove != group.end() && remove->is_array()) removed += remove->size();
    }
    return removed;
}

Repo::Repo(std::filesystem::path program, const std::filesystem::path& data_dir, std::string repository,
           const std::string& password)
    : program_(std::move(program)), repository_(std::move(repository)), cache_dir_(data_dir / "backup-cache") {
    env_ = {{"RESTIC_REPOSITORY", repository_},
            {"RESTIC_PASSWORD", password},
            {"RESTIC_CACHE_DIR", cache_dir_.string()},
            {"RESTIC_PROGRESS_FPS", "0.5"}};
}

AppResult<Repo> Repo::for_bucket(std::filesystem::path program, const std::filesystem::path& data_dir,
                                 const credentials::manager::Profile& profile, const model::KelPlace& place,
                                 std::string password) {
    auto keys = remotes::engine_keys(profile);
    if (!keys) return std::unexpected(keys.error());
    Repo out(std::move(program), data_dir, repository_url(keys->endpoint, place), password);
    const bool path_style = profile.path_style.value_or(true);
    out.options_ = {"-o", "s3.region=" + keys->region, "-o",
                    std::string("s3.bucket-lookup=") + (path_style ? "path" : "dns")};
    out.env_.emplace_back("AWS_ACCESS_KEY_ID", keys->access_key);
    out.env_.emplace_back("AWS_SECRET_ACCESS_KEY", keys->secret_key);
    out.env_.emplace_back("AWS_DEFAULT_REGION", keys->region);
    return out;
}

AppResult<Repo> Repo::open(std::filesystem::path program, const std::filesystem::path& data_dir, RepoLocation location,
                           std::string password) {
    if (auto* bucket = std::get_if<StorageLocation>(&location))
        return for_bucket(std::move(program), data_dir, bucket->profile, bucket->place, std::move(password));
    if (auto* local = std::get_if<LocalLocation>(&location))
        return Repo(std::move(program), data_dir, local->path, password);
    auto& served = std::get<RcloneLocation>(location);
    auto config = served.engine.private_file("restic-rclone-", served.config.config, ".conf");
    if (!config) return std::unexpected(config.error());
    std::string_view path = served.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    Repo out(std::move(program), data_dir, fmt::format("rclone:{}:{}", served.remote, path), password);
    for (auto& pair : served.config.env) out.env_.push_back(std::move(pair));
    out.env_.emplace_back("RCLONE_CONFIG", config->path().string());
    out.options_ = {"-o", "rclone.program=" + served.engine.program().string(), "-o",
                    "rclone.args=serve restic --stdio --contimeout 30s"};
    out.files_ = std::move(served.config.files);
    out.files_.push_back(std::make_shared<const rclone::PrivateFile>(std::move(*config)));
    return out;
}

process::Command Repo::command(const std::vector<std::string>& args) const {
    process::Command out;
    out.program = program_;
    out.args = options_;
    out.args.insert(out.args.end(), args.begin(), args.end());
    out.drop_prefixes = {"RESTIC_", "AWS_", "RCLONE_"};
    out.env = env_;
    return out;
}

AppResult<Output> Repo::run(const std::vector<std::string>& args,
                            std::optional<std::chrono::steady_clock::duration> limit,
                            std::optional<rclone::Cancel> cancel, bool keep_stdout, const JsonHandler& on_json) const {
    std::error_code error;
    std::filesystem::create_directories(cache_dir_, error);
    if (error) return std::unexpected(AppError::from_io(error));

    Output out;
    ErrorLines errors;
    process::Options options;
    options.cancel = std::move(cancel);
    options.limit = limit;
    options.keep_stdout_tail = 0;
    options.keep_stderr_tail = 0;
    options.on_stderr_line = [&errors](std::string_view line) { errors.feed(line); };
    options.on_stdout_line = [&](std::string_view line) {
        if (keep_stdout && out.stdout_text.size() < max_kept_stdout) {
            out.stdout_text.append(line);
            out.stdout_text.push_back('\n');
        }
        const std::string_view trimmed = util::trim(line);
        if (!trimmed.starts_with('{') || !on_json) return;
        if (auto value = json::parse_strict(trimmed)) on_json(*value);
    };
    auto ran = process::run(command(args), options);
    if (!ran) {
        if (ran.error().kind == process::Failure::Kind::start)
            return std::unexpected(AppError::sync(
                fmt::format("Could not start the encrypted backup engine ({}): {}", program_.string(), ran.error().text)));
        return std::unexpected(AppError::io(ran.error().text));
    }
    out.errors = errors.kept();
    if (ran->timed_out) out.errors.emplace_back(timed_out_line);
    out.code = errors.exit_code(ran->code);
    // A kill of our own has its own words.
    if (!ran->cancelled && !ran->timed_out) out.signal = ran->signal;
    out.last_line = errors.last_line();
    out.file_error = errors.file_error();
    out.unexplained_item = errors.unexplained_item();
    out.cancelled = ran->cancelled;
    out.success = ran->clean_exit && !ran->cancelled && !ran->timed_out;
    return out;
}

AppResult<Output> Repo::quick(const std::vector<std::string>& args, std::chrono::steady_clock::duration limit) const {
    return run(args, limit, std::nullopt, true, nullptr);
}

AppResult<void> Repo::init() const {
    auto out = quick({"init", "--json"}, std::chrono::seconds(300));
    if (!out) return std::unexpected(out.error());
    if (!out->success) return std::unexpected(AppError::sync(out->error_message("Creating the encrypted backup")));
    return {};
}

AppResult<bool> Repo::probe() const {
    auto locks = probe_locks();
    if (!locks) return std::unexpected(locks.error());
    return locks->has_value();
}

AppResult<std::optional<std::size_t>> Repo::probe_locks() const {
    // Listing the locks opens the repository with the key as reading its config does, and the
    // count spares a run the key derivation of an unlock when there is nothing to clear.
    auto out = quick({"list", "locks", "--no-lock"}, std::chrono::seconds(120));
    if (!out) return std::unexpected(out.error());
    if (out->success && out->code == 0)
        return std::optional(static_cast<std::size_t>(std::ranges::count(out->stdout_text, '\n')));
    if (out->code == exit_no_repository && !out->cancelled) return std::optional<std::size_t>();
    return std::unexpected(AppError::sync(out->error_message("Opening the encrypted backup")));
}

AppResult<std::vector<Snapshot>> Repo::snapshots(std::optional<std::string_view> tag) const {
    std::vector<std::string> args{"snapshots", "--json", "--no-lock"};
    if (tag) {
        args.emplace_back("--tag");
        args.emplace_back(*tag);
    }
    auto out = quick(args, std::chrono::seconds(300));
    if (!out) return std::unexpected(out.error());
    if (!out->success) return std::unexpected(AppError::sync(out->error_message("Listing snapshots")));
    return read_snapshots(out->stdout_text);
}

}  // namespace syncjobs::restic

namespace syncjobs::encrypted {

std::string target_tag(std::string_view job_id, std::string_view target_id) {
    if (target_id == "main") return fmt::format("kel-plan:{}", job_id);
    return fmt::format("kel-plan:{}:{}", job_id, target_id);
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace syncjobs::encrypted
