/*
 * Installs the collector on a Linux server through an SSH session and then tries to reach it over
 * its own port. install_over_ssh finds the server's architecture, obtains the matching program,
 * copies it into a temporary folder and lets trust_and_install do the work that needs that folder.
 * The folder is removed and the session closed before the result is judged. The installer's report
 * supplies the port and fingerprint for the first direct connection.
 */
#include "collector/install.hpp"

#include <thread>

#include "collector/links.hpp"
#include "syncjobs/images/ssh.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

using namespace std::chrono_literals;
using ssh::quote;

// Steps 10 to 12 of the installation: they run only once the private folder exists, and the
// folder is removed whatever they answer.
AppResult<InstallReport> trust_and_install(ssh::Ssh& session, const std::string& folder, std::uint16_t port,
                                           const tls::Identity& identity) {
    const std::string trust = folder + "/trust.pem";
    // Only the certificate travels, as the command's input; the private key stays on this
    // computer.
    auto copied = session.run("cat > " + quote(trust), tls::pem_block("CERTIFICATE", identity.cert), std::nullopt, 60s);
    if (!copied) return std::unexpected(copied.error());
    if (copied->exit_status != 0u)
        return std::unexpected(AppError::sync(copied->error(std::string("Copying ") + std::string(product) +
                                                            "'s certificate to the server")));
    // The server's shell parses this line, so the paths and the name are quoted; a computer name
    // may hold spaces or quotes.
    const std::string command = quote(folder + "/kel-data-collector") + " install --json --port " + std::to_string(port) +
                                " --trust " + quote(trust) + " --name " +
                                quote(std::string(product) + " on " + this_computer());
    auto installed = session.run_as_root(command, std::nullopt, 600s);
    if (!installed) return std::unexpected(installed.error());
    if (installed->exit_status != 0u) return std::unexpected(AppError::sync(installed->error("Installing the collector")));
    return install_report(installed->text());
}

}  // namespace

AppResult<Installed> install_over_ssh(const InstallRequest& request, const tls::Identity& identity) {
    const auto* sftp = std::get_if<model::Sftp>(&request.connection.kind.account);
    if (sftp == nullptr) return std::unexpected(AppError::sync("Choose an SFTP connection: its SSH sign-in reaches the server."));
    const std::string host(util::trim(sftp->host));

    auto session = ssh::Ssh::connect(request.connection, request.password, request.sudo);
    if (!session) return std::unexpected(session.error());
    // The exit status is not looked at: server_arch refuses output that does not begin with
    // "Linux".
    auto uname = session->run("uname -sm", std::nullopt, std::nullopt, 60s);
    if (!uname) return std::unexpected(uname.error());
    auto arch = server_arch(uname->text());
    if (!arch) return std::unexpected(arch.error());

    auto transport = download_transport();
    // The program is obtained before anything is written to the server, so a failure here leaves
    // nothing to remove.
    auto program = program_bytes(request.places, *arch, *transport);
    if (!program) return std::unexpected(program.error());

    // The program arrives on standard input and cat writes it. umask 077 keeps the files to the
    // signed-in user, and the && chain prints the folder's name only if each earlier step
    // succeeded.
    auto copy = session->run(
        "umask 077; d=$(mktemp -d /tmp/kel-data-collector.XXXXXX) && cat > \"$d/kel-data-collector\" && chmod 700 "
        "\"$d/kel-data-collector\" && echo \"$d\"",
        std::move(*program), std::nullopt, 1800s);
    if (!copy) return std::unexpected(copy.error());
    if (copy->exit_status != 0u)
        return std::unexpected(AppError::sync(copy->error("Copying the collector to the server")));
    const auto folder = copied_folder(copy->text());
    if (!folder) return std::unexpected(AppError::sync("Copying the collector to the server failed."));

    auto report = trust_and_install(*session, *folder, request.port, identity);
    // Runs before the report is checked, so a failed installation is tidied up too. Its own result
    // is dropped, because a leftover folder should not hide the outcome of the installation.
    static_cast<void>(session->run("rm -rf " + quote(*folder), std::nullopt, std::nullopt, 60s));
    session->disconnect();
    if (!report) return std::unexpected(report.error());

    Installed out{std::move(*report), std::nullopt, {}};
    // The fingerprint came over SSH, so even the first direct connection can be pinned to it.
    model::CollectorLink provisional;
    provisional.host = host;
    provisional.port = out.report.port;
    provisional.fingerprint = out.report.fingerprint;
    // The service may need a moment to start listening. Five tries have four pauses of 2 s between
    // them, 8 s in all besides the tries themselves.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(2s);
        auto info = read_info(provisional, identity);
        if (info) {
            out.info = std::move(*info);
            out.warning.clear();
            break;
        }
        // The collector is installed by now, so being out of reach is a warning and not an error;
        // the last try's reason is the one kept.
        out.warning = info.error().display();
    }
    return out;
}

}  // namespace syncjobs::collector
