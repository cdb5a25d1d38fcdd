#pragma once
// HTML reduced to the plain text a reader sees.
// FIXME: replaced by the tokenizer-based reduction

#include <string>
#include <string_view>

namespace tw::html_text {

[[nodiscard]] std::string html_text(std::string_view html);

}  // namespace tw::html_text
