#pragma once

// The test server every storage test talks to: tests/peers/s3-server writes its
// endpoint and keys to a file, and CTest names that file in KEL_S3_ENV.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "s3/s3_client.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace test::s3 {

struct S3Env {
    std::string endpoint;  // "http://127.0.0.1:PORT"
    std::string access_key;
    std::string secret_key;
    std::uint16_t port = 0;
};

// Reads the file KEL_S3_ENV names; the error says what is missing so a run without
// the server fails instead of passing quietly.
[[nodiscard]] inline std::expected<S3Env, std::string> load_s3_env() {
    const char* path = std::getenv("KEL_S3_ENV");
    if (!path || !*path) return std::unexpected("KEL_S3_ENV is not set: run the storage tests through ctest");
    std::ifstream in(path);
    if (!in) return std::unexpected(std::string("cannot read the S3 test server's env file ") + path);
    std::map<std::string, std::string, std::less<>> values;
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    S3Env env;
    for (auto [key, field] : {std::pair{"S3_ENDPOINT", &env.endpoint}, std::pair{"S3_ACCESS_KEY", &env.access_key},
                              std::pair{"S3_SECRET_KEY", &env.secret_key}}) {
        const auto it = values.find(key);
        if (it == values.end() || it->second.empty()) return std::unexpected(std::string(key) + " missing in " + path);
        *field = it->second;
    }
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!env.endpoint.starts_with(prefix)) return std::unexpected("unexpected S3_ENDPOINT " + env.endpoint);
    env.port = static_cast<std::uint16_t>(std::stoi(env.endpoint.substr(prefix.size())));
    return env;
}

// A path-style client configuration for the test server.
[[nodiscard]] inline ::s3::ClientConfig client_config(const S3Env& env) {
    ::s3::ClientConfig config;
    config.credentials = {env.access_key, env.secret_key, std::nullopt};
    config.endpoint = env.endpoint;
    config.path_style = true;
    return config;
}

// The add_profile arguments of a path-style profile for `endpoint`: the server, or a proxy in front of it.
[[nodiscard]] inline std::string profile_arguments(const S3Env& env, const std::string& endpoint) {
    return R"({"profile":{"name":"RGW","credential_type":{"type":"CustomEndpoint","endpoint_url":")" + endpoint +
           R"(","access_key_id":")" + env.access_key + R"(","secret_access_key":")" + env.secret_key +
           R"("},"region":"us-east-1","path_style":true,"is_default":false}})";
}

// A bucket name of its own for each test, so tests can run side by side on one server.
[[nodiscard]] inline std::string unique_bucket(std::string_view hint) {
    std::string name = util::to_ascii_lower("kel-" + std::string(hint) + "-" + util::random_alnum(8));
    std::ranges::replace(name, '_', '-');
    return name;
}

// Empties a test's bucket (versions, markers, unfinished uploads) and removes it;
// failures are left alone so that they do not hide the test's own result.
inline void remove_bucket(const ::s3::Client& client, const std::string& bucket) {
    for (int round = 0; round < 5; ++round) {
        auto listed = client.list_object_versions({.bucket = bucket});
        if (!listed || (listed->versions.empty() && listed->delete_markers.empty())) break;
        ::s3::DeleteObjectsInput batch{bucket, {}, true};
        for (const auto& v : listed->versions) batch.objects.push_back({v.key.value_or(""), v.version_id});
        for (const auto& m : listed->delete_markers) batch.objects.push_back({m.key.value_or(""), m.version_id});
        (void)client.delete_objects(batch);
    }
    if (auto uploads = client.list_multipart_uploads({.bucket = bucket}))
        for (const auto& u : uploads->uploads)
            (void)client.abort_multipart_upload(bucket, u.key.value_or(""), u.upload_id.value_or(""));
    (void)client.delete_bucket(bucket);
}

// Base for storage tests: fails the test when the server's env file cannot be read.
class S3Test : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = load_s3_env();
        ASSERT_TRUE(loaded) << loaded.error();
        env = *std::move(loaded);
    }

    S3Env env;
};

}  // namespace test::s3
