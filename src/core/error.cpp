/*
 * Builds the texts of an AppError. Each kind selects a row with its name and prefix: display() and
 * the JSON form use the prefix, debug() the name.
 */
#include "core/error.hpp"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

namespace {

struct KindText {
    std::string_view name;
    std::string_view prefix;
};

// Indexed by the numeric value of AppError::Kind, so the rows must keep the enum's order: S3Error
// is 4 and finds the fifth row. A new kind needs its row at the same position.
constexpr std::array<KindText, 12> kinds{{
    {"ProfileNotFound", "Profile not found: "},
    {"ProfileExists", "Profile already exists: "},
    {"InvalidCredentials", "Invalid credentials: "},
    {"ConnectionFailed", "Connection failed: "},
    {"S3Error", "S3 error: "},
    {"AccessDenied", "Access Denied: "},
    {"KeychainError", "Keychain error: "},
    {"IoError", "IO error: "},
    {"SerializationError", "Serialization error: "},
    {"ConfigError", "Configuration error: "},
    {"InvalidContent", "Invalid content: "},
    {"Sync", ""},
}};

const KindText& text_of(AppError::Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string system_message(const std::error_code& code) {
    // The system's description and its error number, as in "No such file or directory (os error 2)".
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return code.message() + " (os error " + std::to_string(code.value()) + ")";
    // Numbers of other categories are not operating system errors, so they are left out.
    return code.message();
}

AppError AppError::from_io(const std::error_code& code) { return io(system_message(code)); }

AppError AppError::from_errno(int error_number) {
    return from_io(std::error_code(error_number, std::system_category()));
}

std::string AppError::display() const {
    std::string out(text_of(kind_).prefix);
    out += text_;
    return out;
}

// Dumping the text as JSON adds the quotes and escapes those inside it: an S3Error with the text
// no "x" becomes S3Error("no \"x\"").
std::string AppError::debug() const {
    return std::string(text_of(kind_).name) + "(" + nlohmann::json(text_).dump() + ")";
}

nlohmann::ordered_json AppError::to_json() const { return nlohmann::ordered_json(display()); }
