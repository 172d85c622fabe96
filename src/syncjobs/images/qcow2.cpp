/*
 * Turns a disk's bytes, fed in order, into a qcow2 image. write() and zeros() fill one
 * cluster-sized buffer; each full cluster goes to push_cluster(), which skips empty ones and
 * batches the rest until flush_batch() compresses them on several threads and appends them to the
 * file. Along the way the writer keeps guest mappings and host refcounts in memory only, so the
 * file is unreadable as an image until finish() writes the tables and, last of all, the header.
 * Exactly the announced number of bytes must arrive before finish() is called.
 */
#include "syncjobs/images/qcow2.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace syncjobs::qcow2 {

namespace {

// An L2 entry takes 8 bytes, so one table maps 8192 clusters, or 512 MiB of guest disk.
constexpr std::uint64_t l2_entries = cluster_size / 8;
// Refcounts are 16 bits wide, so one block covers 32768 host clusters.
constexpr std::uint64_t refcounts_per_block = cluster_size / 2;
constexpr std::uint64_t sector = 512;
// 64 clusters keep at most 4 MiB of raw data waiting for a flush.
constexpr std::size_t batch_clusters = 64;
constexpr unsigned max_threads = 8;
// Tells readers that the host cluster has a refcount of exactly one and may be overwritten in
// place. Compressed entries must not carry it, since several can share a host cluster.
constexpr std::uint64_t copied_flag = 1ULL << 63;
constexpr std::uint64_t compressed_flag = 1ULL << 62;
// With 64 KiB clusters the additional-sector count starts at bit 62 - (16 - 8).
constexpr unsigned sector_count_shift = 54;

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }
std::uint64_t div_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit; }

// Writes big-endian, as qcow2 requires, whatever the host's byte order. There is no bounds check:
// the caller must have sized the string to hold at + width bytes.
void put_be(std::string& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
}

// Entries missing from the vector stay zero, which qcow2 reads as unallocated.
std::string be_table(const std::vector<std::uint64_t>& entries, std::size_t count) {
    std::string out(count * 8, '\0');
    for (std::size_t i = 0; i < entries.size() && i < count; ++i) put_be(out, i * 8, entries[i], 8);
    return out;
}

bool all_zero(std::string_view bytes) {
    // Word by word: zero clusters are the common case of sparse disks.
    const char* data = bytes.data();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy because the data need not be aligned for a 64-bit read.
        std::memcpy(&word, data + i, 8);
        if (word != 0) return false;
    }
    for (; i < bytes.size(); ++i)
        if (data[i] != 0) return false;
    return true;
}

AppError too_much() { return AppError::io("the disk sent more data than its size"); }

AppError too_large(std::uint64_t size) {
    return AppError::io(fmt::format("a disk of {} bytes is larger than the largest image ({} bytes)", size, max_disk_size));
}

// One deflate stream per thread, reset for every cluster.
class Deflater {
public:
    // Negative window bits give a raw deflate stream without zlib header or checksum, and 12
    // limits the window to 4 KiB; qcow2 readers inflate with these settings.
    Deflater() { ok_ = deflateInit2(&stream_, 6, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // An empty result means "store it raw", not an error: flush_batch() then writes the original
    // bytes.
    std::optional<std::string> compress(std::string_view cluster) {
        if (!ok_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
        std::string out(cluster_size, '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(cluster.data()));
        stream_.avail_in = static_cast<uInt>(cluster.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        // The output space is one cluster, so data that does not shrink runs out of room before
        // the stream ends and is refused here.
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
        const std::size_t length = out.size() - stream_.avail_out;
        // Compression must save more than one sector: 65023 bytes are kept, 65024 are refused.
        // This also keeps the additional-sector count at 127 or less, within its 8 bits.
        if (length + sector >= cluster_size) return std::nullopt;
        out.resize(length);
        return out;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

std::optional<std::string> compress_cluster(std::string_view cluster) {
    // zlib streams cannot be shared between threads at work, so each worker gets its own at first
    // use, released when the thread ends.
    thread_local Deflater deflater;
    return deflater.compress(cluster);
}

Writer::Writer(util::UniqueFd file, std::uint64_t size) : file_(std::move(file)), size_(size) {
    buffer_.reserve(cluster_size);
}

AppResult<Writer> Writer::create(const std::filesystem::path& path, std::uint64_t size) {
    if (size > max_disk_size) return std::unexpected(too_large(size));
    // Disk images hold whatever the machine held: owner-only from the first byte.
    util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(AppError::from_errno(errno));
    // The mode given to open applies only to a newly created file; one that already existed keeps
    // its old permissions until this call.
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(AppError::from_errno(errno));
    return Writer(std::move(file), size);
}

AppResult<void> Writer::write(std::string_view bytes) {
    // received_ never exceeds size_, so the subtraction cannot wrap, whereas adding the two
    // lengths could.
    if (bytes.size() > size_ - received_) return std::unexpected(too_much());
    received_ += bytes.size();
    while (!bytes.empty()) {
        const std::size_t take = std::min<std::size_t>(bytes.size(), cluster_size - buffer_.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (buffer_.size() == cluster_size)
            if (auto pushed = push_cluster(); !pushed) return pushed;
    }
    return {};
}

// Advances the disk without touching whole empty clusters. With 60000 bytes buffered,
// zeros(200000) adds 5536 to complete that cluster, skips two clusters by index and leaves 63392
// zeros in the buffer.
AppResult<void> Writer::zeros(std::uint64_t count) {
    if (count > size_ - received_) return std::unexpected(too_much());
    received_ += count;
    if (!buffer_.empty()) {
        const std::uint64_t take = std::min<std::uint64_t>(count, cluster_size - buffer_.size());
        buffer_.append(static_cast<std::size_t>(take), '\0');
        count -= take;
        if (buffer_.size() == cluster_size)
            if (auto pushed = push_cluster(); !pushed) return pushed;
    }
    // If the buffer is still partly filled, count is already 0 and both lines add nothing.
    next_index_ += count / cluster_size;
    buffer_.append(static_cast<std::size_t>(count % cluster_size), '\0');
    return {};
}

AppResult<void> Writer::push_cluster() {
    // The index advances even for clusters that are not stored, because it is the guest position.
    const std::uint64_t index = next_index_++;
    std::string cluster = std::exchange(buffer_, {});
    buffer_.reserve(cluster_size);
    if (index * cluster_size >= size_) return std::unexpected(too_much());
    // An unmapped cluster reads back as zeros, so it needs neither file space nor a table entry.
    if (all_zero(cluster)) return {};
    batch_.emplace_back(index, std::move(cluster));
    if (batch_.size() >= batch_clusters) return flush_batch();
    return {};
}

AppResult<void> Writer::flush_batch() {
    if (batch_.empty()) return {};
    auto batch = std::exchange(batch_, {});
    std::vector<std::optional<std::string>> packed(batch.size());
    const unsigned processors = std::thread::hardware_concurrency();
    const std::size_t threads = std::max<std::size_t>(1, std::min<unsigned>(processors == 0 ? 1 : processors, max_threads));
    // Rounding up leaves no cluster over: 10 clusters on 8 threads give chunks of 2 and five
    // workers.
    const std::size_t chunk = div_up(batch.size(), threads);
    {
        // The workers are joined when this scope closes, so packed is complete before it is read.
        // Each one writes only its own range of slots, hence no lock.
        std::vector<std::jthread> workers;
        for (std::size_t start = 0; start < batch.size(); start += chunk) {
            const std::size_t end = std::min(batch.size(), start + chunk);
            workers.emplace_back([&batch, &packed, start, end] {
                for (std::size_t i = start; i < end; ++i) packed[i] = compress_cluster(batch[i].second);
            });
        }
    }
    // The batch's raw clusters go first, side by side, and its compressed ones after them:
    // placed in stream order, every raw cluster after a compressed one would leave a gap of
    // up to a cluster, doubling the file of a disk that mixes both.
    std::vector<std::size_t> order;
    order.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!packed[i]) order.push_back(i);
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (packed[i]) order.push_back(i);
    for (const std::size_t i : order) {
        const std::uint64_t index = batch[i].first;
        if (packed[i]) {
            const std::uint64_t offset = next_offset_;
            const std::uint64_t length = packed[i]->size();
            if (auto written = write_at(offset, *packed[i]); !written) return written;
            next_offset_ += length;
            // Counts the sectors touched after the first. At offset 66000 with 1000 bytes, the
            // data spans sectors 128 to 130, so extra is 2.
            const std::uint64_t extra = (offset + length - 1) / sector - offset / sector;
            add_refcounts(offset / sector * sector, (extra + 1) * sector);
            map_cluster(index, compressed_flag | (extra << sector_count_shift) | offset);
        } else {
            // Raw clusters must start on a cluster boundary, while compressed ones may follow each
            // other at any byte.
            const std::uint64_t offset = round_up(next_offset_, cluster_size);
            if (auto written = write_at(offset, batch[i].second); !written) return written;
            next_offset_ = offset + cluster_size;
            add_refcounts(offset, cluster_size);
            map_cluster(index, copied_flag | offset);
        }
    }
    return {};
}

// pwrite may store only part of the data or be interrupted by a signal, so it repeats until
// everything is written.
AppResult<void> Writer::write_at(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

void Writer::add_refcounts(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    const std::uint64_t last = (offset + length - 1) / cluster_size;
    if (refcounts_.size() <= last) refcounts_.resize(last + 1, 0);
    // Adds one per host cluster touched, so a cluster shared by several compressed ones counts
    // each of them. The count stops at the 16-bit maximum instead of wrapping to zero.
    for (std::uint64_t cluster = offset / cluster_size; cluster <= last; ++cluster)
        if (refcounts_[cluster] < 0xFFFF) ++refcounts_[cluster];
}

// A table comes into being with its first stored cluster. Index 10000 lands in table 1, entry
// 1808.
void Writer::map_cluster(std::uint64_t index, std::uint64_t entry) {
    auto& table = l2_[index / l2_entries];
    if (table.empty()) table.assign(l2_entries, 0);
    table[index % l2_entries] = entry;
}

// Uses up the writer: the file is closed on success and on failure alike. Returns the length of
// the image file, not the size of the disk.
AppResult<std::uint64_t> Writer::finish() && {
    const auto close = [this] { file_.reset(); };
    const auto fail = [&](AppError error) -> AppResult<std::uint64_t> {
        close();
        return std::unexpected(std::move(error));
    };
    if (received_ != size_) return fail(AppError::io(fmt::format("the disk ended after {} of {} bytes", received_, size_)));
    if (!buffer_.empty()) {
        // The last cluster is padded with zeros, since partial clusters cannot be stored.
        buffer_.resize(cluster_size, '\0');
        if (auto pushed = push_cluster(); !pushed) return fail(pushed.error());
    }
    if (auto flushed = flush_batch(); !flushed) return fail(flushed.error());

    // Readers count a disk in 512-byte sectors: a size between two sectors would lose its tail.
    // Every size below is derived from this one, so a size that could wrap stops here.
    if (size_ > max_disk_size) return fail(too_large(size_));
    const std::uint64_t virtual_size = round_up(size_, sector);
    // A 10 GiB disk has 163840 clusters and needs 20 L1 entries; an empty disk still gets one.
    const std::uint64_t l1_size = std::max<std::uint64_t>(1, div_up(div_up(virtual_size, cluster_size), l2_entries));
    add_refcounts(0, cluster_size);

    std::uint64_t offset = round_up(next_offset_, cluster_size);
    std::vector<std::uint64_t> l1(l1_size, 0);
    // Stretches of 512 MiB without stored data have no L2 table, and their L1 entry stays zero.
    for (const auto& [l1_index, table] : l2_) {
        if (auto written = write_at(offset, be_table(table, l2_entries)); !written) return fail(written.error());
        add_refcounts(offset, cluster_size);
        l1[l1_index] = offset | copied_flag;
        offset += cluster_size;
    }
    const std::uint64_t l1_offset = offset;
    if (auto written = write_at(l1_offset, be_table(l1, l1_size)); !written) return fail(written.error());
    add_refcounts(l1_offset, l1_size * 8);

    const std::uint64_t first_free = div_up(l1_offset + l1_size * 8, cluster_size);
    std::uint64_t blocks = 1;
    std::uint64_t table_clusters = 1;
    // The refcount structures occupy clusters that they must count too, so their size is raised
    // until it covers itself. With first_free at 32767 the total is 32769, which needs two blocks;
    // the next round gives 32770, still two, and the loop ends.
    for (;;) {
        const std::uint64_t total = first_free + blocks + table_clusters;
        const std::uint64_t need_blocks = div_up(total, refcounts_per_block);
        const std::uint64_t need_table = div_up(need_blocks, l2_entries);
        if (need_blocks == blocks && need_table == table_clusters) break;
        blocks = need_blocks;
        table_clusters = need_table;
    }
    const std::uint64_t table_offset = first_free * cluster_size;
    const std::uint64_t blocks_offset = table_offset + table_clusters * cluster_size;
    // These counts must be added before the blocks are written out below, or the refcount clusters
    // would appear free.
    add_refcounts(table_offset, table_clusters * cluster_size);
    add_refcounts(blocks_offset, blocks * cluster_size);

    std::vector<std::uint64_t> table(blocks);
    for (std::uint64_t k = 0; k < blocks; ++k) table[k] = blocks_offset + k * cluster_size;
    if (auto written = write_at(table_offset, be_table(table, table_clusters * l2_entries)); !written)
        return fail(written.error());
    for (std::uint64_t k = 0; k < blocks; ++k) {
        std::string block(cluster_size, '\0');
        for (std::uint64_t m = 0; m < refcounts_per_block; ++m) {
            const std::uint64_t host = k * refcounts_per_block + m;
            if (host >= refcounts_.size()) break;
            put_be(block, m * 2, refcounts_[host], 2);
        }
        if (auto written = write_at(blocks_offset + k * cluster_size, block); !written) return fail(written.error());
    }

    // The refcount blocks come last in the file, so their end is its length.
    const std::uint64_t length = blocks_offset + blocks * cluster_size;
    if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0) return fail(AppError::from_errno(errno));
    // A version 3 header: 16 cluster bits, refcount order 4 for 16-bit counts, and a header length
    // of 104. The 8 zero bytes after it mark the end of the header extensions, and fields left
    // zero mean no backing file, encryption or snapshots.
    std::string header(112, '\0');
    put_be(header, 0, 0x514649FB, 4);
    put_be(header, 4, 3, 4);
    put_be(header, 20, 16, 4);
    put_be(header, 24, virtual_size, 8);
    put_be(header, 36, l1_size, 4);
    put_be(header, 40, l1_offset, 8);
    put_be(header, 48, table_offset, 8);
    put_be(header, 56, table_clusters, 4);
    put_be(header, 96, 4, 4);
    put_be(header, 100, 104, 4);
    if (auto written = write_at(0, header); !written) return fail(written.error());
    // Write errors the kernel has held back can surface here, so success is reported only after
    // the sync.
    if (::fsync(file_.get()) != 0) return fail(AppError::from_errno(errno));
    close();
    return length;
}

}  // namespace syncjobs::qcow2
