#include <gtest/gtest.h>

#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "test_support.hpp"

TEST(I18n, LanguageOfLocale) {
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {"vi_VN", "vi"}, {"VI-vn", "vi"},    {"vi", "vi"},     {" vi.UTF-8 ", "vi"}, {"vi@latin", "vi"},
        {"vie", "en"},   {"v", "en"},        {"", "en"},       {std::nullopt, "en"}, {"en_US.UTF-8", "en"},
        {"C", "en"},     {"vi_", "vi"},      {"fr_FR", "en"},
    };
    for (const auto& [locale, language] : cases) {
        SCOPED_TRACE(locale.value_or("<none>"));
        EXPECT_EQ(i18n::language_of_locale(locale), language);
    }
}

TEST(I18n, TableAndPlaceholders) {
    EXPECT_EQ(i18n::texts().size(), 35u);
    run::flags::vietnamese.set(false);
    EXPECT_EQ(i18n::tr("Help"), "Help");
    EXPECT_EQ(i18n::trf("{done} finished, {failed} failed. Open the app to retry.", {{"done", "2"}, {"failed", "1"}}),
              "2 finished, 1 failed. Open the app to retry.");

    run::flags::vietnamese.set(true);
    EXPECT_EQ(i18n::tr("Help"), "Trợ giúp");
    EXPECT_EQ(i18n::tr("Help "), "Help ");
    EXPECT_EQ(i18n::trf("{done} finished, {failed} failed. Open the app to retry.", {{"done", "2"}, {"failed", "1"}}),
              "Xong 2, lỗi 1. Mở ứng dụng để thử lại.");
    // Unknown placeholders stay; values without a placeholder change nothing.
    EXPECT_EQ(i18n::trf("{a} and {b}", {{"a", "1"}, {"c", "3"}}), "1 and {b}");
    run::flags::vietnamese.set(false);
}

TEST(I18n, LoadAndSetLanguage) {
    test::TempDir dir, other;
    test::ScopedEnv all("LC_ALL", "vi_VN.UTF-8");
    test::write_file(dir / "ui-language", "en\n");
    i18n::load(dir.path());
    EXPECT_FALSE(run::flags::vietnamese.get());
    // Each load reads the folder it is given, whichever came first.
    test::write_file(other / "ui-language", "en");
    i18n::load(other.path());
    EXPECT_FALSE(run::flags::vietnamese.get());
    test::write_file(other / "ui-language", "fr");
    i18n::load(other.path());
    EXPECT_TRUE(run::flags::vietnamese.get());  // the system language

    // The choice is saved in the first folder ever loaded.
    const auto saved = *i18n::config_dir() / "ui-language";
    std::filesystem::create_directories(saved.parent_path());
    test::write_file(saved, "fr");
    EXPECT_EQ(i18n::set_ui_language("EN").error(), "Unknown language: EN");
    EXPECT_TRUE(run::flags::vietnamese.get());
    // Already Vietnamese: nothing is written.
    EXPECT_EQ(i18n::set_ui_language("vi"), false);
    EXPECT_EQ(test::read_file(saved), "fr");
    EXPECT_EQ(i18n::set_ui_language("en"), true);
    EXPECT_EQ(test::read_file(saved), "en");
    EXPECT_FALSE(run::flags::vietnamese.get());
}
