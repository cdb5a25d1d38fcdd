#pragma once
// Forgiving readers for outside JSON (Canvas objects, model replies, stored bodies): a missing key,
// a null or a value of another type reads as absent, never as an exception.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The member `key` of an object, or none (not an object, no such key, or null).
[[nodiscard]] inline const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

[[nodiscard]] std::optional<std::string> text(const Json& object, std::string_view key);
// An integer member; an integral float (3.0) counts, other numbers and numeric strings do not.
[[nodiscard]] std::optional<std::int64_t> integer(const Json& object, std::string_view key);
[[nodiscard]] std::optional<double> number(const Json& object, std::string_view key);
[[nodiscard]] std::optional<bool> boolean(const Json& object, std::string_view key);

// An optional value as JSON: the value, or null.
template <typename T>
[[nodiscard]] Ordered or_null(const std::optional<T>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

}  // namespace tw::json

namespace tw::json {

// JSON text written straight into a string, for answers too hot to build as a document first.
// Commas are placed for the caller; strings are escaped as the document dump escapes them
// (UTF-8 kept, control characters escaped, ill-formed UTF-8 replaced by U+FFFD); a non-finite
// number is written as null.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object() { return open('{'); }
    Writer& end_object() { return close('}'); }
    Writer& begin_array() { return open('['); }
    Writer& end_array() { return close(']'); }

    // The member name of the next value: the program's own, which needs no escaping.
    Writer& key(std::string_view name) {
        separate();
        out_ += '"';
        out_.append(name);
        out_.append("\":", 2);
        after_key_ = true;
        return *this;
    }

    Writer& null();
    Writer& value(bool b);
    template <std::integral I>
    requires(!std::same_as<I, bool>) Writer& value(I n) { return integer(static_cast<std::int64_t>(n)); }
    Writer& value(double d);
    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }

    template <typename T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    template <typename T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

private:
    Writer& open(char bracket);
    Writer& close(char bracket);
    Writer& integer(std::int64_t n);
    void separate() {
        if (after_key_) {
            after_key_ = false;
        } else if (!filled_.empty()) {
            if (filled_.back()) out_ += ',';
            filled_.back() = 1;
        }
    }
    void string(std::string_view s);
    void string_repaired(std::string_view s);

    std::string& out_;
    // One entry per open container: whether it holds a value yet.
    std::vector<unsigned char> filled_;
    bool after_key_ = false;
};

}  // namespace tw::json
