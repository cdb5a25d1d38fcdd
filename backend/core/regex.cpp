#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tw::regex {

namespace {

// PCRE2 refuses a null pointer even for an empty text on older releases.
PCRE2_SPTR bytes_of(std::string_view text) {
    return reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : "");
}

std::string message_of(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    bool unicode = false;

    ~Code() { pcre2_code_free(code); }

    [[nodiscard]] MatchData match_data() const {
        return MatchData(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    }
};

Regex::Regex(std::string_view pattern, Options options) : code_(std::make_unique<Code>()) {
    uint32_t flags = 0;
    if (options.letter_case == Case::Insensitive) flags |= PCRE2_CASELESS;
    if (options.text == Text::Unicode) flags |= PCRE2_UTF | PCRE2_UCP;
    code_->unicode = options.text == Text::Unicode;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(bytes_of(pattern), pattern.size(), flags, &error, &offset, nullptr);
    if (!code_->code) error_ = message_of(error) + " at offset " + std::to_string(offset);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
    if (!code_ || !code_->code || start > subject.size()) return std::nullopt;
    MatchData data = code_->match_data();
    if (!data) return std::nullopt;
    int rc = pcre2_match(code_->code, bytes_of(subject), subject.size(), start, 0, data.get(), nullptr);
    if (rc <= 0) return std::nullopt;  // no match, or a failure such as broken UTF-8
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match m;
    m.offset = ovector[0];
    m.groups.reserve(static_cast<std::size_t>(rc));
    for (int i = 0; i < rc; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) {
            m.groups.emplace_back();
            continue;
        }
        m.groups.emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t at = 0;
    while (auto m = find(subject, at)) {
        at = m->end();
        if (m->whole().empty()) {
            if (at >= subject.size()) {
                out.push_back(std::move(*m));
                break;
            }
            // Past one character, so an empty match cannot repeat forever (nor split a sequence).
            ++at;
            if (code_->unicode)
                while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
        }
        out.push_back(std::move(*m));
    }
    return out;
}

std::expected<std::string, std::string> Regex::replace_all(std::string_view subject,
                                                           std::string_view replacement) const {
    if (!code_ || !code_->code) return std::unexpected(error_);
    constexpr uint32_t FLAGS = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // Room for the usual case, where the text does not grow; PCRE2 says how much when it does.
    std::string out(subject.size() + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_->code, bytes_of(subject), subject.size(), 0, FLAGS, nullptr, nullptr,
                                  bytes_of(replacement), replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                                  &length);
        if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
            out.assign(length, '\0');
            continue;
        }
        if (rc < 0) return std::unexpected(message_of(rc));
        out.resize(length);
        return out;
    }
    return std::unexpected(message_of(PCRE2_ERROR_NOMEMORY));
}

}  // namespace tw::regex
