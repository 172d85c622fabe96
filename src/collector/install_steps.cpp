/*
 * Interprets the text that the server prints during an SSH installation. server_arch reads the
 * answer of uname, copied_folder the name of the temporary folder, and install_report the
 * installer's JSON line. They work on text alone and run no commands, and output that does not fit
 * yields an error or an empty result.
 */
#include "collector/install_steps.hpp"

#include "collector/installers.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "a\r\nb\n" gives "a" and "b": a final line break adds no empty line, though empty lines in
// between are kept. The views point into text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Exactly 64 hex digits, which is 32 bytes; separators such as colons are refused.
bool is_fingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (util::hex_value(c) < 0) return false;
    return true;
}

}  // namespace

AppResult<std::string> server_arch(std::string_view uname_output) {
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < uname_output.size();) {
        while (i < uname_output.size() && is_space(uname_output[i])) ++i;
        const std::size_t start = i;
        while (i < uname_output.size() && !is_space(uname_output[i])) ++i;
        // Space at the end of the output leaves an empty word here, which is skipped. "Linux
        // x86_64\n" gives two words.
        if (i > start) words.push_back(uname_output.substr(start, i - start));
    }
    if (words.empty() || words[0] != "Linux")
        return std::unexpected(AppError::sync("Over SSH, the collector installs on Linux servers (this one is " +
                                              std::string(words.empty() ? "unknown" : words[0]) +
                                              "). On Windows Server, run the installer in PowerShell, then pair with the "
                                              "code it shows."));
    // A missing machine name is passed on as empty text, so collector_arch decides about it.
    return collector_arch(words.size() > 1 ? words[1] : std::string_view());
}

std::optional<std::string> copied_folder(std::string_view output) {
    const auto all = lines(util::trim(output));
    // The command echoes the folder last, so anything a login script printed before it is passed
    // over.
    const std::string_view folder = all.empty() ? std::string_view() : all.back();
    // The caller puts this path into rm -rf, so text that does not start like the mktemp template
    // must not get through.
    if (folder.size() < 24 || !folder.starts_with("/tmp/kel-data-collector.")) return std::nullopt;
    return std::string(folder);
}

AppResult<InstallReport> install_report(std::string_view output) {
    const auto unreadable = [] { return AppError::sync("The collector was installed, but did not report its certificate."); };
    const auto all = lines(output);
    // Searched from the end, because the installer or the shell may print other lines before the
    // report.
    for (auto line = all.rbegin(); line != all.rend(); ++line) {
        std::string_view text = *line;
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
        if (!text.starts_with('{')) continue;
        // Only the last such line counts: an earlier one is never tried.
        auto value = json::parse_strict(text);
        if (!value) return std::unexpected(unreadable());
        InstallReport report;
        wire::Reader reader(*value, "struct InstallReport");
        reader.required("version", report.version)
            .required("collector_id", report.collector_id)
            .required("fingerprint", report.fingerprint)
            .required("port", report.port)
            .or_default("notes", report.notes);
        auto read = reader.finish(std::move(report));
        // This fingerprint becomes the pin for the first connection, so a malformed one is refused
        // here and not later as a certificate mismatch.
        if (!read || !is_fingerprint(read->fingerprint)) return std::unexpected(unreadable());
        return std::move(*read);
    }
    return std::unexpected(unreadable());
}

}  // namespace syncjobs::collector
