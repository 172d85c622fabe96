/*
 * Turns text into a JSON value under stricter rules than the library's own, and words values and
 * mismatches for error messages. parse_strict hooks a callback into the library's parser; the
 * callback throws private types to stop early, and the catch blocks turn each exception into an
 * Error, so a bad document comes back as a result. The dump functions share one policy for invalid
 * UTF-8.
 */
#include "util/json.hpp"

#include <vector>
#include <unordered_set>

namespace json {

namespace {

struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    // One set of seen keys per open object; arrays need no entry because keys
    // only ever arrive inside the innermost open object.
    std::vector<std::unordered_set<std::string>> open_objects;
    auto check = [&](int depth, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::array_start:
                // The outermost array or object has depth 0, so 128 nested levels pass and the
                // 129th is refused.
                if (depth >= max_depth) throw TooDeep{};
                break;
            case Value::parse_event_t::object_start:
                if (depth >= max_depth) throw TooDeep{};
                open_objects.emplace_back();
                break;
            case Value::parse_event_t::object_end: open_objects.pop_back(); break;
            case Value::parse_event_t::key:
                // insert reports false for a key already in the set: {"a":1,"a":2} stops at the
                // second a, while {"a":{"a":1}} passes because the inner object has its own set.
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        // True tells the parser to keep the value; false would silently drop it.
        return true;
    };
    try {
        // Exceptions thrown by check pass through parse to the handlers below. parse_error derives
        // from Value::exception, so its handler has to come first.
        return Value::parse(text.begin(), text.end(), check);
    } catch (const TooDeep&) {
        return std::unexpected(Error{std::string(too_deep)});
    } catch (const DuplicateKey& duplicate) {
        return std::unexpected(Error{"duplicate key `" + duplicate.key + "`"});
    } catch (const Value::parse_error& error) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string message = error.what();
        if (const auto pos = message.find("] "); pos != std::string::npos) message.erase(0, pos + 2);
        return std::unexpected(Error{std::move(message)});
    } catch (const Value::exception& error) {
        return std::unexpected(Error{error.what()});
    }
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
        // dump_compact replaces invalid UTF-8, where a plain dump would throw while an error is
        // being worded.
        case Value::value_t::string: return "string " + dump_compact(value);
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Result<Fields> Fields::of(const Value& value, std::string_view expected) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
    // Fields keeps a pointer to value, so value must outlive it.
    return Fields(value);
}

std::string dump_compact(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump_pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }
std::string dump_compact(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string dump_pretty(const Ordered& value) { return value.dump(2, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace json
