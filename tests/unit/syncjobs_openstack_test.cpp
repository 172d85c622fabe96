#include <gtest/gtest.h>

#include <thread>

#include "syncjobs/images/openstack.hpp"
#include "core/process.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "python_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace syncjobs;

// The cloud of tests/peers/openstack-api, started once for these tests.
class OpenStackCloud : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        port_ = peer_.start(std::string(KEL_SOURCE_DIR) + "/tests/peers/openstack-api", dir_->path());
        ASSERT_FALSE(port_.empty());
    }
    static void TearDownTestSuite() {
        peer_.stop();
        delete dir_;
    }

    static std::string url(std::string_view path) { return "http://127.0.0.1:" + port_ + std::string(path); }
    static std::string fetch(std::string_view path) {
        process::Command command{.program = rclone::on_search_path("curl").value_or("curl"),
                                 .args = {"-s", url(path)}};
        auto result = process::run(command, {.limit = std::chrono::seconds(20)});
        return result ? result->out : "";
    }

    model::ImageSource source() const {
        model::ImageSource out;
        out.platform = model::ImagePlatform::openstack;
        out.auth_url = " " + url("/identity/") + " ";
        out.credential_id = " cred-1 ";
        out.region = "one";
        return out;
    }

    images::OpenStack signed_in() const {
        auto cloud = images::OpenStack::sign_in(source(), "s3cret");
        EXPECT_TRUE(cloud.has_value()) << (cloud ? "" : cloud.error().text());
        cloud->wait = {.limit = std::chrono::milliseconds(400), .every = std::chrono::milliseconds(20)};
        return std::move(*cloud);
    }

    AppResult<images::PackedSet> pack(const images::OpenStack& cloud, const std::string& entry) {
        return images::pack_openstack(cloud, entry, work.path(), 1735689600, cancel,
                                      [](const std::string&, std::uint64_t, std::uint64_t) {});
    }

    test::TempDir work;
    rclone::Cancel cancel;
    static inline test::TempDir* dir_ = nullptr;
    static inline test::PythonPeer peer_;
    static inline std::string port_;
};

TEST_F(OpenStackCloud, SignsInAndListsTheInstances) {
    EXPECT_EQ(images::OpenStack::sign_in(source(), "wrong").error().text(),
              "Signing in to OpenStack failed (401 Unauthorized): Invalid application credential.");
    auto cloud = signed_in();
    EXPECT_EQ(cloud.compute, url("/compute/v2.1"));
    EXPECT_EQ(cloud.image, url("/image"));
    auto listed = images::list_instances(cloud);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    ASSERT_EQ(listed->size(), 8u);
    EXPECT_EQ(listed->front(), (images::MachineInfo{"web", "active"}));
    EXPECT_EQ((*listed)[5], (images::MachineInfo{"twin", "shutoff"}));
    // The token goes in its header only, never into an address.
    EXPECT_EQ(fetch("/__log").find("tok-123\", \"path\""), std::string::npos);

    // Private clouds serve the identity service over plain http, under any host name.
    auto plain = source();
    plain.auth_url = "http://[::ffff:127.0.0.1]:" + port_ + "/identity/";
    auto again = images::OpenStack::sign_in(plain, "s3cret");
    EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST_F(OpenStackCloud, PacksARawSnapshotAndAlwaysDeletesTheTemporaryImage) {
    auto cloud = signed_in();
    auto set = pack(cloud, "web");
    ASSERT_TRUE(set.has_value()) << set.error().text();
    EXPECT_EQ(set->location, images::PackedSet::Location::local);
    EXPECT_EQ(set->notes, std::vector<std::string>{"web: the raw snapshot was packed as compressed qcow2."});
    EXPECT_EQ(test::names_in(set->path), (std::vector<std::string>{"SHA256SUMS", "web.qcow2"}));
    test::write_file(work / "web.raw", fetch("/__disk/web"));
    process::Command compare{.program = rclone::on_search_path("qemu-img").value_or("qemu-img"),
                             .args = {"compare", "-q", (work / "web.raw").string(), set->path + "/web.qcow2"}};
    EXPECT_EQ(process::run(compare, {.limit = std::chrono::seconds(30)})->code, 0);
    EXPECT_NE(fetch("/__made").find("\"kel-data-web-2025-01-01T000000Z\""), std::string::npos);

    // Stored as it came: a qcow2 image whose answer named it by its Location only.
    auto qcow2 = pack(cloud, "qimg");
    ASSERT_TRUE(qcow2.has_value()) << qcow2.error().text();
    EXPECT_TRUE(qcow2->notes.empty());
    EXPECT_EQ(test::read_file(qcow2->path + "/qimg.qcow2"), fetch("/__disk/qimg"));

    const std::vector<std::pair<std::string, std::string>> failures = {
        {"twin", "2 instances are named twin. Use the instance ID instead."},
        {"nobody", "No instance named nobody was found."},
        {"vol", "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up "
                "the volume with Cinder instead."},
        {"slow", "The snapshot was not ready after 6 hours."},
        {"99999999-9999-9999-9999-999999999999",
         "Finding the instance failed (404 Not Found): Instance could not be found"},
    };
    for (const auto& [entry, error] : failures) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(pack(cloud, entry).error().text(), error);
    }
    auto cut = pack(cloud, "cut");
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().text().starts_with("Downloading the image failed: ")) << cut.error().text();

    EXPECT_EQ(fetch("/__images"), "[]");
    // Two instances of one name: nothing was asked of the compute service.
    EXPECT_EQ(fetch("/__log").find("66666666-6666-6666-6666-66666666666"), std::string::npos);
}

TEST_F(OpenStackCloud, NamesMatchOnlyThemselvesAndIdsAreIds) {
    auto cloud = signed_in();
    auto dotted = pack(cloud, "web.1");
    ASSERT_TRUE(dotted.has_value()) << dotted.error().text();
    EXPECT_EQ(dotted->folder, "web.1");
    EXPECT_NE(fetch("/__log").find("/servers/77777777-7777-7777-7777-777777777777/action"), std::string::npos);
    auto by_id = pack(cloud, "11111111-1111-1111-1111-111111111111");
    ASSERT_TRUE(by_id.has_value()) << by_id.error().text();
    EXPECT_EQ(by_id->folder, "web");
    EXPECT_EQ(fetch("/__images"), "[]");
}

}  // namespace
