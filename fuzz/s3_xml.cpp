// Every reader of the XML a storage server answers with: any bytes give an
// answer or a response error, never a crash; the listing's two readers agree.
#include <cstdint>
#include <string_view>

#include "s3/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    namespace xml = s3::xml;
    (void)xml::parse_error(body);
    (void)xml::parse_list_buckets(body);
    (void)xml::parse_location(body);
    (void)xml::parse_versioning(body);
    (void)xml::parse_object_lock(body);
    (void)xml::parse_list_objects_v2(body);
    // The listing's reader without a tree declines or reads what the tree reads.
    if (const auto scanned = xml::scan_list_objects_v2(body)) {
        const auto tree = xml::parse_list_objects_v2_tree(body);
        if (!tree || *tree != *scanned) __builtin_trap();
    }
    (void)xml::parse_list_versions(body);
    (void)xml::parse_acl(body);
    (void)xml::parse_tagging(body);
    (void)xml::parse_delete_result(body);
    (void)xml::parse_upload_id(body);
    (void)xml::parse_copy_result(body);
    (void)xml::parse_list_parts(body);
    (void)xml::parse_complete(body);
    (void)xml::parse_list_uploads(body);
    if (const auto time = xml::parse_iso8601(body)) (void)xml::format_iso8601(*time);
    (void)xml::parse_http_date(body);
    return 0;
}
