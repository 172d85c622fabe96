#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

// Signatures in the minisign format: Ed25519 over the bytes ("Ed") or over
// their BLAKE2b-512 digest ("ED"), with a trusted comment signed as well.
namespace updates::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// A public key as the configuration holds it: the key file (comment line and
// key line) in base64, the key file's text itself, or its key line alone.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks `signature` (the .minisig file, as text or in base64) over `data`:
// the key id must be the key's, the signature and the trusted comment's
// global signature must both verify. Gives the trusted comment, which only
// the key's owner could have written; the error is one sentence.
[[nodiscard]] std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature,
                                                             std::string_view data);

}  // namespace updates::minisign
