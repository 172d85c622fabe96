#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "collector/client.hpp"
#include "test_support.hpp"

namespace test {

// The test collector in the foreground on port, trusting client; the link answers its certificate.
struct CollectorPeer {
    pid_t pid = -1;
    syncjobs::model::CollectorLink link;

    void serve(const std::filesystem::path& home, int port, const kel_collector_proto::tls::Identity& client) {
        namespace tls = kel_collector_proto::tls;
        std::ofstream(home / "trusted.json")
            << nlohmann::json::array({{{"fingerprint", tls::fingerprint(client.cert)}, {"name", "t"}, {"paired_at", 0}}})
                   .dump();
        pid = ::fork();
        if (pid == 0) {
            ::execl(KEL_TEST_COLLECTOR, KEL_TEST_COLLECTOR, "serve", "--home", home.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100 && read_file(home / "pid").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link.host = "127.0.0.1";
        link.port = static_cast<std::uint16_t>(port);
        link.fingerprint = tls::fingerprint(tls::Identity::from_pem(read_file(home / "identity.pem"))->cert);
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace test
