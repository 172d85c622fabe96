#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "s3/http.hpp"
#include "s3/model.hpp"
#include "s3/request_error.hpp"

// What a request says in its headers and what an answer's headers say back.
namespace s3::headers {

// Every header is checked just before sending, the signed ones included.
[[nodiscard]] std::optional<Error> check_headers(const http::Headers& headers);

void add(http::Headers& headers, std::string name, const std::optional<std::string>& value);
void add_customer_key(http::Headers& headers, const std::optional<CustomerKey>& key);
void add_grants(http::Headers& headers, const Grants& grants);
void add_settings(http::Headers& headers, const ObjectSettings& settings);

// "true" in any case is true; a missing header is nothing.
[[nodiscard]] std::optional<bool> header_bool(const http::Headers& headers, std::string_view name);

// An object's head as its answer's headers tell it; unreadable numbers are left out.
[[nodiscard]] ObjectHead read_head(const http::Headers& headers);

}  // namespace s3::headers
