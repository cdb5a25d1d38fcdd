#pragma once
// Reading one `data:` chunk of a streamed answer. Chunks come by the thousand per answer and only
// five members matter, so the payload is checked and read in one pass without building a
// document. It accepts exactly what a strict JSON parser accepts (RFC 8259, UTF-8 strings), save
// that nesting deeper than MAX_DEPTH is refused.

#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.hpp"

namespace tw::ai::detail {

inline constexpr int MAX_DEPTH = 256;

struct Chunk {
    std::string content;                       // choices[0].delta.content, when a string
    std::string model;                         // the top-level model, when a string
    std::optional<Usage> usage;                // the top-level usage, when a non-empty object
    bool has_error = false;                    // the top-level error is an object
    std::optional<std::string> error_message;  // its message, when a string
};

// False when the payload is not JSON; `chunk` then holds nothing useful.
[[nodiscard]] bool read_chunk(std::string_view payload, Chunk& chunk);

}  // namespace tw::ai::detail
