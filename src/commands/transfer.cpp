/*
 * Turns upload, download and retry requests into transfer jobs and passes on the user's controls
 * to the transfer manager. Most queueing commands first run the shared check of arguments, local
 * path and profile, then build one job or a group of jobs, and hand them to enqueue, which adds
 * them and sets the queue going. Folder commands work out and check their whole list before the
 * first job is added, so a bad name or key stops the request with nothing queued. The control
 * commands at the end act on app.transfer_state directly.
 */
#include "commands/transfer.hpp"

#include <set>
#include <system_error>

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "credentials/manager.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/listing.hpp"
#include "transfer/download.hpp"
#include "transfer/manager.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace commands::transfer {

namespace {

using ::transfer::TransferJob;
using ::transfer::TransferType;
using ::transfer::manager::TransferManager;
using credentials::manager::Profile;
namespace fs = std::filesystem;

constexpr std::string_view target = "kel_data_lib::commands::transfer";

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

template <class T>
run::Outcome answered(AppResult<T> result) {
    return run::answer(std::move(result));
}

// The arguments shared by the queueing commands; the key or prefix is read separately in checked.
struct QueueArgs {
    std::string bucket;
    std::optional<std::string> region;
    std::string local_path;
    std::optional<std::string> expected_profile_id;
};

std::expected<QueueArgs, json::Ordered> queue_args(const run::Args& args) {
    auto common = frame::object_args(args);
    if (!common) return std::unexpected(common.error());
    auto local = args.required<std::string>("localPath");
    if (!local) return std::unexpected(local.error());
    return QueueArgs{std::move(common->bucket), std::move(common->bucket_region), std::move(*local),
                     std::move(common->expected_profile_id)};
}

// The error_code overload does not throw. Its return value on failure is a huge number, so the
// error has to be tested before the size is used.
std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Keeps the text of an error but reports it as an I/O error, whatever kind it had before.
AppError io_text(const AppError& error) { return AppError::io(error.text()); }

// What every queueing command checks first: its arguments, the local path and the profile.
struct Checked {
    QueueArgs in;
    std::string name;  // the object key, or the folder's key prefix
    Profile profile;
};

// Tells checked whether to read an object key or a "prefix" argument into Checked::name.
enum class Named { Key, Prefix };

// Goes from cheap to costly: arguments, then the path text, then the profile, which has to be
// awaited. The first failure is the answer.
asio::awaitable<std::expected<Checked, json::Ordered>> checked(run::App& app, const run::Args& args, Named named) {
    auto in = queue_args(args);
    if (!in) co_return std::unexpected(in.error());
    auto name = named == Named::Key ? frame::object_key(args) : args.required<std::string>("prefix");
    if (!name) co_return std::unexpected(name.error());
    if (auto valid = validate_path(in->local_path); !valid) co_return std::unexpected(valid.error().to_json());
    auto profile = co_await operation_profile(app, in->expected_profile_id);
    if (!profile) co_return std::unexpected(profile.error().to_json());
    co_return Checked{std::move(*in), std::move(*name), std::move(*profile)};
}

asio::awaitable<run::Outcome> enqueue_one(run::App& app, TransferJob job) {
    // Copied first, because the job is moved away before the id is returned.
    const auto id = job.id;
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(job));
    if (auto queued = co_await enqueue(app, std::move(jobs)); !queued) co_return failure(queued.error());
    co_return json::Ordered(id);
}

asio::awaitable<run::Outcome> enqueue_all(run::App& app, std::vector<TransferJob> jobs) {
    // Counted before the move empties the vector. An empty list is still passed to enqueue and
    // answers 0.
    const auto count = static_cast<std::uint32_t>(jobs.size());
    if (auto queued = co_await enqueue(app, std::move(jobs)); !queued) co_return failure(queued.error());
    co_return json::Ordered(count);
}

}  // namespace

// Looks at the text of the path and not at the disk. A ".." counts only as a whole component:
// "a/../b" is refused, "a..b" passes.
AppResult<void> validate_path(std::string_view path) {
    // System calls end a path at the first NUL, so the file opened would not be the one named by
    // the full string.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(AppError::io("Invalid path: contains a NUL character"));
    for (const auto& part : fs::path(std::string(path)))
        if (part == "..") return std::unexpected(AppError::io("Invalid path: contains parent directory reference"));
    return {};
}

// Gives the active profile after checking it against the id the caller expects, so a job is not
// queued under a profile chosen in the meantime.
asio::awaitable<AppResult<Profile>> operation_profile(run::App& app, const std::optional<std::string>& expected) {
    auto active = co_await frame::active_profile_or(app, AppError::config("No active profile"));
    if (!active) co_return std::unexpected(active.error());
    if (auto same = operations::validate_operation_profile(expected, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

std::pair<std::string, std::string> new_group(std::string_view bucket, std::string_view prefix) {
    return {util::uuid_v4(), "s3://" + std::string(bucket) + "/" + std::string(prefix)};
}

// Shared last step of the queueing commands. The jobs must be in the manager before process_queue
// looks for work; if adding them fails, the queue is not started from here.
asio::awaitable<AppResult<void>> enqueue(run::App& app, std::vector<TransferJob> jobs) {
    auto& manager = app.transfer_state;
    manager->set_app_handle(&app.shell);
    if (auto added = co_await manager->add_jobs(std::move(jobs)); !added) co_return added;
    TransferManager::process_queue(manager, app.s3_state, app.profile_state);
    co_return AppResult<void>{};
}

// Tidies the path without reading the disk and removes a closing separator, since "/a/b/" has an
// empty filename and its parent would be "/a/b" itself. A bare root has no relative part and is
// left as it is.
fs::path chosen_path(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// Lists the regular files below the chosen folder with their object keys. Keys start at the
// folder's own name: for "/home/pics" and prefix "x/", the file "/home/pics/a/b.jpg" gets the key
// "x/pics/a/b.jpg". Any error ends the whole collection, so the caller never gets a partial list.
AppResult<std::vector<UploadEntry>> collect_upload_files(const fs::path& chosen, std::string_view prefix) {
    const fs::path folder = chosen_path(chosen);
    // Keys are built relative to the parent, so a folder without one is refused. That covers a
    // root and also a single relative name such as "pics".
    if (folder.empty() || !folder.has_parent_path() || folder.parent_path() == folder || folder == folder.root_path())
        return std::unexpected(AppError::config("Choose a folder"));
    const fs::path base = folder.parent_path();
    std::vector<UploadEntry> entries;
    std::set<std::string> keys;

    auto add = [&](const fs::path& path, const fs::file_status& status) -> AppResult<void> {
        // Refusing the link, instead of skipping it, tells the user that the upload would not
        // contain everything seen in the folder.
        if (fs::is_symlink(status))
            return std::unexpected(AppError::io("Folder upload contains a symbolic link: " +
                                                util::utf8_lossy(path.string()) +
                                                ". Select its target explicitly instead."));
        // Directories and special files add no entry, so an empty folder leaves no trace in the
        // bucket.
        if (!fs::is_regular_file(status)) return {};
        const auto relative = path.lexically_relative(base);
        // lexically_relative gives an empty path when it finds no relation, and a leading ".."
        // when the file lies outside the base. Neither can become a key.
        if (relative.empty() || *relative.begin() == "..") return std::unexpected(AppError::io("prefix not found"));
        std::string key(prefix);
        bool first = true;
        // The key is joined from path components with "/" whatever separator the platform uses. No
        // slash is put between the prefix and the first name, so the prefix has to bring its own.
        for (const auto& part : relative) {
            const auto name = part.string();
            // Object keys are UTF-8, while a filename on Linux can be any bytes.
            if (!util::is_valid_utf8(name))
                return std::unexpected(
                    AppError::io("Filename is not valid Unicode: " + util::utf8_lossy(path.string())));
            if (!first) key += '/';
            key += name;
            first = false;
        }
        // Two files with one key would overwrite each other in the bucket.
        if (!keys.insert(key).second) return std::unexpected(AppError::io("Multiple files map to " + key));
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error) return std::unexpected(AppError::io(system_message(error)));
        entries.push_back(UploadEntry{path, size, std::move(key)});
        // Tested after the push, so exactly max_folder_files entries pass and the next one fails.
        if (entries.size() > max_folder_files)
            return std::unexpected(AppError::config("Folder upload exceeds 100,000 files. Select smaller folders."));
        return {};
    };

    std::error_code error;
    // symlink_status does not follow links, so a chosen folder that is itself a link reaches the
    // refusal in add.
    const auto top = fs::symlink_status(folder, error);
    if (error) return std::unexpected(AppError::io("Folder upload was not queued: " + system_message(error)));
    // If the user chose a plain file, this call adds it and it is the single entry returned; for a
    // directory it adds nothing and the walk follows.
    if (auto added = add(folder, top); !added) return std::unexpected(added.error());
    if (!fs::is_directory(top)) return entries;

    // With these options the walk does not enter linked directories, and a directory it may not
    // read is an error instead of a silent gap.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    if (error) return std::unexpected(AppError::io("Folder upload was not queued: " + system_message(error)));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return std::unexpected(AppError::io("Folder upload was not queued: " + system_message(error)));
        const auto status = walk->symlink_status(error);
        if (error) return std::unexpected(AppError::io("Folder upload was not queued: " + system_message(error)));
        if (auto added = add(walk->path(), status); !added) return std::unexpected(added.error());
    }
    // A failed increment can end the walk at once and leave the loop without its inner check.
    // Without this test a half-read folder would pass as complete.
    if (error) return std::unexpected(AppError::io("Folder upload was not queued: " + system_message(error)));
    return entries;
}

// Turns the rest of an object key into a relative path, or refuses it. Keys are free text, so each
// part between slashes is tested before it is joined: "a/b.txt" passes, while "/a", "a//b", "a/",
// "a/../b" and "a\b" are refused.
AppResult<fs::path> safe_relative_download_path(std::string_view relative) {
    auto refuse = [&] {
        return std::unexpected(AppError::io("Invalid object key for folder download: '" + std::string(relative) + "'"));
    };
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos)
        return refuse();
    fs::path out;
    std::size_t start = 0;
    for (;;) {
        const auto end = relative.find('/', start);
        // The last segment has no slash after it, and npos as the length then takes the rest of
        // the text.
        const auto segment = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return refuse();
        // On Windows a part such as "C:" names a drive, and appending it to a path can replace
        // what was there before. It is refused on every platform.
        if (segment.size() >= 2 && segment[1] == ':' &&
            ((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z')))
            return refuse();
        out /= std::string(segment);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Lists the objects under a prefix as pairs of key and size. When the first listing fails, for
// whatever reason, the bucket's region is looked up and the listing is tried once more with a
// client for that region.
asio::awaitable<AppResult<std::vector<std::pair<std::string, std::uint64_t>>>> list_folder_objects(
    run::App& app, const Profile& profile, std::string bucket, std::optional<std::string> region, std::string prefix) {
    const auto cached = co_await frame::resolve_region(app, profile, bucket, region);
    auto client = co_await frame::client_for(app, profile, cached);
    if (!client) co_return std::unexpected(client.error());
    auto listed = co_await s3::listing::list_recursive(app.runtime, *client, bucket, prefix);
    if (!listed) {
        logging::warn(target, "queue_folder_download listing failed, attempting region discovery: {}",
                      listed.error().display());
        auto found = co_await frame::discover_region(app, profile, bucket);
        // Two levels of failure: the lookup could not be carried out, or it ran and gave an error
        // of its own. Both end the listing.
        if (!found) co_return std::unexpected(found.error());
        if (!*found) co_return std::unexpected(found->error());
        const std::optional<std::string> discovered = **found;
        auto second_client = co_await frame::client_for(app, profile, discovered);
        if (!second_client) co_return std::unexpected(second_client.error());
        listed = co_await s3::listing::list_recursive(app.runtime, *second_client, bucket, prefix);
        if (!listed) co_return std::unexpected(AppError::s3("Retry folder listing failed: " + listed.error().display()));
    }
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& object : *listed) {
        // Keys ending in a slash are folder markers and have no file to download.
        if (!object.key || object.key->ends_with('/')) continue;
        // A missing or negative size becomes 0; a negative value cast to unsigned would turn into
        // an enormous total.
        const auto size = object.size && *object.size >= 0 ? static_cast<std::uint64_t>(*object.size) : 0;
        out.emplace_back(*object.key, size);
    }
    co_return out;
}

// Builds a new job from an old one by copying the request: source, destination, limits and group.
// The status and the failure text are not copied, so the retry does not begin as a failed job.
TransferJob retried_job(const TransferJob& old) {
    auto job = TransferJob::create(old.transfer_type, old.profile_id, old.bucket, old.bucket_region, old.key,
                                   fs::path(old.local_path), old.total_bytes);
    job.download_destination = old.download_destination;
    job.sync_source = old.sync_source;
    job.remote_source = old.remote_source;
    job.url_import = old.url_import;
    job.restore_guard = old.restore_guard;
    job.bandwidth_limit = old.bandwidth_limit;
    job.parent_group_id = old.parent_group_id;
    job.group_name = old.group_name;
    job.is_group_root = old.is_group_root;
    // Multipart data is carried over for uploads of an ordinary local file. Uploads from a URL, a
    // sync, another object or with a restore guard begin without it.
    const bool plain_upload = old.transfer_type == TransferType::Upload && !old.url_import && !old.sync_source &&
                              !old.remote_source && !old.restore_guard;
    if (plain_upload) job.multipart = old.multipart;
    return job;
}

// ---- queueing

asio::awaitable<run::Outcome> queue_upload(run::App& app, run::Args args) {
    auto total = args.required<std::uint64_t>("totalBytes");
    if (!total) co_return std::unexpected(total.error());
    auto request = co_await checked(app, args, Named::Key);
    if (!request) co_return std::unexpected(request.error());
    const auto& in = request->in;
    const fs::path local(in.local_path);
    // A total of 0 means the caller did not know the size, so it is read from disk. If that fails
    // too, the job is queued with 0.
    const std::uint64_t size = *total != 0 ? *total : file_size_or_zero(local);
    co_return co_await enqueue_one(app, TransferJob::create(TransferType::Upload, request->profile.id, in.bucket,
                                                            in.region, request->name, local, size));
}

asio::awaitable<run::Outcome> queue_download(run::App& app, run::Args args) {
    auto total = args.required<std::uint64_t>("totalBytes");
    if (!total) co_return std::unexpected(total.error());
    auto overwrite = args.optional<bool>("overwrite");
    if (!overwrite) co_return std::unexpected(overwrite.error());
    auto request = co_await checked(app, args, Named::Key);
    if (!request) co_return std::unexpected(request.error());
    const auto& in = request->in;
    const fs::path local(in.local_path);
    // A missing overwrite argument counts as false.
    auto destination = ::transfer::download::DownloadDestination::from_path(local, overwrite->value_or(false));
    if (!destination) co_return failure(io_text(destination.error()));
    auto job = TransferJob::create(TransferType::Download, request->profile.id, in.bucket, in.region, request->name,
                                   local, *total);
    // The destination is shared as const, so copies of the job refer to the same one and cannot
    // change it.
    job.download_destination = std::make_shared<const ::transfer::download::DownloadDestination>(std::move(*destination));
    co_return co_await enqueue_one(app, std::move(job));
}

// Queues each file found as its own job, all in one group. The answer is the number of jobs, not
// their ids.
asio::awaitable<run::Outcome> queue_folder_upload(run::App& app, run::Args args) {
    auto request = co_await checked(app, args, Named::Prefix);
    if (!request) co_return std::unexpected(request.error());
    const auto& in = request->in;
    const fs::path folder(in.local_path);
    const std::string& key_prefix = request->name;
    // Walking a large folder blocks on the disk, so it runs on the blocking pool while this
    // coroutine waits.
    auto entries = co_await app.runtime.blocking([&] { return collect_upload_files(folder, key_prefix); });
    if (!entries) co_return failure(entries.error());
    const auto group = new_group(in.bucket, key_prefix);
    std::vector<TransferJob> jobs;
    jobs.reserve(entries->size());
    for (auto& entry : *entries)
        jobs.push_back(TransferJob::create(TransferType::Upload, request->profile.id, in.bucket, in.region,
                                           std::move(entry.key), entry.path, entry.size)
                           .with_group(group.first, group.second));
    co_return co_await enqueue_all(app, std::move(jobs));
}

// Works in two passes: the first checks every key and path, the second creates the destinations
// and jobs. With local path "/dl/pics", prefix "p/" and key "p/a/b.jpg", the file goes to
// "/dl/pics/a/b.jpg", which is "pics/a/b.jpg" below the opened root "/dl".
asio::awaitable<run::Outcome> queue_folder_download(run::App& app, run::Args args) {
    auto request = co_await checked(app, args, Named::Prefix);
    if (!request) co_return std::unexpected(request.error());
    const auto& in = request->in;
    const std::string& prefix = request->name;
    auto objects = co_await list_folder_objects(app, request->profile, in.bucket, in.region, prefix);
    if (!objects) co_return failure(objects.error());
    const auto group = new_group(in.bucket, prefix);

    const fs::path local(in.local_path);
    const auto parent = local.parent_path();
    // The parent is what gets opened as the root, so a bare name such as "pics" is not enough.
    if (parent.empty()) co_return failure(AppError::io("Choose a download directory"));
    auto root = ::transfer::download::DownloadDestination::open_root(parent);
    if (!root) co_return failure(io_text(root.error()));

    struct Planned {
        std::string key;
        std::uint64_t size;
        fs::path local;
        fs::path below_root;
    };
    std::vector<Planned> plan;
    // Local paths taken so far. A second object for the same path is refused, because one download
    // would replace the other.
    std::set<fs::path> planned;
    for (const auto& object : *objects) {
        const auto& key = object.first;
        const auto size = object.second;
        std::string_view relative_key = key;
        if (relative_key.starts_with(prefix)) relative_key.remove_prefix(prefix.size());
        // An object whose key is the prefix itself has no name left to save under.
        if (relative_key.empty()) continue;
        // One key that cannot be a path fails the whole request, so the user does not get a folder
        // with files missing unnoticed.
        auto relative = safe_relative_download_path(relative_key);
        if (!relative) co_return failure(relative.error());
        const auto path = local / *relative;
        if (auto valid = validate_path(path.string()); !valid) co_return failure(valid.error());
        if (!planned.insert(path).second)
            co_return failure(AppError::io("Multiple objects would download to " + util::utf8_lossy(path.string())));
        plan.push_back(Planned{key, size, path, local.filename() / *relative});
    }

    app.transfer_state->set_app_handle(&app.shell);
    std::vector<TransferJob> jobs;
    jobs.reserve(plan.size());
    for (auto& item : plan) {
        auto destination = ::transfer::download::DownloadDestination::create(*root, item.below_root, false);
        if (!destination) co_return failure(io_text(destination.error()));
        auto job = TransferJob::create(TransferType::Download, request->profile.id, in.bucket, in.region, item.key,
                                       item.local, item.size)
                       .with_group(group.first, group.second);
        job.download_destination =
            std::make_shared<const ::transfer::download::DownloadDestination>(std::move(*destination));
        jobs.push_back(std::move(job));
    }
    co_return co_await enqueue_all(app, std::move(jobs));
}

// Queues a failed or cancelled job again as a new job and answers its id. An unknown id or a job
// in another state answers null, which is not an error. The old job is not removed here.
asio::awaitable<run::Outcome> retry_transfer(run::App& app, run::Args args) {
    auto id = args.required<std::string>("jobId");
    if (!id) co_return std::unexpected(id.error());
    auto& manager = app.transfer_state;
    // These checks come before the one on the status, so the user learns what to do when the job
    // lacks something it needs: the URL, the prepared copy, the sync preview or the download
    // destination.
    if (auto old = manager->get_job(*id)) {
        if (old->url_import && old->url_import->url.empty())
            co_return failure(
                AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting."));
        if (old->remote_source && !old->remote_source->prepared)
            co_return failure(AppError::config("Copy the objects again after restarting the app."));
        if (old->sync_source && !old->sync_source->previewed)
            co_return failure(AppError::config("Create a fresh folder sync preview after restarting the app."));
        if (old->transfer_type == TransferType::Download && !old->download_destination)
            co_return failure(AppError::config("Queue this download again to choose its destination after restarting."));
    }
    // The job is read again, and the state just read decides whether it may be retried.
    auto old = manager->get_job(*id);
    using Kind = ::transfer::TransferStatus::Kind;
    if (!old || !(old->status.is(Kind::Failed) || old->status.is(Kind::Cancelled))) co_return json::Ordered(nullptr);
    if ((old->url_import && old->url_import->url.empty()) || (old->remote_source && !old->remote_source->prepared))
        co_return json::Ordered(nullptr);
    co_return co_await enqueue_one(app, retried_job(*old));
}

// ---- queue control

asio::awaitable<run::Outcome> set_transfer_concurrency(run::App& app, run::Args args) {
    auto n = args.required<std::uint32_t>("maxConcurrency");
    if (!n) co_return std::unexpected(n.error());
    app.transfer_state->set_max_concurrency(*n);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> set_transfer_part_concurrency(run::App& app, run::Args args) {
    auto n = args.required<std::uint32_t>("parts");
    if (!n) co_return std::unexpected(n.error());
    app.transfer_state->set_part_concurrency(*n);
    co_return json::Ordered(nullptr);
}

asio::awaitable<run::Outcome> set_transfer_bandwidth(run::App& app, run::Args args) {
    auto rate = args.required<std::uint64_t>("bytesPerSecond");
    if (!rate) co_return std::unexpected(rate.error());
    // Unlike the two concurrency setters above, set_bandwidth gives a result, so a refused rate
    // reaches the caller as an error.
    co_return answered(app.transfer_state->set_bandwidth(*rate));
}

asio::awaitable<run::Outcome> cancel_transfer(run::App& app, run::Args args) {
    auto id = args.required<std::string>("jobId");
    if (!id) co_return std::unexpected(id.error());
    // The answer is the manager's own yes or no; false is returned as a normal value, not as an
    // error.
    const bool cancelled = co_await app.transfer_state->cancel_job(*id);
    co_return json::Ordered(cancelled);
}

asio::awaitable<run::Outcome> remove_transfer(run::App& app, run::Args args) {
    auto id = args.required<std::string>("jobId");
    if (!id) co_return std::unexpected(id.error());
    const bool removed = co_await app.transfer_state->remove_job(*id);
    co_return json::Ordered(removed);
}

asio::awaitable<run::Outcome> clear_completed_transfers(run::App& app, run::Args) {
    // Answers the count given by the manager, so the caller can tell how much was cleared.
    const auto count = co_await app.transfer_state->clear_completed();
    co_return json::Ordered(count);
}

asio::awaitable<run::Outcome> list_transfers(run::App& app, run::Args) {
    // Starts as an array so that an empty queue still answers with a list.
    json::Ordered out = json::Ordered::array();
    for (const auto& job : app.transfer_state->list_jobs()) out.push_back(job.to_json());
    co_return out;
}

}  // namespace commands::transfer
