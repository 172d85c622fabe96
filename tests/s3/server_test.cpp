// The storage tests' server is up and its env file is what the tests read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../unit/test_support.hpp"
#include "test_env.hpp"
#include "util/fd.hpp"

namespace {

using test::s3::S3Test;

// The first line of the answer to an anonymous "GET /", read over a plain socket.
std::string status_line(std::uint16_t port) {
    // The wrapper owns the descriptor and closes it on each of the returns below.
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    // The empty line at the end tells the server that the request is complete.
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write failed";
    std::string answer(4096, '\0');
    const ssize_t got = ::read(fd.get(), answer.data(), answer.size());
    // An error (-1) or a closed connection (0) leaves an empty answer, which fails the caller's
    // comparison.
    answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(S3Test, ServerAnswersOnTheEndpointOfTheEnvFile) {
    EXPECT_FALSE(env.access_key.empty());
    EXPECT_FALSE(env.secret_key.empty());
    EXPECT_EQ(status_line(env.port), "HTTP/1.1 200 OK");
}

TEST(S3Env, MissingEnvFileIsAnErrorNotASkip) {
    {
        // The inner scope ends this override before the next one sets the same variable.
        test::ScopedEnv unset("KEL_S3_ENV", nullptr);
        const auto env = test::s3::load_s3_env();
        ASSERT_FALSE(env);
        EXPECT_EQ(env.error(), "KEL_S3_ENV is not set: run the storage tests through ctest");
    }
    test::TempDir dir;
    // The keys are looked up in the order endpoint, access key, secret key. The first two are
    // present, so the error must name the third; nothing connects to the address.
    test::write_file(dir / "env", "S3_ENDPOINT=http://127.0.0.1:9\nS3_ACCESS_KEY=a\n");
    test::ScopedEnv partial("KEL_S3_ENV", (dir / "env").c_str());
    const auto env = test::s3::load_s3_env();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), "S3_SECRET_KEY missing in " + (dir / "env").string());
}


}  // namespace
