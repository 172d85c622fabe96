/*
 * Runs the folder migration and the choice of folder pairs against throwaway directories. The
 * first test builds an old folder, migrates it and checks what arrived and what was left behind,
 * then migrates again to show that a repeat changes nothing. The second points the XDG variables
 * at a temporary folder and checks the pairs derived from them.
 */
#include <gtest/gtest.h>

#include "app/legacy_data.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

TEST(LegacyData, CopiesOnceSkippingCachesAndLinks) {
    test::TempDir dir;
    const auto old_folder = dir / "old";
    // The parent does not exist yet, so the migration has to create it too.
    const auto new_folder = dir / "parent/new";
    test::write_file(old_folder / "profiles.json", "{}");
    test::write_file(old_folder / "nested/file.txt", "n");
    test::write_file(old_folder / "GPUCache/blob", "c");
    test::write_file(old_folder / "Cache/blob", "c");
    test::write_file(old_folder / "cache/blob", "c");  // the rule is case-sensitive
    fs::create_symlink(old_folder / "profiles.json", old_folder / "link.json");
    fs::permissions(old_folder / "profiles.json", fs::perms(0600));

    const auto copied = legacy_data::migrate_folder(old_folder, new_folder);
    EXPECT_EQ(copied.outcome, legacy_data::Outcome::Copied);
    EXPECT_EQ(test::read_file(new_folder / "profiles.json"), "{}");
    EXPECT_EQ(fs::status(new_folder / "profiles.json").permissions(), fs::perms(0600));
    EXPECT_EQ(test::read_file(new_folder / "nested/file.txt"), "n");
    EXPECT_FALSE(fs::exists(new_folder / "Cache"));
    EXPECT_TRUE(fs::exists(new_folder / "cache/blob"));
    EXPECT_FALSE(fs::exists(new_folder / "GPUCache"));
    // symlink_status does not follow links, so even a copied link with a dead target would be
    // noticed here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_folder / "link.json")));
    // Looks beside the new folder, not inside it, for staging folders left over after the copy.
    for (const auto& entry : fs::directory_iterator(dir / "parent"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".migrating-"));

    // A second start finds the new folder and does nothing.
    test::write_file(old_folder / "later.json", "x");
    // An existing target ends the call early: later.json is not merged in.
    EXPECT_EQ(legacy_data::migrate_folder(old_folder, new_folder).outcome, legacy_data::Outcome::NothingDone);
    EXPECT_FALSE(fs::exists(new_folder / "later.json"));
    EXPECT_EQ(legacy_data::migrate_folder(dir / "missing", dir / "other").outcome, legacy_data::Outcome::NothingDone);
}

TEST(LegacyData, CandidateRootsFromXdgFolders) {
    test::TempDir dir;
    test::ScopedEnv data("XDG_DATA_HOME", (dir / "share").c_str());
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "share").c_str());
    const auto pairs = legacy_data::candidate_pairs();
    ASSERT_EQ(pairs.size(), 2u);  // data and configuration homes are equal: kept once
    EXPECT_EQ(pairs[0].first, dir / "share/cloud.kel.s3client");
    EXPECT_EQ(pairs[0].second, dir / "share/cloud.kel.data");
    EXPECT_EQ(pairs[1].second, dir / "share/webkitgtk/cloud.kel.data");
}
