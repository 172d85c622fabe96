#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The few texts the back end shows itself (menus, tray, notifications),
// in English or Vietnamese.
namespace i18n {

// "vi" for a Vietnamese locale name (vi, vi_VN, vi-VN, vi.UTF-8, vi@latin), else "en".
[[nodiscard]] std::string language_of_locale(std::optional<std::string_view> locale);
// The user's language from LC_ALL, LC_MESSAGES or LANG.
[[nodiscard]] std::string system_language();

// Remembers the data directory (first call only) and picks the language from
// this directory's "ui-language" file, falling back to the system language.
void load(const std::filesystem::path& data_dir);
[[nodiscard]] std::optional<std::filesystem::path> config_dir();

// A fixed English text of the table, translated when the interface is Vietnamese.
[[nodiscard]] std::string tr(std::string_view text);

using Value = std::pair<std::string_view, std::string>;
// tr, then every "{name}" replaced by its value, pair by pair in order.
[[nodiscard]] std::string trf(std::string_view template_text, std::initializer_list<Value> values);

// Switches the language and remembers it; refuses anything but "en" and "vi".
// False when the language was already this one and nothing changed.
[[nodiscard]] std::expected<bool, std::string> set_ui_language(std::string_view language);

[[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> texts();

}  // namespace i18n
