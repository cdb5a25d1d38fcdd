#pragma once
// The HTML named character references (&amp;, &nbsp;, &notin; ...), generated into html_entities.cpp
// by scripts/gen-html-entities.py. Only the tokenizer reads this table.

#include <cstddef>
#include <cstdint>

namespace tw::html::detail {

struct NamedEntity {
    std::uint16_t name_offset;  // into NAMED_ENTITY_NAMES
    std::uint8_t name_length;   // with the final ';' when the name has one
    std::uint8_t value_length;  // bytes of UTF-8 in value
    char value[8];
};

extern const char NAMED_ENTITY_NAMES[];
// Sorted by name in byte order.
extern const NamedEntity NAMED_ENTITIES[];
extern const std::size_t NAMED_ENTITY_COUNT;
// Index range of the names that start with each letter: A-Z at 0-25, a-z at 26-51, end at 52.
extern const std::uint16_t NAMED_ENTITY_LETTER_START[53];

}  // namespace tw::html::detail
