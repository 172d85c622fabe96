#pragma once

#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace transfer {

// Reads the fields of one stored record in a row of calls; the first failure
// is kept and every later call does nothing.
class RecordReader {
public:
    explicit RecordReader(const json::Fields& fields) : fields_(fields) {}

    template <class T>
    void required(std::string_view key, T& out) {
        if (error_) return;
        auto value = fields_.required<T>(key);
        if (!value) error_ = value.error();
        else out = std::move(*value);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (error_) return;
        auto value = fields_.optional<T>(key);
        if (!value) error_ = value.error();
        else out = std::move(*value);
    }
    template <class T>
    void or_default(std::string_view key, T& out, T fallback) {
        if (error_) return;
        auto value = fields_.or_default<T>(key, std::move(fallback));
        if (!value) error_ = value.error();
        else out = std::move(*value);
    }

    template <class T>
    [[nodiscard]] json::Result<T> finish(T record) {
        if (error_) return std::unexpected(*error_);
        return record;
    }

private:
    const json::Fields& fields_;
    std::optional<json::Error> error_;
};

}  // namespace transfer
