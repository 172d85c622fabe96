#pragma once

#include <chrono>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "s3/s3_client.hpp"

// Storage calls packed for the runtime's blocking pool. The work functions are
// made here, outside any coroutine: g++ 12 destroys lambdas made inside a
// coroutine twice, so callers keep the result in a named variable:
//     auto call = transfer::calls::bind(client, &s3::Client::put_object, input, options);
//     auto answer = co_await runtime.blocking(std::move(call));
namespace transfer::calls {

template <class Method, class Input>
auto bind(s3::Client client, Method method, Input input, s3::CallOptions options) {
    return [client = std::move(client), method, input = std::move(input), options = std::move(options)] {
        return (client.*method)(input, options);
    };
}

// Whether a failed call used up its own time limit (rather than failing early).
[[nodiscard]] inline bool limit_reached(const s3::Error& error, std::chrono::steady_clock::time_point deadline) {
    return error.kind() == s3::Error::Kind::Timeout &&
           std::chrono::steady_clock::now() + std::chrono::milliseconds(200) >= deadline;
}

// Whether a failed write is worth once more without its permission grants: the
// service does not support them and the request carried some.
[[nodiscard]] inline bool grants_refused(const s3::Error& error, const s3::Grants& grants) {
    return error.is_service() && error.code() == "AccessControlListNotSupported" &&
           (grants.full_control || grants.read || grants.read_acp || grants.write_acp);
}

// Sends a write (PutObject, CreateMultipartUpload) under options.timeout; when
// its grants are refused and `may_drop_grants`, sends it once more without them
// within what is left of the same limit.
template <class Method, class Input>
auto send_write(runtime::Runtime& runtime, const s3::Client& client, Method method, const Input& input,
                const s3::CallOptions& options, bool may_drop_grants)
    -> asio::awaitable<decltype((client.*method)(input, options))> {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    auto call = bind(client, method, input, options);
    auto answer = co_await runtime.blocking(std::move(call));
    if (answer || !may_drop_grants || !grants_refused(answer.error(), input.settings.grants)) co_return answer;
    Input again = input;
    again.settings.grants = {};
    s3::CallOptions rest = options;
    rest.timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (rest.timeout.count() <= 0) co_return std::unexpected(s3::Error(s3::Error::Kind::Timeout, "the time limit passed"));
    auto retry = bind(client, method, again, rest);
    co_return co_await runtime.blocking(std::move(retry));
}

}  // namespace transfer::calls
