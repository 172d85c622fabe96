#pragma once

// Strict JSON reading shared by every stored file and command argument:
// duplicate keys are refused, integers are checked against their exact width,
// and records name the field that is missing or wrong.

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A reading failure, worded as the reader's message ("missing field `name`",
// "duplicate key `id`", "invalid type: integer `5`, expected a string").
struct Error {
    std::string message;
    [[nodiscard]] AppError to_app_error() const { return AppError::serialization(message); }
    // The message without the text the reader stopped at ("; last read: '...'"), which in a
    // file holding secrets can be a piece of one: only the place is kept.
    [[nodiscard]] std::string without_excerpt() const { return message.substr(0, message.find("; last read: ")); }
};

template <class T>
using Result = std::expected<T, Error>;

// Arrays and objects deeper than this are refused: nothing we read nests
// more than a few levels, and deeper values would only cost stack and memory.
inline constexpr int max_depth = 128;
inline constexpr std::string_view too_deep = "arrays and objects nest deeper than 128 levels";

// Parses text, refusing a key given twice in one object and nesting deeper than max_depth.
[[nodiscard]] Result<Value> parse_strict(std::string_view text);

// How a value is named in a type mismatch ("integer `5`", "string \"a\"", "map").
[[nodiscard]] std::string describe(const Value& value);

[[nodiscard]] Error invalid_type(const Value& value, std::string_view expected);

template <class T>
struct Decoder;

// Decodes one value into T with the reader's messages.
template <class T>
[[nodiscard]] Result<T> decode(const Value& value) {
    return Decoder<T>::decode(value);
}

template <>
struct Decoder<Value> {
    static Result<Value> decode(const Value& value) { return value; }
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Value& value) {
        if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
        return value.get<std::string>();
    }
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Value& value) {
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
        return value.get<bool>();
    }
};

template <>
struct Decoder<double> {
    static Result<double> decode(const Value& value) {
        if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
        return value.get<double>();
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
    static Result<T> decode(const Value& value) {
        constexpr auto name = integer_name<T>();
        auto out_of_range = [&](const std::string& shown) {
            return std::unexpected(Error{"invalid value: integer `" + shown + "`, expected " + std::string(name)});
        };
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(std::to_string(n));
            return static_cast<T>(n);
        }
        if (value.is_number_integer()) {
            const auto n = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0) return out_of_range(std::to_string(n));
                if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return out_of_range(std::to_string(n));
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                    return out_of_range(std::to_string(n));
            }
            return static_cast<T>(n);
        }
        return std::unexpected(invalid_type(value, name));
    }
};

template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Value& value) {
        if (value.is_null()) return std::optional<T>{};
        auto inner = Decoder<T>::decode(value);
        if (!inner) return std::unexpected(inner.error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& value) {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto decoded = Decoder<T>::decode(item);
            if (!decoded) return std::unexpected(decoded.error());
            out.push_back(std::move(*decoded));
        }
        return out;
    }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Value& value) {
        if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
        std::map<std::string, T> out;
        for (const auto& [key, item] : value.items()) {
            auto decoded = Decoder<T>::decode(item);
            if (!decoded) return std::unexpected(decoded.error());
            out.emplace(key, std::move(*decoded));
        }
        return out;
    }
};

// Reads the fields of one record; errors name the field.
class Fields {
public:
    // Fails unless value is an object.
    static Result<Fields> of(const Value& value, std::string_view expected = "a map");

    template <class T>
    [[nodiscard]] Result<T> required(std::string_view key) const {
        const auto it = object_->find(key);
        if (it == object_->end()) return std::unexpected(Error{"missing field `" + std::string(key) + "`"});
        return named<T>(key, *it);
    }

    // A missing key or null gives nothing.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const {
        const auto it = object_->find(key);
        if (it == object_->end() || it->is_null()) return std::optional<T>{};
        auto decoded = named<T>(key, *it);
        if (!decoded) return std::unexpected(decoded.error());
        return std::optional<T>(std::move(*decoded));
    }

    // A missing key or null gives fallback.
    template <class T>
    [[nodiscard]] Result<T> or_default(std::string_view key, T fallback) const {
        auto found = optional<T>(key);
        if (!found) return std::unexpected(found.error());
        return found->has_value() ? std::move(**found) : std::move(fallback);
    }

    [[nodiscard]] bool has(std::string_view key) const { return object_->contains(key); }
    [[nodiscard]] const Value& raw() const { return *object_; }

private:
    explicit Fields(const Value& object) : object_(&object) {}

    template <class T>
    static Result<T> named(std::string_view key, const Value& value) {
        auto decoded = decode<T>(value);
        if (!decoded) return std::unexpected(Error{decoded.error().message + " for field `" + std::string(key) + "`"});
        return decoded;
    }

    const Value* object_;
};

// A value, or null when there is none.
template <class T>
[[nodiscard]] Ordered or_null(const std::optional<T>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

// Compact and pretty (two-space) text; invalid UTF-8 is replaced, never thrown.
[[nodiscard]] std::string dump_compact(const Value& value);
[[nodiscard]] std::string dump_pretty(const Value& value);
[[nodiscard]] std::string dump_compact(const Ordered& value);
[[nodiscard]] std::string dump_pretty(const Ordered& value);

}  // namespace json
