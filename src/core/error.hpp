#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

// The one error type of the back end: a kind and a text. What reaches the
// page, the log and notifications is always the display text.
class AppError {
public:
    enum class Kind : std::uint8_t {
        ProfileNotFound,
        ProfileExists,
        InvalidCredentials,
        ConnectionFailed,
        S3Error,
        AccessDenied,
        KeychainError,
        IoError,
        SerializationError,
        ConfigError,
        InvalidContent,
        Sync,
    };

    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static AppError profile_not_found(std::string text) { return {Kind::ProfileNotFound, std::move(text)}; }
    static AppError profile_exists(std::string text) { return {Kind::ProfileExists, std::move(text)}; }
    static AppError invalid_credentials(std::string text) { return {Kind::InvalidCredentials, std::move(text)}; }
    static AppError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
    static AppError s3(std::string text) { return {Kind::S3Error, std::move(text)}; }
    static AppError access_denied(std::string text) { return {Kind::AccessDenied, std::move(text)}; }
    static AppError keychain(std::string text) { return {Kind::KeychainError, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::IoError, std::move(text)}; }
    static AppError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }
    static AppError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
    static AppError invalid_content(std::string text) { return {Kind::InvalidContent, std::move(text)}; }
    static AppError sync(std::string text) { return {Kind::Sync, std::move(text)}; }

    // An I/O failure, worded by the system ("No such file or directory (os error 2)").
    static AppError from_io(const std::error_code& code);
    static AppError from_errno(int error_number);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }

    // Prefix of the kind followed by the text ("S3 error: ..."); Sync has none.
    [[nodiscard]] std::string display() const;
    // Kind name and quoted text, for developer diagnostics only.
    [[nodiscard]] std::string debug() const;
    // The form sent to the page: a bare JSON string of the display text.
    [[nodiscard]] nlohmann::ordered_json to_json() const;

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    Kind kind_;
    std::string text_;
};

template <class T>
using AppResult = std::expected<T, AppError>;

// The system's message for an error code: its description and, for an error
// of the operating system, " (os error N)".
[[nodiscard]] std::string system_message(const std::error_code& code);
