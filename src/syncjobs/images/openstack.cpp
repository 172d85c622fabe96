/*
 * Backs up one OpenStack instance by having the cloud make a temporary image of it, downloading
 * that image into a local folder and deleting it from the cloud again. Signing in comes first: it
 * yields the token and the compute and image endpoints that the later calls are built on. Requests
 * then pass through one function that adds the token and one curl transfer, whose callbacks
 * collect headers and body or stream the body to a sink. Packing finds the instance, starts the
 * snapshot, polls until it is ready, downloads it and ends with the delete, which runs after a
 * failed or cancelled download too.
 */
#include "syncjobs/images/openstack.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace syncjobs::images {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs::images";
// The shortest time between two progress reports of a download; curl hands over blocks far more
// often than a report is useful.
constexpr auto report_every = std::chrono::milliseconds(900);

AppError sync(std::string text) { return AppError::sync(std::move(text)); }

// Refuses empty text, blanks, line breaks and anything outside ASCII, whether char is signed or
// not. The token passes this before it is put into a request header, where a line break would
// start another header.
bool visible(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c > 0x20 && c < 0x7F); });
}

// Ids the cloud hands back go into request paths: letters, digits and "-" only.
bool path_safe(std::string_view id) {
    // A "/", "?" or "." in an id would change which resource the request addresses, and an empty
    // id would address the whole collection.
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Reads a string by JSON pointer, as "/server/name". A missing member and one of another type both
// give nothing; contains is asked first because at throws on a path that is not there.
std::optional<std::string> text_at(const json::Value& value, const char* pointer) {
    const auto at = json::Value::json_pointer(pointer);
    if (!value.contains(at) || !value.at(at).is_string()) return std::nullopt;
    return value.at(at).get<std::string>();
}

// Owns a curl handle, so that each early return of a transfer still releases it.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the curl callbacks share during one transfer. It points at the locals and arguments of
// send, so it is valid only while that call runs. The pointers are set in every case, but the
// function or optional behind them may be empty, which the callbacks test.
struct Transfer {
    OpenStack::Answer* answer;
    const std::function<bool(std::string_view)>* sink;
    const std::optional<rclone::Cancel>* cancel;
    bool sink_failed = false;
};

// Takes one header line a call. Names are stored in lower case because HTTP ignores their case, so
// lookups must use lower case too; a repeated name keeps its last value. Only the first colon
// splits, which leaves the colons of a URL in a Location value alone. The blank line that ends the
// headers has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        transfer->answer->headers[util::to_ascii_lower(util::trim(line.substr(0, colon)))] =
            std::string(util::trim(line.substr(colon + 1)));
    return size * count;
}

// A block goes to the sink only under a 2xx status; an error answer is collected as text instead,
// so its message can be shown and never lands in the image file. This relies on the status having
// been read from the headers before the first block.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view block(data, size * count);
    if (*transfer->sink && transfer->answer->status >= 200 && transfer->answer->status < 300) {
        if (!(*transfer->sink)(block)) {
            transfer->sink_failed = true;
            // Any count other than the block's size makes curl stop with a write error; the flag
            // tells that case from a network failure.
            return 0;
        }
    } else if (transfer->answer->body.size() < (1U << 24)) {
        // The limit of 1 << 24 is 16,777,216 bytes. It is tested before the append, so the text
        // can pass it by one block at most; later blocks are accepted and dropped.
        transfer->answer->body.append(block);
    }
    return size * count;
}

// A non-zero answer makes curl abort. Curl also calls this while no data arrives, so a cancel ends
// a stalled transfer as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(user);
    return *transfer->cancel && (*transfer->cancel)->is_cancelled() ? 1 : 0;
}

// The status code of the answer, as soon as its headers are in: the sink only takes a good body.
size_t on_header_status(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // One transfer can bring several header blocks, such as an interim "100 Continue" before the
    // real answer. Each status line starts afresh, so headers of an earlier block are not taken
    // for those of the last.
    if (line.starts_with("HTTP/")) {
        transfer->answer->headers.clear();
        const auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the first space is at index 8, and the three characters after it
        // give 200. Text that is no number gives 0, which the sink test treats as not good.
        if (space != std::string_view::npos) transfer->answer->status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    return on_header(data, size, count, user);
}

// Runs one HTTP exchange and blocks until it ends. Only a failed transfer is an error here: an
// answer of 404 or 500 comes back as an Answer, so callers must test its status. Both out pointers
// must be valid.
AppResult<OpenStack::Answer> send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                                  const std::string& body, bool insecure,
                                  const std::function<bool(std::string_view)>& sink,
                                  const std::optional<rclone::Cancel>& cancel, std::string* transport_error,
                                  bool* sink_failed) {
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return std::unexpected(sync("The HTTP client could not start."));
    std::unique_ptr<curl_slist, ListFree> list;
    // The append returns the head of the list, usually the same pointer as before. Releasing it
    // first keeps reset from freeing the list that was just extended.
    for (const auto& header : headers) list.reset(curl_slist_append(list.release(), header.c_str()));
    OpenStack::Answer answer;
    Transfer transfer{&answer, &sink, &cancel};
    CURL* c = handle.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Endpoint URLs come from the cloud's catalog; this keeps curl from following one with another
    // scheme, such as a local file.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Limits connecting only, so a long image download is not cut off by it.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Keeps curl from using signals for its timeouts, which does not go with several threads; the
    // qcow2 writer runs beside the download.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (insecure) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Curl keeps only the pointer, so the list must outlive the transfer. The same holds for the
    // POST body below.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_status);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    std::string method_text(method);
    // GET is curl's default and POST is set above; other methods, such as DELETE, are sent by
    // name.
    if (method != "GET" && method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    const CURLcode code = curl_easy_perform(c);
    *sink_failed = transfer.sink_failed;
    if (code != CURLE_OK) {
        *transport_error = curl_easy_strerror(code);
        // Curl would only say that a callback aborted the transfer; the user is told of the cancel
        // instead.
        if (cancel && cancel->is_cancelled()) *transport_error = "Cancelled.";
        return std::unexpected(sync(*transport_error));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
    return answer;
}

// The whole 2xx range counts, since the calls differ in their success code: 200 for a read, 202
// for an accepted action, 204 for a delete.
bool ok(long status) { return status >= 200 && status < 300; }

}  // namespace

// Exchanges the application credential for a token. The token comes in a response header, while
// the body carries the service catalog, so both parts of the answer are needed. A region without a
// compute or an image endpoint fails here, before anything is made in the cloud.
AppResult<OpenStack> OpenStack::sign_in(const model::ImageSource& source, const std::string& secret) {
    json::Ordered body = {{"auth",
                           {{"identity",
                             {{"methods", {"application_credential"}},
                              {"application_credential",
                               {{"id", std::string(util::trim(source.credential_id))}, {"secret", secret}}}}}}}};
    std::string transport;
    bool unused = false;
    // With no sink the body is collected for parsing, and with no cancel flag the call runs to its
    // end.
    auto answer = send("POST", tokens_url(source.auth_url), {"Content-Type: application/json"}, body.dump(),
                       source.tls_insecure, {}, std::nullopt, &transport, &unused);
    if (!answer) return std::unexpected(sync(fmt::format("Could not reach the identity service: {}", transport)));
    if (!ok(answer->status)) return std::unexpected(api_error("Signing in to OpenStack", answer->status, answer->body));
    const auto token = answer->headers.find("x-subject-token");
    if (token == answer->headers.end() || !visible(token->second))
        return std::unexpected(sync("OpenStack returned no token."));
    auto parsed = json::parse_strict(answer->body);
    if (!parsed) return std::unexpected(parsed.error().to_app_error());
    const auto at = json::Value::json_pointer("/token/catalog");
    const json::Value catalog = parsed->contains(at) ? parsed->at(at) : json::Value();
    const std::string region(util::trim(source.region));
    auto compute = catalog_endpoint(catalog, "compute", region);
    if (!compute) return std::unexpected(sync("The OpenStack catalog has no compute (Nova) endpoint for this region."));
    auto image = catalog_endpoint(catalog, "image", region);
    if (!image) return std::unexpected(sync("The OpenStack catalog has no image (Glance) endpoint for this region."));
    // The image requests add "/v2/images" themselves, so a version at the end of the endpoint is
    // cut: "glance/v2" loses its last 3 characters and becomes "glance". Otherwise the path would
    // hold "/v2/v2".
    if (image->ends_with("/v2")) image->resize(image->size() - 3);
    OpenStack out(token->second, source.tls_insecure);
    out.compute = std::move(*compute);
    out.image = std::move(*image);
    return out;
}

AppResult<OpenStack::Answer> OpenStack::request(std::string_view method, const std::string& url,
                                                const std::vector<std::string>& headers, const std::string& body,
                                                const std::function<bool(std::string_view)>& sink,
                                                const std::optional<rclone::Cancel>& cancel) const {
    std::vector<std::string> all{"X-Auth-Token: " + token_};
    all.insert(all.end(), headers.begin(), headers.end());
    std::string transport;
    bool sink_failed = false;
    auto answer = send(method, url, all, body, insecure_, sink, cancel, &transport, &sink_failed);
    // Replaces curl's general write error. The download compares against this exact text to decide
    // whether the packer's own error should be shown, so both places must change together.
    if (!answer && sink_failed) return std::unexpected(sync("The image could not be written."));
    return answer;
}

// A GET whose answer must be JSON: a failed transfer, a status outside 2xx and a body that does
// not parse each become an error that callers can pass on. It takes no cancel flag, so a cancel
// waits until the read has ended.
AppResult<json::Value> OpenStack::get(const std::string& url, std::string_view action) const {
    auto answer = request("GET", url, {}, {});
    if (!answer) return std::unexpected(sync(fmt::format("{} failed: {}", action, answer.error().text())));
    if (!ok(answer->status)) return std::unexpected(api_error(action, answer->status, answer->body));
    auto parsed = json::parse_strict(answer->body);
    if (!parsed) return std::unexpected(parsed.error().to_app_error());
    return std::move(*parsed);
}

// An answer of an unexpected shape gives an empty list, not an error. A server without a name is
// left out, as the name is what a row shows; one without a status stays, with an empty detail.
AppResult<std::vector<MachineInfo>> list_instances(const OpenStack& cloud) {
    auto listed = cloud.get(cloud.compute + "/servers/detail", "Listing the instances");
    if (!listed) return std::unexpected(listed.error());
    std::vector<MachineInfo> out;
    const auto servers = listed->find("servers");
    if (!listed->is_object() || servers == listed->end() || !servers->is_array()) return out;
    for (const auto& server : *servers) {
        if (!server.is_object() || !server.contains("name") || !server["name"].is_string()) continue;
        std::string status = server.contains("status") && server["status"].is_string() ? server["status"].get<std::string>() : "";
        out.push_back({server["name"].get<std::string>(), util::to_ascii_lower(status)});
    }
    return out;
}

namespace {

struct Instance {
    std::string id;
    std::string name;
};

// An entry shaped like an id is looked up as an id only, never as a name; if the answer has no
// name, the id stands in for it. Any other entry must match exactly one instance by name.
AppResult<Instance> find_instance(const OpenStack& cloud, const std::string& entry) {
    if (looks_like_id(entry)) {
        auto found = cloud.get(fmt::format("{}/servers/{}", cloud.compute, entry), "Finding the instance");
        if (!found) return std::unexpected(found.error());
        return Instance{entry, text_at(*found, "/server/name").value_or(entry)};
    }
    // Escaping and anchors narrow the filter to the whole name; a bare "web" would also bring
    // "web-2". Encoding is needed because "^", "$" and the escapes are not plain query characters.
    const std::string filter = util::percent_encode("^" + regex_escape(entry) + "$");
    auto found = cloud.get(fmt::format("{}/servers?name={}", cloud.compute, filter), "Finding the instance");
    if (!found) return std::unexpected(found.error());
    std::vector<Instance> matches;
    if (found->is_object() && found->contains("servers") && (*found)["servers"].is_array())
        for (const auto& server : (*found)["servers"]) {
            if (!server.is_object()) continue;
            const auto id = text_at(server, "/id");
            const auto name = text_at(server, "/name");
            // The compute service's filter is a pattern: only the exact name counts.
            if (id && name && *name == entry) matches.push_back({*id, *name});
        }
    // Names are not unique in OpenStack, and picking one of several could back up the wrong
    // machine.
    if (matches.size() > 1)
        return std::unexpected(
            sync(fmt::format("{} instances are named {}. Use the instance ID instead.", matches.size(), entry)));
    if (matches.empty()) return std::unexpected(sync(fmt::format("No instance named {} was found.", entry)));
    if (!path_safe(matches.front().id)) return std::unexpected(sync("OpenStack answered an instance ID that is not valid."));
    return matches.front();
}

// An image ready for download. The size is never 0: for a raw image it is the disk size given to
// the packer, for other formats the length the download must reach.
struct ReadyImage {
    std::uint64_t size = 0;
    std::string format;
};

// Polls until the image is active, has failed, the run is cancelled or the time is up. The status
// is judged before the cancel and the deadline, so an image found ready on the last look still
// counts. A failed read ends the wait at once, while a status not named here, such as "queued" or
// "saving", keeps it going.
AppResult<ReadyImage> wait_for_image(const OpenStack& cloud, const std::string& image_id, const rclone::Cancel& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + cloud.wait.limit;
    for (;;) {
        auto read = cloud.get(fmt::format("{}/v2/images/{}", cloud.image, image_id), "Reading the snapshot");
        if (!read) return std::unexpected(read.error());
        const std::string status = text_at(*read, "/status").value_or("");
        if (status == "active") {
            // A size that is missing, null or negative counts as 0 and is refused below.
            const auto size = read->contains("size") && (*read)["size"].is_number_unsigned()
                                  ? (*read)["size"].get<std::uint64_t>()
                                  : 0;
            if (size == 0 || read->contains("block_device_mapping"))
                return std::unexpected(sync(
                    "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up "
                    "the volume with Cinder instead."));
            return ReadyImage{size, text_at(*read, "/disk_format").value_or("raw")};
        }
        // None of these states leads to "active", so waiting on would only use up the time limit.
        if (status == "killed" || status == "deleted" || status == "deactivated" || status == "pending_delete")
            return std::unexpected(sync(fmt::format("The snapshot failed in OpenStack ({}).", status)));
        if (cancel.is_cancelled()) return std::unexpected(sync("Cancelled."));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(sync("The snapshot was not ready after 6 hours."));
        // Waits in short steps, so a cancel is seen at once.
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + cloud.wait.every);
        while (std::chrono::steady_clock::now() < next && !cancel.is_cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Steps 7 to 10: the image's bytes into the local folder.
AppResult<PackedSet> download(const OpenStack& cloud, const std::string& image_id, const ReadyImage& ready,
                              const std::string& folder, const std::string& name,
                              const std::filesystem::path& work_dir, const rclone::Cancel& cancel,
                              const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& report) {
    const auto local = work_dir / folder;
    std::error_code error;
    // Files of an earlier try would otherwise end up in the checksum list and the byte total.
    std::filesystem::remove_all(local, error);
    std::filesystem::create_directories(local, error);
    if (error) return std::unexpected(AppError::from_io(error));
    std::filesystem::permissions(local, std::filesystem::perms::owner_all, error);
    const bool raw = ready.format == "raw";
    // A raw image is packed into qcow2 on arrival, so it shares that extension; other formats are
    // stored as they come. Their name is the cloud's own text, so it is made fit for a file name
    // first.
    const std::string extension = raw || ready.format == "qcow2" ? "qcow2" : folder_name(ready.format);
    const auto file = local / fmt::format("{}.{}", folder, extension);

    std::uint64_t received = 0;
    auto last = std::chrono::steady_clock::now();
    const std::string phase = fmt::format("Downloading {}", folder);
    std::optional<WriterTask> writer;
    std::ofstream plain;
    if (raw) {
        // The writer runs on its own thread from here on. Do not return between this line and
        // close_sending below: the writer finishes only once the sender closes.
        writer = spawn_writer(file, ready.size);
    } else {
        plain.open(file, std::ios::binary | std::ios::trunc);
        // Set before the first byte is written, since the file will hold the machine's disk.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
        if (!plain) return std::unexpected(AppError::io(fmt::format("Could not write {}.", file.string())));
    }
    // Called by curl within the request below, on this thread, so its captures need no lock.
    // Returning false ends the transfer.
    const std::function<bool(std::string_view)> sink = [&](std::string_view block) {
        if (cancel.is_cancelled()) return false;
        received += block.size();
        if (std::chrono::steady_clock::now() - last >= report_every) {
            report(phase, received, ready.size);
            last = std::chrono::steady_clock::now();
        }
        // Copied, because curl's buffer is only valid during this call while the writer reads the
        // block later on another thread.
        if (writer) return writer->queue->push(std::string(block));
        plain.write(block.data(), static_cast<std::streamsize>(block.size()));
        return static_cast<bool>(plain);
    };
    auto answer = cloud.request("GET", fmt::format("{}/v2/images/{}/file", cloud.image, image_id), {}, {}, sink, cancel);
    std::optional<AppResult<std::uint64_t>> packed;
    if (writer) {
        // Closing must come before get, which would otherwise wait forever for a writer still
        // expecting blocks. Both happen after a failed or cancelled download too, so the writer's
        // result is in before anything returns.
        writer->queue->close_sending();
        packed = writer->result.get();
    }
    // Tested before the answer: the sink also returns false on a cancel, which would otherwise be
    // reported as an image that could not be written.
    if (cancel.is_cancelled()) return std::unexpected(sync("Cancelled."));
    if (!answer) {
        // The writer stopped taking blocks: its own error says why.
        if (packed && !*packed && answer.error().text() == "The image could not be written.")
            return std::unexpected(sync(fmt::format("Packing the image failed: {}", packed->error().text())));
        return std::unexpected(sync(fmt::format("Downloading the image failed: {}", answer.error().text())));
    }
    // Comes before the packer's result: on an error status the sink got no blocks, so whatever the
    // packer says is only a consequence of the server's refusal.
    if (!ok(answer->status)) return std::unexpected(api_error("Downloading the image", answer->status, answer->body));
    PackedSet set{.location = PackedSet::Location::local, .path = local.string(), .folder = folder, .notes = {}, .bytes = 0};
    if (raw) {
        if (!*packed) return std::unexpected(sync(fmt::format("Packing the image failed: {}", packed->error().text())));
        set.notes.push_back(fmt::format("{}: the raw snapshot was packed as compressed qcow2.", name));
    } else {
        // The last bytes may still be buffered, so a full disk can show only here; the stream is
        // tested after closing for that reason.
        plain.flush();
        plain.close();
        if (!plain) return std::unexpected(AppError::io(fmt::format("Could not write {}.", file.string())));
        // A body sent without a length can end early and still look complete to curl. With 700 of
        // 1,000 bytes received the file is refused here, before checksums would vouch for it.
        if (received != ready.size)
            return std::unexpected(
                sync(fmt::format("The download stopped after {} of {} bytes.", received, ready.size)));
    }
    if (auto listed = write_local_checksums(local); !listed) return std::unexpected(listed.error());
    // Counted after the checksum list is written, so that list is part of the total.
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(local, error))
        bytes += entry.file_size(error);
    set.bytes = bytes;
    return set;
}

}  // namespace

// From the moment the cloud's image id is known, each outcome must pass the delete at the end;
// returns are used only before that point. A bad entry or an unknown instance is refused before
// anything is made in the cloud.
AppResult<PackedSet> pack_openstack(const OpenStack& cloud, const std::string& entry_text,
                                    const std::filesystem::path& work_dir, std::int64_t started_at,
                                    const rclone::Cancel& cancel,
                                    const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& report) {
    const std::string entry(util::trim(entry_text));
    if (auto refused = refuse_entry(entry)) return std::unexpected(sync(*refused));
    auto instance = find_instance(cloud, entry);
    if (!instance) return std::unexpected(instance.error());
    const std::string folder = folder_name(instance->name);
    report(fmt::format("Snapshot of {}", instance->name), 0, 0);

    // The stamp is the run's start in UTC, so a start of 0 gives a name ending in
    // "1970-01-01T000000Z".
    json::Ordered body = {{"createImage",
                           {{"name", fmt::format("kel-data-{}-{}", folder, stamp(started_at))},
                            {"metadata", {{"kel_data", "backup"}}}}}};
    // From version 2.45 on, Nova returns the image id in the body; older ones give it only in the
    // Location header, and both are handled below. The version goes out under the newer and the
    // older header name. No cancel flag is passed: a request broken off midway could leave an
    // image whose id nobody knows.
    auto made = cloud.request("POST", fmt::format("{}/servers/{}/action", cloud.compute, instance->id),
                              {"Content-Type: application/json", "OpenStack-API-Version: compute 2.45",
                               "X-OpenStack-Nova-API-Version: 2.45"},
                              body.dump());
    if (!made) return std::unexpected(sync(fmt::format("Taking a snapshot failed: {}", made.error().text())));
    if (!ok(made->status)) return std::unexpected(api_error("Taking a snapshot", made->status, made->body));
    std::string image_id;
    if (auto parsed = json::parse_strict(made->body); parsed) image_id = text_at(*parsed, "/image_id").value_or("");
    // The id is what follows the last "/", so "images/ab-1" gives "ab-1". Without a "/" the whole
    // value is taken, because npos + 1 is 0.
    if (image_id.empty())
        if (const auto location = made->headers.find("location");
            location != made->headers.end() && visible(location->second))
            image_id = location->second.substr(location->second.rfind('/') + 1);
    if (image_id.empty()) return std::unexpected(sync("Nova did not say which image it made."));
    // The id goes into the path of the reads and also of the DELETE, where a stray character could
    // address something else.
    if (!path_safe(image_id)) return std::unexpected(sync("OpenStack answered an image ID that is not valid."));

    report(fmt::format("Waiting for the snapshot of {}", instance->name), 0, 0);
    // Starts as an error so that it cannot pass for a finished set; both branches below replace
    // it.
    AppResult<PackedSet> result = std::unexpected(sync(""));
    auto ready = wait_for_image(cloud, image_id, cancel);
    if (!ready) result = std::unexpected(ready.error());
    else result = download(cloud, image_id, *ready, folder, instance->name, work_dir, cancel, report);

    // Whatever happened: the temporary image must not stay in the cloud.
    auto deleted = cloud.request("DELETE", fmt::format("{}/v2/images/{}", cloud.image, image_id), {}, {});
    // A failed delete is only logged, as it does not make the downloaded image any worse. The
    // request gets no cancel flag, so a cancelled run still cleans up.
    if (!deleted) logging::warn(target, "The temporary OpenStack image {} was not deleted: {}", image_id, deleted.error().text());
    else if (!ok(deleted->status))
        logging::warn(target, "The temporary OpenStack image {} was not deleted ({})", image_id, deleted->status);
    return result;
}

}  // namespace syncjobs::images
