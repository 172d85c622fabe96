#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace s3 {

// A failed storage request. The kind gives the fixed one-line description;
// service answers also carry the HTTP status and what the error body said.
class Error {
public:
    enum class Kind : std::uint8_t {
        Construction,  // "failed to construct request"
        Timeout,       // "request has timed out"
        Dispatch,      // "dispatch failure": not sent, or the connection failed
        Response,      // "response error": an answer arrived but could not be read
        Service,       // "service error": the service answered with an error status
        Streaming,     // "streaming error": the object body broke off while being read
    };

    Error(Kind kind, std::string cause) : kind_(kind) {
        if (!cause.empty()) causes_.push_back(std::move(cause));
    }

    static Error service(int status, std::string code, std::string message, std::string request_id = {});
    static Error cancelled();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] int status() const { return status_; }             // 0 when no answer arrived
    [[nodiscard]] const std::string& code() const { return code_; }  // empty when the service gave none
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::string& request_id() const { return request_id_; }
    [[nodiscard]] bool is_cancelled() const { return cancelled_; }
    [[nodiscard]] bool is_service() const { return kind_ == Kind::Service; }
    [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

    // The fixed one-line description of the kind, e.g. "service error".
    [[nodiscard]] std::string_view summary() const;
    // What the service said, "{code}: {message}" ("S3Error" and "Request failed" stand in for
    // a missing part); the one-line description when no error answer arrived.
    [[nodiscard]] std::string service_text() const;
    // The description followed by each cause after ": " and a diagnostic in
    // parentheses: "service error: AccessDenied: Access Denied (status 403)".
    [[nodiscard]] std::string report() const;

    Error& with_cause(std::string cause) {
        causes_.push_back(std::move(cause));
        return *this;
    }
    Error& with_status(int status) {
        status_ = status;
        return *this;
    }

private:
    Kind kind_;
    int status_ = 0;
    std::string code_;
    std::string message_;
    std::string request_id_;
    bool cancelled_ = false;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace s3
