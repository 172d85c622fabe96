/*
 * Builds the failure values that storage requests return and turns them into text. The two
 * factories fill the private fields, summary() maps the kind to a fixed phrase, and report()
 * extends that phrase with causes and details. service_text() uses the stored code and message
 * instead of the causes.
 */
#include "s3/request_error.hpp"

namespace s3 {

Error Error::service(int status, std::string code, std::string message, std::string request_id) {
    Error error(Kind::Service, {});
    error.status_ = status;
    // report() prints causes, not code_ or message_, so both are joined here while they still hold
    // their text; the moves follow below.
    if (!code.empty() && !message.empty()) error.causes_.push_back(code + ": " + message);
    else if (!code.empty()) error.causes_.push_back(code);
    else if (!message.empty()) error.causes_.push_back(message);
    error.code_ = std::move(code);
    error.message_ = std::move(message);
    error.request_id_ = std::move(request_id);
    return error;
}

Error Error::cancelled() {
    // The kind alone looks like a connection failure, so a caller that treats the two differently
    // must test is_cancelled() first.
    Error error(Kind::Dispatch, "request cancelled");
    error.cancelled_ = true;
    return error;
}

std::string_view Error::summary() const {
    switch (kind_) {
        case Kind::Construction: return "failed to construct request";
        case Kind::Timeout: return "request has timed out";
        case Kind::Dispatch: return "dispatch failure";
        case Kind::Response: return "response error";
        case Kind::Service: return "service error";
        case Kind::Streaming: return "streaming error";
    }
    return "service error";
}

std::string Error::service_text() const {
    if (!is_service()) return std::string(summary());
    return (code_.empty() ? std::string("S3Error") : code_) + ": " + (message_.empty() ? std::string("Request failed") : message_);
}

std::string Error::report() const {
    std::string out(summary());
    for (const auto& cause : causes_) out += ": " + cause;
    std::string details;
    // With status 403 and request id "A1" the ending becomes " (status 403, request id A1)".
    if (status_ != 0) details = "status " + std::to_string(status_);
    if (!request_id_.empty()) details += (details.empty() ? "" : ", ") + std::string("request id ") + request_id_;
    if (cancelled_) details += (details.empty() ? "" : ", ") + std::string("cancelled");
    if (!details.empty()) out += " (" + details + ")";
    return out;
}

}  // namespace s3
