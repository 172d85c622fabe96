/*
 * Manages the links to data collectors on other servers: installing and pairing them, reading and
 * changing their settings, checking a source and forgetting them. The commands at the end read the
 * arguments, look up the sync service and hand over to the coroutine of the same purpose above.
 * Those copy what they need from the store under a short lock, make the network calls on a
 * blocking thread with this computer's identity, and then store the outcome. A link's id, address
 * and fingerprint are the state they share, and info() and configure() correct it when the
 * collector reports something else.
 */
#include "commands/collectors.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "collector/client.hpp"
#include "collector/install.hpp"
#include "collector/installers.hpp"
#include "collector/links.hpp"
#include "collector/views.hpp"
#include "commands/plans.hpp"
#include "core/runtime.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/text.hpp"

namespace commands::collectors {

namespace {

namespace collector = syncjobs::collector;
namespace model = syncjobs::model;
namespace store = syncjobs::store;
namespace pb = keldata::collector::v1;
using commands::plans::registered;
using syncjobs::SyncService;
using syncjobs::model::invalid;

using namespace std::chrono_literals;

// The one Unicode White_Space code point at the front of text, as its UTF-8 length, or 0.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Gives the length of the match, or 0, so the loop below can test and return the same number.
    auto starts = [&](std::string_view bytes) { return text.starts_with(bytes) ? bytes.size() : 0; };
    // The code points outside the run U+2000 to U+200A, which is tested by its last byte further
    // down.
    for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                   "\xe2\x81\x9f", "\xe3\x80\x80"})
        if (const auto n = starts(space)) return n;
    // U+2000 to U+200A
    if (text.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8a)
        return 3;
    return 0;
}

bool has_white_space(std::string_view text) {
    // Moving on by single bytes is enough: each pattern starts with an ASCII character or a UTF-8
    // lead byte, so none can match from the middle of another character.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (white_space_at(text.substr(i)) > 0) return true;
    return false;
}

// Cuts the front directly. The end has no such start to read from, so it tries the last one, two
// and three bytes.
std::string_view trim_unicode(std::string_view text) {
    while (const auto n = white_space_at(text)) text.remove_prefix(n);
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        // The match must fill the whole tail. For "a" followed by U+00A0, the last byte alone is
        // no white space, the last two are, and both are removed. The outer loop then tries again
        // until nothing more matches.
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
            if (white_space_at(text.substr(text.size() - n)) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
    }
    return text;
}

// The settings the page sends: every key of the view, with its type.
struct ConfigInput {
    std::uint16_t port = 0;
    std::string listen;
    std::uint32_t cpu_percent = 0;
    std::uint64_t memory_mb = 0;
    std::uint32_t min_free_percent = 0;
    std::string work_dir;

    [[nodiscard]] static json::Result<ConfigInput> from_json(const json::Value& value) {
        ConfigInput out;
        syncjobs::wire::Reader reader(value, "struct ConfigView");
        // The results of the single reads are not looked at here; a missing key or wrong type
        // comes out of finish() below.
        reader.required("port", out.port)
            .required("listen", out.listen)
            .required("cpu_percent", out.cpu_percent)
            .required("memory_mb", out.memory_mb)
            .required("min_free_percent", out.min_free_percent)
            .required("work_dir", out.work_dir);
        return reader.finish(std::move(out));
    }
};

// Turns the page's units and spacing into what the collector expects. Ranges are not checked here.
pb::Config config_of(const ConfigInput& input) {
    pb::Config config;
    config.set_port(input.port);
    config.set_listen(std::string(util::trim(input.listen)));
    config.mutable_limits()->set_cpu_percent(input.cpu_percent);
    // Megabytes to bytes, as a shift by 20 multiplies by 1048576: 512 becomes 536870912.
    config.mutable_limits()->set_memory_bytes(input.memory_mb << 20);
    config.mutable_limits()->set_min_free_percent(input.min_free_percent);
    config.set_work_dir(std::string(util::trim(input.work_dir)));
    return config;
}

// Runs on a blocking thread, since collector::identity is a plain synchronous call. The captured
// shared_ptr keeps the service alive for that time.
asio::awaitable<AppResult<kel_collector_proto::tls::Identity>> client_identity(run::App& app,
                                                                               std::shared_ptr<SyncService> service) {
    auto work = [service] { return collector::identity(*service); };
    co_return co_await app.runtime.blocking(work);
}

// Waits on the coroutine's own executor, so other coroutines can run in the meantime.
asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Pairs in a fixed order: check the address, get the identity, parse the code, open a channel
// pinned to that code, send the secret, store the link. A failure at any step leaves no link
// behind.
asio::awaitable<AppResult<json::Ordered>> pair(run::App& app, std::shared_ptr<SyncService> service, std::string host,
                                               std::uint16_t port, std::string typed) {
    const std::string trimmed(trim_unicode(host));
    if (trimmed.empty() || trimmed.size() > 255 || has_white_space(trimmed) || trimmed.find('/') != std::string::npos ||
        port == 0)
        co_return std::unexpected(invalid("Enter the server's address and the collector's port."));
    auto identity = co_await client_identity(app, service);
    if (!identity) co_return std::unexpected(identity.error());
    // Parsed before any connection is made, so a mistyped code is reported without contacting the
    // server.
    auto code = collector::Code::parse(typed);
    if (!code)
        co_return std::unexpected(
            invalid("Enter the pairing code as the collector shows it, such as Q2XN-5HTA-W8GJ-3PRC."));

    // What the blocking thread hands back: the fingerprint seen on the channel and the server's
    // description of itself.
    struct Paired {
        std::string fingerprint;
        pb::HostInfo info;
    };
    // Copies everything it uses, as it runs on another thread than the coroutine.
    auto work = [identity = *identity, trimmed, port, code = *code]() -> AppResult<Paired> {
        auto outcome = collector::channel(identity, trimmed, port, kel_collector_proto::tls::Pin::code(code));
        if (!outcome.client) {
            // Only a certificate that fails the code is another server; a failure after a match is the link's.
            if (outcome.seen && !code.matches_fingerprint(*outcome.seen))
                return std::unexpected(invalid("The server at " + collector::address(trimmed, port) +
                                               " does not match this pairing code. Check the address, and use the "
                                               "newest code from `kel-data-collector pair` on that server."));
            return std::unexpected(collector::unreachable(trimmed, port, outcome.client.error()));
        }
        pb::PairRequest request;
        // The secret is sent only once the channel pinned to the code is open, so a server with
        // another certificate does not receive it.
        request.set_secret(code.secret);
        request.set_name("K-EL Secure Data on " + collector::this_computer());
        auto reply = outcome.client->pair(request);
        if (!reply) return std::unexpected(collector::status_error("Pairing", reply.error()));
        // A record without an id could never be told apart from the next one.
        if (!reply->has_info() || reply->info().collector_id().empty())
            return std::unexpected(invalid("The collector did not describe the server."));
        // The description comes from the other side and is stored and shown afterwards, so it has
        // to pass this check first.
        if (auto bounded = collector::check_description(reply->info(), collector::address(trimmed, port)); !bounded)
            return std::unexpected(bounded.error());
        return Paired{outcome.seen.value_or(""), reply->info()};
    };
    auto paired = co_await app.runtime.blocking(work);
    if (!paired) co_return std::unexpected(paired.error());
    // The empty argument is the connection id: a collector paired by hand belongs to no SSH
    // connection, unlike one from install().
    auto link = collector::link_from(paired->info, trimmed, port, paired->fingerprint, "", service->now());
    auto saved = collector::save_link(app.sync_wiring, *service, link);
    if (auto stored = co_await std::move(saved); !stored) co_return std::unexpected(stored.error());
    co_return collector::paired_view(link, collector::host_view(paired->info), "", {});
}

// Removes a collector in three steps: refuse while plans use it, tell the collector to drop this
// client, delete the local link. The second step may fail without stopping the third.
asio::awaitable<AppResult<void>> forget(run::App& app, std::shared_ptr<SyncService> service, std::string id) {
    auto lookup = collector::find_link(*service, id);
    auto link = co_await std::move(lookup);
    if (!link) co_return std::unexpected(link.error());
    {
        // The block gives the read lock back before the network call, and before the write lock is
        // asked for further down.
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        const auto names = collector::plans_using(store->data(), id);
        if (!names.empty()) {
            std::string joined;
            // Puts a comma before every name but the first, as in "Nightly, Weekly".
            for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
            co_return std::unexpected(invalid("Used by " + joined + ". Delete or change those plans first."));
        }
    }
    // As far as it can be reached; a silent collector holds this back 20 s at most.
    auto tell = [service, link = *link](std::shared_ptr<std::atomic<bool>>) {
        // Each failure gives false, and the caller drops that result: a server that no longer
        // exists must not keep its link here for good.
        auto identity = collector::identity(*service);
        if (!identity) return false;
        auto client = collector::connect(link, *identity);
        if (!client) return false;
        pb::ClientRef ref;
        // The collector knows its clients by certificate, so this computer names its own
        // fingerprint.
        ref.set_fingerprint(kel_collector_proto::tls::fingerprint(identity->cert));
        return client->remove_client(ref).has_value();
    };
    // The wait is limited because a server that is switched off may not refuse the connection but
    // simply stay silent.
    co_await app.runtime.blocking_within(20s, tell);
    AppResult<void> removed;
    {
        auto store = co_await service->store.write();
        auto step = [&](store::SyncData& data) { return store::forget_collector(data, id); };
        removed = store->change(step);
    }
    if (!removed) co_return removed;
    // Called only after a successful change, and after the block above has released the write
    // lock.
    syncjobs::changed(app.sync_wiring);
    co_return AppResult<void>{};
}

// Reads the server's description and brings the stored link into line with it, first the system
// and version, then the id. The first save still goes under the old id, which is the one the
// rename looks for.
asio::awaitable<AppResult<json::Ordered>> info(run::App& app, std::shared_ptr<SyncService> service, std::string id) {
    auto lookup = collector::find_link(*service, id);
    auto link = co_await std::move(lookup);
    if (!link) co_return std::unexpected(link.error());
    auto identity = co_await client_identity(app, service);
    if (!identity) co_return std::unexpected(identity.error());
    auto work = [link = *link, identity = *identity] { return collector::read_info(link, identity); };
    auto host = co_await app.runtime.blocking(work);
    if (!host) co_return std::unexpected(host.error());

    model::CollectorLink refreshed = *link;
    refreshed.os = host->os();
    refreshed.os_name = host->os_name();
    refreshed.version = host->version();
    // Compares the whole link, so an unchanged server causes no write to the store.
    if (refreshed != *link) {
        auto saved = collector::save_link(app.sync_wiring, *service, refreshed);
        if (auto stored = co_await std::move(saved); !stored) co_return std::unexpected(stored.error());
    }
    // Happens, for example, after an install that could not read the description: the link was
    // stored under the first 32 characters of the fingerprint and now gets the collector's own id.
    // An empty id is ignored.
    if (!host->collector_id().empty() && host->collector_id() != link->id) {
        AppResult<void> moved;
        {
            auto store = co_await service->store.write();
            auto step = [&](store::SyncData& data) -> AppResult<void> {
                // Tested in the same store change as the rename, so no other link can take the id
                // between the two.
                if (auto taken = collector::id_taken(data, host->collector_id(), link->fingerprint,
                                                     collector::address(link->host, link->port)))
                    return std::unexpected(std::move(*taken));
                return store::rename_collector(data, link->id, host->collector_id(), host->hostname());
            };
            moved = store->change(step);
        }
        if (!moved) co_return std::unexpected(moved.error());
        syncjobs::changed(app.sync_wiring);
    }
    co_return collector::host_view(*host);
}

// Sends the settings, then follows the collector if its port moved. The link must change with the
// port, or later calls would go on using the old one.
asio::awaitable<AppResult<json::Ordered>> configure(run::App& app, std::shared_ptr<SyncService> service, std::string id,
                                                    ConfigInput input) {
    auto lookup = collector::find_link(*service, id);
    auto link = co_await std::move(lookup);
    if (!link) co_return std::unexpected(link.error());
    auto identity = co_await client_identity(app, service);
    if (!identity) co_return std::unexpected(identity.error());
    // The message is built here, before the work moves to the blocking thread.
    auto work = [link = *link, identity = *identity, config = config_of(input)]() -> AppResult<pb::Config> {
        auto client = collector::connect(link, identity);
        if (!client) return std::unexpected(client.error());
        auto answered = client->set_config(config);
        if (!answered) return std::unexpected(collector::status_error("Changing the settings", answered.error()));
        return std::move(*answered);
    };
    auto answered = co_await app.runtime.blocking(work);
    if (!answered) co_return std::unexpected(answered.error());
    // Made from the collector's answer and not from the input, so the page shows the settings the
    // collector reports.
    json::Ordered view = collector::config_view(&*answered);
    const auto port = view["port"].get<std::uint16_t>();
    // Port 0 in the answer is not taken over. With a link on 9000 and an answer of 9100, the link
    // is saved with 9100 and tried there.
    if (port != 0 && port != link->port) {
        model::CollectorLink moved = *link;
        moved.port = port;
        // Saved before the test below, so that the new port is kept even when the collector cannot
        // be reached yet.
        auto saved = collector::save_link(app.sync_wiring, *service, moved);
        if (auto stored = co_await std::move(saved); !stored) co_return std::unexpected(stored.error());
        // Gives the collector a moment to open the new port before it is tried.
        co_await pause(1500ms);
        // Only whether the call succeeds matters; the description it returns is not used. A
        // failure is reported although the settings and the link have already changed, which the
        // message makes clear.
        auto again = [moved, identity = *identity] { return collector::read_info(moved, identity); };
        if (auto reached = co_await app.runtime.blocking(again); !reached)
            co_return std::unexpected(invalid("The collector now listens on port " + std::to_string(port) +
                                              ", but K-EL Secure Data cannot reach it there: " + reached.error().display()));
    }
    co_return view;
}

// Asks the collector named in the source to test that source. Nothing is stored.
asio::awaitable<AppResult<json::Ordered>> check(run::App& app, std::shared_ptr<SyncService> service,
                                                model::ImageSource source) {
    auto lookup = collector::find_link(*service, source.collector_id);
    auto link = co_await std::move(lookup);
    if (!link) co_return std::unexpected(link.error());
    auto identity = co_await client_identity(app, service);
    if (!identity) co_return std::unexpected(identity.error());
    // Opening the channel and asking share one piece of work, so the client stays on the blocking
    // thread. Only the second failure is put down to the check itself.
    auto work = [link = *link, identity = *identity, request = collector::image_request(source)]() -> AppResult<pb::CheckReply> {
        auto client = collector::connect(link, identity);
        if (!client) return std::unexpected(client.error());
        auto reply = client->check(request);
        if (!reply) return std::unexpected(collector::status_error("Checking the server", reply.error()));
        return std::move(*reply);
    };
    auto reply = co_await app.runtime.blocking(work);
    if (!reply) co_return std::unexpected(reply.error());
    co_return collector::check_view(*reply);
}

// Installs a collector over an existing SFTP connection's SSH sign-in and stores the link. The
// link comes from the collector's description if it could be read, otherwise from the installer's
// report alone.
asio::awaitable<AppResult<json::Ordered>> install(run::App& app, std::shared_ptr<SyncService> service,
                                                  std::string connection_id, std::uint16_t port, bool sudo) {
    // Unix systems usually reserve ports below 1024 for privileged processes. The upper bound
    // comes from the 16-bit type.
    if (port < 1024) co_return std::unexpected(invalid("Choose a port from 1024 to 65535."));
    collector::InstallRequest request;
    {
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(invalid(*error));
        auto found = store->data().connection(connection_id);
        if (!found) co_return std::unexpected(found.error());
        // Copied, because the lock ends with this block while the installation goes on using the
        // connection.
        request.connection = **found;
    }
    // Must come before the std::get further down, which throws when the account is not an SFTP
    // one.
    if (request.connection.kind.type() != model::ConnectionType::sftp)
        co_return std::unexpected(invalid("Choose an SFTP connection: its SSH sign-in reaches the server."));
    auto identity = co_await client_identity(app, service);
    if (!identity) co_return std::unexpected(identity.error());
    request.password = service->secret(connection_id);
    request.sudo = sudo;
    request.port = port;
    request.places.cache = service->data_dir() / "collector";
    // Without an update feed the release place stays unset, and the installer has to do with the
    // other places in the request.
    if (const auto feed = collector::update_feed()) request.places.release = collector::release_latest(*feed);

    auto work = [request, identity = *identity] { return collector::install_over_ssh(request, identity); };
    auto installed = co_await app.runtime.blocking(std::move(work));
    if (!installed) co_return std::unexpected(installed.error());
    const auto& report = installed->report;
    // The collector runs on the server that SSH reached, so its address is the connection's host
    // with the port from the report.
    const std::string host(util::trim(std::get<model::Sftp>(request.connection.kind.account).host));
    model::CollectorLink link;
    std::optional<json::Ordered> info;
    if (installed->info) {
        if (auto bounded = collector::check_description(*installed->info, collector::address(host, report.port)); !bounded)
            co_return std::unexpected(bounded.error());
        // A copy, because the id may have to be filled in before both the link and the view are
        // made from it.
        pb::HostInfo described = *installed->info;
        // A collector that names no id is known by the one its installer reported.
        if (described.collector_id().empty()) described.set_collector_id(report.collector_id);
        link = collector::link_from(described, host, report.port, report.fingerprint, connection_id, service->now());
        info = collector::host_view(described);
    } else {
        // No description was read, so the start of the fingerprint serves as the id until info()
        // learns the real one. A fingerprint of 64 characters, for instance, gives its first half.
        link.id = report.fingerprint.substr(0, 32);
        link.name = request.connection.name;
        link.host = host;
        link.port = report.port;
        link.fingerprint = report.fingerprint;
        link.os = "linux";
        link.version = report.version;
        link.paired_at = service->now();
        link.connection_id = connection_id;
    }
    auto saved = collector::save_link(app.sync_wiring, *service, link);
    if (auto stored = co_await std::move(saved); !stored) co_return std::unexpected(stored.error());
    // The info is empty when no description was read. The warning and the notes go along, so a
    // partly successful install still tells the user what happened.
    co_return collector::paired_view(link, std::move(info), installed->warning, report.notes);
}

}  // namespace

// Each argument is checked before the service is looked up, here and in the commands below.
// Argument and lookup errors return directly, while the outcome of the work goes through
// run::answer.
asio::awaitable<run::Outcome> collector_install(run::App& app, run::Args args) {
    auto connection_id = args.required<std::string>("connectionId");
    if (!connection_id) co_return std::unexpected(connection_id.error());
    auto port = args.required<std::uint16_t>("port");
    if (!port) co_return std::unexpected(port.error());
    auto sudo = args.required<bool>("sudo");
    if (!sudo) co_return std::unexpected(sudo.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    // Kept in a variable rather than written inside the co_await, where g++ 12 destroys
    // temporaries twice.
    auto task = install(app, *service, std::move(*connection_id), *port, *sudo);
    co_return run::answer(co_await std::move(task));
}

// Answers from the store alone and contacts no collector, so versions and names are those last
// saved. The read lock stays until the list is built, since the loop refers to the stored data.
asio::awaitable<run::Outcome> collector_list(run::App& app, run::Args) {
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto store = co_await (*service)->store.read();
    if (const auto& error = store->error()) co_return std::unexpected(invalid(*error).to_json());
    json::Ordered out = json::Ordered::array();
    for (const auto& link : store->data().collectors) {
        json::Ordered view = link.to_json();
        json::Ordered plans = json::Ordered::array();
        // The same lookup that forget() uses to refuse, so the page can name the plans in the way
        // beforehand.
        for (const auto& name : collector::plans_using(store->data(), link.id)) plans.push_back(name);
        view["plans"] = std::move(plans);
        out.push_back(std::move(view));
    }
    co_return out;
}

asio::awaitable<run::Outcome> collector_pair(run::App& app, run::Args args) {
    auto host = args.required<std::string>("host");
    if (!host) co_return std::unexpected(host.error());
    auto port = args.required<std::uint16_t>("port");
    if (!port) co_return std::unexpected(port.error());
    auto code = args.required<std::string>("code");
    if (!code) co_return std::unexpected(code.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = pair(app, *service, std::move(*host), *port, std::move(*code));
    co_return run::answer(co_await std::move(task));
}

asio::awaitable<run::Outcome> collector_forget(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = forget(app, *service, std::move(*id));
    co_return run::answer(co_await std::move(task));
}

asio::awaitable<run::Outcome> collector_info(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = info(app, *service, std::move(*id));
    co_return run::answer(co_await std::move(task));
}

asio::awaitable<run::Outcome> collector_configure(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // The conversion is ConfigInput::from_json, so a missing or mistyped setting is refused before
    // the service is asked for.
    auto config = args.required<ConfigInput>("config");
    if (!config) co_return std::unexpected(config.error());
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = configure(app, *service, std::move(*id), std::move(*config));
    co_return run::answer(co_await std::move(task));
}

asio::awaitable<run::Outcome> collector_check(run::App& app, run::Args args) {
    auto source = args.required<model::Source>("source");
    if (!source) co_return std::unexpected(source.error());
    // The pointer leads into source, which lives in this frame. check() takes its own copy of the
    // image source.
    const auto* image = std::get_if<model::ImageSource>(&source->what);
    // Another kind of source is well formed but names no collector to ask, so it is reported as a
    // wrong argument.
    if (image == nullptr) co_return std::unexpected(args.invalid("source", "expected a server-image source"));
    auto service = registered(app);
    if (!service) co_return std::unexpected(service.error().to_json());
    auto task = check(app, *service, *image);
    co_return run::answer(co_await std::move(task));
}

run::Outcome collector_installers(run::App&, const run::Args&) {
    const auto feed = collector::update_feed();
    auto installers = feed ? collector::installers_from_feed(*feed) : std::nullopt;
    // Null covers both a missing feed and a feed that yields no installers; the page gets no error
    // in either case.
    return installers ? run::Outcome(std::move(*installers)) : run::Outcome(json::Ordered(nullptr));
}

}  // namespace commands::collectors
