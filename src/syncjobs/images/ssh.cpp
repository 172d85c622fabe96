#include "syncjobs/images/ssh.hpp"

#include <poll.h>

#include <libssh/libssh.h>
// The client's keep-alive request is declared with the server functions.
#include <libssh/server.h>

#include <algorithm>
#include <array>
#include <sstream>

#include <fmt/format.h>

#include "util/text.hpp"

namespace syncjobs::ssh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long connect_seconds = 30;
constexpr long idle_seconds = 3600;
constexpr auto keepalive_every = std::chrono::seconds(30);
constexpr int keepalives_without_answer = 6;
constexpr auto sudo_probe_limit = std::chrono::seconds(30);
constexpr auto privileged_limit = std::chrono::seconds(600);
// The exit status of a sudo check that read the password's line and failed all the same.
constexpr std::uint32_t password_not_taken = 97;

AppError sync(std::string text) { return AppError::sync(std::move(text)); }

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

struct ChannelFree {
    void operator()(ssh_channel_struct* channel) const {
        if (ssh_channel_is_open(channel) != 0) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
    void operator()(ssh_key_struct* key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// "algorithm base64" of the key the server presented, or nothing.
std::optional<std::string> server_key_text(ssh_session session) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
    const Key key(raw);
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || base64 == nullptr) return std::nullopt;
    std::string body(base64);
    ssh_string_free_char(base64);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    if (type == nullptr) return std::nullopt;
    return std::string(type) + " " + body;
}

// The host-key algorithms to ask for, so that the server shows a key we know.
std::string host_key_algorithms(const std::vector<std::string>& known) {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    for (const auto& entry : known) {
        const std::string type = entry.substr(0, entry.find(' '));
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        }
        add(type);
    }
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

// sudo -A with the password, which this /bin/sh takes off standard input with its own read and hands on
// through a pipe: no program has it as an argument, whatever the login shell. sudo itself decides whether the
// command wants the password, and only then runs its askpass helper: cat of the pipe that an inner shell holds
// as its input while sudo and the command get none. The pipe holds the one line and then ends, so a sudo that
// asks again reads nothing and stops; the password stands in no environment and on no input of the command.
// (The inner shell waits for sudo rather than becoming it; LC_ALL=C keeps PAM's prompt the one sudo replaces
// with the pipe's path.) With tell_taken, a sudo that failed after it read the line exits password_not_taken.
std::string asking_sudo(std::string_view command, bool tell_taken) {
    std::string inner = "(exec </dev/null; SUDO_ASKPASS=\"$(command -v cat)\" LC_ALL=C sudo -A -p \"/proc/$$/fd/0\" " +
                        std::string(command) + "); ";
    inner += tell_taken ? fmt::format("s=$?; if [ $s -ne 0 ] && ! IFS= read -r rest; then exit {}; fi; exit $s",
                                      password_not_taken)
                        : std::string("exit $?");
    // cat turns the here-document into a pipe where a shell would keep it in a file that reads again. One
    // line, so that callers can place it in a script of their own.
    return "/bin/sh -c " + quote("IFS= read -r p || exit 1\ncat <<EOF | /bin/sh -c " + quote(inner) + "\n$p\nEOF\n");
}

}  // namespace

std::string Output::text() const { return util::utf8_lossy(stdout_bytes); }

std::string Output::error(std::string_view context) const {
    std::vector<std::string> lines;
    std::istringstream in(stderr_text);
    for (std::string line; std::getline(in, line);) lines.emplace_back(util::trim(line));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->empty() || it->starts_with("[sudo]")) continue;
        return fmt::format("{} failed: {}", context, *it);
    }
    return fmt::format("{} failed (exit code {}).", context,
                       exit_status ? std::to_string(*exit_status) : std::string("unknown"));
}

std::string quote(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::vector<std::string> known_keys(std::string_view saved) {
    std::vector<std::string> out;
    std::istringstream in{std::string(saved)};
    for (std::string line; std::getline(in, line);) {
        const auto trimmed = util::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        const auto parts = words(trimmed);
        if (parts.size() < 3) continue;
        out.push_back(parts[1] + " " + parts[2]);
    }
    return out;
}

std::string pinned_key(std::string_view saved) {
    auto keys = known_keys(saved);
    const auto rank = [](std::string_view key) {
        if (key.starts_with("ssh-ed25519 ")) return 0;
        if (key.starts_with("ecdsa-")) return 1;
        if (key.starts_with("ssh-rsa ")) return 2;
        return 3;
    };
    std::ranges::sort(keys, [&](const std::string& a, const std::string& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return keys.empty() ? std::string() : keys.front();
}

void Ssh::Free::operator()(ssh_session_struct* session) const {
    if (ssh_is_connected(session) != 0) ssh_disconnect(session);
    ssh_free(session);
}

Ssh::Ssh(std::unique_ptr<ssh_session_struct, Free> session, std::string host, bool sudo)
    : session_(std::move(session)), host_(std::move(host)), sudo_(sudo) {}
Ssh::Ssh(Ssh&&) noexcept = default;
Ssh& Ssh::operator=(Ssh&&) noexcept = default;
Ssh::~Ssh() = default;

void Ssh::disconnect() {
    if (session_ && ssh_is_connected(session_.get()) != 0) ssh_disconnect(session_.get());
}

AppResult<Ssh> Ssh::connect(const model::Connection& connection, const std::optional<std::string>& password,
                            bool sudo) {
    const auto* sftp = std::get_if<model::Sftp>(&connection.kind.account);
    if (sftp == nullptr) return std::unexpected(sync("Choose an SFTP connection: its SSH sign-in reaches the server."));
    const std::string host(util::trim(sftp->host));
    const std::string user(util::trim(sftp->user));
    if (host.empty() || util::has_control_chars(host) || util::has_control_chars(user))
        return std::unexpected(sync("The connection's host or user name is not valid."));
    const auto known = known_keys(sftp->host_keys.value_or(""));
    // Saved while the server could not be reached: there is nothing to compare its key with.
    if (known.empty())
        return std::unexpected(sync(fmt::format(
            "No host key of {} was recorded when the connection was saved, so its identity cannot be checked. Save "
            "the connection again while the server is reachable.",
            host)));

    std::unique_ptr<ssh_session_struct, Free> session(ssh_new());
    if (!session) return std::unexpected(sync(fmt::format("Could not connect to {}: out of memory", host)));
    ssh_session s = session.get();
    const unsigned port = sftp->port == 0 ? 22 : sftp->port;
    const long timeout = connect_seconds;
    // Nothing of this computer's own SSH configuration (proxies, other keys) takes part.
    const int no = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (const auto algorithms = host_key_algorithms(known); !algorithms.empty())
        if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK)
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, nullptr);

    if (ssh_connect(s) != SSH_OK) {
        const std::string error = ssh_get_error(s);
        if (util::to_ascii_lower(error).find("timeout") != std::string::npos)
            return std::unexpected(sync(fmt::format("{} did not answer.", host)));
        return std::unexpected(sync(fmt::format("Could not connect to {}: {}", host, error)));
    }
    // Checked before any password or key leaves this computer.
    const auto presented = server_key_text(s);
    if (!presented || std::find(known.begin(), known.end(), *presented) == known.end())
        return std::unexpected(sync(fmt::format(
            "{} presented a different host key than the one recorded. If the server was reinstalled, delete the "
            "connection and add it again; otherwise do not connect.",
            host)));

    int outcome = SSH_AUTH_ERROR;
    bool with_password = false;
    if (sftp->key_file && !util::trim(*sftp->key_file).empty()) {
        const std::string path(util::trim(*sftp->key_file));
        ssh_key raw = nullptr;
        const char* phrase = password && !password->empty() ? password->c_str() : nullptr;
        if (ssh_pki_import_privkey_file(path.c_str(), phrase, nullptr, nullptr, &raw) != SSH_OK || raw == nullptr)
            return std::unexpected(sync(fmt::format("The private key {} could not be opened: {}", path,
                                                    "the file is missing, unreadable or needs another pass phrase")));
        const Key key(raw);
        outcome = ssh_userauth_publickey(s, nullptr, key.get());
    } else {
        if (!password || password->empty())
            return std::unexpected(sync("The connection's password is missing. Edit the connection and enter it."));
        outcome = ssh_userauth_password(s, nullptr, password->c_str());
        with_password = true;
    }
    if (outcome == SSH_AUTH_ERROR)
        return std::unexpected(sync(fmt::format("Signing in to {} failed: {}", host, ssh_get_error(s))));
    if (outcome != SSH_AUTH_SUCCESS)
        return std::unexpected(
            sync(fmt::format("{} refused the sign-in of {}. Check the user name and password or key.", host, user)));

    const long idle = idle_seconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
    Ssh out(std::move(session), host, sudo);
    // Every command runs in a /bin/sh that the login shell starts; a restricted login shell refuses that.
    auto shell = out.run("exit 0", std::nullopt, std::nullopt, sudo_probe_limit);
    if (!shell) return std::unexpected(shell.error());
    if (shell->exit_status != 0u)
        return std::unexpected(sync(fmt::format(
            "The login shell of {} on {} is restricted and cannot run the backup's commands; give that user a shell "
            "such as /bin/bash.",
            user, host)));
    if (with_password) out.sudo_password_ = password;
    if (sudo && out.sudo_password_) {
        // Password-free sudo is used whenever the server allows it; -v runs no program, so a rule that lists
        // only a run's programs answers it as well.
        auto probe = out.run("sudo -n -v", std::nullopt, std::nullopt, sudo_probe_limit);
        if (probe && probe->exit_status == 0u) {
            out.sudo_password_.reset();
        } else {
            // The password is handed to sudo once here, not once per command: one that sudo does not take
            // would otherwise count against a lock-out policy at every step of the run.
            auto checked = out.run(asking_sudo("-v", true), *out.sudo_password_ + "\n", std::nullopt, sudo_probe_limit);
            if (!checked) return std::unexpected(checked.error());
            if (checked->exit_status == password_not_taken)
                return std::unexpected(sync(fmt::format(
                    "sudo on {} did not accept the connection's password for {}, or asked for more than a password.",
                    host, user)));
            if (checked->exit_status != 0u)
                return std::unexpected(sync(checked->error(
                    fmt::format("Checking that {} may use sudo with the connection's password", user))));
        }
    }
    return out;
}

std::pair<std::string, std::optional<std::string>> privileged_command(std::string_view command, bool sudo,
                                                                    const std::optional<std::string>& password) {
    if (!sudo) return {std::string(command), std::nullopt};
    if (!password) return {"sudo -n " + std::string(command), std::nullopt};
    return {asking_sudo(command, false), *password + "\n"};
}

std::pair<std::string, std::optional<std::string>> Ssh::privileged(std::string_view command) const {
    return privileged_command(command, sudo_, sudo_password_);
}

AppResult<Output> Ssh::run_as_root(std::string_view command, const std::optional<rclone::Cancel>& cancel,
                                   std::chrono::steady_clock::duration limit, const Sink& sink) {
    const auto [wrapped, input] = privileged(command);
    return run(wrapped, input, cancel, limit, sink);
}

AppResult<Output> Ssh::stream_as_root(std::string_view command, const rclone::Cancel& cancel, ChunkQueue& queue,
                                      const std::function<void(std::uint64_t)>& progress) {
    const auto [wrapped, input] = privileged(command);
    return stream(wrapped, input, cancel, queue, progress);
}

AppResult<Output> Ssh::run(std::string_view command, const std::optional<std::string>& stdin_text,
                           const std::optional<rclone::Cancel>& cancel, std::chrono::steady_clock::duration limit,
                           const Sink& sink) {
    return exchange(command, stdin_text, cancel, Clock::now() + limit, sink, {});
}

AppResult<std::string> Ssh::run_privileged(std::string_view command, std::string_view action,
                                           const std::optional<rclone::Cancel>& cancel) {
    auto output = run_as_root(command, cancel, privileged_limit);
    if (!output) return std::unexpected(output.error());
    if (output->exit_status != 0u) return std::unexpected(sync(output->error(action)));
    return output->text();
}

AppResult<Output> Ssh::stream(std::string_view command, const std::optional<std::string>& stdin_text,
                              const rclone::Cancel& cancel, ChunkQueue& queue,
                              const std::function<void(std::uint64_t)>& progress) {
    Sink into_queue = [&queue](std::string_view block) -> AppResult<void> {
        if (!queue.push(std::string(block))) return std::unexpected(sync("The image could not be written."));
        return {};
    };
    return exchange(command, stdin_text, cancel, std::nullopt, into_queue, progress);
}

AppResult<Output> Ssh::exchange(std::string_view command, const std::optional<std::string>& stdin_text,
                                const std::optional<rclone::Cancel>& cancel,
                                std::optional<std::chrono::steady_clock::time_point> deadline, const Sink& sink,
                                const std::function<void(std::uint64_t)>& progress) {
    ssh_session s = session_.get();
    const auto refused = [&] { return sync(fmt::format("The server refused a command: {}", ssh_get_error(s))); };
    if (command.find('\0') != std::string_view::npos)
        return std::unexpected(sync("A command cannot hold a NUL character."));
    Channel channel(ssh_channel_new(s));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) return std::unexpected(refused());
    const std::string text(command);
    // The login shell only starts /bin/sh: what the command means does not depend on which shell that is.
    const std::string sent = "exec /bin/sh -c " + quote(text);
    if (ssh_channel_request_exec(channel.get(), sent.c_str()) != SSH_OK) return std::unexpected(refused());
    if (stdin_text && !stdin_text->empty()) {
        std::string_view rest = *stdin_text;
        while (!rest.empty()) {
            const int wrote = ssh_channel_write(channel.get(), rest.data(), static_cast<std::uint32_t>(rest.size()));
            if (wrote <= 0)
                return std::unexpected(sync(fmt::format("Could not send to the server: {}", ssh_get_error(s))));
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }
    static_cast<void>(ssh_channel_send_eof(channel.get()));

    std::optional<rclone::Cancel::Subscription> subscription;
    if (cancel) subscription.emplace(cancel->subscribe());
    const auto stop = [&](std::string message) -> AppResult<Output> {
        // The remote command is told to end, then abandoned with its channel.
        static_cast<void>(ssh_channel_request_send_signal(channel.get(), "TERM"));
        channel.reset();
        return std::unexpected(sync(std::move(message)));
    };

    Output out;
    std::uint64_t streamed = 0;
    auto last_report = Clock::now();
    auto last_data = Clock::now();
    int unanswered = 0;
    std::array<char, 65536> buffer{};
    for (;;) {
        if (cancel && cancel->is_cancelled()) return stop("Cancelled.");
        if (deadline && Clock::now() >= *deadline)
            return stop(fmt::format("The server did not finish in time: {}", text));

        bool got = false;
        for (const int is_stderr : {0, 1}) {
            for (;;) {
                const int n = ssh_channel_read_nonblocking(channel.get(), buffer.data(), buffer.size(), is_stderr);
                if (n == SSH_ERROR)
                    return std::unexpected(sync(fmt::format("The connection to {} was lost: {}", host_, ssh_get_error(s))));
                if (n <= 0) break;
                got = true;
                const std::string_view block(buffer.data(), static_cast<std::size_t>(n));
                if (is_stderr != 0) {
                    if (out.stderr_text.size() < stderr_cap) out.stderr_text += util::utf8_lossy(block);
                } else if (sink) {
                    streamed += block.size();
                    if (progress && Clock::now() - last_report >= std::chrono::milliseconds(900)) {
                        progress(streamed);
                        last_report = Clock::now();
                    }
                    if (auto taken = sink(block); !taken) {
                        channel.reset();
                        if (!deadline) return std::unexpected(taken.error());
                        return std::unexpected(sync(fmt::format("Could not write: {}", taken.error().text())));
                    }
                } else if (out.stdout_bytes.size() < stdout_cap) {
                    out.stdout_bytes.append(block);
                }
                if (cancel && cancel->is_cancelled()) return stop("Cancelled.");
            }
        }
        if (got) {
            last_data = Clock::now();
            unanswered = 0;
            continue;
        }
        if (ssh_channel_is_eof(channel.get()) != 0 || ssh_channel_is_closed(channel.get()) != 0) break;

        // Nothing buffered: wait for the socket, the cancel flag or the next deadline check.
        std::array<pollfd, 2> fds{pollfd{ssh_get_fd(s), POLLIN, 0}, pollfd{-1, POLLIN, 0}};
        if (subscription) fds[1].fd = subscription->fd();
        ::poll(fds.data(), fds.size(), 200);
        if (Clock::now() - last_data >= keepalive_every) {
            // libssh has no interval of its own; a dead peer fails after six unanswered rounds.
            if (ssh_send_keepalive(s) != SSH_OK || ssh_is_connected(s) == 0) ++unanswered;
            else unanswered = 0;
            last_data = Clock::now();
            if (unanswered >= keepalives_without_answer)
                return stop(fmt::format("The connection to {} was lost.", host_));
        }
    }
    // A command may close its output and go on running: its exit status is waited for in
    // short steps, so that the cancel flag and the deadline still hold.
    const long step = 1;
    const long idle = idle_seconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &step);
    int status = ssh_channel_get_exit_status(channel.get());
    while (status < 0 && ssh_channel_is_closed(channel.get()) == 0 && ssh_is_connected(s) != 0) {
        if (cancel && cancel->is_cancelled()) {
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
            return stop("Cancelled.");
        }
        if (deadline && Clock::now() >= *deadline) {
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
            return stop(fmt::format("The server did not finish in time: {}", text));
        }
        status = ssh_channel_get_exit_status(channel.get());
    }
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
    if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
    return out;
}

}  // namespace syncjobs::ssh
