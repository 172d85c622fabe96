#pragma once

#include <string>
#include <string_view>
#include <vector>

// Rules shared by the asset packer (at build time) and the asset server.
namespace shell::assets {

// The media type sent for a path, by its extension; unknown ones are binary.
[[nodiscard]] std::string_view mime_type(std::string_view path);

// The texts of the inline scripts of an HTML page: every <script> element
// without a src attribute, exactly as written between its tags.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

// The policy source that allows one inline script: 'sha256-<base64>'.
[[nodiscard]] std::string script_hash_source(std::string_view script);

}  // namespace shell::assets
