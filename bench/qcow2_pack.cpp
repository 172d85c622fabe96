// Packs one raw disk image (default: 4 GiB, half zeros, the rest mixed text and
// random data) into qcow2 with our writer and with `qemu-img convert -c`, and
// prints time and size side by side.
//
//   qcow2-pack [RAW_FILE]    (a scratch file is made under /var/tmp when none is given)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common.hpp"
#include "syncjobs/images/qcow2.hpp"

namespace {

constexpr std::uint64_t gib = 1ULL << 30;

// Copies the raw file through the writer and returns the length that finish() reports, or nothing
// when the writer, the file or finish() fails. The writer is told the disk's full size before the
// first byte is written.
std::optional<std::uint64_t> pack_with_writer(const std::filesystem::path& raw, const std::filesystem::path& image) {
    const auto size = std::filesystem::file_size(raw);
    auto writer = syncjobs::qcow2::Writer::create(image, size);
    if (!writer) return std::nullopt;
    const int fd = ::open(raw.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    // 4 << 20 is 4 MiB: the disk passes through in pieces of that size, so memory use does not
    // grow with the image. The last piece may be shorter, hence the view over just the bytes read.
    std::string buffer(4 << 20, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (!writer->write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
    }
    ::close(fd);
    auto length = std::move(*writer).finish();
    if (!length) return std::nullopt;
    return *length;
}

}  // namespace

int main(int argc, char** argv) {
    // The process id in the name keeps two runs at the same time out of each other's directory.
    const std::filesystem::path work = std::filesystem::path("/var/tmp") / fmt::format("kel-bench-qcow2-{}", ::getpid());
    std::filesystem::create_directories(work);
    // Holds its own copy of the path and takes the error_code overload, so a failing removal does
    // not throw on the way out. A RAW_FILE given by the user lies outside this directory and
    // stays.
    const auto remove_work = [work] {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    };
    const bench::OnInterrupt remove_at_interrupt(remove_work);
    std::filesystem::path raw = argc > 1 ? std::filesystem::path(argv[1]) : work / "disk.raw";
    if (argc <= 1 && !bench::make_disk(raw, 4 * gib)) {
        std::fprintf(stderr, "could not make the test disk in %s\n", work.c_str());
        remove_work();
        return 1;
    }
    if (!bench::on_path("qemu-img")) {
        std::fprintf(stderr, "qemu-img is not installed (qemu-utils)\n");
        remove_work();
        return 1;
    }

    bench::Table table(fmt::format("qcow2 packing of {} ({} bytes)", raw.string(), std::filesystem::file_size(raw)));
    auto start = bench::Clock::now();
    const auto ours = pack_with_writer(raw, work / "ours.qcow2");
    const double our_time = bench::seconds_since(start);

    start = bench::Clock::now();
    const auto theirs = bench::run_quietly(fmt::format("qemu-img convert -c -O qcow2 {} {}", bench::quoted(raw.string()),
                                                       bench::quoted((work / "qemu.qcow2").string())));
    const double their_time = bench::seconds_since(start);
    // An empty result and a non-zero exit status both count as a failed packing; the sizes below
    // need both images.
    if (!ours || !theirs || *theirs != 0) {
        std::fprintf(stderr, "a packing failed\n");
        remove_work();
        return 1;
    }
    const auto their_size = std::filesystem::file_size(work / "qemu.qcow2");
    // The limit moves with the machine: if qemu-img takes 10 s here, the writer may take 12 s.
    table.add("writer time", fmt::format("{:.2f} s", our_time), fmt::format("<= {:.2f} s (1.2x qemu-img)", 1.2 * their_time),
              our_time <= 1.2 * their_time);
    table.add("qemu-img convert -c time", fmt::format("{:.2f} s", their_time));
    table.add("writer size", fmt::format("{} bytes", *ours));
    table.add("qemu-img size", fmt::format("{} bytes", their_size));
    // The comparison is of the disk contents a guest would see, so the two files may differ in
    // layout. Exit status 0 means equal.
    const auto same = bench::run_quietly(fmt::format("qemu-img compare -q {} {}", bench::quoted(raw.string()),
                                                     bench::quoted((work / "ours.qcow2").string())));
    table.add("writer image equals the disk", same && *same == 0 ? "yes" : "no", "yes", same && *same == 0);
    table.print();
    remove_work();
    return 0;
}
