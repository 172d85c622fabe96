#include "commands/bucket_management.hpp"

#include <arpa/inet.h>

#include <string>

namespace commands::bucket_management {

namespace {

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_dotted_ipv4(std::string_view name) {
    const std::string text(name);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

AppResult<void> validate_bucket_name(std::string_view name) {
    bool valid = name.size() >= 3 && name.size() <= 63 && is_letter_or_digit(name.front()) &&
                 is_letter_or_digit(name.back()) && name.find("..") == std::string_view::npos && !is_dotted_ipv4(name);
    for (const char c : name)
        if (!is_letter_or_digit(c) && c != '.' && c != '-') valid = false;
    if (valid) return {};
    return std::unexpected(AppError::config(
        "Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a letter or "
        "number."));
}

}  // namespace commands::bucket_management
