#pragma once

// The image host every server-image test signs in to: tests/peers/image-host writes
// its port, host key and password to a file, and CTest names that file in
// KEL_IMAGE_HOST_ENV.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "syncjobs/plans/connection.hpp"

namespace test::images {

struct ImageHost {
    std::uint16_t port = 0;
    std::string host_keys;
    std::string password;
    std::filesystem::path dir;

    // A saved SFTP connection of one of the host's users, its keys recorded.
    [[nodiscard]] syncjobs::model::Connection connection(const std::string& user) const {
        syncjobs::model::Connection out;
        out.id = "conn-" + user;
        out.name = user;
        out.kind.account = syncjobs::model::Sftp{"127.0.0.1", port, user, std::nullopt, "# recorded\n\n" + host_keys};
        return out;
    }
};

class ImageHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("KEL_IMAGE_HOST_ENV");
        ASSERT_TRUE(path != nullptr && *path) << "KEL_IMAGE_HOST_ENV is not set: run the image tests through ctest";
        std::ifstream in(path);
        ASSERT_TRUE(in) << "cannot read " << path;
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(in, line);)
            if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        host.port = static_cast<std::uint16_t>(std::stoi(values["IMAGE_HOST_PORT"]));
        host.host_keys = values["IMAGE_HOST_KEYS"];
        if (host.host_keys.size() >= 2 && host.host_keys.front() == '\'')
            host.host_keys = host.host_keys.substr(1, host.host_keys.size() - 2);
        host.password = values["IMAGE_HOST_PASSWORD"];
        host.dir = values["IMAGE_HOST_DIR"];
    }

    ImageHost host;
};

}  // namespace test::images
