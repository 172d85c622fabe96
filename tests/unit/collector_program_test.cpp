/*
 * Checks where the bytes of the collector program come from: a local folder, the cache, or a
 * download compared with a published checksum. SetUp makes a certificate, starts a small https
 * file server as a child process and points places.release at the port that server reports. The
 * tests then put files in the served folder, mostly through publish, and call program_bytes with
 * the shared places and transport. The environment variables belong to the whole process, so
 * TearDown clears them for the tests that follow.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "collector/installers.hpp"
#include "collector/program.hpp"
#include "test_support.hpp"

namespace {

namespace collector = syncjobs::collector;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The release folder served over https on 127.0.0.1 with a throw-away certificate.
class ReleaseFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(www);
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                 "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                 (dir / "tls.key").string() + " -out " + (dir / "tls.crt").string() + " 2>/dev/null";
        // The certificate must exist before the fork, because its path and that of its key are
        // handed to the server as arguments.
        ASSERT_EQ(std::system(make.c_str()), 0);
        server = ::fork();
        if (server == 0) {
            const std::string peer = KEL_SOURCE_DIR "/tests/peers/https-files";
            ::execl(peer.c_str(), peer.c_str(), www.c_str(), (dir / "tls.crt").c_str(), (dir / "tls.key").c_str(),
                    (dir / "port").c_str(), nullptr);
            ::_exit(127);
        }
        // The port is not known in advance: the server writes it to this file, whose appearance
        // also tells that it has started. The wait ends after 100 × 50 ms, five seconds.
        for (int i = 0; i < 100 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(dir / "port"));
        places.release = "https://127.0.0.1:" + read(dir / "port") + "/latest/";
        places.cache = dir / "data" / "collector";
        fs::create_directories(www / "latest");
        ::setenv("SSL_CERT_FILE", (dir / "tls.crt").c_str(), 1);
        // Made only after SSL_CERT_FILE is set. OpenSSL takes its trusted certificates from that
        // variable, and no public authority vouches for the one used here.
        transport = collector::download_transport();
    }
    // googletest runs TearDown even when an assertion in SetUp failed. In that case server can
    // still be -1, and kill with -1 would signal every process the user may signal.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("KEL_COLLECTOR_BINARIES");
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
    // The digest is passed apart from the program so that a test can list one that does not match.
    // The line has the form that sha256sum writes for binary files: digest, space, asterisk, name.
    void publish(const std::string& program, const std::string& listed_digest) {
        write(www / "latest" / name, program);
        write(www / "latest" / "collector-SHA256SUMS", listed_digest + "  *" + name + "\n");
    }

    test::TempDir dir;
    // Built from dir, so it must stay declared after it.
    fs::path www = dir / "www";
    pid_t server = -1;
    collector::ProgramPlaces places;
    std::shared_ptr<s3::http::Transport> transport;
    const std::string name = "kel-data-collector-linux-x86_64";
};

TEST_F(ReleaseFolder, ALocalCopyIsUsedAsItIs) {
    fs::create_directories(dir / "local");
    write(dir / "local" / name, "local program");
    ::setenv("KEL_COLLECTOR_BINARIES", (dir / "local").c_str(), 1);
    // Nothing has been published at this point, so a download would end in a 404; the bytes can
    // only come from the local folder.
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport), "local program");
    places.release.reset();
    ::unsetenv("KEL_COLLECTOR_BINARIES");
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport).error().display(),
              "This copy of K-EL Secure Data has no release link to download the collector from. Install it on the "
              "server with the one-line installer, then pair with the code it shows.");
}

TEST_F(ReleaseFolder, DownloadsAreCheckedAndCached) {
    const std::string program = "the collector";
    publish(program, collector::sha256_hex(program));
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport), program);
    EXPECT_EQ(read(places.cache / name), program);
    // The verified cache serves the next installation.
    fs::remove(www / "latest" / name);
    // The checksum list is still served but the program is not, so a second download would fail
    // here.
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport), program);

    // A newer listed digest makes the cache stale; a damaged download is neither used nor kept.
    publish("tampered", collector::sha256_hex("the new collector"));
    // The list now names the digest of "the new collector". The cached "the collector" does not
    // match it, and neither does the served "tampered", so no usable copy is left.
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport).error().display(),
              "The downloaded collector is damaged (its checksum differs from the published one); try again.");
    EXPECT_EQ(read(places.cache / name), program);
}

TEST_F(ReleaseFolder, UnlistedOrUnreachable) {
    const std::string download = "Downloading the collector from " + *places.release + " failed: ";
    const std::string advice = ". This computer needs to reach the K-EL Secure Data release site; or install the "
                               "collector on the server with the one-line installer.";
    // The latest folder is still empty, hence the 404.
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport).error().display(), download + "HTTP status 404" + advice);
    // The listed name only begins with the wanted one. It must not count as a match, or the digest
    // of another file would be used.
    write(www / "latest" / "collector-SHA256SUMS", "abc  kel-data-collector-linux-x86_64.old\n");
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport).error().display(),
              download + name + " is not in the published checksums" + advice);
    // The scheme is refused before a connection matters: the message speaks of the address, not of
    // a closed port.
    places.release = "http://127.0.0.1:1/latest/";
    EXPECT_EQ(collector::program_bytes(places, "x86_64", *transport).error().display(),
              "Downloading the collector from http://127.0.0.1:1/latest/ failed: the address is not an https address" + advice);
}

}  // namespace
