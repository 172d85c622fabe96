/*
 * Supplies request bodies from memory or from a file range, plus header lookup. A source creates a
 * fresh reader on each open, and the reader holds its own position, so one source can serve
 * repeated attempts from the first byte. Readers share the bytes or own a file descriptor, so they
 * stay usable after their source is gone.
 */
#include "s3/http.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "s3/sigv4.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace s3::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    const std::string wanted = util::to_ascii_lower(name);
    for (const auto& [key, value] : headers)
        if (util::to_ascii_lower(key) == wanted) return value;
    return std::nullopt;
}

namespace {

class BytesReader final : public BodyReader {
public:
    explicit BytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, std::string> read(std::span<char> into) override {
        // With 10 bytes and a buffer of 4, reads give 4, 4, 2 and then 0. position_ cannot pass
        // the size, so the subtraction does not wrap.
        const std::size_t n = std::min(into.size(), bytes_->size() - position_);
        std::memcpy(into.data(), bytes_->data() + position_, n);
        position_ += n;
        return n;
    }

private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t position_ = 0;
};

class BytesBody final : public BodySource {
public:
    explicit BytesBody(std::string bytes)
        : bytes_(std::make_shared<const std::string>(std::move(bytes))), sha256_(sigv4::sha256_hex(*bytes_)) {}
    std::expected<std::unique_ptr<BodyReader>, std::string> open() const override {
        return std::make_unique<BytesReader>(bytes_);
    }
    std::uint64_t length() const override { return bytes_->size(); }
    std::optional<std::string> sha256_hex() const override { return sha256_; }

private:
    // Must stay declared before sha256_: members are initialised in declaration order, and the
    // hash is computed from these bytes.
    std::shared_ptr<const std::string> bytes_;
    std::string sha256_;
};

class FileReader final : public BodyReader {
public:
    FileReader(util::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), left_(length) {}
    std::expected<std::size_t, std::string> read(std::span<char> into) override {
        if (left_ == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        // pread takes the offset explicitly and may return fewer bytes than asked, so both
        // counters below move by what it really got.
        const ssize_t got = ::pread(fd_.get(), into.data(), want, static_cast<off_t>(offset_));
        if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
        // length() promised more bytes, so a file that has become shorter must be an error;
        // returning 0 would look like a normal end of body.
        if (got == 0) return std::unexpected(std::string("file ended before the expected length"));
        offset_ += static_cast<std::uint64_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }

private:
    util::UniqueFd fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

class FileBody final : public BodySource {
public:
    FileBody(std::filesystem::path path, std::uint64_t offset, std::uint64_t length)
        : path_(std::move(path)), offset_(offset), length_(length) {}
    // A missing or unreadable file is reported here, not when the source is made, and a range past
    // the end of the file shows only on reading.
    std::expected<std::unique_ptr<BodyReader>, std::string> open() const override {
        util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(std::string(std::strerror(errno)));
        return std::make_unique<FileReader>(std::move(fd), offset_, length_);
    }
    std::uint64_t length() const override { return length_; }

private:
    std::filesystem::path path_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

}  // namespace

std::shared_ptr<const BodySource> bytes_body(std::string bytes) { return std::make_shared<BytesBody>(std::move(bytes)); }

std::shared_ptr<const BodySource> file_body(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
    return std::make_shared<FileBody>(std::move(path), offset, length);
}

}  // namespace s3::http
