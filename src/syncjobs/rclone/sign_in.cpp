#include "syncjobs/rclone/sign_in.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include "core/logging.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/runs/service.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs::oauth";
constexpr auto authorize_limit = std::chrono::seconds(600);
// rclone listens on one fixed port: the sign-in before this one must let go of it first.
constexpr auto earlier_exit_wait = std::chrono::seconds(5);

// Tells waiting sign-ins that this one's rclone is gone, however the run ended.
struct ExitNotice {
    std::promise<void> exited;
    ~ExitNotice() { exited.set_value(); }
};

// When another program holds the sign-in port, rclone's plain "{date} Fatal error: …" line is
// the only reason given; its date and label add nothing for the user.
std::string failure_text(rclone::Finished finished) {
    constexpr std::string_view fatal = "Fatal error: ";
    if (!finished.lines.empty()) {
        std::string& last = finished.lines.back();
        if (const auto at = last.find(fatal); at != std::string::npos) last.erase(0, at + fatal.size());
    }
    return finished.error_message("Signing in");
}

AppResult<std::string> authorize(SyncService& service, const rclone::Engine& engine, oauth::Provider provider,
                                 bool read_only, const OpenLink& open_link) {
    ExitNotice notice;
    const rclone::Cancel cancel;
    auto earlier = service.take_sign_in_slot(SignInSlot{cancel, notice.exited.get_future().share()});
    if (earlier) {
        earlier->cancel.cancel();
        if (earlier->exited.valid() && earlier->exited.wait_for(earlier_exit_wait) != std::future_status::ready)
            logging::warn(target, "The earlier sign-in's rclone has not exited yet");
    }

    std::atomic<bool> opened = false;
    const auto on_line = [&](const rclone::LogLine& line) {
        if (opened) return;
        if (auto link = sign_in_link(line.msg)) {
            opened = true;
            open_link(*link);
        }
    };
    const auto invocation = rclone::Invocation::of({"authorize", std::string(oauth::backend(provider)),
                                                    oauth::blob(provider, read_only), "--auth-no-open-browser",
                                                    "--use-json-log"});
    auto finished = engine.run(invocation, std::nullopt, cancel, authorize_limit, on_line);
    service.release_sign_in_slot(cancel);
    if (!finished) return std::unexpected(finished.error());
    if (finished->cancelled) return std::unexpected(AppError::sync("Sign-in cancelled."));
    auto token = oauth::parse_authorize_output(util::utf8_lossy(finished->stdout_bytes));
    if (!token || !finished->success) return std::unexpected(AppError::sync(failure_text(std::move(*finished))));
    return std::move(*token);
}

}  // namespace

std::optional<std::string> sign_in_link(std::string_view message) {
    // "... go to the following link: URL"; other messages name addresses that are not for the browser.
    constexpr std::string_view lead = "following link: ";
    const auto at = message.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view link = message.substr(at + lead.size());
    link = link.substr(0, link.find_first_of(" \t\r\n\"'<>\\"));
    // Only rclone's own loopback server: the browser is never sent anywhere else from here.
    for (const std::string_view start : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")})
        if (link.starts_with(start) && link.size() > start.size()) return std::string(link);
    return std::nullopt;
}

AppResult<oauth::SignIn> sign_in(SyncService& service, oauth::Provider provider, bool read_only,
                                 const OpenLink& open_link) {
    auto engine = rclone::Engine::available(service.data_dir());
    if (!engine) return std::unexpected(engine.error());
    auto token = authorize(service, *engine, provider, read_only, open_link);
    if (!token) return std::unexpected(token.error());
    auto access = oauth::access_token(*token);
    if (!access) return std::unexpected(access.error());

    const oauth::HttpClient client;
    auto account = oauth::read_account(client, oauth::ApiHosts::configured(), provider, *access);
    if (!account) return std::unexpected(account.error());

    oauth::SignIn out{util::uuid_v4(), provider, std::move(account->account), read_only, std::move(account->drives)};
    service.keep_sign_in(out.sign_in_id, PendingSignIn{out.account, std::move(*token), provider, read_only});
    logging::info(target, "Signed in to {}; the sign-in waits to be saved", oauth::name(provider));
    return out;
}

}  // namespace syncjobs
