/*
 * Chooses between English and Vietnamese for the back end's own texts and translates them. load()
 * sets a process-wide flag from the saved choice or, failing that, from the locale; tr() and trf()
 * read that flag on each call, so a switch through set_ui_language() applies to the next text
 * asked for. The English text itself is the lookup key, and the data directory remembered by
 * load() is where a later choice is saved.
 */
#include "core/i18n.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/logging.hpp"
#include "util/text.hpp"

namespace i18n {

namespace {

constexpr std::string_view target = "kel_data_lib::i18n";

// Every text the back end shows itself, with its Vietnamese form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> table{{
    {"Open K-EL Secure Data", "Mở K-EL Secure Data"},
    {"Quit K-EL Secure Data", "Thoát K-EL Secure Data"},
    {"Run backup plan now", "Chạy kế hoạch sao lưu ngay"},
    {"Uploading", "Đang tải lên"},
    {"{count} file queued.", "Đã xếp {count} file vào hàng chờ."},
    {"{count} files queued.", "Đã xếp {count} file vào hàng chờ."},
    {"Upload not started", "Chưa tải lên được"},
    {"{count} transfer finished.", "Xong {count} lượt truyền."},
    {"{count} transfers finished.", "Xong {count} lượt truyền."},
    {"{done} finished, {failed} failed. Open the app to retry.", "Xong {done}, lỗi {failed}. Mở ứng dụng để thử lại."},
    {"K-EL Secure Data — {count} transfer left · {percent}% · {rate}", "K-EL Secure Data — còn {count} lượt truyền · {percent}% · {rate}"},
    {"K-EL Secure Data — {count} transfers left · {percent}% · {rate}", "K-EL Secure Data — còn {count} lượt truyền · {percent}% · {rate}"},
    {"Sync stopped: possible ransomware", "Đã dừng đồng bộ: nghi ngờ ransomware"},
    {"\"{name}\" was stopped before writing anything. Open K-EL Secure Data to review the changes.", "\"{name}\" đã dừng trước khi ghi bất cứ gì. Mở K-EL Secure Data để xem các thay đổi."},
    {"Sync failed", "Đồng bộ thất bại"},
    {"Sync finished with warnings", "Đồng bộ xong, có cảnh báo"},
    {"Sync not started", "Chưa chạy được đồng bộ"},
    {"Restore finished", "Khôi phục xong"},
    {"Restore finished with warnings", "Khôi phục xong, có cảnh báo"},
    {"Restore failed", "Khôi phục thất bại"},
    {"Save the decryption key", "Hãy lưu khoá giải mã"},
    {"\"{name}\" is now backed up encrypted. Save its key file in K-EL Secure Data: without it the backup cannot be restored on another computer.", "\"{name}\" đã được sao lưu mã hoá. Hãy lưu file khoá trong K-EL Secure Data: thiếu file này sẽ không khôi phục được trên máy khác."},
    {"Upload with K-EL Secure Data", "Tải lên bằng K-EL Secure Data"},
    {"Restart to update to {version}", "Khởi động lại để cập nhật lên {version}"},
    {"K-EL Secure Data {version} is ready", "K-EL Secure Data {version} đã sẵn sàng"},
    {"Open K-EL Secure Data and restart it to finish updating.", "Mở K-EL Secure Data và khởi động lại để hoàn tất cập nhật."},
    {"Update not installed", "Chưa cài được bản cập nhật"},
    {"The update server did not answer.", "Máy chủ cập nhật không phản hồi."},
    {"The download took too long.", "Tải bản cập nhật quá lâu."},
    {"No update is ready to install.", "Chưa có bản cập nhật nào sẵn sàng để cài."},
    {"Could not install version {version}: {error}", "Không cài được phiên bản {version}: {error}"},
    {"Help", "Trợ giúp"},
    {"K-EL Secure Data Guide", "Hướng dẫn sử dụng K-EL Secure Data"},
    {"Choose destination…", "Chọn nơi tải lên…"},
    {"The update's signature is not for {file} version {version}.", "Chữ ký của bản cập nhật không dành cho {file} phiên bản {version}."},
}};

// Guards config_dir_value, which may be asked for on one thread while another runs the first load.
std::mutex config_dir_mutex;
std::optional<std::filesystem::path> config_dir_value;  // set by the first load, then only read

// Empty when the file cannot be opened or reading fails. An empty file gives an empty string
// instead, which load() treats as no choice.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> texts() { return table; }

// Case and surrounding blanks are ignored. After "vi" a separator must follow, so "vi_VN" is
// Vietnamese but "vie" is not; the length test comes first so that name[2] exists.
std::string language_of_locale(std::optional<std::string_view> locale) {
    if (!locale) return "en";
    const std::string name = util::to_ascii_lower(util::trim(*locale));
    if (name == "vi") return "vi";
    if (name.size() > 2 && name.starts_with("vi") && std::string_view("-_.@").find(name[2]) != std::string_view::npos)
        return "vi";
    return "en";
}

// The first variable with a value decides alone: with LC_ALL=en_US.UTF-8 and LANG=vi_VN the result
// is "en", and LANG is not consulted.
std::string system_language() {
    // The first of these that is set and not empty names the locale, as in gettext.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return language_of_locale(value);
    }
    return language_of_locale(std::nullopt);
}

// A later call with another directory reads the language from that directory, but config_dir()
// keeps the first one, and so does saving.
void load(const std::filesystem::path& data_dir) {
    {
        const std::lock_guard lock(config_dir_mutex);
        if (!config_dir_value) config_dir_value = data_dir;
    }
    const auto saved = read_file(data_dir / "ui-language");
    if (saved && util::is_valid_utf8(*saved)) {
        // Trimming lets a file ending in a newline count. The match is otherwise exact, so "VI" is
        // not accepted and the system language is used.
        const auto language = util::trim(*saved);
        if (language == "vi" || language == "en") {
            run::flags::vietnamese.set(language == "vi");
            return;
        }
    }
    run::flags::vietnamese.set(system_language() == "vi");
}

std::optional<std::filesystem::path> config_dir() {
    // Asking before the first load must not use up the one setting, as a once-flag would.
    const std::lock_guard lock(config_dir_mutex);
    return config_dir_value;
}

// Compares the whole text with each English entry, so a text that differs by a single character
// from the table is returned in English. Changing an English text at its call site means changing
// its entry too.
std::string tr(std::string_view text) {
    if (!run::flags::vietnamese.get()) return std::string(text);
    for (const auto& [english, vietnamese] : table)
        if (english == text) return std::string(vietnamese);
    return std::string(text);
}

// Translation comes before the values go in, because the table holds the templates with their
// placeholders. With count as 3, "{count} files queued." becomes "Đã xếp 3 file vào hàng chờ." in
// Vietnamese. A value that itself contains a later pair's placeholder has it replaced as well.
std::string trf(std::string_view template_text, std::initializer_list<Value> values) {
    std::string result = tr(template_text);
    for (const auto& [name, value] : values)
        result = util::replace_all(std::move(result), "{" + std::string(name) + "}", value);
    return result;
}

std::expected<bool, std::string> set_ui_language(std::string_view language) {
    if (language != "en" && language != "vi") return std::unexpected("Unknown language: " + std::string(language));
    const bool vietnamese = language == "vi";
    // Returns before touching the disk, so choosing the language already in use writes no file.
    if (run::flags::vietnamese.get() == vietnamese) return false;
    // The flag changes before the save, so the switch holds for this run even if saving fails; a
    // failure is only logged and the result is still true.
    run::flags::vietnamese.set(vietnamese);

    // Before the first load there is no directory, and the choice is then not saved.
    if (auto dir = config_dir()) {
        std::error_code error;
        std::filesystem::create_directories(*dir, error);
        if (!error) {
            std::ofstream out(*dir / "ui-language", std::ios::binary | std::ios::trunc);
            out << language;
            // Closing flushes the buffered text, so a write error such as a full disk shows in the
            // stream before it is tested.
            out.close();
            // The stream reports only that it failed; errno supplies the reason, with EIO standing
            // in when it is zero.
            if (!out) error = std::error_code(errno != 0 ? errno : EIO, std::system_category());
        }
        if (error) logging::warn(target, "Could not save the interface language: {}", system_message(error));
    }
    return true;
}

}  // namespace i18n
