#pragma once

#include <array>
#include <string_view>

// The application's fixed configuration, compiled in; nothing here is read
// from disk or changed at run time.
namespace app_config {

inline constexpr std::string_view product_name = "K-EL Secure Data";
inline constexpr std::string_view version = "0.1.2";
inline constexpr std::string_view identifier = "cloud.kel.data";
// Data left under this identifier by earlier builds is copied once at start.
inline constexpr std::string_view earlier_identifier = "cloud.kel.s3client";
inline constexpr std::string_view package_description =
    "K-EL Cloud desktop client for K-EL Object Storage (S3-compatible).";
inline constexpr std::string_view executable_name = "kel-data";

// The main window, the only one the application creates. It starts hidden;
// start-up shows and maximizes it or keeps it hidden.
struct Window {
    std::string_view label;
    std::string_view page;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centred;
    bool visible_when_created;
    bool developer_tools;
};
inline constexpr Window main_window{"main", "index.html", 1280, 800, 800, 600, true, false, false};

// The page origin the embedded interface is served under.
inline constexpr std::string_view page_scheme = "kel";
inline constexpr std::string_view page_origin = "kel://app";

struct PolicyDirective {
    std::string_view name;
    std::string_view sources;
};
// The content security policy of every page, in this order. The fonts are
// embedded, so no web-font host is allowed. Each HTML page adds the hashes of
// its inline scripts to script-src; without 'unsafe-inline' a script added at
// run time never runs, whether or not the page has inline scripts of its own.
inline constexpr std::array content_security_policy{
    PolicyDirective{"default-src", "'self'"},
    PolicyDirective{"script-src", "'self'"},
    PolicyDirective{"style-src", "'self' 'unsafe-inline'"},
    PolicyDirective{"font-src", "'self' data:"},
    PolicyDirective{"img-src", "'self' asset: https: http: data:"},
    PolicyDirective{"connect-src", "'self' https: ipc:"},
    PolicyDirective{"frame-src", "'self' https: http:"},
    PolicyDirective{"media-src", "'self' https: http:"},
    PolicyDirective{"object-src", "'self' https: http:"},
    PolicyDirective{"worker-src", "'self' blob:"},
};

// The key mixed into the password of every encrypted backup, derived from the
// backup's user key. Every installation that exchanges key files needs the
// same value, and changing it makes existing encrypted backups unopenable.
// It is never shown, logged or written to a file.
inline constexpr std::array<unsigned char, 32> backup_password_key{
    0x5d, 0xeb, 0x01, 0x18, 0x22, 0x0a, 0x8a, 0x96, 0xc0, 0xa1, 0x46, 0xfc, 0xab, 0xae, 0x59, 0x74,
    0x11, 0x71, 0x2c, 0x22, 0x34, 0x6b, 0xcc, 0x1b, 0x66, 0x4f, 0x18, 0x20, 0xe8, 0xfe, 0x8b, 0x5b,
};

// Helper executables installed beside the main executable.
inline constexpr std::array helper_executables{std::string_view("kel-rclone"), std::string_view("kel-restic")};

// The updater: no dialog of its own, one feed, and the minisign public key
// (base64 of the key file) that every package must be signed with.
struct Updater {
    bool dialog;
    std::array<std::string_view, 1> endpoints;
    std::string_view pubkey;
};
inline constexpr Updater updater{
    false,
    {"https://storage.kel.cloud/kel-data/latest.json"},
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjdDMEMyNURGNUEyOThBNgpSV1NtbUtMMVhjTEE5NzBqS2ZnYnpzRGE0RENi"
    "NnhWWnV1TjhoRkZzdEVhdFF0VVpBVlJocTJHVQo=",
};

}  // namespace app_config
