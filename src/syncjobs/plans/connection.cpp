/*
 * Checks server accounts against the editor's rules and converts them to and from JSON. An account
 * is one flat object whose "type" tag says which fields follow; reading uses that tag to choose
 * the struct to fill. Reading and checking are separate steps: from_json() does not call
 * validate(), so an account that was read successfully can still be refused. Connection wraps the
 * account with its id, name and times through one field table used in both directions.
 */
#include "syncjobs/plans/connection.hpp"

#include <algorithm>
#include <array>

#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "util/url.hpp"

namespace syncjobs::model {

namespace {

// Shared by the SFTP, SMB and FTPS checks, so it has to fit whichever of their fields fails.
constexpr std::string_view server_message = "Enter the server address, port and user name.";

bool host_text(std::string_view host) {
    return host.size() <= 255 && !text::trim(host).empty() && !text::has_control(host) && !text::has_white_space(host) &&
           host.find('/') == std::string_view::npos;
}

// Empty text passes, which lets SMB and WebDAV accounts go without a user name. The limit of 512
// counts bytes, not characters.
bool single_line(std::string_view text) { return text.size() <= 512 && !text::has_control(text); }

// Trimming serves the test only: " ann " passes and stays stored with its spaces, while a name of
// spaces alone fails.
bool named_user(std::string_view user) { return !text::trim(user).empty() && single_line(user); }

AppResult<void> check(bool passes, std::string_view message) {
    if (passes) return {};
    return std::unexpected(invalid(message));
}

AppResult<void> check_webdav(const WebDav& webdav) {
    const auto url = util::url::parse(webdav.url);
    // This must come before the scheme test, which dereferences the parsed address. Text that does
    // not parse gets this message; a parsed address with another scheme gets the next one.
    if (!url) return std::unexpected(invalid("Enter the WebDAV address, starting with https://."));
    if (url->scheme != "https")
        return std::unexpected(invalid("Use an https:// WebDAV address so passwords and files are encrypted in transit."));
    // The match is exact, so "nextcloud" is accepted and "Nextcloud" is not.
    constexpr std::array<std::string_view, 6> vendors{"other",     "rclone",     "owncloud",
                                                      "nextcloud", "sharepoint", "sharepoint-ntlm"};
    const bool known = std::find(vendors.begin(), vendors.end(), webdav.vendor) != vendors.end();
    return check(known && single_line(webdav.user), "Choose the WebDAV server type.");
}

}  // namespace

// Tests the one alternative held and returns at its first failure.
AppResult<void> ConnectionKind::validate() const {
    if (const auto* sftp = std::get_if<Sftp>(&account)) {
        // Port 0 is the struct's initial value, so a port that was never filled in is refused
        // here. The upper bound needs no test because the 16-bit type ends at 65535.
        if (!(host_text(sftp->host) && sftp->port != 0 && named_user(sftp->user)))
            return std::unexpected(invalid(server_message));
        // Signing in without a key file is allowed. Once a path is given it must be absolute, and
        // an empty string fails because it does not start with "/".
        return check(!sftp->key_file || sftp->key_file->starts_with('/'), "Choose the private key file.");
    }
    // Unlike SFTP and FTPS, SMB may have an empty user and domain; both need only be short,
    // single-line text.
    if (const auto* smb = std::get_if<Smb>(&account))
        return check(host_text(smb->host) && smb->port != 0 && single_line(smb->user) && single_line(smb->domain),
                     server_message);
    if (const auto* webdav = std::get_if<WebDav>(&account)) return check_webdav(*webdav);
    if (const auto* ftps = std::get_if<Ftps>(&account))
        return check(host_text(ftps->host) && ftps->port != 0 && named_user(ftps->user), server_message);
    if (const auto* onedrive = std::get_if<OneDrive>(&account)) {
        constexpr std::array<std::string_view, 3> types{"documentLibrary", "personal", "business"};
        const bool known = std::find(types.begin(), types.end(), onedrive->drive_type) != types.end();
        // Both parts are needed: a known drive type with an empty drive_id is refused, and so is
        // an id with an unlisted type.
        return check(!onedrive->drive_id.empty() && known, "Choose a OneDrive or SharePoint library.");
    }
    // Only Google Drive accounts get this far; they have no rules of their own.
    return {};
}

json::Ordered ConnectionKind::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["type"] = wire::name(type());
    std::visit(
        [&out]<class Kind>(const Kind& kind) {
            // The choice must be made at compile time, since each branch names members that only
            // its own struct has.
            if constexpr (std::is_same_v<Kind, Sftp>) {
                out["host"] = kind.host;
                out["port"] = kind.port;
                out["user"] = kind.user;
                // The key is written even when no key file is set, so the object has the same keys
                // for every SFTP account.
                out["key_file"] = json::or_null(kind.key_file);
                out["host_keys"] = json::or_null(kind.host_keys);
            } else if constexpr (std::is_same_v<Kind, Smb>) {
                out["host"] = kind.host;
                out["port"] = kind.port;
                out["user"] = kind.user;
                out["domain"] = kind.domain;
            } else if constexpr (std::is_same_v<Kind, WebDav>) {
                out["url"] = kind.url;
                out["vendor"] = kind.vendor;
                out["user"] = kind.user;
            } else if constexpr (std::is_same_v<Kind, Ftps>) {
                out["host"] = kind.host;
                out["port"] = kind.port;
                out["user"] = kind.user;
                out["implicit_tls"] = kind.implicit_tls;
            } else if constexpr (std::is_same_v<Kind, OneDrive>) {
                out["account"] = kind.account;
                out["drive_id"] = kind.drive_id;
                out["drive_type"] = kind.drive_type;
                out["drive_name"] = kind.drive_name;
                out["read_only"] = kind.read_only;
            } else {
                // GoogleDrive is what remains of the variant. A new alternative without its own
                // branch would land here and fail to compile unless it had these members.
                out["account"] = kind.account;
                out["shared_drive_id"] = json::or_null(kind.shared_drive_id);
                out["shared_drive_name"] = json::or_null(kind.shared_drive_name);
                out["read_only"] = kind.read_only;
            }
        },
        account);
    return out;
}

json::Result<ConnectionKind> ConnectionKind::from_json(const json::Value& value) {
    auto type = wire::read_tag<ConnectionType>(value, "type", "internally tagged enum ConnectionKind");
    if (!type) return std::unexpected(type.error());
    wire::Reader reader(value);
    ConnectionKind out;
    // Each case fills a local struct and moves it into the account without looking for errors. The
    // finish() call after the switch settles for all of them whether a value or an error comes
    // back.
    switch (*type) {
        case ConnectionType::sftp: {
            Sftp sftp;
            reader.required("host", sftp.host)
                .required("port", sftp.port)
                .required("user", sftp.user)
                .optional("key_file", sftp.key_file)
                .optional("host_keys", sftp.host_keys);
            out.account = std::move(sftp);
            break;
        }
        case ConnectionType::smb: {
            Smb smb;
            reader.required("host", smb.host)
                .required("port", smb.port)
                .required("user", smb.user)
                .or_default("domain", smb.domain);
            out.account = std::move(smb);
            break;
        }
        case ConnectionType::webdav: {
            WebDav webdav;
            reader.required("url", webdav.url).required("vendor", webdav.vendor).required("user", webdav.user);
            out.account = std::move(webdav);
            break;
        }
        case ConnectionType::ftps: {
            Ftps ftps;
            reader.required("host", ftps.host)
                .required("port", ftps.port)
                .required("user", ftps.user)
                .or_default("implicit_tls", ftps.implicit_tls);
            out.account = std::move(ftps);
            break;
        }
        case ConnectionType::onedrive: {
            OneDrive onedrive;
            reader.required("account", onedrive.account)
                .required("drive_id", onedrive.drive_id)
                .required("drive_type", onedrive.drive_type)
                .required("drive_name", onedrive.drive_name)
                .required("read_only", onedrive.read_only);
            out.account = std::move(onedrive);
            break;
        }
        case ConnectionType::google_drive: {
            GoogleDrive drive;
            reader.required("account", drive.account)
                .optional("shared_drive_id", drive.shared_drive_id)
                .optional("shared_drive_name", drive.shared_drive_name)
                .required("read_only", drive.read_only);
            out.account = std::move(drive);
            break;
        }
    }
    return reader.finish(std::move(out));
}

namespace {

// A single list of keys and members drives write_fields(), to_json() and from_json(), so a field
// added here is both written and read. All five are required when reading.
constexpr auto connection_fields = std::tuple{
    wire::required("id", &Connection::id),
    wire::required("name", &Connection::name),
    wire::required("kind", &Connection::kind),
    wire::required("created_at", &Connection::created_at),
    wire::required("updated_at", &Connection::updated_at)};

}  // namespace

void Connection::write_fields(json::Ordered& out) const { wire::write_into(out, *this, connection_fields); }

json::Ordered Connection::to_json() const { return wire::write(*this, connection_fields); }

json::Result<Connection> Connection::from_json(const json::Value& value) {
    return wire::read<Connection>(value, "struct Connection", connection_fields);
}

}  // namespace syncjobs::model
