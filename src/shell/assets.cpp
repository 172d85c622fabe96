/*
 * Serves the compiled-in web files by path, each with a content security policy. The Index
 * constructor maps paths to table entries; serve picks an entry or a fallback, and respond
 * decompresses it afresh on each call. Entries and blob are referenced, not copied, so the table's
 * memory must outlive the Index.
 */
#include "shell/assets.hpp"

#include <array>
#include <stdexcept>

#include <brotli/decode.h>

#include "core/app_config.hpp"

namespace shell::assets {

namespace {

// The interface's routes; each is one page of the single-page application.
constexpr std::array<std::string_view, 11> routes{"/",        "/bucket", "/sync",   "/settings",
                                                  "/uploads", "/downloads", "/search", "/recent",
                                                  "/favorites", "/guide",  "/jobs"};

bool is_route(std::string_view path) {
    // At most one suffix is removed: "/bucket/" and "/bucket.html" both become "/bucket", and "/"
    // stays whole.
    if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    else if (path.ends_with(".html")) path.remove_suffix(5);
    for (const auto route : routes)
        if (route == path) return true;
    return false;
}

}  // namespace

std::string content_security_policy(std::string_view script_hashes) {
    std::string policy;
    for (const auto& directive : app_config::content_security_policy) {
        if (!policy.empty()) policy += ' ';
        policy += directive.name;
        policy += ' ';
        policy += directive.sources;
        // The hashes go into script-src alone; if the configuration has no such directive, they
        // are left out.
        if (directive.name == "script-src" && !script_hashes.empty()) {
            policy += ' ';
            policy += script_hashes;
        }
        policy += ';';
    }
    return policy;
}

Index::Index(Table table) : table_(table) {
    for (const auto& entry : table_.entries) {
        // Checked once here so that respond can add offsets to blob without a null test; empty
        // files need no blob.
        if (entry.size > 0 && table_.blob == nullptr) throw std::runtime_error("the asset table has no blob");
        // emplace keeps the first entry when a path occurs twice.
        by_path_.emplace(entry.path, &entry);
    }
}

const Entry* Index::find(std::string_view path) const {
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

Response Index::respond(const Entry& entry, int status) const {
    Response response{status, std::string(entry.mime), std::string(entry.size, '\0'),
                      content_security_policy(entry.script_hashes)};
    // Goes in as the buffer's capacity and comes back as the bytes written. Too long a stream
    // fails in the decoder; too short a one is caught by the comparison with size.
    std::size_t decoded = entry.size;
    if (entry.size > 0 &&
        (BrotliDecoderDecompress(entry.stored_size, table_.blob + entry.offset, &decoded,
                                 reinterpret_cast<std::uint8_t*>(response.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
         decoded != entry.size))
        return Response{500, "text/plain; charset=utf-8", "The embedded file " + std::string(entry.path) + " is damaged.",
                        content_security_policy({})};
    return response;
}

Response Index::serve(std::string_view path) const {
    if (path.empty()) path = "/";
    // A packed file wins over a route. If index.html is itself absent, a route falls through to
    // the 404 answers.
    if (const Entry* entry = find(path); entry != nullptr && !path.ends_with('/')) return respond(*entry, 200);
    if (is_route(path))
        if (const Entry* index = find("/index.html")) return respond(*index, 200);
    if (const Entry* missing = find("/404.html")) return respond(*missing, 404);
    return Response{404, "text/plain; charset=utf-8", "Not found", content_security_policy({})};
}

}  // namespace shell::assets
