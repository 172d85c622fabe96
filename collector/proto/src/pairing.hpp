#pragma once

#include <optional>
#include <string>
#include <string_view>

// Pairing codes: 8 characters of a one-time secret the collector checks, then 8
// that name the first 40 bits of its certificate's fingerprint.
namespace kel_collector_proto::pairing {

inline constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct Code {
    std::string secret;
    std::string fingerprint;

    // Accepts the grouped form, lower case and the usual misreadings (I/L as 1, O as 0, U as V).
    [[nodiscard]] static std::optional<Code> parse(std::string_view typed);
    [[nodiscard]] bool matches_fingerprint(std::string_view fingerprint_hex) const;
    // Never shows the secret half.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Code&, const Code&) = default;
};

// The 8 alphabet characters of a fingerprint's first 10 hex digits.
[[nodiscard]] std::optional<std::string> fingerprint_part(std::string_view fingerprint_hex);

}  // namespace kel_collector_proto::pairing
