/*
 * Builds qcow2 images with syncjobs::qcow2::Writer and checks them from outside through qemu-img.
 * pack() feeds the same pieces to a Writer and to a raw file, so that qemu-img compare can hold
 * the image against a known disk. A Writer goes through create(), then write() and zeros() in disk
 * order, then finish(), which reports the length of the file. Other tests cover refused sizes,
 * streams that are too short or too long, and the compression of single clusters. qemu-img has to
 * be installed, since a failed launch counts as a failed check.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "core/process.hpp"
#include "syncjobs/images/qcow2.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "test_support.hpp"

namespace {

using syncjobs::qcow2::cluster_size;
using syncjobs::qcow2::Writer;

// A code of -1 stands for a process that could not be run or gave no exit code, so comparing the
// code with 0 fails in those cases too.
struct Tool {
    int code = -1;
    std::string out;
};

Tool qemu_img(std::vector<std::string> args) {
    process::Command command{.program = syncjobs::rclone::on_search_path("qemu-img").value_or("qemu-img"),
                                       .args = std::move(args)};
    auto result = process::run(command, {.limit = std::chrono::seconds(60)});
    if (!result) return {};
    return {result->code.value_or(-1), result->out + result->err};
}

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(count, '\0');
    // The C++ standard fixes the output of std::mt19937, so a seed gives the same bytes on any
    // platform.
    for (auto& byte : out) byte = static_cast<char>(generator() & 0xFF);
    return out;
}

// Makes compressible text whose lines still differ: each ends in the length reached before it, so
// the first ends in 0 and the second in 46. The result is cut to exactly count bytes, in the
// middle of a line if need be.
std::string text_bytes(std::size_t count) {
    std::string out;
    while (out.size() < count) out += "the quick brown fox jumps over the lazy dog " + std::to_string(out.size()) + "\n";
    out.resize(count);
    return out;
}

// A piece of the disk: bytes, or a run of zeros given to zeros().
struct Piece {
    std::string bytes;
    // Above 0, this wins and pack() ignores bytes.
    std::uint64_t zeros = 0;
};

// Writes the pieces into a qcow2 file and a sparse raw twin.
std::uint64_t pack(const std::filesystem::path& image, const std::filesystem::path& raw, std::uint64_t size,
                   const std::vector<Piece>& pieces) {
    auto writer = Writer::create(image, size);
    EXPECT_TRUE(writer.has_value());
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::uint64_t at = 0;
    for (const auto& piece : pieces) {
        if (piece.zeros > 0) {
            EXPECT_TRUE(writer->zeros(piece.zeros).has_value());
            at += piece.zeros;
        } else {
            EXPECT_TRUE(writer->write(piece.bytes).has_value());
            // A piece of zeros just moves the offset, which leaves a hole in the raw file that
            // reads back as zeros.
            EXPECT_EQ(::pwrite(fd, piece.bytes.data(), piece.bytes.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(piece.bytes.size()));
            at += piece.bytes.size();
        }
    }
    // Zeros at the end were never written, so the file is extended to the disk size. In the case
    // of random, text, then zeros, the writes stop at 196608 of 262144 bytes.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    auto length = std::move(*writer).finish();
    EXPECT_TRUE(length.has_value()) << (length ? "" : length.error().text());
    return length.value_or(0);
}

TEST(Qcow2Writer, ImagesCheckCleanAndMatchTheirDisks) {
    const std::uint64_t c = cluster_size;
    struct Case {
        std::string name;
        std::uint64_t size;
        std::vector<Piece> pieces;
        std::uint64_t virtual_size;
    };
    const std::string text = text_bytes(3 * c);
    // Clusters have 65536 bytes, so 100000 bytes end inside the second one and round up to 196
    // sectors of 512, or 100352. An L2 table maps 8192 clusters, hence the second table for
    // cluster 9000. In the last case the zeros run from byte 3 of cluster 0 to byte 3 of cluster
    // 1, so neither cluster is wholly zero although a full cluster of zeros was given.
    const std::vector<Case> cases = {
        {"empty disk", 0, {}, 0},
        {"partial last cluster, size rounded to a sector", 100000, {{text.substr(0, 100000)}}, 100352},
        {"all zeros", 3 * c, {{std::string(3 * c, '\0')}}, 3 * c},
        {"random then text then zeros", 4 * c,
         {{random_bytes(c, 1)}, {text.substr(0, 2 * c)}, {"", c}}, 4 * c},
        // Compressed clusters packed back to back straddle host clusters.
        {"many compressible clusters", 40 * c, {{text_bytes(40 * c)}}, 40 * c},
        // Clusters 0 and 9000 need two L2 tables.
        {"two L2 tables", 9001 * c, {{text.substr(0, c)}, {"", 8999 * c}, {random_bytes(c, 2)}}, 9001 * c},
        {"zeros inside a cluster", 2 * c, {{"abc"}, {"", c}, {random_bytes(c - 3, 3)}}, 2 * c},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TempDir dir;
        const auto image = dir / "disk.qcow2";
        const auto raw = dir / "disk.raw";
        const auto length = pack(image, raw, item.size, item.pieces);
        EXPECT_EQ(length, std::filesystem::file_size(image));
        // Without any data the file still takes four clusters: 4 * 65536 = 262144.
        if (item.size == 0) {
            EXPECT_EQ(length, 262144u);
        }

        struct stat info {};
        ASSERT_EQ(::stat(image.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const auto check = qemu_img({"check", "-f", "qcow2", image.string()});
        // qemu-img check also exits with a nonzero code for leaked clusters, so 0 covers more than
        // readable data.
        EXPECT_EQ(check.code, 0) << check.out;
        const auto described = qemu_img({"info", "--output=json", image.string()});
        EXPECT_NE(described.out.find("\"virtual-size\": " + std::to_string(item.virtual_size)), std::string::npos)
            << described.out;
        // The sizes may differ: in the partial cluster case the raw file has 100000 bytes and the
        // image 100352. Without strict mode, compare accepts that as long as the excess reads as
        // zeros.
        const auto compare = qemu_img({"compare", "-f", "raw", "-F", "qcow2", raw.string(), image.string()});
        EXPECT_EQ(compare.code, 0) << compare.out;
    }
}

TEST(Qcow2Writer, RefusesAStreamThatIsNotExactlyTheDisk) {
    test::TempDir dir;
    const auto image = dir / "disk.qcow2";
    struct Case {
        std::uint64_t size;
        std::uint64_t given;
        std::string error;
    };
    // The streams stop one byte early, inside the last cluster (70000 is past 65536), and exactly
    // on a cluster boundary, where no partly filled cluster hints at missing data.
    const std::vector<Case> cases = {
        {4 * cluster_size, 4 * cluster_size - 1, "the disk ended after 262143 of 262144 bytes"},
        {100000, 70000, "the disk ended after 70000 of 100000 bytes"},
        {4 * cluster_size, 3 * cluster_size, "the disk ended after 196608 of 262144 bytes"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.given);
        // The cases share one path, so create() must also work there after an earlier stream was
        // refused.
        auto writer = Writer::create(image, item.size);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE(writer->write(text_bytes(item.given)).has_value());
        // A short stream shows up here, as write() cannot know that nothing more will follow.
        auto finished = std::move(*writer).finish();
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().text(), item.error);
    }

    auto over = Writer::create(image, 100000);
    ASSERT_TRUE(over.has_value());
    ASSERT_TRUE(over->write(text_bytes(100000)).has_value());
    // The limit is the size given to create(), not the 100352 bytes it is rounded up to.
    EXPECT_EQ(over->write("x").error().text(), "the disk sent more data than its size");
    auto over_zeros = Writer::create(image, cluster_size);
    EXPECT_EQ(over_zeros->zeros(cluster_size + 1).error().text(), "the disk sent more data than its size");

    // create() does not make the parent directory, so it fails here.
    EXPECT_FALSE(Writer::create(dir / "missing" / "disk.qcow2", 10).has_value());
}

// The bound sits where readers stop: the largest disk still opens, one byte more is never started.
TEST(Qcow2Writer, TheLargestDiskOpensAndALargerOneIsRefused) {
    test::TempDir dir;
    const auto image = dir / "disk.qcow2";
    auto largest = Writer::create(image, syncjobs::qcow2::max_disk_size);
    ASSERT_TRUE(largest.has_value());
    // This is 2^51 bytes, which can be given as a count but not as a buffer for write().
    ASSERT_TRUE(largest->zeros(syncjobs::qcow2::max_disk_size).has_value());
    ASSERT_TRUE(std::move(*largest).finish().has_value());
    const auto info = qemu_img({"info", "--output=json", image.string()});
    ASSERT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("\"virtual-size\": 2251799813685248"), std::string::npos) << info.out;

    // The second size is 2^64 - 1, where rounding up to a sector would wrap around to 0 and could
    // pass for an empty disk.
    for (const std::uint64_t size : {syncjobs::qcow2::max_disk_size + 1, ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        auto refused = Writer::create(image, size);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "a disk of " + std::to_string(size) +
                                              " bytes is larger than the largest image (2251799813685248 bytes)");
    }
}

// The image must not depend on how zeros arrive. The run covers bytes 1000 to 197608: clusters 1
// and 2 completely, but just parts of clusters 0 and 3, which also hold data.
TEST(Qcow2Writer, ZerosWriteTheSameFileAsZeroBytes) {
    test::TempDir dir;
    const std::uint64_t size = 5 * cluster_size + 100;
    const std::string head = random_bytes(1000, 4);
    const std::string tail = text_bytes(size - 1000 - 3 * cluster_size);
    const auto zeros = 3 * cluster_size;
    pack(dir / "a.qcow2", dir / "a.raw", size, {{head}, {"", zeros}, {tail}});
    pack(dir / "b.qcow2", dir / "b.raw", size, {{head}, {std::string(zeros, '\0')}, {tail}});
    EXPECT_EQ(test::read_file(dir / "a.qcow2"), test::read_file(dir / "b.qcow2"));
}

TEST(Qcow2Writer, CompressesOnlyWhereItPays) {
    // Random bytes do not shrink, so there is no compressed form to return.
    EXPECT_FALSE(syncjobs::qcow2::compress_cluster(random_bytes(cluster_size, 5)).has_value());
    const auto text = syncjobs::qcow2::compress_cluster(text_bytes(cluster_size));
    ASSERT_TRUE(text.has_value());
    EXPECT_LT(text->size(), cluster_size / 4);
}

}  // namespace
