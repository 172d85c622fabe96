/*
 * Runs the collector program as a child process and fills in the link a client needs to reach it.
 * The serve method writes the list of trusted clients, forks, waits for the child's files and its
 * open port, and only then reads the child's certificate into link. The stop method ends the child
 * and reaps it, after which serve can start another one on the same folder and port.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the fork.
        std::ofstream(home / "trusted.json")
            << nlohmann::json::array({{{"fingerprint", tls::fingerprint(client.cert)}, {"name", "t"}, {"paired_at", 0}}})
                   .dump();
        pid = ::fork();
        if (pid == 0) {
            ::execl(KEL_TEST_COLLECTOR, KEL_TEST_COLLECTOR, "serve", "--home", home.c_str(), nullptr);
            ::_exit(127);
        }
        // Waits at most 100 × 50 ms, five seconds, for a pid file with content.
        for (int i = 0; i < 100 && read_file(home / "pid").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The pid comes before the port is open: on a loaded machine well before.
        for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        link.host = "127.0.0.1";
        link.port = static_cast<std::uint16_t>(port);
        link.fingerprint = tls::fingerprint(tls::Identity::from_pem(read_file(home / "identity.pem"))->cert);
    }
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return open;
    }
    void stop() {
        // A pid of -1 would make kill signal every process the user may signal. The check also
        // makes a second stop harmless.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace test
