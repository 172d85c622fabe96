#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// The web interface compiled into the executable, served by path under the
// page origin.
namespace shell::assets {

// One packed file. Files with identical contents share one stored blob.
struct Entry {
    std::string_view path;            // "/index.html"
    std::string_view mime;
    std::string_view script_hashes;   // policy sources of an HTML page's inline scripts
    std::size_t offset;               // of the Brotli-compressed bytes in the blob
    std::size_t stored_size;
    std::size_t size;                 // once decompressed
};

struct Table {
    std::span<const Entry> entries;
    const unsigned char* blob = nullptr;
};

struct Response {
    int status = 200;
    std::string mime;
    std::string body;
    // The content security policy sent with the response.
    std::string policy;
};

// The policy text with extra script-src sources (the page's inline script hashes).
[[nodiscard]] std::string content_security_policy(std::string_view script_hashes);

class Index {
public:
    explicit Index(Table table);

    // Answers a request path ("/", "/bucket/", "/assets/app.js"): a file is
    // served as is, the interface's routes serve index.html, anything else
    // 404.html with status 404.
    [[nodiscard]] Response serve(std::string_view path) const;

    [[nodiscard]] std::size_t size() const { return by_path_.size(); }

private:
    [[nodiscard]] const Entry* find(std::string_view path) const;
    [[nodiscard]] Response respond(const Entry& entry, int status) const;

    Table table_;
    std::unordered_map<std::string_view, const Entry*> by_path_;
};

}  // namespace shell::assets
