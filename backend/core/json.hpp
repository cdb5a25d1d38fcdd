#pragma once
// Forgiving readers for outside JSON (Canvas objects, model replies, stored bodies): a missing key,
// a null or a value of another type reads as absent, never as an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
