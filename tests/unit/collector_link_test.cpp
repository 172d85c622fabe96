/*
 * Exercises what this program needs to reach a collector: pairing codes, pinned identities, gRPC
 * framing, protobuf messages, and the text handling around installation. Many tests are tables of
 * input and expected output, with SCOPED_TRACE naming the row that failed. The parts build on each
 * other: a certificate gives a fingerprint, the first 40 bits of that fingerprint give half of a
 * pairing code, and a pin accepts a peer by either form. The last test adds storage, where an
 * identity is generated once, kept in the keychain and read back from there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zstd.h>

#include "collector.pb.h"
#include "collector/client.hpp"
#include "collector/install_steps.hpp"
#include "collector/installers.hpp"
#include "collector/views.hpp"
#include "grpc.hpp"
#include "fake_secret_backend.hpp"
#include "pairing.hpp"
#include "syncjobs/runs/service.hpp"
#include "test_support.hpp"
#include "tls.hpp"

namespace {

namespace pb = keldata::collector::v1;
namespace tls = kel_collector_proto::tls;
namespace grpc = kel_collector_proto::grpc;
namespace collector = syncjobs::collector;
using kel_collector_proto::pairing::Code;
using kel_collector_proto::pairing::fingerprint_part;

TEST(PairingCode, ReadsTheFormsPeopleType) {
    // The first eight characters are the secret, the last eight stand for the certificate's
    // fingerprint. Letter case, dashes, spaces and tabs do not count.
    const auto grouped = Code::parse("Q2XN-5HTA-W8GJ-3PRC");
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->secret, "Q2XN5HTA");
    EXPECT_EQ(grouped->fingerprint, "W8GJ3PRC");
    for (const char* typed : {"q2xn5htaw8gj3prc", "Q2XN 5HTA\tW8GJ 3PRC", " q2xn-5hta-w8gj-3prc "}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(Code::parse(typed), grouped);
    }
    // Misreadings of look-alike characters.
    EXPECT_EQ(Code::parse("iIlL-oOuU-0000-0000"), Code::parse("1111-00VV-0000-0000"));
    // A newline, a no-break space (bytes C2 A0), an underscore or an accented letter refuses the
    // whole code, and so does a length of 15 or 17 characters.
    for (const char* bad : {"Q2XN-5HTA-W8GJ-3PR", "Q2XN-5HTA-W8GJ-3PRCX", "Q2XN-5HTA-W8GJ\n3PRC", "Q2XN\xc2\xa0" "5HTA-W8GJ-3PRC",
                            "Q2XN_5HTA-W8GJ-3PRC", "Q2XN-5HTA-W8GJ-3PR\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Code::parse(bad));
    }
    // Printing a code for debugging must not reveal its secret half.
    EXPECT_EQ(grouped->debug().find("Q2XN5HTA"), std::string::npos);
}

TEST(PairingCode, FingerprintHalf) {
    // Ten hex digits are 40 bits, read as eight groups of five. 0123456789 gives 0, 4, 17, 20, 10,
    // 25, 28, 9, written as 04HMASW9 in an alphabet without I, L, O and U. Digits past the tenth
    // are ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"0000000000", "00000000"}, {"ffffffffff", "ZZZZZZZZ"}, {"0123456789", "04HMASW9"},
        {"8000000000", "G0000000"}, {"0123456789abcdef", "04HMASW9"}, {"FFFFFFFFFF", "ZZZZZZZZ"}};
    for (const auto& [hex, part] : cases) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(fingerprint_part(hex), part);
    }
    EXPECT_FALSE(fingerprint_part("012345678"));
    EXPECT_FALSE(fingerprint_part("01234567xz"));
    const Code code{"AAAAAAAA", "04HMASW9"};
    // The code covers the first ten digits, so the 54 after them can be anything. Changing the
    // tenth from 9 to 8 changes the last group, and the match fails.
    EXPECT_TRUE(code.matches_fingerprint("0123456789" + std::string(54, 'e')));
    EXPECT_FALSE(code.matches_fingerprint("0123456788" + std::string(54, 'e')));
}

TEST(CollectorIdentity, GeneratesThePinnedCertificate) {
    const auto identity = tls::Identity::generate("K-EL Secure Data");
    ASSERT_TRUE(identity) << identity.error();
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate variable.
    const unsigned char* p = identity->cert.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(identity->cert.size()));
    ASSERT_NE(cert, nullptr);
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, "K-EL Secure Data");
    // Equal subject and issuer names mark a self-issued certificate. It must also answer to the
    // fixed host name kel-data-collector, which differs from its common name, and must not be a
    // CA.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_check_host(cert, "kel-data-collector", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_ca(cert), 0);
    ASN1_TIME* early = ASN1_TIME_new();
    // The validity runs between two fixed dates, 1975 and 4096, not from the current time, so a
    // clock that is somewhat wrong does not make the certificate look expired.
    ASN1_TIME_set_string_X509(early, "19750101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), early), 0);
    ASN1_TIME_set_string_X509(early, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), early), 0);
    ASN1_TIME_free(early);
    char group[32] = {};
    EVP_PKEY_get_group_name(X509_get0_pubkey(cert), group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    X509_free(cert);
    EXPECT_EQ(tls::fingerprint(identity->cert).size(), 64u);
}

TEST(CollectorIdentity, PemTextRoundTrips) {
    const auto identity = tls::Identity::generate("K-EL Secure Data");
    ASSERT_TRUE(identity);
    const std::string pem = identity->to_pem();
    EXPECT_EQ(tls::Identity::from_pem(pem), *identity);

    // Reading must not depend on line endings or line width: first each LF becomes CR LF, then the
    // certificate's body is joined into one long line while the key block keeps its wrapping.
    std::string crlf, one_line;
    for (char c : pem) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    EXPECT_EQ(tls::Identity::from_pem(crlf), *identity);
    // These offsets rely on the certificate block coming first, so that the first line break ends
    // its BEGIN line.
    const auto body_start = pem.find('\n') + 1;
    const auto body_end = pem.find("-----END CERTIFICATE");
    one_line = pem.substr(0, body_start);
    for (char c : pem.substr(body_start, body_end - body_start))
        if (c != '\n') one_line += c;
    one_line += "\n" + pem.substr(body_end);
    EXPECT_EQ(tls::Identity::from_pem(one_line), *identity);

    std::string stray = pem;
    // Inside the base64 body a stray '=' is skipped, while a '*' below makes the whole text
    // unreadable.
    stray.insert(body_start + 10, "=");
    EXPECT_EQ(tls::Identity::from_pem(stray), *identity);
    std::string foreign = pem;
    foreign.insert(body_start + 10, "*");
    EXPECT_FALSE(tls::Identity::from_pem(foreign));
    // A certificate without its private key is no identity.
    EXPECT_FALSE(tls::Identity::from_pem(tls::pem_block("CERTIFICATE", identity->cert)));
}

TEST(CollectorIdentity, PemBlockLines) {
    // Lines wrap at 64 characters, which hold 48 bytes in base64. 48 bytes fill one line with no
    // blank line after it, the 49th starts a second line (AA==), and no bytes at all leave one
    // empty line.
    EXPECT_EQ(tls::pem_block("X", tls::Bytes(48, 0)), "-----BEGIN X-----\n" + std::string(64, 'A') + "\n-----END X-----\n");
    EXPECT_EQ(tls::pem_block("X", tls::Bytes(49, 0)),
              "-----BEGIN X-----\n" + std::string(64, 'A') + "\nAA==\n-----END X-----\n");
    EXPECT_EQ(tls::pem_block("X", {}), "-----BEGIN X-----\n\n-----END X-----\n");
}

TEST(CollectorIdentity, PinsCompareFingerprints) {
    const std::string seen = "ab" + std::string(62, '0');
    // Letter case does not matter in a fingerprint pin, but length does: the next pin has 63
    // digits and must not match as a prefix.
    EXPECT_TRUE(tls::Pin::fingerprint("AB" + std::string(62, '0')).accepts(seen));
    EXPECT_FALSE(tls::Pin::fingerprint("ab" + std::string(61, '0')).accepts(seen));
    // N is 21 and C is 12, so the groups 10101 01100 begin with the bits of hex ab, and the zeros
    // match the rest of the 40 bits.
    EXPECT_TRUE(tls::Pin::code(*Code::parse("0000-0000-NC00-0000")).accepts(seen));
}

TEST(CollectorLink, DialAddress) {
    // Outer spaces and brackets are stripped first; then a host holding a colon gets one pair
    // back, as an IPv6 address needs before a port. So [[host]] ends up with none.
    const std::tuple<const char*, std::uint16_t, const char*> cases[] = {
        {"db1.example.org", 19644, "db1.example.org:19644"},
        {"::1", 19644, "[::1]:19644"},
        {" [fe80::1] ", 10, "[fe80::1]:10"},
        {"[[host]]", 80, "host:80"},
    };
    for (const auto& [host, port, dial] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(collector::address(host, port), dial);
    }
}

TEST(CollectorLink, StatusSentences) {
    // With no message, a refusal is built from the step's name; with one, the trimmed message is
    // the sentence. A cancelled call ignores its message. Carriage return and line feed are
    // written out as \x0d and \x0a, so the collector's text stays on one line.
    const std::tuple<grpc::Code, const char*, const char*, const char*> cases[] = {
        {grpc::Code::not_found, "Checking the server", "", "Checking the server was refused."},
        {grpc::Code::not_found, "Checking the server", "  No such disk.  ", "No such disk."},
        {grpc::Code::unavailable, "Reading the server", "gone", "Reading the server: the collector stopped answering (gone)."},
        {grpc::Code::unknown, "Pairing", "", "Pairing failed: "},
        {grpc::Code::cancelled, "Pairing", "x", "Cancelled."},
        {grpc::Code::permission_denied, "Pairing", "No.\r\nSet-Cookie: x", "No.\\x0d\\x0aSet-Cookie: x"},
    };
    for (const auto& [code, step, message, sentence] : cases) {
        SCOPED_TRACE(sentence);
        EXPECT_EQ(collector::status_error(step, grpc::Status{code, message}).display(), sentence);
    }
}

// What protoc itself reads from our bytes.
std::string protoc_decode(std::string_view type, const std::string& bytes) {
    // Needs protoc on the PATH. If the pipe cannot be opened the result is empty, which the caller
    // sees as a failed comparison.
    const std::string input = ::testing::TempDir() + "/collector-message.bin";
    // The temporary stream ends with this statement, which flushes and closes the file before
    // protoc reads it.
    std::ofstream(input, std::ios::binary) << bytes;
    const std::string command = "protoc --decode=keldata.collector.v1." + std::string(type) + " -I " KEL_SOURCE_DIR
                                "/collector/proto " KEL_SOURCE_DIR "/collector/proto/collector.proto < " + input;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(CollectorProtocol, Encodings) {
    EXPECT_EQ(pb::ImageRequest().SerializeAsString(), "");
    pb::Config config;
    EXPECT_EQ(config.SerializeAsString(), "");
    // Touching the submessage makes it present even with no field set: 0x1a is field 3 with a
    // length-prefixed body, then comes length 0. The explicit size 2 keeps the NUL byte in the
    // expected string.
    config.mutable_limits();
    EXPECT_EQ(config.SerializeAsString(), std::string("\x1a\x00", 2));
    // 4096 MiB is 4294967296 bytes, one more than the largest 32-bit value, so a narrower field
    // would fail here.
    config.mutable_limits()->set_memory_bytes(std::uint64_t{4096} << 20);
    EXPECT_EQ(protoc_decode("Config", config.SerializeAsString()), "limits {\n  memory_bytes: 4294967296\n}\n");

    pb::HostInfo info;
    info.set_collector_id("c");
    // 0x6a is (13 << 3) | 2, followed by length 1 and the text z. Bytes of a later field must not
    // disturb the fields read before it.
    std::string future = info.SerializeAsString() + std::string("\x6a\x01z", 3);  // field 13, a text
    pb::HostInfo read;
    ASSERT_TRUE(read.ParseFromString(future));
    EXPECT_EQ(read.collector_id(), "c");
    pb::PairReply reply;
    // Zero bytes parse as a message with nothing set, so a successful parse does not prove that
    // the reply carries info.
    ASSERT_TRUE(reply.ParseFromString(""));
    EXPECT_FALSE(reply.has_info());
}

TEST(CollectorProtocol, MessagesTravelWithinTheLimit) {
    const std::string big(1 << 20, 'x');
    auto frame = grpc::encode_message(big, true);
    ASSERT_TRUE(frame);
    EXPECT_LT(frame->size(), big.size());
    grpc::Deframer deframer("zstd");
    // A frame starts with a compression flag and a four-byte length, highest byte first. Three
    // bytes are less than that header, so next() answers with no message, not an error, and goes
    // on once the rest is appended.
    deframer.append(frame->substr(0, 3));
    EXPECT_FALSE(*deframer.next());
    deframer.append(frame->substr(3));
    auto message = deframer.next();
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->body, big);
    EXPECT_EQ((*message)->wire_size, frame->size());

    // The limit applies to the size before compression, though this text would shrink far below
    // it.
    EXPECT_EQ(grpc::encode_message(std::string(grpc::max_message + 1, 'x'), true).error().code, grpc::Code::resource_exhausted);
    grpc::Deframer huge;
    // The header announces 0x00800001 bytes, which is 8388609, and is refused before any of the
    // body arrives. The size argument is needed because the literal begins with NUL bytes.
    huge.append(std::string("\0\x00\x80\x00\x01", 5));
    EXPECT_EQ(huge.next().error().code, grpc::Code::resource_exhausted);
    grpc::Deframer plain;
    // This deframer was given no encoding, so a frame with its compression flag set is an error.
    plain.append(*frame);
    EXPECT_EQ(plain.next().error().code, grpc::Code::internal);

    // A small message that inflates past the limit is stopped there.
    const std::string zeros(grpc::max_message + 1, '\0');
    std::string packed(ZSTD_compressBound(zeros.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), zeros.data(), zeros.size(), 1));
    // The header is built by hand, flag 1 and then the length from high byte to low, because
    // encode_message refuses a body this large.
    const auto n = static_cast<std::uint32_t>(packed.size());
    std::string bomb{'\1', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    grpc::Deframer inflating("zstd");
    inflating.append(bomb + packed);
    EXPECT_EQ(inflating.next().error().code, grpc::Code::resource_exhausted);
}

TEST(CollectorViews, Config) {
    pb::Config config;
    // 70000 does not fit a 16-bit port; it is shown as 0, not cut down to 4464.
    config.set_port(70000);
    // One byte under 512 MiB: whole megabytes are rounded down, giving 511.
    config.mutable_limits()->set_memory_bytes(536870911);
    const auto view = collector::config_view(&config);
    EXPECT_EQ(view["port"], 0);
    EXPECT_EQ(view["memory_mb"], 511);
    config.clear_limits();
    config.set_port(19644);
    EXPECT_EQ(collector::config_view(&config).dump(),
              R"({"port":19644,"listen":"","cpu_percent":0,"memory_mb":0,"min_free_percent":0,"work_dir":""})");
    EXPECT_EQ(collector::config_view(nullptr).dump(),
              R"({"port":0,"listen":"","cpu_percent":0,"memory_mb":0,"min_free_percent":0,"work_dir":""})");
}

TEST(CollectorInstallers, ArchitecturesSumsAndReleaseFolder) {
    const std::pair<const char*, const char*> arches[] = {
        {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {" aarch64 ", "aarch64"}, {"arm64", "aarch64"}, {"armv8l", "aarch64"}};
    for (const auto& [machine, arch] : arches) EXPECT_EQ(collector::collector_arch(machine), arch) << machine;
    EXPECT_EQ(collector::collector_arch("i686").error().display(),
              "The collector is made for x86_64 and ARM64 Linux servers; this server is i686.");

    // The sum is lowercased, the star before a name is dropped, and the first of two entries for
    // one name wins. Names are compared whole, so the .sig line does not count for the aarch64
    // binary.
    const std::string list = "ABC123  *kel-data-collector-linux-x86_64\n"
                             "def kel-data-collector-linux-x86_64\n"
                             "999 kel-data-collector-linux-aarch64.sig\r\n";
    EXPECT_EQ(collector::listed_sum(list, "kel-data-collector-linux-x86_64"), "abc123");
    EXPECT_FALSE(collector::listed_sum(list, "kel-data-collector-linux-aarch64"));

    // The file name latest.json becomes the folder latest/. Plain http, another file name or a
    // single slash after the scheme gives no result.
    EXPECT_EQ(collector::release_latest(" https://example.test/app/latest.json "), "https://example.test/app/latest/");
    for (const char* feed : {"http://example.test/app/latest.json", "https://example.test/app/feed.json", "https:/latest.json"})
        EXPECT_FALSE(collector::release_latest(feed)) << feed;
    const auto installers = collector::installers_from_feed("https://example.test/app/latest.json");
    ASSERT_TRUE(installers);
    EXPECT_EQ((*installers)["linux"], "curl -fsSL https://example.test/app/latest/install-collector.sh | sudo sh");
    EXPECT_EQ((*installers)["windows"], "powershell -ExecutionPolicy Bypass -Command \"irm "
                                        "https://example.test/app/latest/install-collector.ps1 | iex\"");
}

TEST(CollectorInstallation, ReadsWhatTheServerPrints) {
    EXPECT_EQ(collector::server_arch("Linux x86_64\n"), "x86_64");
    EXPECT_EQ(collector::server_arch("Linux armv8l"), "aarch64");
    EXPECT_EQ(collector::server_arch("Linux i686").error().display(),
              "The collector is made for x86_64 and ARM64 Linux servers; this server is i686.");
    const std::string windows = ". On Windows Server, run the installer in PowerShell, then pair with the code it shows.";
    // The system is checked before the machine: arm64 is supported, yet Darwin is refused for the
    // system.
    EXPECT_EQ(collector::server_arch("Darwin arm64").error().display(),
              "Over SSH, the collector installs on Linux servers (this one is Darwin)" + windows);
    EXPECT_EQ(collector::server_arch("").error().display(),
              "Over SSH, the collector installs on Linux servers (this one is unknown)" + windows);

    // The final newline is dropped, but a second line of output refuses the answer, as does a
    // folder without a suffix or one outside /tmp.
    EXPECT_EQ(collector::copied_folder("/tmp/kel-data-collector.a1B2c3\n"), "/tmp/kel-data-collector.a1B2c3");
    EXPECT_FALSE(collector::copied_folder("/tmp/kel-data-collector.a1B2c3\nmore\n"));
    EXPECT_FALSE(collector::copied_folder("/tmp/kel-data-collector"));
    EXPECT_FALSE(collector::copied_folder("/var/tmp/kel-data-collector.a1B2c3"));
}

TEST(CollectorInstallation, Report) {
    const std::string fingerprint(64, 'a');
    const std::string good = R"({"version":"1.2","collector_id":"c","fingerprint":")" + fingerprint + R"(","port":19644})";
    // The report is an indented line among other output, and its notes may be left out. Unknown
    // keys, as in the next report, are ignored.
    const auto read = collector::install_report("Installing...\n   " + good + "\ndone\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->port, 19644);
    EXPECT_TRUE(read->notes.empty());
    const std::string with_extra = R"({"version":"1","collector_id":"c","fingerprint":")" + fingerprint +
                                   R"(","port":1,"notes":["n"],"extra":true})";
    EXPECT_EQ(collector::install_report(with_extra)->notes, std::vector<std::string>{"n"});
    const std::string unreadable = "The collector was installed, but did not report its certificate.";
    // A later line that opens a brace but is not JSON refuses the output, even after a good
    // report. The other rows have no report, a short fingerprint, one with g, which is no hex
    // digit, a key given twice, and a port above 65535.
    const std::vector<std::string> refused{good + "\n{not json", "no report",
                                     R"({"version":"1","collector_id":"c","fingerprint":"abc","port":1})",
                                     R"({"version":"1","collector_id":"c","fingerprint":")" + std::string(64, 'g') + R"(","port":1})",
                                     R"({"version":"1","version":"2","collector_id":"c","fingerprint":")" + fingerprint + R"(","port":1})",
                                     R"({"version":"1","collector_id":"c","fingerprint":")" + fingerprint + R"(","port":70000})"};
    for (const auto& output : refused) {
        SCOPED_TRACE(output);
        EXPECT_EQ(collector::install_report(output).error().display(), unreadable);
    }
}

TEST(CollectorIdentity, KeptInTheKeychainAndNeverReplacedOnAFailedRead) {
    test::TempDir dir;
    auto service = syncjobs::SyncService::open(dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    const auto first = collector::identity(*service);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(collector::identity(*service), first);

    // A stored text without its key block is replaced by a new identity.
    ASSERT_TRUE(service->keychain().store(collector::identity_item, tls::pem_block("CERTIFICATE", first->cert)));
    const auto second = collector::identity(*service);
    ASSERT_TRUE(second);
    EXPECT_NE(second->cert, first->cert);

    // A store that cannot be read is answered, and keeps what it holds.
    std::ofstream(dir.path() / "secrets.json") << "{ not json";
    // A store that cannot be read may still hold the identity, so this is an error and no reason
    // to generate another one.
    EXPECT_FALSE(collector::identity(*service));
    std::ifstream kept(dir.path() / "secrets.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{ not json");
}

}  // namespace
