/*
 * Reads minisign public keys and checks signatures against them with libsodium. Both entry points
 * first bring their input to plain lines: file_text undoes an outer base64 layer where there is
 * one, lines_of splits the result, and base64_decode turns single lines into bytes. The key that
 * parse_public_key gives is what verify compares and checks with. Each entry point starts
 * libsodium itself, so callers need no setup call.
 */
#include "updates/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "util/text.hpp"

namespace updates::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The space belongs to the prefix: verify cuts off exactly this many characters, and what remains
// must match the signed comment byte for byte.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Signature and key texts are a few hundred bytes; anything larger is not one.
constexpr std::size_t max_text = 16 * 1024;

// The buffer starts at the text's length, which is enough because four characters give at most
// three bytes, and then shrinks to the decoded length. With no ignored characters and no end
// pointer passed, libsodium refuses text that has a line break or stray character inside.
std::optional<std::string> base64_decode(std::string_view text) {
    text = util::trim(text);
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// The views point into `text`, so its owner must outlive them. Blank lines in the middle are kept,
// so positions stay fixed, while a final newline adds no line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file's text: given as is when it starts with its comment line, else decoded from base64.
std::optional<std::string> file_text(std::string_view text) {
    if (util::trim(text).starts_with(untrusted_prefix)) return std::string(text);
    return base64_decode(text);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    const std::string invalid = "The update public key is not a minisign public key.";
    // Repeated calls are fine: sodium_init gives 1 when the library is already running, and only a
    // negative value is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("The signature library could not start."));
    if (text.size() > max_text) return std::unexpected(invalid);
    std::optional<std::string> raw;
    // A lone key line may decode here too, but to raw bytes without the comment line, so it falls
    // to the else branch and is decoded from the original text.
    if (auto file = file_text(text); file && util::trim(*file).starts_with(untrusted_prefix)) {
        const auto lines = lines_of(util::trim(*file));
        if (lines.size() < 2) return std::unexpected(invalid);
        raw = base64_decode(lines[1]);
    } else {
        raw = base64_decode(text);
    }
    // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key, which gives the offsets
    // 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(invalid);
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature,
                                               std::string_view data) {
    const std::string unreadable = "The update signature is not a minisign signature.";
    if (sodium_init() < 0) return std::unexpected(std::string("The signature library could not start."));
    if (signature.size() > max_text) return std::unexpected(unreadable);
    const auto text = file_text(signature);
    if (!text) return std::unexpected(unreadable);
    const auto lines = lines_of(util::trim(*text));
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(unreadable);
    const auto raw = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // 74 bytes are the tag (2), the key id (8) and the Ed25519 signature (64). Checking the sizes
    // here keeps the fixed offsets below within bounds.
    if (!raw || raw->size() != 74 || !global || global->size() != crypto_sign_BYTES) return std::unexpected(unreadable);

    const bool prehashed = raw->compare(0, 2, "ED") == 0;
    if (!prehashed && raw->compare(0, 2, "Ed") != 0) return std::unexpected(unreadable);
    // A differing id gets its own message; a matching one proves nothing until the signature check
    // below.
    if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("The update was signed with another key than this application trusts."));

    const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);
    bool valid = false;
    if (prehashed) {
        // The full 64 bytes are needed, since the signature covers exactly that digest.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        valid = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                            key.key.data()) == 0;
    }
    if (!valid) return std::unexpected(std::string("The update's signature does not match its contents."));

    // The trusted comment is signed together with the signature, so it cannot be swapped.
    const auto comment = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes without their 10-byte header, followed by
    // the comment without its prefix.
    std::string signed_comment(raw->data() + 10, crypto_sign_BYTES);
    signed_comment += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("The update signature's trusted comment was changed."));
    return std::string(comment);
}

}  // namespace updates::minisign
