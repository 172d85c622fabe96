/*
 * Brings files named on a command line into the upload queue and keeps a short list of pinned
 * destinations. Arguments that arrive close together are gathered into one batch; the batch is
 * then queued for its pin, or kept as a request that the page submits or cancels. Both ways end in
 * enqueue_paths, which plans the object keys, creates the transfer jobs and starts the queue.
 * Pins, requests and the gathering slot each have a lock of their own, held in short blocks. Pins
 * are written to a JSON file on each change, while requests are held in memory.
 */
#include "commands/quick_upload.hpp"

#include <algorithm>
#include <chrono>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/transfer.hpp"
#include "credentials/manager.hpp"
#include "core/i18n.hpp"
#include "transfer/manager.hpp"
#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "shell/shell.hpp"
#include "desktop/shell_integration.hpp"
#include "desktop/tray.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace commands::quick_upload {

namespace {

constexpr std::string_view target = "kel_data_lib::commands::quick_upload";
constexpr std::size_t max_pins = 5;
// Applies to each page of a folder listing and not to the listing as a whole.
constexpr auto folder_page_limit = std::chrono::seconds(30);
// Compared only after a page has been added whole, so an answer can be longer than this.
constexpr std::size_t enough_folders = 5'000;
// Exactly this many files are still accepted; one more refuses the whole upload.
constexpr std::size_t max_planned = 100'000;
// How long a batch waits after its latest arrival. Without the wait, a file manager that starts
// the program once per selected file would cause one request per file.
constexpr auto intake_quiet = std::chrono::milliseconds(400);

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// The state, or the rejection that names it, as before the setup hook has run.
std::expected<std::shared_ptr<QuickUpload>, json::Ordered> quick_upload_state(run::App& app, const run::Args& args) {
    if (!app.quick_upload)
        return std::unexpected(json::Ordered("state `quickUpload` is not registered for command `" +
                                             std::string(args.command()) + "`"));
    return app.quick_upload;
}

// Returns a view into the caller's text, which must outlive it. Slashes inside stay: "//a/b/"
// gives "a/b", and a text of slashes alone gives an empty view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

json::Ordered pins_json(const std::vector<PinnedDestination>& pins) {
    json::Ordered out = json::Ordered::array();
    for (const auto& pin : pins) out.push_back(pin.to_json());
    return out;
}

// The sort is stable, so pins with equal times keep their order.
void sort_newest_first(std::vector<PinnedDestination>& pins) {
    std::ranges::stable_sort(pins, std::greater<>{}, &PinnedDestination::last_used_at);
}

// A profile by id, not necessarily the active one.
asio::awaitable<AppResult<credentials::manager::Profile>> stored_profile(run::App& app, const std::string& id) {
    // The guard stays in this frame until the lookup on the blocking pool has finished.
    auto guard = co_await app.profile_state->read();
    co_return co_await app.runtime.blocking([&] { return guard->get_profile(id); });
}

// The profile is fetched first and its lock released before the S3 state is locked. With no
// bucket, or no cached region for it, the profile's general client is returned.
asio::awaitable<AppResult<s3::Client>> destination_client(run::App& app, const std::string& profile_id,
                                                          const std::optional<std::string>& bucket) {
    auto profile = co_await stored_profile(app, profile_id);
    if (!profile) co_return std::unexpected(profile.error());
    // Only a cached region is used: nothing is looked up here.
    auto guard = co_await app.s3_state->write();
    const auto region = bucket ? guard->get_bucket_region(*profile, *bucket) : std::nullopt;
    co_return region ? guard->get_client_for_region(*profile, *region) : guard->get_client(*profile);
}

// A destination as the page names it: profile, bucket and folder prefix.
struct DestinationArgs {
    std::string profile_id;
    std::string bucket;
    std::string prefix;
};

// The first missing argument ends the reading. The prefix is still raw here; pin, enqueue_paths
// and the folder listing each normalize it themselves.
std::expected<DestinationArgs, json::Ordered> destination_args(const run::Args& args) {
    auto profile_id = args.required<std::string>("profileId");
    if (!profile_id) return std::unexpected(profile_id.error());
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) return std::unexpected(bucket.error());
    auto prefix = args.required<std::string>("prefix");
    if (!prefix) return std::unexpected(prefix.error());
    return DestinationArgs{std::move(*profile_id), std::move(*bucket), std::move(*prefix)};
}

// The returned call owns its paths and strings, so it can run on another thread without referring
// to the caller's variables.
auto plan_call(std::vector<std::filesystem::path> paths, std::string prefix, std::string bucket) {
    return [paths = std::move(paths), prefix = std::move(prefix), bucket = std::move(bucket)] {
        return plan_uploads(paths, prefix, bucket);
    };
}

// Captures by copy on purpose. Should the wait end at its limit before the request does, the call
// holds nothing that belongs to the coroutine that waited.
auto folder_page_call(s3::Client client, s3::ListObjectsV2Input input) {
    return [=](std::shared_ptr<std::atomic<bool>> cancel) {
        return client.list_objects_v2(input, s3::CallOptions{folder_page_limit, std::move(cancel)});
    };
}

}  // namespace

// The same form goes to the pin file and to the page, and from_json reads these very names. A
// renamed key would make existing pin files unreadable.
json::Ordered PinnedDestination::to_json() const {
    json::Ordered out;
    out["id"] = id;
    out["profile_id"] = profile_id;
    out["bucket"] = bucket;
    out["prefix"] = prefix;
    out["last_used_at"] = last_used_at;
    return out;
}

// The first missing or mistyped field fails the whole entry, and open then gives up the whole
// list.
json::Result<PinnedDestination> PinnedDestination::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct PinnedDestination");
    if (!fields) return std::unexpected(fields.error());
    auto id = fields->required<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto profile_id = fields->required<std::string>("profile_id");
    if (!profile_id) return std::unexpected(profile_id.error());
    auto bucket = fields->required<std::string>("bucket");
    if (!bucket) return std::unexpected(bucket.error());
    auto prefix = fields->required<std::string>("prefix");
    if (!prefix) return std::unexpected(prefix.error());
    auto last_used_at = fields->required<std::int64_t>("last_used_at");
    if (!last_used_at) return std::unexpected(last_used_at.error());
    return PinnedDestination{std::move(*id), std::move(*profile_id), std::move(*bucket), std::move(*prefix), *last_used_at};
}

// Always returns a store with its path set, so pins can be saved later even if none could be
// loaded. A file that gives no text leads to an empty list without a log line; text that does not
// parse leads to an empty list and an error in the log.
PinStore PinStore::open(const std::filesystem::path& data_dir) {
    PinStore store{data_dir / "pinned-destinations.json", {}};
    auto text = credentials::read_state_file(store.path);
    if (!text) return store;
    auto parsed = json::parse_strict(*text);
    // Only a starting value: each of the three branches below replaces it.
    json::Result<std::vector<PinnedDestination>> pins = std::unexpected(json::Error{""});
    if (!parsed) {
        pins = std::unexpected(parsed.error());
    } else if (!parsed->is_array()) {
        pins = std::unexpected(json::invalid_type(*parsed, "a sequence"));
    } else {
        std::vector<PinnedDestination> read;
        // Begins as a success with no pins, so an empty array in the file is a valid empty list.
        // One bad entry turns the result into its error and ends the loop, and the entries read
        // before it are dropped.
        pins = read;
        for (const auto& item : *parsed) {
            auto pin = PinnedDestination::from_json(item);
            if (!pin) {
                pins = std::unexpected(pin.error());
                break;
            }
            pins->push_back(std::move(*pin));
        }
    }
    if (!pins) {
        logging::error(target, "Pinned destinations at {} are unreadable: {}", util::utf8_lossy(store.path.string()),
                       pins.error().without_excerpt());
        return store;
    }
    store.pins = std::move(*pins);
    return store;
}

// Returns a copy, which stays usable after the caller has released the lock.
std::optional<PinnedDestination> PinStore::get(std::string_view id) const {
    for (const auto& pin : pins)
        if (pin.id == id) return pin;
    return std::nullopt;
}

// Pinning the same place twice renews its time and keeps its id. The comparison uses the
// normalized prefix, so "photos" and "/photos/" both become "photos/" and find the same pin.
AppResult<PinnedDestination> PinStore::pin(std::string_view profile_id, std::string_view bucket, std::string_view prefix,
                                           std::int64_t now) {
    auto normalized = normalize_prefix(prefix);
    if (!normalized) return std::unexpected(normalized.error());
    if (util::trim(bucket).empty()) return std::unexpected(AppError::config("Choose a bucket"));
    PinnedDestination result;
    auto found = std::ranges::find_if(pins, [&](const PinnedDestination& pin) {
        return pin.profile_id == profile_id && pin.bucket == bucket && pin.prefix == *normalized;
    });
    if (found != pins.end()) {
        found->last_used_at = now;
        // Copied before the sort, which moves the entries: afterwards the iterator could point at
        // a different pin.
        result = *found;
    } else {
        // A version 4 UUID has 32 hex digits once the dashes are gone. Its version digit is the
        // 13th, so the first 12 are all random.
        std::string id = util::replace_all(util::uuid_v4(), "-", "").substr(0, 12);
        result = PinnedDestination{std::move(id), std::string(profile_id), std::string(bucket), *normalized, now};
        pins.push_back(result);
    }
    sort_newest_first(pins);
    // Must follow the sort, so that a sixth pin pushes out the one whose last use is oldest.
    if (pins.size() > max_pins) pins.resize(max_pins);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return result;
}

// An id that is no longer pinned is no error and writes nothing.
AppResult<void> PinStore::touch(std::string_view id, std::int64_t now) {
    auto found = std::ranges::find(pins, id, &PinnedDestination::id);
    if (found == pins.end()) return {};
    found->last_used_at = now;
    if (pins.size() > 1) sort_newest_first(pins);
    return save();
}

// False means that no pin had this id; the file is then left alone, and the caller has no change
// to announce.
AppResult<bool> PinStore::unpin(std::string_view id) {
    const auto removed = std::erase_if(pins, [&](const PinnedDestination& pin) { return pin.id == id; });
    if (removed == 0) return false;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return true;
}

AppResult<void> PinStore::save() const { return credentials::write_private_file(path, json::dump_pretty(pins_json(pins))); }

// Gives a result only if --upload and at least one path are present; argument 0, the program's
// name, is skipped. Options may stand in any order and the last destination wins. With the working
// directory /home/u, "app --upload --dest ab12 a.txt" gives the destination ab12 and the path
// /home/u/a.txt.
std::optional<UploadArgs> parse_upload_args(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    bool upload = false;
    UploadArgs out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--upload") {
            upload = true;
        } else if (arg.starts_with("--dest=")) {
            // "--dest=" is 7 characters long. An empty id counts as no destination, so the user
            // will be asked for one.
            const std::string id = arg.substr(7);
            out.destination = id.empty() ? std::nullopt : std::optional(id);
        } else if (arg == "--dest") {
            const bool has_next = i + 1 < args.size();
            out.destination = has_next && !args[i + 1].empty() ? std::optional(args[i + 1]) : std::nullopt;
            // The value is used up even when it is empty; otherwise the next round would take it
            // for a path.
            if (has_next) ++i;
        } else if (arg.empty()) {
            out.paths.push_back(cwd / "");
        } else if (arg.starts_with('-')) {
            // Unknown options are passed over. A file whose name starts with a dash has to be
            // given as ./-name or by its full path.
            continue;
        } else if (arg.starts_with('/')) {
            out.paths.emplace_back(arg);
        } else {
            out.paths.push_back(cwd / arg);
        }
    }
    if (!upload || out.paths.empty()) return std::nullopt;
    return out;
}

// The result is either empty, meaning the bucket's root, or ends in exactly one slash without
// starting with one, so a file name can be appended directly. "\photos\2024" gives "photos/2024/"
// and "/" gives "", while "a//b" and "a/../b" are refused.
AppResult<std::string> normalize_prefix(std::string_view prefix) {
    const auto invalid = [&] {
        return std::unexpected(AppError::config("\"" + std::string(prefix) + "\" is not a valid folder path"));
    };
    // Kept in a variable of its own, because the view taken from it next must not outlive the
    // string.
    const std::string slashed = util::replace_all(std::string(util::trim(prefix)), "\\", "/");
    const std::string_view inner = trim_slashes(slashed);
    if (inner.empty()) return std::string();
    std::string out;
    std::size_t start = 0;
    while (true) {
        // At the last segment find returns npos, which min turns into the length. For "a/b" the
        // ends are 1 and then 3, and 3 equals the size, so the loop stops there.
        const std::size_t end = std::min(inner.find('/', start), inner.size());
        const std::string_view segment = inner.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." || util::has_c0_c1_controls(segment)) return invalid();
        out.append(segment).push_back('/');
        if (end == inner.size()) break;
        start = end + 1;
    }
    return out;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The pins are copied and their lock released before the profiles are locked, so the two are not
// held together here. A pin whose profile cannot be fetched is left out of the result but stays in
// the store.
asio::awaitable<std::vector<shell_integration::ProfilePin>> file_manager_pins(run::App& app) {
    std::vector<PinnedDestination> pins;
    if (app.quick_upload) {
        auto guard = co_await app.quick_upload->pin_store.read();
        pins = guard->pins;
    }
    std::vector<shell_integration::ProfilePin> named;
    if (app.profile_state && !pins.empty()) {
        auto manager = co_await app.profile_state->read();
        for (auto& pin : pins) {
            auto profile = manager->get_profile(pin.profile_id);
            if (!profile) {
                logging::info("kel_data_lib::shell_integration", "Skipping pinned destination {} of a removed profile",
                              pin.id);
                continue;
            }
            named.emplace_back(profile->name, shell_integration::Pin{pin.id, pin.bucket, pin.prefix});
        }
    }
    co_return named;
}

// Call this only after the pin store's write guard is released: it takes the read side itself and
// would otherwise wait for its own caller.
asio::awaitable<void> pins_changed(run::App& app) {
    std::vector<PinnedDestination> pins;
    if (!app.quick_upload) co_return;
    {
        auto guard = co_await app.quick_upload->pin_store.read();
        pins = guard->pins;
    }
    app.shell.emit("pinned-destinations-changed", pins_json(pins));
    auto refreshed = co_await shell_integration::refresh(app.desktop_wiring);
    // Only logged, because the pins are already changed at this point and the page has been told.
    if (!refreshed) logging::warn(target, "Could not update the file manager menu: {}", refreshed.error().display());
}

asio::awaitable<run::Outcome> pin_destination(run::App& app, run::Args args) {
    auto where = destination_args(args);
    if (!where) co_return std::unexpected(where.error());
    const DestinationArgs& in = *where;
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    // Checked first, so that no pin is made for a profile that cannot be fetched.
    if (auto profile = co_await stored_profile(app, in.profile_id); !profile) co_return failure(profile.error());
    AppResult<PinnedDestination> pinned = std::unexpected(AppError::config(""));
    {
        auto guard = co_await (*state)->pin_store.write();
        // Runs on the blocking pool because pin also writes the file.
        pinned = co_await app.runtime.blocking([&] { return guard->pin(in.profile_id, in.bucket, in.prefix, now_ms()); });
    }
    if (!pinned) co_return failure(pinned.error());
    co_await pins_changed(app);
    co_return pinned->to_json();
}

asio::awaitable<run::Outcome> unpin_destination(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    AppResult<bool> removed = false;
    {
        auto guard = co_await (*state)->pin_store.write();
        removed = co_await app.runtime.blocking([&] { return guard->unpin(*id); });
    }
    if (!removed) co_return failure(removed.error());
    // Announced only when a pin really went away; an unknown id is answered with false and causes
    // no event.
    if (*removed) co_await pins_changed(app);
    co_return json::Ordered(*removed);
}

asio::awaitable<run::Outcome> list_pinned_destinations(run::App& app, run::Args args) {
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    auto guard = co_await (*state)->pin_store.read();
    co_return pins_json(guard->pins);
}

json::Ordered PendingItem::to_json() const {
    json::Ordered out;
    out["path"] = path;
    out["is_dir"] = is_dir;
    return out;
}

json::Ordered PendingUpload::to_json() const {
    json::Ordered out;
    out["request_id"] = request_id;
    out["items"] = json::Ordered::array();
    for (const auto& item : items) out["items"].push_back(item.to_json());
    out["files"] = files;
    out["folders"] = folders;
    out["created_at"] = created_at;
    return out;
}

// Keeps the first of equal paths and the given order. Paths are compared as written, so /a/b and
// /a/./b both stay. The existence test follows links: a link to a missing target is dropped here,
// while one to an existing target goes on to plan_uploads, which refuses it.
std::vector<std::filesystem::path> dedupe_existing(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> out;
    std::set<std::filesystem::path> kept;
    for (const auto& path : paths) {
        std::error_code failed;
        if (!std::filesystem::exists(path, failed) || failed) {
            logging::warn(target, "Skipping {}: it no longer exists", util::utf8_lossy(path.string()));
            continue;
        }
        if (kept.insert(path).second) out.push_back(path);
    }
    return out;
}

AppResult<std::vector<PlannedUpload>> plan_uploads(const std::vector<std::filesystem::path>& paths,
                                                   const std::string& prefix, const std::string& bucket) {
    std::vector<PlannedUpload> plan;
    std::set<std::string> seen;
    // Two chosen files can end up with one key: /x/a.txt and /y/a.txt both become docs/a.txt.
    // Refusing the second keeps the two uploads from competing for the same object.
    const auto add = [&](PlannedUpload upload) -> AppResult<void> {
        if (!seen.insert(upload.key).second) return std::unexpected(AppError::io("Multiple files map to " + upload.key));
        plan.push_back(std::move(upload));
        return {};
    };
    for (const auto& given : paths) {
        const auto path = commands::transfer::chosen_path(given);
        const std::string shown = util::utf8_lossy(path.string());
        std::error_code failed;
        // Looks at the entry itself and does not follow links; a plain status call would report
        // the target, and the link test below would never match.
        const auto status = std::filesystem::symlink_status(path, failed);
        if (failed) return std::unexpected(AppError::io("Cannot read " + shown + ": " + system_message(failed)));
        if (std::filesystem::is_symlink(status))
            return std::unexpected(AppError::io(shown + " is a symbolic link. Select its target instead."));
        if (std::filesystem::is_directory(status)) {
            const std::string name = util::utf8_lossy(path.filename().string());
            // Made once per chosen folder, so all of its files carry the same group id.
            const std::pair<std::string, std::string> group{util::uuid_v4(), "s3://" + bucket + "/" + prefix + name};
            auto files = commands::transfer::collect_upload_files(path, prefix);
            if (!files) return std::unexpected(files.error());
            for (auto& file : *files)
                if (auto added = add({file.path, file.key, group, file.size}); !added) return std::unexpected(added.error());
        } else if (std::filesystem::is_regular_file(status)) {
            const std::string name = path.filename().string();
            // Refused instead of replaced with substitute characters, which would store the file
            // under a name it does not have.
            if (!util::is_valid_utf8(name)) return std::unexpected(AppError::io("Filename is not valid Unicode: " + shown));
            const auto size = std::filesystem::file_size(path, failed);
            if (failed) return std::unexpected(AppError::io("Cannot read " + shown + ": " + system_message(failed)));
            if (auto added = add({path, prefix + name, std::nullopt, size}); !added) return std::unexpected(added.error());
        }
        // Counted after each chosen path, so a single huge folder is collected in full before it
        // is refused.
        if (plan.size() > max_planned)
            return std::unexpected(AppError::config("This upload exceeds 100,000 files. Select smaller folders."));
    }
    return plan;
}

// Nothing is queued until the profile, the prefix and the whole plan have been accepted, so an
// error from any of them leaves no job behind. Planning walks the disk and therefore runs on the
// blocking pool.
asio::awaitable<AppResult<std::uint32_t>> enqueue_paths(run::App& app, std::vector<std::filesystem::path> paths,
                                                        std::string profile_id, std::string bucket, std::string prefix) {
    auto profile = co_await stored_profile(app, profile_id);
    if (!profile) co_return std::unexpected(profile.error());
    auto normalized = normalize_prefix(prefix);
    if (!normalized) co_return std::unexpected(normalized.error());
    auto planning = plan_call(std::move(paths), *normalized, bucket);
    auto plan = co_await app.runtime.blocking(std::move(planning));
    if (!plan) co_return std::unexpected(plan.error());
    // Happens when the chosen folders hold no files, or when the paths passed in were already
    // filtered down to none.
    if (plan->empty()) co_return std::unexpected(AppError::config("There are no files to upload"));
    std::vector<::transfer::TransferJob> jobs;
    for (const auto& upload : *plan) {
        auto job = ::transfer::TransferJob::create(::transfer::TransferType::Upload, profile->id, bucket, std::nullopt,
                                                   upload.key, upload.path, upload.size);
        if (upload.group) job = std::move(job).with_group(upload.group->first, upload.group->second);
        jobs.push_back(std::move(job));
    }
    // The plan's limit of 100,000 keeps the count far inside 32 bits.
    const auto count = static_cast<std::uint32_t>(jobs.size());
    auto& manager = app.transfer_state;
    manager->set_app_handle(&app.shell);
    [[maybe_unused]] auto added = co_await manager->add_jobs(std::move(jobs));  // journal failures mark the jobs Failed
    ::transfer::manager::TransferManager::process_queue(manager, app.s3_state, app.profile_state);
    co_return count;
}

// A batch to a pinned destination is queued at once; any other becomes a request shown to the user.
asio::awaitable<void> flush(run::App& app, IntakeBatch batch) {
    auto& state = *app.quick_upload;
    // The batch has waited since it arrived, so files that vanished in the meantime are dropped
    // here, and a batch with none left ends silently.
    auto paths = dedupe_existing(batch.paths);
    if (paths.empty()) co_return;
    if (batch.destination) {
        std::optional<PinnedDestination> pin;
        {
            // The write side is needed because touch changes the time of last use. The pin is a
            // copy and is used after this guard is gone.
            auto guard = co_await state.pin_store.write();
            pin = guard->get(*batch.destination);
            if (pin) {
                if (auto touched = guard->touch(pin->id, now_ms()); !touched)
                    logging::warn(target, "Could not update pinned destination: {}", touched.error().display());
            }
        }
        if (!pin) {
            logging::warn(target, "Pinned destination {} no longer exists; asking for one", *batch.destination);
        } else {
            // Only a successful queueing returns from this branch. If it fails, or the pin is
            // gone, control goes on to the request below, so the files are not lost and the user
            // can choose another destination.
            auto queued = co_await enqueue_paths(app, paths, pin->profile_id, pin->bucket, pin->prefix);
            if (queued) {
                json::Ordered payload;
                payload["count"] = *queued;
                payload["profile_id"] = pin->profile_id;
                payload["bucket"] = pin->bucket;
                payload["prefix"] = pin->prefix;
                app.shell.emit("quick-upload-queued", payload);
                tray::notify_queued(app.desktop_wiring, *queued);
                co_return;
            }
            logging::error(target, "Upload to a pinned destination failed to queue: {}", queued.error().display());
            app.shell.notify(i18n::tr("Upload not started"), queued.error().display());
        }
    }
    PendingUpload request{util::uuid_v4(), {}, 0, 0, now_ms()};
    for (const auto& path : paths) {
        std::error_code ignored;
        // An error here gives false, so such a path is counted as a file.
        const bool is_dir = std::filesystem::is_directory(path, ignored);
        (is_dir ? request.folders : request.files) += 1;
        request.items.push_back({util::utf8_lossy(path.string()), is_dir});
    }
    {
        // Stored before the event goes out, because the page may answer at once with this request
        // id.
        auto guard = co_await state.requests.write();
        guard->insert_or_assign(request.request_id, request);
    }
    tray::show_main_window(app.desktop_wiring);
    app.shell.emit("quick-upload-request", request.to_json());
}

// Waits for a quiet moment before passing a batch on. If two starts with the same destination come
// 100 ms apart, the second joins the batch and raises its generation from 1 to 2. The first wakes
// at 400 ms, finds 2 instead of 1 and leaves; the second wakes at 500 ms and flushes the paths of
// both.
asio::awaitable<void> intake_task(run::App& app, UploadArgs args) {
    auto& state = *app.quick_upload;
    const std::uint64_t generation = ++state.generation;
    std::optional<IntakeBatch> other;
    {
        auto slot = co_await state.intake_slot.write();
        if (*slot && (*slot)->destination == args.destination) {
            (*slot)->paths.insert((*slot)->paths.end(), args.paths.begin(), args.paths.end());
            (*slot)->generation = generation;
        } else {
            // The slot holds one batch. An arrival for another destination takes its place, and
            // the earlier batch is passed on at once without waiting out its quiet time.
            other = std::exchange(*slot, IntakeBatch{args.paths, args.destination, generation});
        }
    }
    // Done after the slot's lock is released, so new arrivals can join while the earlier batch is
    // being planned and queued.
    if (other) co_await flush(app, std::move(*other));
    asio::steady_timer quiet(co_await asio::this_coro::executor, intake_quiet);
    co_await quiet.async_wait(asio::use_awaitable);
    std::optional<IntakeBatch> mine;
    {
        auto slot = co_await state.intake_slot.write();
        // Only the latest arrival still matches, and emptying the slot in the same step keeps the
        // batch from being flushed twice.
        if (*slot && (*slot)->generation == generation) mine = std::exchange(*slot, std::nullopt);
    }
    if (mine) co_await flush(app, std::move(*mine));
}

// Returns at once; the work goes on as a detached task that refers to app, so app has to outlive
// it. The null test belongs here because intake_task and flush use the state without checking it
// again.
void intake(run::App& app, UploadArgs args) {
    if (!app.quick_upload) return;
    asio::co_spawn(app.runtime.io(), intake_task(app, std::move(args)), asio::detached);
}

asio::awaitable<run::Outcome> submit_quick_upload(run::App& app, run::Args args) {
    auto request_id = args.required<std::string>("requestId");
    if (!request_id) co_return std::unexpected(request_id.error());
    auto where = destination_args(args);
    if (!where) co_return std::unexpected(where.error());
    const DestinationArgs& in = *where;
    auto pin = args.required<bool>("pin");
    if (!pin) co_return std::unexpected(pin.error());
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    std::optional<PendingUpload> request;
    {
        auto guard = co_await (*state)->requests.read();
        // Copied out, so the lock is not held during planning and queueing.
        if (auto found = guard->find(*request_id); found != guard->end()) request = found->second;
    }
    if (!request) co_return failure(AppError::config("This upload request is no longer available"));
    std::vector<std::filesystem::path> paths;
    for (const auto& item : request->items) paths.emplace_back(item.path);
    // Checked again, since files may have been moved or deleted while the request was waiting for
    // the user.
    auto queued = co_await enqueue_paths(app, dedupe_existing(paths), in.profile_id, in.bucket, in.prefix);
    if (!queued) co_return failure(queued.error());
    {
        auto guard = co_await (*state)->requests.write();
        // Removed only after the queueing worked. A submission that fails, for instance over an
        // invalid folder, leaves the request in place to be tried again.
        guard->erase(*request_id);
    }
    if (*pin) {
        AppResult<PinnedDestination> pinned = std::unexpected(AppError::config(""));
        {
            auto guard = co_await (*state)->pin_store.write();
            pinned = guard->pin(in.profile_id, in.bucket, in.prefix, now_ms());
        }
        if (!pinned) co_return failure(pinned.error());
        co_await pins_changed(app);
    }
    co_return json::Ordered(*queued);
}

asio::awaitable<run::Outcome> cancel_quick_upload(run::App& app, run::Args args) {
    auto request_id = args.required<std::string>("requestId");
    if (!request_id) co_return std::unexpected(request_id.error());
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    auto guard = co_await (*state)->requests.write();
    // Only forgets the request and touches no files. False means that the id was unknown, or
    // already submitted or cancelled.
    co_return json::Ordered(guard->erase(*request_id) > 0);
}

asio::awaitable<run::Outcome> list_quick_upload_requests(run::App& app, run::Args args) {
    auto state = quick_upload_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    std::vector<PendingUpload> requests;
    {
        auto guard = co_await (*state)->requests.read();
        for (const auto& [id, request] : *guard) requests.push_back(request);
    }
    // Puts the oldest request first; the order in the map says nothing about time.
    std::ranges::stable_sort(requests, {}, &PendingUpload::created_at);
    json::Ordered out = json::Ordered::array();
    for (const auto& request : requests) out.push_back(request.to_json());
    co_return out;
}

asio::awaitable<run::Outcome> list_destination_buckets(run::App& app, run::Args args) {
    auto profile_id = args.required<std::string>("profileId");
    if (!profile_id) co_return std::unexpected(profile_id.error());
    const std::optional<std::string> no_bucket;
    // No bucket is chosen yet, so there is no region to look up and the profile's general client
    // does the listing.
    auto client = co_await destination_client(app, *profile_id, no_bucket);
    if (!client) co_return failure(client.error());
    auto rows = co_await s3::client::list_buckets(app.runtime, *client);
    if (!rows) co_return failure(rows.error());
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(row.name);
    std::ranges::stable_sort(names);
    co_return json::Ordered(names);
}

asio::awaitable<run::Outcome> list_destination_folders(run::App& app, run::Args args) {
    auto where = destination_args(args);
    if (!where) co_return std::unexpected(where.error());
    const DestinationArgs& in = *where;
    auto normalized = normalize_prefix(in.prefix);
    if (!normalized) co_return failure(normalized.error());
    const std::optional<std::string> named_bucket = in.bucket;
    auto client = co_await destination_client(app, in.profile_id, named_bucket);
    if (!client) co_return failure(client.error());

    std::vector<std::string> folders;
    // With "/" as delimiter, S3 folds deeper keys into common prefixes: under "a/", the objects
    // a/b/1 and a/b/2 come back as the single folder "a/b/".
    s3::ListObjectsV2Input input{.bucket = in.bucket, .prefix = *normalized, .delimiter = "/"};
    while (true) {
        auto call = folder_page_call(*client, input);  // named: no temporaries in a co_await (g++ 12)
        auto page = co_await app.runtime.blocking_within(folder_page_limit, std::move(call));
        // There are two ways to run out of time: the wait itself ends without a page, or the
        // request reports its own timeout. Both give the user the same message.
        if (!page || (!*page && page->error().kind() == s3::Error::Kind::Timeout))
            co_return failure(AppError::s3("Listing folders timed out"));
        if (!*page) co_return failure(AppError::s3(page->error().report()));
        for (auto& folder : (*page)->common_prefixes) folders.push_back(std::move(folder));
        // Stops at the last page or once enough folders are gathered. Pages are kept whole: 4,900
        // folders followed by a page of 300 give 5,200.
        if (!(*page)->next_continuation_token || folders.size() >= enough_folders) break;
        // Only the token changes between rounds, so each page continues the same listing.
        input.continuation_token = (*page)->next_continuation_token;
    }
    co_return json::Ordered(folders);
}

}  // namespace commands::quick_upload
