/*
 * Signs the user in to a cloud drive for the sync_sign_in command. The request names the provider
 * and whether access is read-only. These two choices, the registered service and a link opener
 * built on the shell go to syncjobs::sign_in on the blocking pool, and its result or error goes
 * back as JSON.
 */
#include "commands/sign_in.hpp"

#include "commands/plans.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "shell/shell.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/rclone/sign_in.hpp"

namespace commands::sign_in {

namespace {

struct Request {
    syncjobs::oauth::Provider provider = syncjobs::oauth::Provider::onedrive;
    bool read_only = false;
    static constexpr auto fields() {
        return std::tuple{run::field("provider", &Request::provider), run::field("readOnly", &Request::read_only)};
    }
};

}  // namespace

asio::awaitable<run::Outcome> sync_sign_in(run::App& app, run::Args args) {
    auto request = args.read<Request>();
    if (!request) co_return std::unexpected(request.error());
    auto service = commands::plans::registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    shell::Shell* shell = &app.shell;
    // A link that cannot be opened is logged as a warning and nothing more: this callback does not
    // pass the failure on to syncjobs::sign_in.
    const syncjobs::OpenLink open_link = [shell](const std::string& link) {
        if (auto opened = shell->open_with_system(link); !opened)
            logging::warn("kel_data_lib::syncjobs::oauth", "Could not open the browser for the sign-in: {}", opened.error());
    };
    auto work = [service = *service, provider = request->provider, read_only = request->read_only, open_link] {
        return syncjobs::sign_in(*service, provider, read_only, open_link);
    };
    auto signed_in = co_await app.runtime.blocking(work);
    if (!signed_in) co_return std::unexpected(signed_in.error().to_json());
    co_return signed_in->to_json();
}

}  // namespace commands::sign_in
