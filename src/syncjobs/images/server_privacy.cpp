#include "syncjobs/images/server_privacy.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "syncjobs/images/ssh.hpp"

namespace syncjobs::images {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs::images";
// Far below any folder a run makes; a deeper tree is no run's.
constexpr int deepest = 16;

struct SftpFree {
    void operator()(sftp_session_struct* sftp) const { sftp_free(sftp); }
};
struct AttributesFree {
    void operator()(sftp_attributes_struct* attributes) const { sftp_attributes_free(attributes); }
};
struct DirFree {
    void operator()(sftp_dir_struct* dir) const { sftp_closedir(dir); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

// The SFTP channel is freed before the session it runs in.
struct Session {
    ssh::Ssh ssh;
    std::unique_ptr<sftp_session_struct, SftpFree> sftp;

    [[nodiscard]] std::string error() const { return ssh_get_error(ssh.session()); }
};

AppResult<Session> open(const model::Connection& connection, const std::optional<std::string>& secret) {
    auto ssh = ssh::Ssh::connect(connection, secret, false);
    if (!ssh) return std::unexpected(ssh.error());
    Session out{std::move(*ssh), nullptr};
    out.sftp.reset(sftp_new(out.ssh.session()));
    if (!out.sftp || sftp_init(out.sftp.get()) != SSH_OK)
        return std::unexpected(
            AppError::sync(fmt::format("{} did not open an SFTP session: {}", out.ssh.host(), out.error())));
    return out;
}

// A server that keeps no modes refuses to set them; nothing there is anyone else's to read.
bool set_mode(sftp_session sftp, const std::string& path, mode_t mode) {
    return sftp_chmod(sftp, path.c_str(), mode) == 0 || sftp_get_error(sftp) == SSH_FX_OP_UNSUPPORTED;
}

// The server's path of a copy engine's path ("dst:a/b" is "a/b", below the SSH user's home; "dst:" is the home).
std::string server_path(std::string_view path) {
    if (const auto colon = path.find(':'); colon != std::string_view::npos) path.remove_prefix(colon + 1);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return path.empty() ? std::string(".") : std::string(path);
}

AppResult<void> private_folder(Session& session, const std::string& folder) {
    sftp_session sftp = session.sftp.get();
    const auto failed = [&](std::string_view path) {
        return std::unexpected(AppError::sync(fmt::format("Could not make {} private: {}", path, session.error())));
    };
    // From the top down, each missing folder is made owner-only; the folders above that were there stay as they are.
    std::string at = folder.starts_with('/') ? "/" : "";
    for (std::string_view rest = folder; !rest.empty();) {
        const std::string_view name = rest.substr(0, rest.find('/'));
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        if (name.empty() || name == ".") continue;
        at += (at.empty() || at.ends_with('/') ? "" : "/") + std::string(name);
        if (Attributes(sftp_lstat(sftp, at.c_str()))) continue;
        if (sftp_get_error(sftp) != SSH_FX_NO_SUCH_FILE) return failed(at);
        // Another run may make it meanwhile; a folder is what counts.
        if (sftp_mkdir(sftp, at.c_str(), 0700) != 0 && !Attributes(sftp_stat(sftp, at.c_str()))) return failed(at);
        if (!set_mode(sftp, at, 0700)) return failed(at);
    }
    // A folder an older version made is as open as its files were; the SSH user's home is left as it is.
    if (folder != "." && !set_mode(sftp, folder, 0700)) return failed(folder);
    return {};
}

void make_private(Session& session, const std::string& folder, int depth) {
    sftp_session sftp = session.sftp.get();
    const auto warn = [&](const std::string& path) {
        logging::warn(target, "Could not make {} private on {}: {}", path, session.ssh.host(), session.error());
    };
    if (!set_mode(sftp, folder, 0700)) return warn(folder);
    const std::unique_ptr<sftp_dir_struct, DirFree> dir(sftp_opendir(sftp, folder.c_str()));
    if (!dir) return warn(folder);
    while (const Attributes entry{sftp_readdir(sftp, dir.get())}) {
        const std::string_view name = entry->name == nullptr ? "" : entry->name;
        if (name.empty() || name == "." || name == "..") continue;
        const std::string path = folder + "/" + std::string(name);
        if (entry->type == SSH_FILEXFER_TYPE_DIRECTORY && depth < deepest) make_private(session, path, depth + 1);
        else if (entry->type == SSH_FILEXFER_TYPE_REGULAR && !set_mode(sftp, path, 0600)) warn(path);
    }
    if (sftp_dir_eof(dir.get()) == 0) warn(folder);
}

}  // namespace

ServerPrivacy server_privacy(const model::Connection& connection, const std::optional<std::string>& secret) {
    ServerPrivacy out;
    out.private_folders = [connection, secret](const std::vector<std::string>& folders) -> AppResult<void> {
        auto session = open(connection, secret);
        if (!session) return std::unexpected(session.error());
        for (const auto& folder : folders)
            if (auto made = private_folder(*session, server_path(folder)); !made) return made;
        return {};
    };
    out.make_private = [connection, secret](const std::vector<std::string>& folders) {
        auto session = open(connection, secret);
        if (!session) {
            logging::warn(target, "Could not make the copy private: {}", session.error().display());
            return;
        }
        for (const auto& folder : folders) make_private(*session, server_path(folder), 0);
    };
    return out;
}

}  // namespace syncjobs::images
