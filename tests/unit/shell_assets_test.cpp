/*
 * Checks how an embedded site is looked up and served, and the rules behind it. A small packed
 * site lays Brotli-compressed texts end to end in one blob and describes its files by offset,
 * stored size and raw size; the index built from it is then asked for paths, and status, body,
 * type and policy are compared. The last tests call the rules directly: policy text, inline script
 * extraction with hashes, and types by extension.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/asset_rules.hpp"
#include "shell/assets.hpp"

namespace {

using shell::assets::Entry;

// Returns the Brotli form of the bytes. It checks with EXPECT because a failed ASSERT returns
// without a value and so cannot stand in a function that returns a string.
std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // Goes in as the room available and comes back as the bytes written, which is why the buffer
    // is cut to it afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small packed site: two HTML pages, a script, and two files sharing one blob.
struct Site {
    Site() {
        auto add = [&](const std::string& text) {
            const std::size_t offset = blob.size();
            blob += compress(text);
            return std::pair{offset, blob.size() - offset};
        };
        const auto index = add("<h1>index</h1>");
        const auto missing = add("<h1>missing</h1>");
        const auto script = add("console.log(1)");
        const auto shared = add("same bytes");
        // The last number is the length before compression: 14 characters for the index text, 16
        // for the missing page. It has to follow when a text is changed.
        entries = {
            Entry{"/index.html", "text/html; charset=utf-8", "'sha256-a'", index.first, index.second, 14},
            Entry{"/404.html", "text/html; charset=utf-8", "", missing.first, missing.second, 16},
            Entry{"/assets/app.js", "text/javascript; charset=utf-8", "", script.first, script.second, 14},
            Entry{"/bucket/index.txt", "text/plain; charset=utf-8", "", shared.first, shared.second, 10},
            Entry{"/settings/index.txt", "text/plain; charset=utf-8", "", shared.first, shared.second, 10},
        };
    }
    // Hands over a bare pointer into blob; keep the Site alive and its blob unchanged while the
    // index is in use.
    shell::assets::Index index() const {
        return shell::assets::Index({entries, reinterpret_cast<const unsigned char*>(blob.data())});
    }
    std::string blob;
    std::vector<Entry> entries;
};

}  // namespace

TEST(EmbeddedAssets, ServesFilesRoutesAndNotFound) {
    const Site site;
    const auto index = site.index();
    struct Case {
        std::string_view path;
        int status;
        std::string_view body;
    };
    // Page routes such as /bucket answer the index page with or without a closing slash or .html,
    // yet a real file below a route is still found. /buckets shows that a route is matched whole,
    // /assets/app.js/ and /ASSETS/app.js that file paths are matched exactly.
    const Case cases[] = {
        {"/", 200, "<h1>index</h1>"},
        {"", 200, "<h1>index</h1>"},
        {"/index.html", 200, "<h1>index</h1>"},
        {"/bucket", 200, "<h1>index</h1>"},
        {"/bucket/", 200, "<h1>index</h1>"},
        {"/bucket.html", 200, "<h1>index</h1>"},
        {"/guide", 200, "<h1>index</h1>"},
        {"/jobs/", 200, "<h1>index</h1>"},
        {"/assets/app.js", 200, "console.log(1)"},
        {"/bucket/index.txt", 200, "same bytes"},
        {"/settings/index.txt", 200, "same bytes"},
        {"/bucket/elsewhere", 404, "<h1>missing</h1>"},
        {"/buckets", 404, "<h1>missing</h1>"},
        {"/assets/app.js/", 404, "<h1>missing</h1>"},
        {"/ASSETS/app.js", 404, "<h1>missing</h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto response = index.serve(c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    EXPECT_EQ(index.serve("/assets/app.js").mime, "text/javascript; charset=utf-8");
    EXPECT_NE(index.serve("/").policy.find("script-src 'self' 'sha256-a';"), std::string::npos);
    EXPECT_EQ(index.serve("/assets/app.js").policy.find("sha256"), std::string::npos);
}

TEST(EmbeddedAssets, WithoutNotFoundPageAnswersPlainNotFoundAndDamageIsReported) {
    Site site;
    // Erasing /404.html moves the script from position 2 to 1, where the next line changes it.
    site.entries.erase(site.entries.begin() + 1);
    site.entries[1].size = 999;  // the script's stored bytes no longer match its size
    const auto index = site.index();
    const auto missing = index.serve("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not found");
    EXPECT_EQ(index.serve("/assets/app.js").status, 500);
}

TEST(EmbeddedAssets, PolicyTextKeepsDirectiveOrderAndAllowsNoUnhashedInlineScript) {
    // Styles stay open to inline rules (the interface's components write them at run time); scripts do not.
    EXPECT_TRUE(shell::assets::content_security_policy({}).starts_with(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';"));
    EXPECT_EQ(shell::assets::content_security_policy("'sha256-x' 'sha256-y'"),
              "default-src 'self'; script-src 'self' 'sha256-x' 'sha256-y'; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' asset: https: http: data:; "
              "connect-src 'self' https: ipc:; frame-src 'self' https: http:; media-src 'self' https: http:; "
              "object-src 'self' https: http:; worker-src 'self' blob:;");
}

TEST(AssetRules, InlineScriptsAndTheirHashes) {
    // Five tags give three scripts. Tag names match in upper case too, a src attribute drops the
    // tag but data-source does not, scripts is another element, and white space may stand before
    // the closing bracket, so the last body is a lone newline.
    const std::string html =
        "<html><head><SCRIPT>alert('Hello, world.');</SCRIPT>"
        "<script type=\"module\" src=\"/assets/app.js\"></script>"
        "<script data-source='x'>let a = 1;</script>"
        "<scripts>not one</scripts>"
        "<script\n>\n</script ></head></html>";
    const auto scripts = shell::assets::inline_scripts(html);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], "alert('Hello, world.');");
    EXPECT_EQ(scripts[1], "let a = 1;");
    EXPECT_EQ(scripts[2], "\n");
    // The example of the policy standard.
    EXPECT_EQ(shell::assets::script_hash_source(scripts[0]), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
    EXPECT_TRUE(shell::assets::inline_scripts("<script>never closed").empty());
}

TEST(AssetRules, MimeTypeByExtension) {
    EXPECT_EQ(shell::assets::mime_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(shell::assets::mime_type("/assets/Font.WOFF2"), "font/woff2");
    EXPECT_EQ(shell::assets::mime_type("/guide-assets/en/welcome.webp"), "image/webp");
    // The dot belongs to the folder, so the file name has no extension and gets the fallback type.
    EXPECT_EQ(shell::assets::mime_type("/a.dir/LICENSE"), "application/octet-stream");
    EXPECT_EQ(shell::assets::mime_type("/archive.tar.unknown"), "application/octet-stream");
}
