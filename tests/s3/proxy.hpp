/*
 * Runs a proxy between a test and the storage server, so that the test can inject faults and see
 * which requests were made. The constructor starts it through a script and takes the endpoint from
 * the script's output; the destructor stops it by the same directory. In between, curl posts fault
 * rules and resets, and fetches the log that part_statuses and count filter.
 */
#pragma once

// tests/peers/s3-proxy in front of the test server, started and stopped by one test.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace test::s3 {

namespace fs = std::filesystem;

// Returns only what the command wrote to standard output; a pipe that cannot be opened gives an
// empty string.
inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

class Proxy {
public:
    Proxy(const fs::path& dir, const std::string& upstream) : dir_(dir) {
        const auto out = shell_output(script() + " start '" + dir_.string() + "' " + upstream);
        const auto at = out.find("S3_PROXY_ENDPOINT=");
        // The marker is 18 characters long, and trim drops the line end after the address. Without
        // the marker, endpoint stays empty.
        if (at != std::string::npos) endpoint = std::string(util::trim(out.substr(at + 18)));
    }
    ~Proxy() { shell_output(script() + " stop '" + dir_.string() + "'"); }

    void fault(const std::string& rule) const {
        shell_output("curl -sS -f -o /dev/null -X POST --data-binary '" + rule + "' " + endpoint + "/__proxy/fault");
    }
    void reset() const { shell_output("curl -sS -f -o /dev/null -X POST " + endpoint + "/__proxy/reset"); }
    // Part uploads the proxy saw: their statuses, in order.
    std::vector<int> part_statuses() const {
        std::vector<int> out;
        for (const auto& [method, path, status] : requests())
            if (method == "PUT" && path.find("partNumber") != std::string::npos) out.push_back(status);
        return out;
    }
    // Every request the proxy saw: method, path with query, status.
    std::vector<std::tuple<std::string, std::string, int>> requests() const {
        std::vector<std::tuple<std::string, std::string, int>> out;
        auto log = json::parse_strict(shell_output("curl -sS " + endpoint + "/__proxy/log"));
        // A log that does not parse gives an empty list, so count then answers 0.
        if (!log) return out;
        // A status that is not a number is recorded as 0.
        for (const auto& entry : *log)
            out.emplace_back(entry.value("method", ""), entry.value("path", ""),
                             entry["status"].is_number() ? entry["status"].get<int>() : 0);
        return out;
    }
    // How many requests had this method and a path containing `part`.
    [[nodiscard]] std::size_t count(std::string_view method, std::string_view part) const {
        std::size_t n = 0;
        for (const auto& [m, path, status] : requests())
            if (m == method && path.find(part) != std::string::npos) ++n;
        return n;
    }

    std::string endpoint;

private:
    static std::string script() { return std::string(KEL_SOURCE_DIR) + "/tests/peers/s3-proxy"; }
    fs::path dir_;
};

}  // namespace test::s3
