#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace test {

// Reads a record from JSON text the way the store reads it.
template <class T>
json::Result<T> read_json(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return T::from_json(*value);
}

// The record, failing the test when it does not read.
template <class T>
T must_read(std::string_view text) {
    auto read = read_json<T>(text);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message) << " in " << text;
    return read ? *read : T{};
}

template <class T>
std::string compact(const T& record) {
    return json::dump_compact(record.to_json());
}

}  // namespace test
