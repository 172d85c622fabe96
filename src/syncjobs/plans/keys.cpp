/*
 * Creates, identifies and transports the user key of an encrypted backup. The key is kept as text,
 * and two hashes over differently labelled copies of it give the fingerprint people compare and
 * the password the backup engine gets. KeyFile::create stores the fingerprint beside the key,
 * to_text writes both as JSON, and parse recomputes the fingerprint so that a mistyped or altered
 * key is refused. The functions share no mutable state, but they do share the labels and the
 * trimming of the key, so a change to either affects values already written.
 */
#include "syncjobs/plans/keys.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include <date/date.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/app_config.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/base64.hpp"

namespace syncjobs::keys {

namespace {

// Parse compares this text exactly, so key files already handed out are refused if it changes.
constexpr std::string_view format_marker = "kel-data-backup-key";
// Each label is used followed by one zero byte.
constexpr std::string_view fingerprint_label = "kel-data key fingerprint v1";
// A different label gives a different password for the same key, and backups made with the old
// password would no longer open.
constexpr std::string_view password_label = "kel-data encrypted backup v1";
constexpr std::string_view note_text =
    "Decryption key of an K-EL Secure Data encrypted backup. Open it in K-EL Secure Data (Backup & recovery > Restore > "
    "Import key file) to restore. Keep it offline and safe: anyone with this file and access to the bucket can read the "
    "backup, and without it the backup cannot be opened.";

// Used for text that is not JSON, for missing or mistyped fields and for a wrong format marker
// alike.
constexpr std::string_view not_key_file = "This is not an K-EL Secure Data key file.";
constexpr std::string_view newer_version = "This key file was made by a newer version of K-EL Secure Data. Update the app.";
constexpr std::string_view damaged = "The key file is damaged: its key does not match its fingerprint.";

// The position of a character is its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52 and '_' is 63.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Strict: no padding, nothing outside the alphabet, no stray bits at the end.
std::optional<std::vector<unsigned char>> decode_base64url(std::string_view text) {
    // Four characters carry three bytes; a single left-over character holds 6 bits, which is too
    // few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<unsigned char> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        // Older bits may run off the top of the 32-bit buffer; they were already written out, and
        // unsigned shifts drop them without harm.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    // Fewer than 8 bits remain here. A 32-byte key takes 43 characters, or 258 bits, so the last 2
    // bits must be zero; otherwise several spellings would decode to the same key.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Builds the bytes that get hashed: label, zero byte, trimmed key. Different labels keep the
// fingerprint and the password unrelated, and trimming lets a key pasted with surrounding blanks
// give the same results.
std::string labelled(std::string_view label, std::string_view key) {
    std::string message(label);
    // The zero byte counts in message.size(), so callers must hash by size and not treat the
    // message as a C string.
    message += '\0';
    message += text::trim(key);
    return message;
}

json::Ordered repository_json(const KeyFileRepository& repository) {
    json::Ordered out = json::Ordered::object();
    // The storage kind is left out because the reader falls back to it, so a missing "kind" and
    // "storage" mean the same.
    if (repository.kind != storage_kind()) out["kind"] = repository.kind;
    out["endpoint"] = repository.endpoint;
    out["bucket"] = repository.bucket;
    out["prefix"] = repository.prefix;
    if (!repository.path.empty()) out["path"] = repository.path;
    if (!repository.server.empty()) out["server"] = repository.server;
    return out;
}

// No field is required at this stage; parse decides afterwards which ones the kind needs.
json::Result<KeyFileRepository> read_repository(const json::Value& value) {
    KeyFileRepository out;
    wire::Reader reader(value, "struct KeyFileRepository");
    reader.or_default("kind", out.kind)
        .or_default("endpoint", out.endpoint)
        .or_default("bucket", out.bucket)
        .or_default("prefix", out.prefix)
        .or_default("path", out.path)
        .or_default("server", out.server);
    return reader.finish(std::move(out));
}

json::Result<KeyFile> read_key_file(const json::Value& value) {
    KeyFile out;
    // The repository is held as raw JSON first and decoded only after the outer fields have been
    // read without error.
    json::Value repository;
    wire::Reader reader(value, "struct KeyFile");
    reader.required("format", out.format)
        .required("version", out.version)
        .required("name", out.name)
        .required("repository", repository)
        .required("key", out.key)
        .required("fingerprint", out.fingerprint)
        .required("created_at", out.created_at)
        .or_default("note", out.note);
    if (!reader.ok()) return reader.finish(std::move(out));
    auto place = read_repository(repository);
    if (!place) return std::unexpected(place.error());
    out.repository = std::move(*place);
    return out;
}

AppError refuse(std::string_view message) { return model::invalid(message); }

}  // namespace

std::string_view storage_kind() { return "storage"; }

// Gives 43 characters for the 32 bytes. getentropy either fills the whole request or fails, and it
// accepts up to 256 bytes per call.
AppResult<std::string> new_user_key() {
    std::array<unsigned char, 32> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return std::unexpected(refuse("Could not create a key: " + std::system_category().message(errno)));
    return util::base64url(std::span<const unsigned char>(bytes));
}

std::string fingerprint(std::string_view key) {
    const auto message = labelled(fingerprint_label, key);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Only the first 6 of the 32 digest bytes are shown, two hex digits each, with a dash before
    // the third and the fifth byte. Upper case matters, since parse compares the text exactly.
    for (std::size_t i = 0; i < 6; ++i) {
        if (i == 2 || i == 4) out += '-';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// HMAC-SHA256 with derivation_key as the secret and the labelled user key as the message. Both
// inputs must stay the same to reach the same password again.
std::string repository_password_with(std::span<const unsigned char> derivation_key, std::string_view key) {
    const auto message = labelled(password_label, key);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), derivation_key.data(), static_cast<int>(derivation_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
    // The buffer fits the largest OpenSSL digest, so only the length reported by HMAC is encoded:
    // 32 bytes, or 43 characters.
    return util::base64url(std::span<const unsigned char>(mac.data(), length));
}

std::string repository_password(std::string_view key) {
    return repository_password_with(app_config::backup_password_key, key);
}

KeyFile KeyFile::create(std::string name, KeyFileRepository repository, std::string key) {
    KeyFile out;
    out.format = std::string(format_marker);
    out.version = 1;
    out.name = std::move(name);
    out.repository = std::move(repository);
    // This has to come before the key is moved away in the next statement.
    out.fingerprint = keys::fingerprint(key);
    out.key = std::move(key);
    // UTC time cut to whole seconds; without the floor, %S would print a fraction as well.
    out.created_at = date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    out.note = std::string(note_text);
    return out;
}

std::string KeyFile::to_text() const {
    json::Ordered out = json::Ordered::object();
    out["format"] = format;
    out["version"] = version;
    out["name"] = name;
    out["repository"] = repository_json(repository);
    out["key"] = key;
    out["fingerprint"] = fingerprint;
    out["created_at"] = created_at;
    out["note"] = note;
    return json::dump_pretty(out) + "\n";
}

// The checks run from general to specific, so the message fits the cause: first the shape and
// format marker, then the version, then the key, then the place.
AppResult<KeyFile> KeyFile::parse(std::string_view text) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(refuse(not_key_file));
    auto file = read_key_file(*value);
    if (!file || file->format != format_marker) return std::unexpected(refuse(not_key_file));
    if (file->version != 1) return std::unexpected(refuse(newer_version));
    const auto decoded = decode_base64url(text::trim(file->key));
    // The key must decode to exactly 32 bytes and also match its fingerprint. The fingerprint
    // alone would accept any text hashed with it, whatever its length.
    if (!decoded || decoded->size() != 32 || keys::fingerprint(file->key) != file->fingerprint)
        return std::unexpected(refuse(damaged));
    const auto& kind = file->repository.kind;
    if (kind == storage_kind()) {
        if (file->repository.bucket.empty()) return std::unexpected(refuse("The key file does not name a bucket."));
    } else if (kind != "local" && kind != "server") {
        // An unknown kind is reported as coming from a newer app, because the file has already
        // passed the key check.
        return std::unexpected(refuse(newer_version));
    }
    return std::move(*file);
}

}  // namespace syncjobs::keys
