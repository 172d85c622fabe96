/*
 * Checks when the application keeps its data in a folder beside its executable. Two environment
 * variables and two marker files can each switch this on, and the tests vary one kind at a time.
 */
#include <gtest/gtest.h>

#include "credentials/data_dir.hpp"
#include "test_support.hpp"

TEST(PortableMode, EnvironmentValues) {
    test::TempDir exe;
    const struct {
        const char* data;
        const char* legacy;
        bool portable;
    } cases[] = {
        {nullptr, nullptr, false}, {"1", nullptr, true},  {"TRUE", nullptr, true}, {"Yes", nullptr, true},
        {" true", nullptr, false}, {"on", nullptr, false}, {"2", nullptr, false},  {"", nullptr, false},
        {nullptr, "yes", true},    {"no", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data ? c.data : "<unset>") + " / " + (c.legacy ? c.legacy : "<unset>"));
        test::ScopedEnv data("KEL_DATA_PORTABLE", c.data);
        test::ScopedEnv legacy("KEL_S3_CLIENT_PORTABLE", c.legacy);
        const auto dir = credentials::portable_data_dir_for(exe.path());
        EXPECT_EQ(dir.has_value(), c.portable);
        if (dir) {
            EXPECT_EQ(*dir, exe.path() / "data");
        }
        // Without a known executable folder there is never a portable folder.
        EXPECT_FALSE(credentials::portable_data_dir_for(std::nullopt));
    }
}

TEST(PortableMode, MarkerFilesBesideTheExecutable) {
    // Both variables are cleared so that only the marker file can decide.
    test::ScopedEnv data("KEL_DATA_PORTABLE", nullptr);
    test::ScopedEnv legacy("KEL_S3_CLIENT_PORTABLE", nullptr);
    for (const char* marker : {"kel-data.portable", "kel-s3-client.portable"}) {
        SCOPED_TRACE(marker);
        // A new folder for each marker keeps the first file from satisfying the second check.
        test::TempDir exe;
        EXPECT_FALSE(credentials::portable_data_dir_for(exe.path()));
        test::write_file(exe / marker, "");
        EXPECT_EQ(credentials::portable_data_dir_for(exe.path()), exe.path() / "data");
    }
}
