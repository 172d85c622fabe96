/*
 * Drives the collector client against a real collector process over the loopback address. SetUp
 * writes the configuration, the disk and the scenario, then starts the peer with the fingerprint
 * of the identity in me, and each test opens its own client from link. The tests cover a slow
 * reader, cancelled streams, an oversized reply, a silent peer, an unknown client and a restart.
 * Two of them rewrite scenario.json while the collector is running, so they depend on it picking
 * up the new content without a restart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "collector/client.hpp"
#include "collector_peer.hpp"

namespace {

namespace collector = syncjobs::collector;
namespace pb = keldata::collector::v1;
namespace tls = kel_collector_proto::tls;
namespace grpc = kel_collector_proto::grpc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::free_port;

// The test collector serving a 64 MiB disk of random bytes to a client it trusts.
class TestCollector : public ::testing::Test {
protected:
    static constexpr std::uint64_t disk_size = 64ull << 20;

    void SetUp() override {
        port = free_port();
        std::ofstream(home / "config.json") << nlohmann::json{{"port", port}, {"listen", "127.0.0.1"}}.dump();
        // The fixed seed gives the same disk in every run.
        std::mt19937_64 random(7);
        std::ofstream disk(dir / "disk.img", std::ios::binary);
        for (std::uint64_t i = 0; i < disk_size / 8; ++i) {
            // Setting the lowest bit keeps every 8-byte word from being zero. No stretch of the
            // disk can then be reported as a count of zeros, so its full 64 MiB has to travel as
            // data.
            const std::uint64_t word = random() | 1;
            disk.write(reinterpret_cast<const char*>(&word), 8);
        }
        // Closing flushes the last buffered bytes, so the collector finds the image at its full
        // size.
        disk.close();
        std::ofstream(home / "scenario.json")
            << nlohmann::json{{"hostname", "db1"},
                              {"note_progress", true},
                              {"problems", nlohmann::json::array()},
                              {"disks", {{{"id", "vda"}, {"path", (dir / "disk.img").string()}}}}}
                   .dump();
        // Has to exist before serve, which writes its fingerprint into the trust list.
        me = *tls::Identity::generate("K-EL Secure Data");
        peer.serve(home, port, me);
        link = peer.link;
    }
    void TearDown() override { peer.stop(); }

    test::TempDir dir;
    // Creates the folder while the fixture is being constructed, since SetUp writes into it
    // straight away. It uses dir, which must stay declared above it.
    fs::path home = [this] {
        fs::create_directories(dir / "home");
        return dir / "home";
    }();
    int port = 0;
    test::CollectorPeer peer;
    tls::Identity me;
    syncjobs::model::CollectorLink link;
};

TEST_F(TestCollector, AReaderThatWaitsHoldsTheStreamBack) {
    auto client = collector::connect(link, me);
    ASSERT_TRUE(client) << client.error().display();
    pb::ImageRequest request;
    auto job = client->start_image(request);
    ASSERT_TRUE(job) << job.error().message;
    // The watcher and the disk share the connection.
    pb::JobRef ref;
    ref.set_id(job->id());
    auto watch = client->watch(ref);
    ASSERT_TRUE(watch);
    pb::ReadDiskRequest read_request;
    read_request.set_job_id(job->id());
    read_request.set_disk_id("vda");
    auto disk = client->read_disk(read_request);
    ASSERT_TRUE(disk);
    // One message is taken and then none for 1.5 seconds, which gives the collector time to fill
    // whatever room the stream allows.
    ASSERT_TRUE((*disk)->next().value());
    std::this_thread::sleep_for(1500ms);
    const auto sent = std::stoull(test::read_file(home / "sent"));
    // The limit of 24 MiB lies far below the 64 MiB of the disk, so a collector that ignored the
    // waiting reader would have time to pass it.
    EXPECT_LT(sent, 24ull << 20) << "the collector ran ahead of a reader that stopped";

    // The disk stream is still held back here, so this answer shows that one stalled stream does
    // not block another on the same connection.
    auto state = (*watch)->next();
    ASSERT_TRUE(state && *state);
    pb::Job seen;
    ASSERT_TRUE(seen.ParseFromString(**state));
    EXPECT_EQ(seen.id(), job->id());

    // The message read before the pause covered the first 1 MiB, so the next offset has to be
    // 1048576.
    std::uint64_t position = 1 << 20;
    for (;;) {
        auto message = (*disk)->next();
        ASSERT_TRUE(message) << message.error().message;
        // A result without a message marks the regular end of the stream; an error is caught by
        // the assertion above.
        if (!*message) break;
        pb::DiskChunk chunk;
        ASSERT_TRUE(chunk.ParseFromString(**message));
        ASSERT_EQ(chunk.offset(), position);
        // A chunk covers its data bytes plus the zeros it only counts. Leaving out either would
        // make the next offset check fail.
        position += chunk.data().size() + chunk.zeros();
    }
    EXPECT_EQ(position, disk_size);
}

TEST_F(TestCollector, ACancelledStreamLeavesTheConnectionUsable) {
    auto client = collector::connect(link, me);
    ASSERT_TRUE(client);
    auto job = client->start_image(pb::ImageRequest());
    ASSERT_TRUE(job);
    pb::ReadDiskRequest request;
    request.set_job_id(job->id());
    request.set_disk_id("vda");
    // Each round reads one message first, so the stream is known to be running when it is
    // cancelled. The same client serves all three rounds and the call after them.
    for (int round = 0; round < 3; ++round) {
        auto disk = client->read_disk(request);
        ASSERT_TRUE(disk);
        ASSERT_TRUE((*disk)->next().value());
        (*disk)->cancel();
        EXPECT_EQ((*disk)->next().error().code, grpc::Code::cancelled);
    }
    // The window given back by cancelled streams lets a whole disk through again.
    auto info = client->info();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->hostname(), "db1");
}

TEST_F(TestCollector, AReplyOverTheLimitFailsTheCall) {
    // The text alone is as long as the largest allowed message. The field tag and length that
    // protobuf adds push the reply over the limit.
    std::ofstream(home / "scenario.json")
        << nlohmann::json{{"problems", {std::string(grpc::max_message, 'x')}}}.dump();
    auto client = collector::connect(link, me);
    ASSERT_TRUE(client);
    auto info = client->info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, grpc::Code::resource_exhausted);
    EXPECT_TRUE(collector::status_error("Reading the server", info.error()).display().starts_with("Received message larger than max ("));
}

// A collector that takes a call and stays silent, answering pings all the while, gets its limit.
TEST_F(TestCollector, ASilentCollectorDoesNotHoldAOneReplyCall) {
    std::ofstream(home / "scenario.json") << nlohmann::json{{"info_delay_ms", 20000}}.dump();
    auto client = collector::connect(link, me);
    ASSERT_TRUE(client);
    const auto began = std::chrono::steady_clock::now();
    auto info = client->answering_within(1s).info();
    ASSERT_FALSE(info);
    // The reply would come after 20 seconds and the limit is one second. A bound of five tells the
    // two apart and leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(collector::status_error("Reading the server", info.error()).display(),
              "Reading the server failed: 127.0.0.1:" + std::to_string(port) + " did not answer");
}

TEST_F(TestCollector, AnUntrustedClientIsRefused) {
    auto stranger = *tls::Identity::generate("someone");
    auto client = collector::connect(link, stranger);
    // Connecting succeeds even for a stranger; the refusal only shows in the result of the first
    // call.
    ASSERT_TRUE(client);
    auto info = client->info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, grpc::Code::unauthenticated);
}

TEST_F(TestCollector, TheNextCallReconnectsAfterTheCollectorRestarts) {
    auto client = collector::connect(link, me);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->info());
    // Called by hand to stop the collector halfway. The regular TearDown later stops the second
    // one, which works because stop resets the pid.
    TearDown();
    auto gone = client->info();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(collector::status_error("Reading the server", gone.error()).display().starts_with("Reading the server"));
    peer.serve(home, port, me);
    std::this_thread::sleep_for(200ms);
    // The client is the one made before the restart and still holds the old link, so the new
    // process must show the same certificate from the same home folder.
    auto back = client->info();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->hostname(), "db1");
}

}  // namespace
