/*
 * Turns the collector's protobuf messages into ordered JSON for the commands, and builds the link
 * to be stored from a HostInfo. The views nest: host_view and check_view call disk_view for each
 * disk, which calls partition_view for each partition, and config_view fills one entry of
 * host_view. No state is shared, so the functions can be called in any order. Protobuf fields that
 * were not set read as their defaults, so the keys of a view do not depend on what the collector
 * filled in.
 */
#include "collector/views.hpp"

#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

// Serves both the repeated text fields of protobuf and a std::vector. Starting from array() keeps
// an empty list an array in the JSON.
template <class List>
json::Ordered texts(const List& list) {
    json::Ordered out = json::Ordered::array();
    for (const auto& text : list) out.push_back(text);
    return out;
}

}  // namespace

json::Ordered partition_view(const pb::Partition& partition) {
    json::Ordered out;
    out["number"] = partition.number();
    out["start"] = partition.start();
    out["size"] = partition.size();
    out["fs"] = partition.fs();
    out["mount"] = partition.mount();
    out["label"] = partition.label();
    out["used"] = partition.used();
    out["method"] = partition.method();
    out["reason"] = partition.reason();
    json::Ordered volumes = json::Ordered::array();
    // Group and name are joined by a slash, so group vg0 with volume root reads "vg0/root".
    for (const auto& volume : partition.volumes()) volumes.push_back(volume.group() + "/" + volume.name());
    out["volumes"] = std::move(volumes);
    return out;
}

json::Ordered disk_view(const pb::Disk& disk) {
    json::Ordered out;
    out["id"] = disk.id();
    out["model"] = disk.model();
    out["size"] = disk.size();
    out["table"] = disk.table();
    out["supported"] = disk.supported();
    out["reason"] = disk.reason();
    json::Ordered partitions = json::Ordered::array();
    for (const auto& partition : disk.partitions()) partitions.push_back(partition_view(partition));
    out["partitions"] = std::move(partitions);
    return out;
}

json::Ordered config_view(const pb::Config* config) {
    json::Ordered out;
    const bool limits = config != nullptr && config->has_limits();
    // The port field is wider than 16 bits, so its range is tested here: 65535 passes, 65536
    // becomes 0.
    out["port"] = config != nullptr && config->port() < 65536 ? config->port() : 0u;
    out["listen"] = config != nullptr ? config->listen() : std::string();
    out["cpu_percent"] = limits ? config->limits().cpu_percent() : 0u;
    // The shift divides by 1,048,576 and drops the remainder: 536,870,912 bytes give 512, and
    // anything below 1,048,576 gives 0.
    out["memory_mb"] = limits ? config->limits().memory_bytes() >> 20 : std::uint64_t{0};
    out["min_free_percent"] = limits ? config->limits().min_free_percent() : 0u;
    out["work_dir"] = config != nullptr ? config->work_dir() : std::string();
    return out;
}

json::Ordered host_view(const pb::HostInfo& info) {
    json::Ordered out;
    out["collector_id"] = info.collector_id();
    out["version"] = info.version();
    out["hostname"] = info.hostname();
    out["os"] = info.os();
    out["os_name"] = info.os_name();
    out["arch"] = info.arch();
    out["kernel"] = info.kernel();
    json::Ordered disks = json::Ordered::array();
    for (const auto& disk : info.disks()) disks.push_back(disk_view(disk));
    out["disks"] = std::move(disks);
    // has_config is asked first because config() on an unset message returns a default instance,
    // which config_view could not tell from a real one.
    out["config"] = config_view(info.has_config() ? &info.config() : nullptr);
    out["work_free"] = info.work_free();
    out["problems"] = texts(info.problems());
    return out;
}

json::Ordered check_view(const pb::CheckReply& reply) {
    json::Ordered out;
    out["ok"] = reply.ok();
    out["problems"] = texts(reply.problems());
    out["work_needed"] = reply.work_needed();
    json::Ordered disks = json::Ordered::array();
    for (const auto& disk : reply.disks()) disks.push_back(disk_view(disk));
    out["disks"] = std::move(disks);
    return out;
}

json::Ordered paired_view(const model::CollectorLink& link, std::optional<json::Ordered> info, std::string_view warning,
                          const std::vector<std::string>& notes) {
    json::Ordered out;
    out["link"] = link.to_json();
    out["info"] = info ? std::move(*info) : json::Ordered();
    out["warning"] = std::string(warning);
    out["notes"] = texts(notes);
    return out;
}

model::CollectorLink link_from(const pb::HostInfo& info, std::string_view host, std::uint16_t port,
                               std::string_view fingerprint, std::string_view connection_id, std::int64_t now) {
    model::CollectorLink link;
    link.id = info.collector_id();
    const std::string_view name = util::trim(info.hostname());
    // A host name that is blank after trimming would leave the link without a label, so the host
    // passed in takes its place.
    link.name = name.empty() ? std::string(host) : std::string(name);
    link.host = std::string(util::trim(host));
    link.port = port;
    link.fingerprint = std::string(fingerprint);
    link.os = info.os();
    link.os_name = info.os_name();
    link.version = info.version();
    link.paired_at = now;
    link.connection_id = std::string(connection_id);
    return link;
}

}  // namespace syncjobs::collector
