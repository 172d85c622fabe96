#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "util/json.hpp"

namespace run {

// One key of a command's argument struct and the member it fills.
template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A command's answer: a JSON value, or the rejection value (a JSON string).
using Outcome = std::expected<json::Ordered, json::Ordered>;
using Reply = std::function<void(Outcome)>;

// The JSON arguments of one invocation, read by their camelCase keys. Errors
// are the full rejection text, so a command only has to pass them on.
class Args {
public:
    Args(std::string_view command, json::Value object) : command_(command), object_(std::move(object)) {}

    template <class T>
    [[nodiscard]] std::expected<T, json::Ordered> required(std::string_view key) const {
        const json::Value* value = find(key);
        if (value == nullptr) return std::unexpected(missing(key));
        return decoded<T>(key, *value);
    }

    // A missing key or null gives nothing.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, json::Ordered> optional(std::string_view key) const {
        const json::Value* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<T>{};
        auto out = decoded<T>(key, *value);
        if (!out) return std::unexpected(out.error());
        return std::optional<T>(std::move(*out));
    }

    // Reads an argument struct whose static fields() lists its keys in order;
    // an std::optional member accepts a missing key or null. The first bad key is the error.
    template <class T>
    [[nodiscard]] std::expected<T, json::Ordered> read() const {
        T out{};
        std::optional<json::Ordered> failure;
        std::apply([&](const auto&... fields) { (read_field(out, fields, failure) && ...); }, T::fields());
        if (failure) return std::unexpected(std::move(*failure));
        return out;
    }

    [[nodiscard]] std::string_view command() const { return command_; }
    [[nodiscard]] const json::Value& raw() const { return object_; }
    // The rejection of the argument key, for a command that reads it in a form of its own.
    [[nodiscard]] json::Ordered invalid(std::string_view key, std::string_view reason) const;

private:
    [[nodiscard]] const json::Value* find(std::string_view key) const;
    [[nodiscard]] json::Ordered missing(std::string_view key) const;

    template <class Out, class T, class M>
    bool read_field(Out& out, const Field<T, M>& field, std::optional<json::Ordered>& failure) const {
        if constexpr (is_optional_v<M>) {
            auto value = optional<typename M::value_type>(field.key);
            if (!value) {
                failure = std::move(value.error());
                return false;
            }
            out.*field.member = std::move(*value);
        } else {
            auto value = required<M>(field.key);
            if (!value) {
                failure = std::move(value.error());
                return false;
            }
            out.*field.member = std::move(*value);
        }
        return true;
    }

    template <class T>
    std::expected<T, json::Ordered> decoded(std::string_view key, const json::Value& value) const {
        auto out = json::decode<T>(value);
        if (!out) return std::unexpected(invalid(key, out.error().message));
        return std::move(*out);
    }

    std::string command_;
    json::Value object_;
};

// Turns a command's result into its answer: a value becomes JSON (nothing
// becomes null), an AppError its display text.
template <class T>
Outcome answer(AppResult<T> result) {
    if (!result) return std::unexpected(result.error().to_json());
    if constexpr (std::is_void_v<T>) {
        return json::Ordered(nullptr);
    } else {
        return json::Ordered(std::move(*result));
    }
}

enum class Mode { Sync, Async };

struct Command {
    std::string_view name;
    int position;
    Mode mode;
    Outcome (*sync)(App&, const Args&) = nullptr;
    asio::awaitable<Outcome> (*async)(App&, Args) = nullptr;
};

// Runs the command named exactly `name`; returns false, without answering,
// when there is none.
[[nodiscard]] bool dispatch(App& app, std::string_view name, json::Value args, Reply reply);

// dispatch, answering an unknown name with "Command {} not found" as the shell does.
void invoke(App& app, std::string_view name, json::Value args, Reply reply);

// Every registered command, in registration order.
[[nodiscard]] std::span<const Command> commands();

}  // namespace run
