/*
 * Looks up a command by name, runs it with its JSON arguments and delivers its answer through a
 * callback. invoke is the outer entry: it calls dispatch and answers unknown names itself.
 * dispatch finds the table entry, wraps the arguments in Args together with the command's name,
 * and then either calls a Sync command on the spot or spawns an Async one on the runtime's io
 * executor. Commands read their keys through Args, whose rejection texts are built here, and a
 * std::exception they throw becomes an internal-error answer. The table is constant, so lookups
 * share no mutable state.
 */
#include "app/registry.hpp"

#include <array>
#include <exception>

#include <asio/co_spawn.hpp>

#include "commands/app.hpp"
#include "commands/backups.hpp"
#include "commands/bucket_management.hpp"
#include "commands/buckets.hpp"
#include "commands/collectors.hpp"
#include "commands/connections.hpp"
#include "commands/images.hpp"
#include "commands/cross_copy.hpp"
#include "commands/databases.hpp"
#include "commands/object_writes.hpp"
#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "commands/plans.hpp"
#include "commands/profiles.hpp"
#include "commands/quick_upload.hpp"
#include "commands/reports.hpp"
#include "commands/sign_in.hpp"
#include "commands/sync.hpp"
#include "commands/updates.hpp"
#include "commands/urls.hpp"
#include "commands/transfer.hpp"
#include "commands/versions.hpp"
#include "commands/desktop_integration.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace run {

namespace {

using enum Mode;

// Every command the page can call. Positions are the registration order.
constexpr std::array table{
    Command{"get_log_file_info", 0, Sync, commands::app::get_log_file_info},
    Command{"get_system_language", 1, Sync, commands::app::get_system_language},
    Command{"set_ui_language", 2, Async, nullptr, commands::app::set_ui_language},
    Command{"set_desktop_integration", 3, Async, nullptr, commands::desktop_integration::set_desktop_integration},
    Command{"get_desktop_integration", 4, Async, nullptr, commands::desktop_integration::get_desktop_integration},
    Command{"list_destination_folders", 5, Async, nullptr, commands::quick_upload::list_destination_folders},
    Command{"list_destination_buckets", 6, Async, nullptr, commands::quick_upload::list_destination_buckets},
    Command{"submit_quick_upload", 7, Async, nullptr, commands::quick_upload::submit_quick_upload},
    Command{"cancel_quick_upload", 8, Async, nullptr, commands::quick_upload::cancel_quick_upload},
    Command{"list_quick_upload_requests", 9, Async, nullptr, commands::quick_upload::list_quick_upload_requests},
    Command{"unpin_destination", 10, Async, nullptr, commands::quick_upload::unpin_destination},
    Command{"pin_destination", 11, Async, nullptr, commands::quick_upload::pin_destination},
    Command{"list_pinned_destinations", 12, Async, nullptr, commands::quick_upload::list_pinned_destinations},
    Command{"set_transfer_part_concurrency", 13, Async, nullptr, commands::transfer::set_transfer_part_concurrency},
    Command{"set_transfer_bandwidth", 14, Async, nullptr, commands::transfer::set_transfer_bandwidth},
    Command{"set_transfer_concurrency", 15, Async, nullptr, commands::transfer::set_transfer_concurrency},
    Command{"clear_completed_transfers", 16, Async, nullptr, commands::transfer::clear_completed_transfers},
    Command{"remove_transfer", 17, Async, nullptr, commands::transfer::remove_transfer},
    Command{"retry_transfer", 18, Async, nullptr, commands::transfer::retry_transfer},
    Command{"cancel_transfer", 19, Async, nullptr, commands::transfer::cancel_transfer},
    Command{"queue_folder_download", 20, Async, nullptr, commands::transfer::queue_folder_download},
    Command{"queue_folder_upload", 21, Async, nullptr, commands::transfer::queue_folder_upload},
    Command{"list_transfers", 22, Async, nullptr, commands::transfer::list_transfers},
    Command{"queue_download", 23, Async, nullptr, commands::transfer::queue_download},
    Command{"queue_upload", 24, Async, nullptr, commands::transfer::queue_upload},
    Command{"restore_object_version", 25, Async, nullptr, commands::versions::restore_object_version},
    Command{"list_object_versions", 26, Async, nullptr, commands::versions::list_object_versions},
    Command{"copy_between_profiles", 27, Async, nullptr, commands::cross_copy::copy_between_profiles},
    Command{"reports_list_machines", 28, Async, nullptr, commands::reports::reports_list_machines},
    Command{"reports_publish_now", 29, Async, nullptr, commands::reports::reports_publish_now},
    Command{"backup_save_reporting", 30, Async, nullptr, commands::reports::backup_save_reporting},
    Command{"backup_get_settings", 31, Async, nullptr, commands::reports::backup_get_settings},
    Command{"docs_save_csv", 32, Sync, commands::backups::docs_save_csv},
    Command{"backup_restore_snapshot", 33, Async, nullptr, commands::backups::backup_restore_snapshot},
    Command{"backup_list_snapshots", 34, Async, nullptr, commands::backups::backup_list_snapshots},
    Command{"backup_forget_repository", 35, Async, nullptr, commands::backups::backup_forget_repository},
    Command{"backup_import_key_file", 36, Async, nullptr, commands::backups::backup_import_key_file},
    Command{"backup_read_key_file", 37, Sync, commands::backups::backup_read_key_file},
    Command{"backup_save_key_file", 38, Async, nullptr, commands::backups::backup_save_key_file},
    Command{"backup_list_repositories", 39, Async, nullptr, commands::backups::backup_list_repositories},
    Command{"sync_bucket_protection", 40, Async, nullptr, commands::connections::sync_bucket_protection},
    Command{"sync_restore", 41, Async, nullptr, commands::connections::sync_restore},
    Command{"sync_list_history", 42, Async, nullptr, commands::plans::sync_list_history},
    Command{"sync_cancel_run", 43, Sync, commands::plans::sync_cancel_run},
    Command{"collector_installers", 44, Sync, commands::collectors::collector_installers},
    Command{"collector_forget", 45, Async, nullptr, commands::collectors::collector_forget},
    Command{"collector_check", 46, Async, nullptr, commands::collectors::collector_check},
    Command{"collector_configure", 47, Async, nullptr, commands::collectors::collector_configure},
    Command{"collector_info", 48, Async, nullptr, commands::collectors::collector_info},
    Command{"collector_install", 49, Async, nullptr, commands::collectors::collector_install},
    Command{"collector_pair", 50, Async, nullptr, commands::collectors::collector_pair},
    Command{"collector_list", 51, Async, nullptr, commands::collectors::collector_list},
    Command{"sync_list_machines", 52, Async, nullptr, commands::images::sync_list_machines},
    Command{"sync_check_database", 53, Async, nullptr, commands::databases::sync_check_database},
    Command{"sync_approve_blocked", 54, Async, nullptr, commands::plans::sync_approve_blocked},
    Command{"sync_run_job", 55, Async, nullptr, commands::plans::sync_run_job},
    Command{"sync_set_job_enabled", 56, Async, nullptr, commands::plans::sync_set_job_enabled},
    Command{"sync_delete_job", 57, Async, nullptr, commands::plans::sync_delete_job},
    Command{"sync_save_job", 58, Async, nullptr, commands::plans::sync_save_job},
    Command{"sync_list_jobs", 59, Async, nullptr, commands::plans::sync_list_jobs},
    Command{"sync_cancel_sign_in", 60, Sync, commands::plans::sync_cancel_sign_in},
    Command{"sync_sign_in", 61, Async, nullptr, commands::sign_in::sync_sign_in},
    Command{"sync_list_folders", 62, Async, nullptr, commands::connections::sync_list_folders},
    Command{"sync_test_connection", 63, Async, nullptr, commands::connections::sync_test_connection},
    Command{"sync_delete_connection", 64, Async, nullptr, commands::connections::sync_delete_connection},
    Command{"sync_save_connection", 65, Async, nullptr, commands::connections::sync_save_connection},
    Command{"sync_list_connections", 66, Async, nullptr, commands::connections::sync_list_connections},
    Command{"sync_engine_status", 67, Async, nullptr, commands::plans::sync_engine_status},
    Command{"start_folder_sync", 68, Async, nullptr, commands::sync::start_folder_sync},
    Command{"preview_folder_sync", 69, Async, nullptr, commands::sync::preview_folder_sync},
    Command{"queue_url_imports", 70, Async, nullptr, commands::urls::queue_url_imports},
    Command{"check_public_url", 71, Async, nullptr, commands::urls::check_public_url},
    Command{"get_public_urls", 72, Async, nullptr, commands::urls::get_public_urls},
    Command{"update_dismiss_installed", 73, Sync, commands::updates::update_dismiss_installed},
    Command{"update_save_settings", 74, Sync, commands::updates::update_save_settings},
    Command{"update_busy", 75, Async, nullptr, commands::updates::update_busy},
    Command{"update_install_when_idle", 76, Sync, commands::updates::update_install_when_idle},
    Command{"update_install", 77, Async, nullptr, commands::updates::update_install},
    Command{"update_check", 78, Async, nullptr, commands::updates::update_check},
    Command{"update_status", 79, Sync, commands::updates::update_status},
    Command{"set_object_permissions", 80, Async, nullptr, commands::operations::set_object_permissions},
    Command{"get_object_permissions", 81, Async, nullptr, commands::operations::get_object_permissions},
    Command{"set_object_content_type", 82, Async, nullptr, commands::operations::set_object_content_type},
    Command{"get_object_metadata", 83, Async, nullptr, commands::operations::get_object_metadata},
    Command{"delete_objects", 84, Async, nullptr, commands::operations::delete_objects},
    Command{"move_object", 85, Async, nullptr, commands::operations::move_object},
    Command{"copy_object", 86, Async, nullptr, commands::operations::copy_object},
    Command{"delete_object", 87, Async, nullptr, commands::operations::delete_object},
    Command{"get_object", 88, Async, nullptr, commands::operations::get_object},
    Command{"put_object", 89, Async, nullptr, commands::operations::put_object},
    Command{"put_object_content", 90, Async, nullptr, commands::objects::put_object_content},
    Command{"get_object_content", 91, Async, nullptr, commands::objects::get_object_content},
    Command{"get_presigned_url", 92, Async, nullptr, commands::objects::get_presigned_url},
    Command{"search_objects", 93, Async, nullptr, commands::objects::search_objects},
    Command{"list_objects", 94, Async, nullptr, commands::objects::list_objects},
    Command{"refresh_s3_client", 95, Async, nullptr, commands::buckets::refresh_s3_client},
    Command{"get_bucket_region", 96, Async, nullptr, commands::buckets::get_bucket_region},
    Command{"list_buckets_with_regions", 97, Async, nullptr, commands::buckets::list_buckets_with_regions},
    Command{"list_buckets", 98, Async, nullptr, commands::buckets::list_buckets},
    Command{"put_bucket_policy", 99, Async, nullptr, commands::bucket_management::put_bucket_policy},
    Command{"get_bucket_policy", 100, Async, nullptr, commands::bucket_management::get_bucket_policy},
    Command{"delete_bucket", 101, Async, nullptr, commands::bucket_management::delete_bucket},
    Command{"create_bucket", 102, Async, nullptr, commands::bucket_management::create_bucket},
    Command{"list_locked_profiles", 103, Async, nullptr, commands::profiles::list_locked_profiles},
    Command{"get_endpoint_policy", 104, Sync, commands::profiles::get_endpoint_policy},
    Command{"check_aws_environment", 105, Async, nullptr, commands::profiles::check_aws_environment},
    Command{"login_sso", 106, Async, nullptr, commands::profiles::login_sso},
    Command{"discover_local_profiles", 107, Async, nullptr, commands::profiles::discover_local_profiles},
    Command{"test_connection", 108, Async, nullptr, commands::profiles::test_connection},
    Command{"get_active_profile", 109, Async, nullptr, commands::profiles::get_active_profile},
    Command{"set_active_profile", 110, Async, nullptr, commands::profiles::set_active_profile},
    Command{"delete_profile", 111, Async, nullptr, commands::profiles::delete_profile},
    Command{"update_profile", 112, Async, nullptr, commands::profiles::update_profile},
    Command{"add_profile", 113, Async, nullptr, commands::profiles::add_profile},
    Command{"get_profile", 114, Async, nullptr, commands::profiles::get_profile},
    Command{"list_profiles", 115, Async, nullptr, commands::profiles::list_profiles},
};

// Scans the table from the start and compares whole names, case included, so List_Buckets or an
// empty name finds nothing. The pointer returned refers to the constant table and stays valid for
// the life of the program, which lets dispatch keep command->name inside a completion handler that
// runs later.
const Command* find_command(std::string_view name) {
    for (const auto& command : table)
        if (command.name == name) return &command;
    return nullptr;
}

// Called from the catch blocks in dispatch. The log line names the command, while the answer
// carries only the exception's text: for list_buckets and a what() of bad cast, the log says
// Command list_buckets failed unexpectedly: bad cast, and the caller gets the rejection string
// Internal error: bad cast.
Outcome internal_failure(std::string_view command, std::string_view what) {
    logging::error("kel_data_lib", "Command {} failed unexpectedly: {}", command, what);
    return std::unexpected(json::Ordered(std::string("Internal error: ") + std::string(what)));
}

}  // namespace

// Gives the stored value of a key, or nullptr when the key is absent. Arguments that are not an
// object, such as null or an array, behave like an empty one, so required reports its key as
// missing and optional yields nothing. A key that is present with a JSON null still gives a
// pointer: optional checks for that itself, while required passes the null on to the decoder.
const json::Value* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    // Points into object_, so the result may be used only while this Args lives and is not moved
    // from.
    return it == object_.end() ? nullptr : &*it;
}

// Builds the reason and lets invalid put the usual frame round it, so the command name appears
// twice. For list_objects without bucket, the reason is: command list_objects missing required key
// bucket. required returns this when find gives nullptr.
json::Ordered Args::missing(std::string_view key) const {
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

// Builds the full rejection text as a JSON string: the key, then the command, each in backticks,
// then the reason after a colon. decoded passes the decoder's message as the reason, and missing
// passes its own sentence.
json::Ordered Args::invalid(std::string_view key, std::string_view reason) const {
    return json::Ordered("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason));
}

// A view of the constant table, not a copy, valid for the whole run. The position of an entry
// equals its index, from 0 to 115, so an entry added in the middle means renumbering those after
// it.
std::span<const Command> commands() { return table; }

// Returns true once the command has been found, whether it then succeeds or fails; both results
// travel through reply. For a Sync command reply has already been called when dispatch returns.
// For an Async one it may be called later, so the callable must own what it needs. app is passed
// on by reference and must outlive each command still running; kel_data_lib::run shuts the runtime
// down before it drops the App.
bool dispatch(App& app, std::string_view name, json::Value args, Reply reply) {
    const Command* command = find_command(name);
    // reply is left uncalled here and destroyed on return, so the caller needs its own hold on it
    // to answer an unknown name, as invoke has.
    if (command == nullptr) return false;

    // mode decides which of the two function pointers is used, and the other one is null in the
    // table. An entry marked Sync with its function in the async place would call a null pointer
    // here. The command runs on the calling thread and holds it until it is done.
    if (command->mode == Sync) {
        Outcome outcome;
        try {
            outcome = command->sync(app, Args(command->name, std::move(args)));
        } catch (const std::exception& error) {
            outcome = internal_failure(command->name, error.what());
        }
        // Outside the try, so an exception thrown by reply itself is not taken for a command
        // failure and answered a second time.
        reply(std::move(outcome));
        return true;
    }

    // Errors are values; an exception here is a fault, answered rather than let loose.
    asio::co_spawn(app.runtime.io(), command->async(app, Args(command->name, std::move(args))),
                   [reply = std::move(reply), name = command->name](std::exception_ptr failure, Outcome outcome) {
                       // After an exception asio passes a default-made Outcome, which would read
                       // as a success, so it has to be replaced before reply sees it.
                       if (failure) {
                           try {
                               // An exception_ptr cannot be read directly; throwing it again lets
                               // the handlers below tell a std::exception, which has a text, from
                               // anything else.
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               outcome = internal_failure(name, error.what());
                           } catch (...) {
                               // Without this handler the exception would leave the completion
                               // handler on the io executor, and the caller would get no answer.
                               outcome = internal_failure(name, "unknown exception");
                           }
                       }
                       reply(std::move(outcome));
                   });
    return true;
}

// Keeps a single Reply that both paths can reach, since dispatch takes its reply by value and
// gives nothing back when it returns false. A known name is answered by the lambda, which owns a
// share and so keeps the Reply alive until an Async command finishes. An unknown name such as nope
// is answered here with the rejection string Command nope not found. The two cannot both happen,
// because dispatch returns false only before it has used its reply.
void invoke(App& app, std::string_view name, json::Value args, Reply reply) {
    auto shared = std::make_shared<Reply>(std::move(reply));
    if (!dispatch(app, name, std::move(args), [shared](Outcome outcome) { (*shared)(std::move(outcome)); }))
        (*shared)(std::unexpected(json::Ordered("Command " + std::string(name) + " not found")));
}

}  // namespace run
