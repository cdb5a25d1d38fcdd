#pragma once
// Regular expressions: PCRE2 behind one small type (std::regex is slow and has no look-behind).
// A pattern is compiled once, when the object is made, and shared freely between threads: every
// match brings its own scratch space.
//
//   static const regex::Regex course_file(R"(/courses/(\d+)/files/(\d+))");
//   if (auto m = course_file.find(link)) use(m->group(1), m->group(2));
//   for (const auto& m : anchors.find_all(html)) use(m.whole());
//   std::string safe = unsafe_chars.replace_all(name, "_").value_or("");

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::regex {

enum class Case { Sensitive, Insensitive };
// Bytes: a character is a byte and \w is ASCII. Unicode: subjects are UTF-8, and \w, \d, \s and
// case folding follow Unicode's properties; a subject that is not valid UTF-8 never matches.
enum class Text { Bytes, Unicode };

struct Options {
    Case letter_case = Case::Sensitive;
    Text text = Text::Bytes;
};

// One match inside the subject it was found in (the views point into it).
struct Match {
    std::vector<std::optional<std::string_view>> groups;  // [0] is the whole match; unset groups absent
    std::size_t offset = 0;                               // where the whole match starts in the subject

    [[nodiscard]] std::string_view whole() const { return *groups.front(); }
    // The text of group `i`; empty when the group did not take part or does not exist.
    [[nodiscard]] std::string_view group(std::size_t i) const {
        return i < groups.size() && groups[i] ? *groups[i] : std::string_view{};
    }
    [[nodiscard]] std::size_t end() const { return offset + whole().size(); }
};

class Regex {
public:
    // A pattern that does not compile matches nothing, and error() says why.
    explicit Regex(std::string_view pattern, Options options = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    [[nodiscard]] bool valid() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

    // The first match that starts at `start` or later.
    [[nodiscard]] std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
    // Every match, left to right, none overlapping; an empty match moves on by one character.
    [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;
    // Every match replaced by `replacement`, in which "$1" or "${name}" stands for a group and "$$"
    // for a dollar sign. Fails with PCRE2's reason (a subject that is not valid UTF-8 in Unicode
    // mode, a replacement naming a group that does not exist).
    [[nodiscard]] std::expected<std::string, std::string> replace_all(std::string_view subject,
                                                                      std::string_view replacement) const;

private:
    struct Code;
    std::unique_ptr<Code> code_;
    std::string error_;
};

}  // namespace tw::regex
