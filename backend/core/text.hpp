#pragma once
// Small text helpers shared by every module. White space is Unicode's, not only ASCII's: a name
// typed with a no-break space or an ideographic space around it is still "only spaces".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::text {

// The text without white space at either end (UTF-8 in and out).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) {
    return trim(text).empty();
}

// Every piece between separators, empty pieces included ("a,,b" gives "a", "", "b").
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII lower case (scheme and host names, header values).
[[nodiscard]] std::string lower(std::string_view text);
// Lower case for comparing people's names without regard to case: ASCII and the Latin letters of
// Western and Central European names (Latin-1 and Latin Extended-A: "ÁNGEL" and "ángel" compare
// equal). Other characters, and bytes that are not well-formed UTF-8, are kept as they are.
[[nodiscard]] std::string fold_case(std::string_view text);

// A whole decimal integer: an optional minus sign and digits, nothing else, within 64 bits.
// Anything else (blank, "+1", "1.0", " 1", beyond int64 either way) is absent.
[[nodiscard]] std::optional<std::int64_t> to_int(std::string_view text);

// "%2F" and friends decoded once; a '%' not followed by two hex digits stays as it is.
// `plus_is_space` is for form and query text, where '+' stands for a space.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Every byte outside the unreserved set (letters, digits, "-._~") as %XX.
[[nodiscard]] std::string percent_encode(std::string_view text);

// The bytes read as UTF-8, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, the Unicode standard's practice), so the result is always valid UTF-8.
[[nodiscard]] std::string decode_utf8(std::string_view bytes);

// The byte length of the well-formed UTF-8 sequence that starts at `i` (an ASCII byte is one),
// or 0 when none does: no overlong forms, surrogates or code points beyond U+10FFFF.
[[nodiscard]] std::size_t well_formed_length(std::string_view text, std::size_t i);

// Code points of UTF-8 text, what a reader counts as characters. A well-formed sequence counts
// once; every byte that belongs to none (a stray continuation, a cut or overlong sequence) counts
// as one of its own.
[[nodiscard]] std::size_t char_count(std::string_view text);
// The longest start of `text` that holds at most `count` characters as char_count counts them:
// never a cut inside a well-formed sequence.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// A whole file's bytes, or nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace tw::text
