/*
 * Picks the machine name to report, preferring the configured one over the system's, and tidies
 * short user text.
 */
#include "syncjobs/plans/host_name.hpp"

#include <unistd.h>

#include <array>

#include "syncjobs/plans/text_rules.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

constexpr std::size_t max_short_text = 300;

std::string system_host_name() {
    std::array<char, 256> name{};
    // One byte less than the zeroed buffer is offered, so a terminator remains even if the name is
    // cut off.
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return util::utf8_lossy(std::string_view(name.data()));
}

}  // namespace

std::string host_name(const std::optional<store::Reporting>& reporting) {
    if (reporting) {
        const auto chosen = text::trim(reporting->machine_name);
        if (!chosen.empty()) return std::string(chosen);
    }
    return system_host_name();
}

AppResult<std::string> short_text(std::string_view given, std::string_view label) {
    const auto trimmed = text::trim(given);
    // The limit counts characters after trimming, not bytes. Empty text passes.
    if (text::char_count(trimmed) > max_short_text || text::has_control(trimmed))
        return std::unexpected(model::invalid(std::string(label) + ": use at most 300 characters on one line."));
    return std::string(trimmed);
}

}  // namespace syncjobs
