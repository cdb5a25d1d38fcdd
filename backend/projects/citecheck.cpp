/*
 * Checks whether the bracketed source numbers in a reply are borne out by the numbered texts they
 * cite. Sources and replies pass through the same tokenizer and fact scanner, so that "Sep 20" and
 * "9/20" meet as one key whichever side wrote them. Building an Index turns each source into a
 * searchable line of words plus tables of fact keys and word stems with their positions. check()
 * then finds the markers, cuts the reply into sentences, reads a claim for each run of markers and
 * judges it against every source that run names, looking for a better source where the cited one
 * falls short. Finished indexes are shared between callers through a small cache guarded by a
 * mutex, and the index itself is read-only once built.
 */
#include "projects/citecheck.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"

namespace tw::citecheck {
namespace {

// ---- characters ----------------------------------------------------------------------------------

// The code point at `i` and its byte length; a byte that starts no well-formed sequence reads as
// U+FFFD on its own.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    // The length must never leave here as 0: the loops that walk text add it to their position,
    // and a zero step would spin for ever on a malformed byte.
    len = text::well_formed_length(s, i);
    if (len == 0) {
        len = 1;
        return 0xFFFD;
    }
    // The lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 bytes, and each later byte adds six
    // more. For "é" (C3 A9): 0xC3 & 0x1F is 3, shifted by six is 0xC0, and 0xA9 & 0x3F is 0x29,
    // which together give 0xE9.
    char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Used where quotes open and sentences end. The Tokenizer does not ask it: there a space is simply
// a character for which symbol() makes no token. No-break and zero-width spaces count too, so a
// sentence followed by one of them still ends.
bool is_space(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xA0 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters of any script count; punctuation, symbols and spaces beyond ASCII do not.
bool is_letter(char32_t c) {
    // Beyond ASCII the test works by exclusion: a code point in none of the ranges below is a
    // letter, so accented and non-Latin words stay whole. U+FFFD is excluded, so a malformed byte
    // splits a word instead of joining it.
    if (c < 0x80) return is_ascii_letter(c);
    if (c >= 0xA0 && c <= 0xBF) return false;      // Latin-1 punctuation and signs
    if (c == 0xD7 || c == 0xF7) return false;      // × ÷
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, mathematical signs, shapes
    if (c >= 0x3000 && c <= 0x303F) return false;
    if (c >= 0xFE00 && c <= 0xFE0F) return false;
    if (c == 0xFEFF || c == 0xFFFD) return false;
    return true;
}

// The em dash (U+2014) is left out on purpose of this range: symbol() makes it a break, so "12–16"
// can be read as a range while "12—16" cannot.
bool is_dash(char32_t c) {
    return c == '-' || (c >= 0x2010 && c <= 0x2013) || c == 0x2212;
}

bool is_apostrophe(char32_t c) {
    return c == '\'' || c == 0x2019;
}

// ---- words ---------------------------------------------------------------------------------------

enum class Kind { Word, Number, Time, Date, Symbol };

struct Token {
    // The default matters: read_claim() builds its break tokens by setting the text alone and
    // relies on the kind already being Symbol.
    Kind kind = Kind::Symbol;
    std::string text;  // Word: folded; Number: normalised; Time: "h:mm"; Symbol: % - , / # & … |
    // Byte offsets into the tokenized string, end exclusive. read_claim() compares them with spans
    // of the reply, and judge() cuts the wording shown in a reason out of the reply with them.
    std::size_t begin = 0;
    std::size_t end = 0;
    // A year of 0 means the date named none.
    int month = 0, day = 0, year = 0;  // Date
    // "3.0" has the text "3" but is not an integer here, which keeps it from being read as a day
    // of the month, an hour before "am" or the end of a numbered range.
    bool integer = false;              // Number: no decimal part and no thousands separator
    double value = 0;                  // Number
    bool capital = false;              // Word: written with a capital first letter
    bool upper = false;                // Word: written in capitals only ("MWF")
};

// Expects folded text and gives 0 for no month. "may" is in the table although it is also a verb,
// so a caller that could confuse the two has to look at the words around it, as
// FactScanner::step() does for "20 may".
int month_of(std::string_view w) {
    static const std::unordered_map<std::string_view, int> months = {
        {"jan", 1},  {"january", 1},  {"feb", 2},    {"february", 2},  {"mar", 3},  {"march", 3},
        {"apr", 4},  {"april", 4},    {"may", 5},    {"jun", 6},       {"june", 6}, {"jul", 7},
        {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},       {"sept", 9}, {"september", 9},
        {"oct", 10}, {"october", 10}, {"nov", 11},   {"november", 11}, {"dec", 12}, {"december", 12},
    };
    auto it = months.find(w);
    return it == months.end() ? 0 : it->second;
}

// The empty first entry lets a month's number index the table directly.
constexpr std::string_view MONTH_NAMES[] = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};

// 0 means "not a number word", so the table cannot hold "zero". Words are looked up singly:
// "twenty-five" reaches the scanner as "twenty", a dash and "five", and gives 20 and 5.
int number_word(std::string_view w) {
    static const std::unordered_map<std::string_view, int> words = {
        {"one", 1},       {"two", 2},       {"three", 3},    {"four", 4},      {"five", 5},       {"six", 6},
        {"seven", 7},     {"eight", 8},     {"nine", 9},     {"ten", 10},      {"eleven", 11},    {"twelve", 12},
        {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18},
        {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},  {"forty", 40},    {"fifty", 50},     {"sixty", 60},
        {"seventy", 70},  {"eighty", 80},   {"ninety", 90},  {"hundred", 100},
    };
    auto it = words.find(w);
    return it == words.end() ? 0 : it->second;
}

// Days of the week by name ("tuesday", "tuesdays", "tues"), as 1 (Monday) to 7. The short forms
// count only when capitalised: "sat" and "wed" are words too.
int weekday_of(const Token& t) {
    static const std::unordered_map<std::string_view, int> names = {
        {"monday", 1},     {"mondays", 1},   {"tuesday", 2},   {"tuesdays", 2}, {"wednesday", 3},
        {"wednesdays", 3}, {"thursday", 4},  {"thursdays", 4}, {"friday", 5},   {"fridays", 5},
        {"saturday", 6},   {"saturdays", 6}, {"sunday", 7},    {"sundays", 7}};
    static const std::unordered_map<std::string_view, int> short_forms = {
        {"mon", 1},  {"tue", 2},   {"tues", 2}, {"wed", 3}, {"thu", 4},
        {"thur", 4}, {"thurs", 4}, {"fri", 5},  {"sat", 6}, {"sun", 7}};
    if (t.kind != Kind::Word) return 0;
    if (auto it = names.find(t.text); it != names.end()) return it->second;
    if (auto it = short_forms.find(t.text); it != short_forms.end() && t.capital) return it->second;
    return 0;
}

// The days of a timetable's letters: "MWF", "MW", "TTh", "TR". Single letters ("F") only where a
// source is read, generously: a sentence's "F" is more likely a grade.
std::vector<int> weekday_letters(const Token& t, bool single_letters) {
    // The text is already folded, so the capitals have to be read from the flag. "TTh" and "TuTh"
    // hold small letters and fail that flag, which is why their folded forms are let through by
    // name.
    if (t.kind != Kind::Word || (!t.upper && t.text != "tth" && t.text != "tuth")) return {};
    if (t.text.size() > 6 || (t.text.size() == 1 && !single_letters)) return {};
    std::vector<int> days;
    const std::string& w = t.text;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // One letter of look-ahead tells Thursday from Tuesday. In "tth" the first t is followed
        // by another t and gives 2; the second is followed by h, gives 4 and skips the h. "tuth"
        // gives 2 and 4 as well, skipping the u and then the h.
        const bool h = i + 1 < w.size() && w[i + 1] == 'h';
        const bool u = i + 1 < w.size() && w[i + 1] == 'u';
        switch (w[i]) {
            case 'm':
                days.push_back(1);
                break;
            case 'w':
                days.push_back(3);
                break;
            case 'r':
                days.push_back(4);
                break;
            case 'f':
                days.push_back(5);
                break;
            case 't':
                days.push_back(h ? 4 : 2);
                if (h || u) ++i;
                break;
            default:
                // One foreign letter rejects the whole word, days already collected included:
                // "MLA" gives Monday for its m, then meets l and counts as no days at all.
                return {};
        }
    }
    return days;
}

// A number word a sentence is held to. "one" is left out: it is far more often "this one" or
// "one of them" than a count.
bool checked_number_word(std::string_view w) {
    // "hundred" is left out as well as "one". The leniency is one-sided: a source's "one" is still
    // indexed as 1, so a reply that writes the digit "1" can be matched by it.
    const int v = number_word(w);
    return v >= 2 && v != 100;
}

// Words that number a thing, as a canonical label ("ch" is a chapter). A numbered week or chapter
// is a claim; a numbered lab or essay is usually the name of a piece of work.
struct Label {
    // A view of a string literal, so copies of a Label stay valid for the life of the program.
    std::string_view name;
    // Set for labs, quizzes, essays and the like. read_claim() drops such a fact when a source's
    // title carries the same label and number.
    bool names_work;
};
std::optional<Label> label_of(std::string_view w) {
    static const std::unordered_map<std::string_view, Label> labels = {
        {"week", {"week", false}},
        {"weeks", {"week", false}},
        {"wk", {"week", false}},
        {"chapter", {"chapter", false}},
        {"chapters", {"chapter", false}},
        {"ch", {"chapter", false}},
        {"chap", {"chapter", false}},
        {"unit", {"unit", false}},
        {"units", {"unit", false}},
        {"module", {"module", false}},
        {"modules", {"module", false}},
        {"part", {"part", false}},
        {"parts", {"part", false}},
        {"section", {"section", false}},
        {"sections", {"section", false}},
        {"lecture", {"lecture", false}},
        {"lectures", {"lecture", false}},
        {"lab", {"lab", true}},
        {"labs", {"lab", true}},
        {"quiz", {"quiz", true}},
        {"quizzes", {"quiz", true}},
        {"exam", {"exam", true}},
        {"exams", {"exam", true}},
        {"homework", {"homework", true}},
        {"homeworks", {"homework", true}},
        {"hw", {"homework", true}},
        {"essay", {"essay", true}},
        {"essays", {"essay", true}},
        {"project", {"project", true}},
        {"projects", {"project", true}},
        {"response", {"response", true}},
        {"responses", {"response", true}},
        {"paper", {"paper", true}},
        {"papers", {"paper", true}},
        {"assignment", {"assignment", true}},
        {"assignments", {"assignment", true}},
    };
    auto it = labels.find(w);
    if (it == labels.end()) return std::nullopt;
    return it->second;
}

// Filters both sides through content_word(), so a claim is not credited with sharing "the" or
// "which" with a source. Entries have no apostrophes because the Tokenizer strips them ("don't"
// arrives as "dont"). The test comes before stemming, so each inflected form needs its own entry,
// as with "mention", "mentioned" and "mentions".
bool is_stopword(std::string_view w) {
    static const std::unordered_set<std::string_view> words = {
        "a",
        "about",
        "above",
        "after",
        "again",
        "against",
        "all",
        "also",
        "am",
        "an",
        "and",
        "any",
        "are",
        "aren",
        "as",
        "at",
        "be",
        "because",
        "been",
        "before",
        "being",
        "below",
        "between",
        "both",
        "but",
        "by",
        "can",
        "cannot",
        "cant",
        "could",
        "couldnt",
        "did",
        "didnt",
        "do",
        "does",
        "doesnt",
        "doing",
        "dont",
        "down",
        "during",
        "each",
        "either",
        "else",
        "etc",
        "even",
        "ever",
        "every",
        "few",
        "for",
        "from",
        "further",
        "get",
        "gets",
        "got",
        "had",
        "has",
        "hasnt",
        "have",
        "havent",
        "having",
        "he",
        "her",
        "here",
        "hers",
        "him",
        "his",
        "how",
        "however",
        "i",
        "if",
        "im",
        "in",
        "into",
        "is",
        "isnt",
        "it",
        "its",
        "itself",
        "ive",
        "just",
        "least",
        "less",
        "let",
        "lets",
        "like",
        "may",
        "me",
        "might",
        "more",
        "most",
        "much",
        "must",
        "my",
        "need",
        "needs",
        "no",
        "nor",
        "not",
        "now",
        "of",
        "off",
        "on",
        "once",
        "only",
        "or",
        "other",
        "our",
        "ours",
        "out",
        "over",
        "own",
        "per",
        "pm",
        "same",
        "she",
        "should",
        "so",
        "some",
        "such",
        "than",
        "that",
        "thats",
        "the",
        "their",
        "theirs",
        "them",
        "then",
        "there",
        "these",
        "they",
        "this",
        "those",
        "through",
        "to",
        "too",
        "under",
        "until",
        "up",
        "upon",
        "us",
        "very",
        "via",
        "was",
        "wasnt",
        "we",
        "were",
        "what",
        "when",
        "where",
        "whether",
        "which",
        "while",
        "who",
        "whom",
        "why",
        "will",
        "with",
        "within",
        "without",
        "wont",
        "would",
        "you",
        "youll",
        "your",
        "youre",
        "yours",
        "yourself",
        "youve",
        // The reply's talk about its sources, which no source says of itself.
        "according",
        "copy",
        "document",
        "listed",
        "lists",
        "mention",
        "mentioned",
        "mentions",
        "note",
        "notes",
        "noted",
        "page",
        "reads",
        "say",
        "said",
        "says",
        "source",
        "sources",
        "state",
        "stated",
        "states",
    };
    return words.contains(w);
}

// A crude stem, the same on both sides, so "losing", "loses" and "lose" meet.
std::string stem(std::string w) {
    // Strictly longer than the suffix, so a word that consists of nothing but the suffix is left
    // alone.
    auto ends = [&w](std::string_view s) { return w.size() > s.size() && std::string_view(w).ends_with(s); };
    auto cut = [&w](std::size_t n) { w.erase(w.size() > n ? w.size() - n : 0); };
    // Plural and third-person endings come first, the longer before the bare "s" that they also
    // end in. "quizzes" loses three letters and becomes "quiz", "studies" becomes "study",
    // "classes" becomes "class". The bare "s" is kept after s, u and i, so "campus" and "thesis"
    // stay whole.
    if (ends("zzes")) {
        cut(3);
    } else if (ends("ies") && w.size() > 4) {
        cut(3);
        w += 'y';
    } else if (ends("sses")) {
        cut(2);
    } else if (ends("ches") || ends("shes") || ends("xes")) {
        cut(2);
    } else if (ends("s") && !ends("ss") && !ends("us") && !ends("is") && w.size() > 3) {
        cut(1);
    }
    // Runs on what the first step left, and the size limits spare short words such as "bring" and
    // "need". "grading" and "graded" both become "grad" here; "grades" is "grade" by now and joins
    // them when the final e goes.
    if (ends("ing") && w.size() > 5) {
        cut(3);
    } else if (ends("ed") && w.size() > 4) {
        cut(2);
    }
    // "submitt" from "submitted" meets "submit".
    if (w.size() > 3 && w[w.size() - 1] == w[w.size() - 2] && w.back() != 'l' && w.back() != 's') cut(1);
    // This cut has to come last so that all forms end alike: "losing" is already "los", and
    // "lose", or "loses" cut to "lose", becomes "los" here. The result need not be a word, since
    // stems are only compared with one another.
    if (ends("e") && w.size() > 3) cut(1);
    return w;
}

// ---- tokens --------------------------------------------------------------------------------------

// "007" is "7", "2.50" is "2.5", "3.0" is "3".
std::string normal_number(std::string_view whole, std::string_view fraction) {
    std::string out(whole);
    const auto first = out.find_first_not_of('0');
    // A number made of zeros alone keeps one, so "0.50" becomes "0.5" and not ".5". Both sides
    // compare these texts as strings, so each value needs a single spelling.
    out = first == std::string::npos ? "0" : out.substr(first);
    std::string frac(fraction);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
}

// from_chars leaves the value untouched when it fails, so a number too large for a double reads as
// 0. Keys are built from the text, not from this value.
double to_double(std::string_view normal) {
    double v = 0;
    std::from_chars(normal.data(), normal.data() + normal.size(), v);
    return v;
}

// -1 stands for "no usable number", whether the digits are missing or too many for an int. The
// callers' range tests for hours, months and days then reject it without a check of their own.
int to_small_int(std::string_view digits) {
    int v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && p == digits.data() + digits.size() ? v : -1;
}

// Counts ASCII digits from `i` and gives 0 at or past the end, so callers can probe ahead without
// a bounds test.
std::size_t digits_from(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j - i;
}

// Keeps a view of the text, which must outlive the run, while the tokens own copies of their
// words. Each of number(), word() and symbol() must move i_ forward by at least one byte, or run()
// would not end. An object is good for one run, since the result is moved out.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view s) : s_(s) {}

    std::vector<Token> run() {
        while (i_ < s_.size()) {
            std::size_t len = 0;
            const char32_t c = decode_at(s_, i_, len);
            // Letters and digits never share a token: "B12" becomes the word "b" and the number
            // 12.
            if (is_digit(c))
                number();
            else if (is_letter(c))
                word();
            else
                symbol(c, len);
        }
        return std::move(out_);
    }

private:
    void push(Token t) { out_.push_back(std::move(t)); }
    void push_symbol(std::string_view sym, std::size_t begin, std::size_t end) {
        Token t;
        t.kind = Kind::Symbol;
        t.text = std::string(sym);
        t.begin = begin;
        t.end = end;
        push(std::move(t));
    }

    // Characters fall into three groups. Some are tokens the scanner reads (% - , / # & and the
    // ellipsis); some, among them brackets, colons, the em dash and a line break, become "|",
    // which stops the scanner joining what stands on either side; the rest, spaces and quote marks
    // included, leave no token at all.
    void symbol(char32_t c, std::size_t len) {
        const std::size_t begin = i_;
        i_ += len;
        if (c == '%')
            push_symbol("%", begin, i_);
        else if (is_dash(c))
            push_symbol("-", begin, i_);
        else if (c == ',' || c == '/' || c == '#' || c == '&')
            push_symbol(std::string(1, static_cast<char>(c)), begin, i_);
        else if (c == 0x2026)
            push_symbol("…", begin, i_);
        else if (c == '.') {
            // i_ already stands past the first dot, so two more make an ellipsis, the same token
            // as the single character. A lone full stop leaves nothing, which is what lets "Sep.
            // 20" be read as a month followed directly by its day.
            if (s_.substr(i_).starts_with("..")) {
                i_ += 2;
                push_symbol("…", begin, i_);
            }
        } else if (c == ';' || c == ':' || c == '(' || c == ')' || c == '[' || c == ']' || c == '!' || c == '?' ||
                   c == 0x2014 || c == 0x2015 || c == 0xB7 || c == 0x2022 || c == '|' || c == '\n')
            push_symbol("|", begin, i_);
    }

    void word() {
        const std::size_t begin = i_;
        std::string raw;
        while (i_ < s_.size()) {
            std::size_t len = 0;
            const char32_t c = decode_at(s_, i_, len);
            if (is_letter(c)) {
                raw.append(s_.substr(i_, len));
                i_ += len;
                continue;
            }
            // An apostrophe between letters stays in the word ("don't", "Tuesday's").
            if (is_apostrophe(c) && i_ + len < s_.size()) {
                std::size_t next_len = 0;
                if (is_letter(decode_at(s_, i_ + len, next_len))) {
                    raw += '\'';
                    i_ += len;
                    continue;
                }
            }
            break;
        }
        // A curly apostrophe was stored as a straight one above, so a single test removes the
        // possessive in either style. "Tuesday's" becomes "tuesday" and can be a weekday; "don't"
        // becomes "dont". The "'s" must go before the remaining apostrophes are erased.
        std::string w = text::fold_case(raw);
        if (w.ends_with("'s")) w.erase(w.size() - 2);
        std::erase(w, '\'');
        Token t;
        // raw[0] exists because run() calls word() only on a letter. Case has to be taken from the
        // raw spelling, since the folded one has lost it.
        t.capital = raw[0] >= 'A' && raw[0] <= 'Z';
        t.upper = std::all_of(raw.begin(), raw.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
        t.kind = Kind::Word;
        t.text = std::move(w);
        t.begin = begin;
        t.end = i_;
        push(std::move(t));
    }

    void number() {
        // i_ stays at the first digit while `j` looks ahead, and moves only when a reading is
        // accepted. A time or date that fails its range test therefore falls through to the next
        // reading and at last to a plain number: "18/20" becomes 18, a slash, and then 20 on the
        // next round.
        const std::size_t begin = i_;
        std::size_t j = i_ + digits_from(s_, i_);
        std::string whole(s_.substr(i_, j - i_));
        bool integer = true;
        // Thousands separators: a comma and exactly three digits, not a fourth.
        while (j < s_.size() && s_[j] == ',' && digits_from(s_, j + 1) == 3) {
            // "1,200" becomes "1200" in whole. In "10, 200" a space follows the comma, no digits
            // are found there and the two numbers stay apart.
            whole.append(s_.substr(j + 1, 3));
            j += 4;
            integer = false;
        }
        std::string_view fraction;
        // A digit must follow the point, so in "worth 10." the full stop stays outside the number.
        if (j + 1 < s_.size() && s_[j] == '.' && digits_from(s_, j + 1) > 0) {
            const std::size_t n = digits_from(s_, j + 1);
            fraction = s_.substr(j + 1, n);
            j += 1 + n;
            integer = false;
        }
        // With a comma or a fraction the span is longer than the digits kept: "1,200" covers five
        // bytes and keeps four. Times and dates are tried only on a bare run of digits.
        const bool plain = j - begin == whole.size();  // digits only

        // 8:00 and 10:30 are times of day, on a twelve-hour clock.
        if (plain && j + 2 < s_.size() && s_[j] == ':' && digits_from(s_, j + 1) == 2) {
            const int h = to_small_int(whole);
            const int m = to_small_int(s_.substr(j + 1, 2));
            if (h >= 0 && h <= 24 && m >= 0 && m < 60) {
                Token t;
                t.kind = Kind::Time;
                // Hours go onto a twelve-hour clock so that two ways of writing a time share a
                // key: 13:30 and 1:30 both give "1:30", and 0:15 gives "12:15".
                const int h12 = h == 0 ? 12 : h > 12 ? h - 12 : h;
                t.text = std::to_string(h12) + ":" + std::string(s_.substr(j + 1, 2));
                t.begin = begin;
                i_ = j + 3;
                t.end = i_;
                push(std::move(t));
                return;
            }
        }
        // 9/20 and 9/20/2026 are dates; 18/20 is two numbers.
        if (plain && j + 1 < s_.size() && s_[j] == '/' && digits_from(s_, j + 1) > 0) {
            const std::size_t n2 = digits_from(s_, j + 1);
            const int a = to_small_int(whole);
            const int b = to_small_int(s_.substr(j + 1, n2));
            std::size_t k = j + 1 + n2;
            int y = 0;
            // A year counts only with two or four digits, and two mean this century: 9/20/26 gives
            // 2026. With another length the date ends after the day and the rest is read
            // separately.
            if (k + 1 < s_.size() && s_[k] == '/' && (digits_from(s_, k + 1) == 2 || digits_from(s_, k + 1) == 4)) {
                const std::size_t n3 = digits_from(s_, k + 1);
                y = to_small_int(s_.substr(k + 1, n3));
                if (n3 == 2) y += 2000;
                k += 1 + n3;
            }
            // Month first, then day. A pair outside these ranges is left as separate numbers.
            if (a >= 1 && a <= 12 && b >= 1 && b <= 31) {
                Token t;
                t.kind = Kind::Date;
                t.month = a;
                t.day = b;
                t.year = y;
                t.begin = begin;
                i_ = k;
                t.end = i_;
                push(std::move(t));
                return;
            }
        }
        // 2026-09-20, with or without a time after it.
        if (plain && whole.size() == 4 && j + 5 < s_.size() && s_[j] == '-' && digits_from(s_, j + 1) == 2 &&
            s_[j + 3] == '-' && digits_from(s_, j + 4) == 2) {
            // Because exactly two digits follow each dash, something like "2024-2025" never gets
            // here and is read as numbers around a dash. After a match, j + 6 is the end of the
            // day, so a time that follows is tokenized separately.
            const int m = to_small_int(s_.substr(j + 1, 2));
            const int d = to_small_int(s_.substr(j + 4, 2));
            if (m >= 1 && m <= 12 && d >= 1 && d <= 31) {
                Token t;
                t.kind = Kind::Date;
                t.year = to_small_int(whole);
                t.month = m;
                t.day = d;
                t.begin = begin;
                i_ = j + 6;
                t.end = i_;
                push(std::move(t));
                return;
            }
        }
        Token t;
        t.kind = Kind::Number;
        t.text = normal_number(whole, fraction);
        t.integer = integer;
        t.value = to_double(t.text);
        t.begin = begin;
        i_ = j;
        // 20th, 1st, 6th: the number itself.
        for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
            // The suffix is taken only when no letter comes after it: "20th" is one token, while
            // "10thousand" stays 10 followed by the word "thousand". substr() is valid even when
            // i_ is the end of the text, where it gives an empty view.
            if (text::lower(s_.substr(i_, 2)) == suffix) {
                std::size_t len = 0;
                if (i_ + 2 >= s_.size() || !is_letter(decode_at(s_, i_ + 2, len))) i_ += 2;
                break;
            }
        }
        t.end = i_;
        push(std::move(t));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Token> out_;
};

std::vector<Token> tokenize(std::string_view s) {
    return Tokenizer(s).run();
}

// The words and numbers as one comparable line: " w w 10 % sep 20 ", every token between
// single blanks, so a search for " a b " finds whole tokens only. Symbols other than "%" drop out,
// and so do white space, case, punctuation and quote marks; "percent" is "%", a month is its
// abbreviation, a number word its digits.
void append_stream(std::string& out, const Token& t) {
    // Each token written ends with one blank and none writes a leading one, so the caller must
    // start the line with " " for the first word to be findable as a whole word.
    switch (t.kind) {
        case Kind::Word: {
            if (t.text == "percent") {
                out += "% ";
            } else if (const int m = month_of(t.text); m != 0) {
                out.append(MONTH_NAMES[m]).append(" ");
            } else if (const int v = number_word(t.text); v != 0) {
                out.append(std::to_string(v)).append(" ");
            } else {
                out.append(t.text).append(" ");
            }
            break;
        }
        case Kind::Number:
        case Kind::Time:
            out.append(t.text).append(" ");
            break;
        case Kind::Date:
            // A date in digits stays in digits here, so a quoted "Sep 20" does not match a
            // source's "9/20". The two spellings meet as facts, through date_key().
            out.append(std::to_string(t.month)).append("/").append(std::to_string(t.day)).append(" ");
            if (t.year) out.append(std::to_string(t.year)).append(" ");
            break;
        // A break never reaches the line, so a quote matches across the source's own punctuation
        // and line breaks.
        case Kind::Symbol:
            if (t.text == "%") out += "% ";
            break;
    }
}

// ---- facts: numbers, percentages, dates, times, numbered things ---------------------------------

struct Fact {
    enum class Type { Number, Percent, Date, Time, Label, Weekday } type = Type::Number;
    std::vector<std::string> keys;  // every one must be found (a numbered range lists each)
    // Set for dates alone; the year is 0 when none was given.
    int month = 0, day = 0, year = 0;
    bool names_work = false;  // a numbered lab, quiz, essay...: maybe just the name of a work
    std::size_t begin = 0, end = 0;
    std::size_t first = 0;  // its first token's place in the scanned run
};

// Every key starts with a letter for its type and a colon, so the number 10 and 10% stay apart in
// one table. index_facts() and found_as() strip that prefix by cutting two bytes, so its length
// must not change without them.
std::string number_key(std::string_view v) {
    return "n:" + std::string(v);
}
std::string percent_key(std::string_view v) {
    return "p:" + std::string(v);
}
std::string date_key(int m, int d) {
    return "d:" + std::to_string(m) + "-" + std::to_string(d);
}
// Not among a Fact's own keys: index_facts() stores it for a source's dated facts and found_as()
// looks it up, because a reply's date may lack a year.
std::string full_date_key(int y, int m, int d) {
    return "y:" + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
}
std::string weekday_key(int day) {
    return "w:" + std::to_string(day);
}
// The number must come last, after the final colon, since index_facts() recovers it by searching
// backwards for one.
std::string label_key(std::string_view label, std::string_view v) {
    return "l:" + std::string(label) + ":" + std::string(v);
}

bool is_word(const Token& t, std::string_view w) {
    return t.kind == Kind::Word && t.text == w;
}
bool is_symbol(const Token& t, std::string_view s) {
    return t.kind == Kind::Symbol && t.text == s;
}
// The integer test turns away "3.0", whose text is a plain "3".
bool is_day(const Token& t) {
    return t.kind == Kind::Number && t.integer && t.value >= 1 && t.value <= 31 && t.text.size() <= 2;
}
bool is_year(const Token& t) {
    return t.kind == Kind::Number && t.text.size() == 4 && t.value >= 1900 && t.value <= 2100;
}

// Which sides read a number word as a number: a source, generously, or a sentence, strictly.
enum class Reading { Source, Sentence };

// The facts of a run of tokens, in order.
class FactScanner {
public:
    // Holds a reference to the tokens, so the vector must outlive the scan; the facts handed back
    // own their keys. Like the Tokenizer, it serves one run.
    FactScanner(const std::vector<Token>& t, Reading reading) : t_(t), reading_(reading) {}

    std::vector<Fact> run() {
        while (i_ < t_.size()) step();
        return std::move(out_);
    }

private:
    // Null past the end, so the look-aheads below test the pointer instead of computing bounds.
    const Token* at(std::size_t k) const { return k < t_.size() ? &t_[k] : nullptr; }

    // A number token, or a number word this side reads as one; its normal text.
    std::optional<std::string> number_at(std::size_t k) const {
        const Token* t = at(k);
        if (!t) return std::nullopt;
        if (t->kind == Kind::Number) return t->text;
        if (t->kind == Kind::Word) {
            const bool counts = reading_ == Reading::Source ? number_word(t->text) != 0 : checked_number_word(t->text);
            if (counts) return std::to_string(number_word(t->text));
        }
        return std::nullopt;
    }

    // `first` and `last` are token positions, both inclusive. The byte span taken from them is
    // what a reader sees quoted in the verdict's reason.
    void add(Fact f, std::size_t first, std::size_t last) {
        f.first = first;
        f.begin = t_[first].begin;
        f.end = t_[last].end;
        out_.push_back(std::move(f));
    }

    // ", 2026" or " 2026" after a month and day.
    int year_after(std::size_t& k) const {
        // `k` moves only when a year is found. In "Sep 20, 2026" it passes the comma and the year;
        // in "Sep 20, 30 students" it stays put, so the comma and the 30 are still scanned.
        std::size_t j = k;
        if (at(j) && is_symbol(*at(j), ",")) ++j;
        if (at(j) && is_year(*at(j))) {
            k = j + 1;
            return static_cast<int>(at(j)->value);
        }
        return 0;
    }

    void date(int m, int d, std::size_t first, std::size_t next) {
        Fact f;
        f.type = Fact::Type::Date;
        f.month = m;
        f.day = d;
        // This call may move `next` past a comma and a year, so it has to come before next - 1 is
        // used as the last token. For "Sep 20, 2026" next goes from 2 to 4 and the fact covers
        // tokens 0 to 3.
        f.year = year_after(next);
        // The year stays out of the key, so a source that writes only "Sep 20" can still be found;
        // found_as() weighs the year separately.
        f.keys = {date_key(m, d)};
        add(std::move(f), first, next - 1);
        i_ = next;
    }

    // `k` is the place of the number itself; the sign is looked for one token later.
    bool percent_after(std::size_t k) const {
        const Token* next = at(k + 1);
        return next && (is_symbol(*next, "%") || is_word(*next, "percent"));
    }

    bool am_pm_at(std::size_t k) const {
        const Token* t = at(k);
        if (!t || t->kind != Kind::Word) return false;
        if (t->text == "am" || t->text == "pm") return true;
        // "a.m." reads as the words "a" and "m".
        return (t->text == "a" || t->text == "p") && at(k + 1) && is_word(*at(k + 1), "m");
    }

    void step() {
        // Readings are tried from the most specific to the plainest, and each takes its tokens
        // with it, so a number inside a date, a label or a percentage does not also come out as a
        // bare number. A sentence is thus held to "week 3", not to "week 3" and "3".
        const Token& t = t_[i_];
        if (t.kind == Kind::Date) {
            Fact f;
            f.type = Fact::Type::Date;
            f.month = t.month;
            f.day = t.day;
            f.year = t.year;
            f.keys = {date_key(t.month, t.day)};
            add(std::move(f), i_, i_);
            ++i_;
            return;
        }
        if (t.kind == Kind::Time) {
            Fact f;
            f.type = Fact::Type::Time;
            f.keys = {"t:" + t.text};
            add(std::move(f), i_, i_);
            ++i_;
            return;
        }
        if (t.kind == Kind::Word) {
            if (const int day = weekday_of(t); day != 0) {
                Fact f;
                f.type = Fact::Type::Weekday;
                f.keys = {weekday_key(day)};
                add(std::move(f), i_, i_);
                ++i_;
                return;
            }
            if (auto days = weekday_letters(t, reading_ == Reading::Source); !days.empty()) {
                Fact f;
                f.type = Fact::Type::Weekday;
                // One key for each day, all of which must be found: "MWF" is backed by a source
                // that says Monday, Wednesday and Friday in any form the scanner reads.
                for (int day : days) f.keys.push_back(weekday_key(day));
                add(std::move(f), i_, i_);
                ++i_;
                return;
            }
            // "Sep 20", "September 20th, 2026"
            if (const int m = month_of(t.text); m != 0 && at(i_ + 1) && is_day(*at(i_ + 1))) {
                // Two tokens so far, the month and the day; date() looks for a year after them. A
                // month without a day makes no fact, so "in September" is not checked as a date.
                date(m, static_cast<int>(at(i_ + 1)->value), i_, i_ + 2);
                return;
            }
            if (auto label = label_of(t.text)) {
                std::size_t k = i_ + 1;
                if (at(k) && is_symbol(*at(k), "#")) ++k;
                // The percent test keeps "quizzes 10%" from becoming a quiz numbered 10; the 10%
                // is then read on its own. Only digits number a thing: in "week three" the word
                // gives a plain 3.
                if (at(k) && at(k)->kind == Kind::Number && !percent_after(k)) {
                    numbered(*label, k);
                    return;
                }
            }
        }
        if (auto v = number_at(i_)) {
            // "20 September"
            if (t.kind == Kind::Number && is_day(t) && at(i_ + 1) && at(i_ + 1)->kind == Kind::Word) {
                // "may" is refused in this order because "of the 20 may" is more often the verb.
                // "May 20" is still read as a date by the branch above.
                if (const int m = month_of(at(i_ + 1)->text); m != 0 && at(i_ + 1)->text != "may") {
                    date(m, static_cast<int>(t.value), i_, i_ + 2);
                    return;
                }
            }
            const Token* next = at(i_ + 1);
            if (next && (is_symbol(*next, "%") || is_word(*next, "percent"))) {
                Fact f;
                f.type = Fact::Type::Percent;
                f.keys = {percent_key(*v)};
                add(std::move(f), i_, i_ + 1);
                i_ += 2;
                return;
            }
            if (t.kind == Kind::Number && t.integer && t.value >= 1 && t.value <= 12 && am_pm_at(i_ + 1)) {
                Fact f;
                f.type = Fact::Type::Time;
                // "8 pm" gives "t:8:00", the key that 8:00 and 20:00 also give. The half of the
                // day is not part of it.
                f.keys = {"t:" + *v + ":00"};
                add(std::move(f), i_, i_ + 1);
                i_ += 2;
                return;
            }
            Fact f;
            f.type = Fact::Type::Number;
            f.keys = {number_key(*v)};
            add(std::move(f), i_, i_);
            ++i_;
            return;
        }
        ++i_;
    }

    // "week 3", "chapters 12–16", "Essays 1 and 2": one fact naming every number.
    void numbered(const Label& label, std::size_t k) {
        Fact f;
        f.type = Fact::Type::Label;
        f.names_work = label.names_work;
        const std::size_t first = i_;
        std::size_t last = k;
        // The label word starts the fact and the numbers follow, so the surface reads "chapters
        // 12–16". The first key matters most later: found_as() returns it and near_claim() looks
        // up its place.
        f.keys.push_back(label_key(label.name, t_[k].text));
        double prev = t_[k].value;
        bool prev_integer = t_[k].integer;
        std::size_t j = k + 1;
        while (at(j)) {
            const Token& sep = t_[j];
            const bool range = is_symbol(sep, "-") || is_word(sep, "to") || is_word(sep, "through");
            const bool list = is_symbol(sep, ",") || is_symbol(sep, "&") || is_word(sep, "and") || is_word(sep, "or");
            const Token* n = at(j + 1);
            // A separator belongs to the list only when a number without a percent sign follows.
            // "Essay 1 and 10%" therefore stops at 1 and leaves "and 10%" for the next step.
            if (!(range || list) || !n || n->kind != Kind::Number || percent_after(j + 1)) break;
            // A rising whole-number range of at most 30 steps is written out: "chapters 12–16"
            // adds 13, 14, 15 and 16 to the 12 already held. A wider or falling range, or a plain
            // list, adds only the number at its end, which also bounds how many keys one fact can
            // grow.
            if (range && prev_integer && n->integer && n->value > prev && n->value - prev <= 30) {
                for (int v = static_cast<int>(prev) + 1; v <= static_cast<int>(n->value); ++v)
                    f.keys.push_back(label_key(label.name, std::to_string(v)));
            } else {
                f.keys.push_back(label_key(label.name, n->text));
            }
            prev = n->value;
            prev_integer = n->integer;
            last = j + 1;
            j += 2;
        }
        add(std::move(f), first, last);
        i_ = last + 1;
    }

    const std::vector<Token>& t_;
    Reading reading_;
    std::size_t i_ = 0;
    std::vector<Fact> out_;
};

// Where a source says what: each fact key and each word stem with the places (counted in words
// and numbers, symbols aside) it occurs at in the text. A title is about the whole text, so what
// it says is found anywhere.
struct Places {
    std::unordered_map<std::string, std::vector<int>> at;
    std::unordered_set<std::string> everywhere;

    void add(const std::string& key, std::optional<int> place) {
        if (!place) {
            everywhere.insert(key);
            return;
        }
        // Only an immediate repeat is dropped, and the fact places need not be sorted, because
        // index_facts() goes over the text twice. near_claim() walks those one by one and uses a
        // binary search only on word places, which the Index constructor adds in rising order.
        auto& list = at[key];
        if (list.empty() || list.back() != *place) list.push_back(*place);
    }
    [[nodiscard]] bool contains(const std::string& key) const { return everywhere.contains(key) || at.contains(key); }
};

// A symbol takes the place of the next word without using it up: in "quizzes, 10 %" the words
// stand at 0 and 1, and the comma shares place 1 with the 10. Distances therefore count words,
// however much punctuation lies between.
std::vector<int> word_places(const std::vector<Token>& tokens) {
    std::vector<int> places(tokens.size(), 0);
    int next = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        places[i] = next;
        if (tokens[i].kind != Kind::Symbol) ++next;
    }
    return places;
}

// Every way a source can back a fact, generously: each number also stands alone, a day and a
// year are numbers too, and a whole hour is its number.
void index_facts(const std::vector<Token>& tokens, bool title, Places& facts) {
    const std::vector<int> places = word_places(tokens);
    // No place means "everywhere", which is how what a title says gets past the nearness test.
    auto place = [&](std::size_t i) { return title ? std::nullopt : std::optional<int>(places[i]); };
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i].kind == Kind::Number) facts.add(number_key(tokens[i].text), place(i));
    for (const Fact& f : FactScanner(tokens, Reading::Source).run()) {
        const auto at = place(f.first);
        for (const auto& key : f.keys) facts.add(key, at);
        switch (f.type) {
            case Fact::Type::Date:
                facts.add(number_key(std::to_string(f.day)), at);
                if (f.year) {
                    facts.add(full_date_key(f.year, f.month, f.day), at);
                    facts.add(number_key(std::to_string(f.year)), at);
                }
                break;
            case Fact::Type::Percent:
                // A source's "10%" also backs a bare "10". The reverse does not hold: a reply's
                // "10%" needs the percent key.
                facts.add(number_key(f.keys.front().substr(2)), at);
                break;
            case Fact::Type::Time:
                // "t:8:00" is six bytes; two of prefix and three of ":00" leave one, so the key
                // "n:8" is added too.
                if (f.keys.front().ends_with(":00"))
                    facts.add(number_key(f.keys.front().substr(2, f.keys.front().size() - 5)), at);
                break;
            case Fact::Type::Label:
                // A written-out range backs the numbers in between as well: "chapters 12–16" also
                // gives 13, 14 and 15 as plain numbers.
                for (const auto& key : f.keys) facts.add(number_key(key.substr(key.rfind(':') + 1)), at);
                break;
            case Fact::Type::Number:
            case Fact::Type::Weekday:
                break;
        }
    }
}

// What is left describes the subject. Numbers, months and weekdays are kept out so that they do
// not raise the share of words two texts have in common.
bool content_word(const Token& t) {
    if (t.kind != Kind::Word || t.text.size() < 2) return false;
    if (is_stopword(t.text) || number_word(t.text) != 0 || month_of(t.text) != 0 || weekday_of(t) != 0) return false;
    return t.text != "am" && t.text != "pm" && t.text != "percent";
}

}  // namespace

// ---- the index -----------------------------------------------------------------------------------

struct Index::Impl {
    struct Source {
        std::int64_t n = 0;
        bool has_text = false;
        std::string stream;  // " title … | text … "
        Places facts;
        Places words;  // stems
    };
    // Rising order of n is relied on: better_source() keeps the first of two equal scores and so
    // prefers the lower number.
    std::vector<Source> sources;  // by number
    std::unordered_map<std::int64_t, std::size_t> by_n;
    // Numbered works that some source is titled after ("l:lab:2" for "Lab 2: Osmosis"): a
    // sentence that names one is naming a thing the project holds, not claiming a number.
    std::unordered_set<std::string> titled_works;
};

Index::Index(std::span<const Document> sources) : impl_(std::make_unique<Impl>()) {
    std::vector<const Document*> ordered;
    for (const auto& d : sources) ordered.push_back(&d);
    // Sorts pointers, so the documents are not copied. The sort has to be stable because of
    // repeated numbers: the one given first stays first and is kept, and later ones are skipped
    // below.
    std::stable_sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->n < b->n; });
    for (const Document* d : ordered) {
        if (impl_->by_n.contains(d->n)) continue;
        Impl::Source s;
        s.n = d->n;
        s.has_text = !text::is_blank(d->text);
        const auto title = tokenize(d->title);
        const auto body = tokenize(d->text);
        // The opening blank lets the very first word match a part such as " w ".
        s.stream = " ";
        for (const auto& t : title) append_stream(s.stream, t);
        // append_stream() never writes a bar, so no quote can match by running from the end of the
        // title into the text.
        s.stream += "| ";
        for (const auto& t : body) append_stream(s.stream, t);
        index_facts(title, true, s.facts);
        index_facts(body, false, s.facts);
        for (const auto& t : title)
            if (content_word(t)) s.words.add(stem(t.text), std::nullopt);
        // Places are counted in the body alone, the same way index_facts() counts them, so fact
        // and word places can be compared.
        const std::vector<int> places = word_places(body);
        for (std::size_t i = 0; i < body.size(); ++i)
            if (content_word(body[i])) s.words.add(stem(body[i].text), places[i]);
        // Collected over all sources: a title "Lab 2: Osmosis" makes "Lab 2" a name even in a
        // sentence that cites a different source.
        for (const Fact& f : FactScanner(title, Reading::Source).run())
            if (f.type == Fact::Type::Label && f.names_work)
                for (const auto& key : f.keys) impl_->titled_works.insert(key);
        // The source's position is the size before it is appended, so this line has to come before
        // push_back().
        impl_->by_n.emplace(s.n, impl_->sources.size());
        impl_->sources.push_back(std::move(s));
    }
}

// The destructor and moves are defined here because Impl is complete only in this file, and
// destroying it needs the full type.
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

// Counts distinct numbers, sources without text included; a repeated number was not stored.
std::size_t Index::size() const {
    return impl_->sources.size();
}

namespace {

// ---- the reply: markers, quotes, sentences -------------------------------------------------------

struct Marker {
    std::size_t begin = 0, end = 0;  // bytes of "[n]" or "[n, m]"
    std::vector<std::int64_t> numbers;
};

// "[3]", "[3][4]", "[3, 4]": brackets around numbers only. Up to six digits: a longer run is no
// citation of a project's source. A bracket right after a name or another bracket is code's index
// ("items[0]", "grid[1][2]"), unless that bracket closed a marker.
std::vector<Marker> find_markers(std::string_view s) {
    std::vector<Marker> out;
    // Markers come out in rising order of position, which the binary search in marker_at() and the
    // single pass in check() depend on. The search resumes one byte after each bracket, so in
    // "[[3]]" the outer one fails and the inner one is still found.
    for (std::size_t i = s.find('['); i != std::string_view::npos; i = s.find('[', i + 1)) {
        if (i > 0) {
            const char before = s[i - 1];
            const bool after_marker = !out.empty() && out.back().end == i;
            if ((std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == ')' || before == ']') &&
                !after_marker)
                continue;
        }
        Marker m;
        std::size_t j = i + 1;
        while (true) {
            while (j < s.size() && s[j] == ' ') ++j;
            const std::size_t n = digits_from(s, j);
            // Leaving here drops the whole bracket, including numbers already read: "[]", "[a]"
            // and "[3, ]" are no markers.
            if (n == 0 || n > 6) break;
            std::int64_t v = 0;
            std::from_chars(s.data() + j, s.data() + j + n, v);
            m.numbers.push_back(v);
            j += n;
            while (j < s.size() && s[j] == ' ') ++j;
            if (j < s.size() && s[j] == ',') {
                ++j;
                continue;
            }
            if (j < s.size() && s[j] == ']') {
                m.begin = i;
                m.end = j + 1;
                out.push_back(std::move(m));
            }
            break;
        }
    }
    return out;
}

struct Span {
    std::size_t begin = 0, end = 0;
};

// The insides of quoted spans: straight double quotes, curly double quotes, and curly single
// quotes that open after a space (a closing one in a word is an apostrophe). A quote left open
// ends at the line's end and counts for nothing.
std::vector<Span> find_quotes(std::string_view s) {
    constexpr std::size_t NONE = std::string_view::npos;
    std::vector<Span> out;
    std::size_t straight = NONE, curly = NONE, single = NONE;  // where an open quote's inside begins
    // Starting with a blank lets a single quote open on the very first character.
    char32_t prev = ' ';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        const std::size_t next = i + len;
        if (c == '\n') {
            straight = curly = single = NONE;
        } else if (c == '"') {
            if (straight != NONE) {
                out.push_back({straight, i});
                straight = NONE;
            } else {
                straight = next;
            }
        } else if (c == 0x201C) {
            curly = next;
        } else if (c == 0x201D && curly != NONE) {
            out.push_back({curly, i});
            curly = NONE;
        } else if (c == 0x2018 && (is_space(prev) || prev == '(')) {
            single = next;
        } else if (c == 0x2019 && single != NONE) {
            std::size_t nlen = 0;
            // In ‘don’t go’ the mark before t is an apostrophe and the quote stays open; the one
            // after "go" closes it.
            if (next >= s.size() || !is_letter(decode_at(s, next, nlen))) {
                out.push_back({single, i});
                single = NONE;
            }
        }
        prev = c;
        i = next;
    }
    // A quote holding neither an ASCII letter, a digit nor a byte beyond ASCII has nothing to
    // compare and is dropped.
    std::erase_if(out, [&](const Span& q) {
        for (std::size_t i = q.begin; i < q.end; ++i)
            if (std::isalnum(static_cast<unsigned char>(s[i])) || static_cast<unsigned char>(s[i]) >= 0x80)
                return false;
        return true;
    });
    // A quote is added when it closes, so a nested one comes before the one around it. Sorting
    // restores reading order, which decides which missing quote judge() reports first.
    std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return out;
}

bool inside(const std::vector<Span>& spans, std::size_t at) {
    for (const auto& q : spans)
        if (at >= q.begin && at < q.end) return true;
    return false;
}

// A full stop after these does not end a sentence: "Dr. Okafor", "Sep. 20", "ch. 12".
bool is_abbreviation(std::string_view before) {
    static const std::unordered_set<std::string_view> words = {
        "dr",   "mr",  "mrs", "ms",   "prof", "st",  "vs",  "e.g",    "i.e", "eg",   "ie",   "no",  "nos",  "ch",
        "chap", "pp",  "p",   "fig",  "sec",  "vol", "ed",  "approx", "al",  "jan",  "feb",  "mar", "apr",  "jun",
        "jul",  "aug", "sep", "sept", "oct",  "nov", "dec", "mon",    "tue", "tues", "wed",  "thu", "thur", "thurs",
        "fri",  "sat", "sun", "pt",   "pts",  "hr",  "hrs", "min",    "wk",  "govt", "dept", "est"};
    if (before.size() == 1 && before[0] >= 'A' && before[0] <= 'Z') return true;  // an initial
    return words.contains(text::lower(before));
}

// The letters (and inner dots: "e.g") right before `at`.
std::string_view word_before(std::string_view s, std::size_t at) {
    // For "(e.g. this" with `at` on the second dot, the walk back passes g, the inner dot and e,
    // stops at the bracket and gives "e.g".
    std::size_t b = at;
    while (b > 0 && (std::isalpha(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '.')) --b;
    while (b < at && s[b] == '.') ++b;
    return s.substr(b, at - b);
}

// Needs the markers sorted by position, as find_markers() returns them.
std::optional<std::size_t> marker_at(const std::vector<Marker>& markers, std::size_t at) {
    auto it = std::lower_bound(markers.begin(), markers.end(), at,
                               [](const Marker& m, std::size_t pos) { return m.begin < pos; });
    if (it != markers.end() && it->begin == at) return static_cast<std::size_t>(it - markers.begin());
    return std::nullopt;
}

// Sentences as byte spans. A sentence ends at a line break, or at ".", "!", "?" or "…" followed by
// white space (past closing quotes and brackets) and not by a lower-case word, outside quotes and
// after no abbreviation; markers right after its end still belong to it ("… late. [2]").
std::vector<Span> sentences(std::string_view s, const std::vector<Marker>& markers, const std::vector<Span>& quotes) {
    std::vector<Span> out;
    std::size_t start = 0;
    std::size_t i = 0;
    // An empty stretch, such as a blank line, makes no span, but `start` moves on in any case.
    auto close = [&](std::size_t end) {
        if (end > start) out.push_back({start, end});
        start = end;
    };
    while (i < s.size()) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        if (c == '\n') {
            close(i);
            i += len;
            start = i;
            continue;
        }
        const bool stop = c == '.' || c == '!' || c == '?' || c == 0x2026;
        if (!stop || inside(quotes, i)) {
            i += len;
            continue;
        }
        std::size_t j = i + len;
        while (j < s.size() && (s[j] == '.' || s[j] == '!' || s[j] == '?')) ++j;
        // Closing quotes and brackets after the stop belong to the sentence, so in (See page 2.)
        // the last bracket is not left to open the next one.
        while (j < s.size()) {
            std::size_t l = 0;
            const char32_t q = decode_at(s, j, l);
            if (q != '"' && q != 0x201D && q != 0x2019 && q != ')' && q != '\'') break;
            j += l;
        }
        // "late.[2]" and "late. [2]": the markers close the sentence with it.
        std::size_t k = j;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        bool took_marker = false;
        // `j` moves only when a marker is found and `k` runs ahead over blanks. Without a marker
        // the blanks stay outside and go to the next sentence.
        while (auto m = marker_at(markers, k)) {
            took_marker = true;
            k = markers[*m].end;
            j = k;
            while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        }
        if (took_marker && j < s.size() && (s[j] == '.' || s[j] == ',')) ++j;
        std::size_t next_len = 0;
        // A stop with no space after it ends nothing, which keeps "3.5" and "notes.txt" in one
        // piece.
        const bool at_space = j >= s.size() || is_space(decode_at(s, j, next_len));
        // A marker right after the stop outweighs the abbreviation test: "et al. [2]" ends there,
        // while "Dr. Okafor" runs on.
        if (!at_space || (c == '.' && !took_marker && is_abbreviation(word_before(s, i)))) {
            i = j;
            continue;
        }
        std::size_t after = j;
        while (after < s.size() && (s[after] == ' ' || s[after] == '\t')) ++after;
        if (after < s.size() && std::islower(static_cast<unsigned char>(s[after])) && !took_marker) {
            i = j;
            continue;
        }
        close(j);
        i = j;
    }
    // Text without a closing stop is a sentence too. Apart from line breaks the spans cover the
    // whole reply, and since a marker holds neither a stop nor a line break, each lies inside
    // exactly one of them.
    close(s.size());
    return out;
}

// ---- one citation against one source -------------------------------------------------------------

// What a stretch of the reply claims, read once and held against any source.
struct Claim {
    struct Quote {
        // judge() looks for each part on its own, so “late work … loses 10%” needs " late work "
        // and " loses 10 % " somewhere in the source, whatever lies between them.
        std::vector<std::string> parts;  // " a b c " lines, split at ellipses
        std::string surface;
    };
    std::vector<Quote> quotes;
    std::vector<Fact> facts;
    std::vector<std::string> words;  // distinct stems
};

// The limit is in characters, not bytes: above 60, the first 59 are kept and the ellipsis makes
// the sixtieth.
std::string cut_surface(std::string_view s) {
    std::string t(text::trim(s));
    if (text::char_count(t) > 60) t = std::string(text::first_chars(t, 59)) + "…";
    return t;
}

Claim read_claim(std::string_view reply, const std::vector<Token>& tokens, const std::vector<Span>& ranges,
                 const std::vector<Span>& quotes, const Index::Impl& index) {
    Claim claim;
    // A token counts only when it lies wholly within one range. The ranges leave out the markers,
    // so the 2 of "[2]" is never taken for a number the sentence claims.
    auto in_ranges = [&](const Token& t) {
        for (const auto& r : ranges)
            if (t.begin >= r.begin && t.end <= r.end) return true;
        return false;
    };
    std::vector<Token> outside;  // the claim's own tokens outside quotes, ranges joined by a break
    std::unordered_set<std::string> seen;
    std::size_t range = 0;
    for (const auto& t : tokens) {
        if (!in_ranges(t)) continue;
        std::size_t r = 0;
        while (r < ranges.size() && !(t.begin >= ranges[r].begin && t.end <= ranges[r].end)) ++r;
        // The break stands where the markers were. Without it "week [2] 3" would be scanned as
        // "week 3", which the reply never said.
        if (r != range && !outside.empty()) {
            Token brk;
            brk.text = "|";
            outside.push_back(brk);
        }
        range = r;
        // Words inside quotes are counted as well, because this runs before the quoted tokens are
        // set aside below.
        if (content_word(t)) {
            std::string w = stem(t.text);
            if (seen.insert(w).second) claim.words.push_back(std::move(w));
        }
        // Quoted tokens are kept out of the fact scan, since a quote is compared word for word.
        // One break takes their place, so the words before and after the quote do not join into a
        // fact.
        if (inside(quotes, t.begin)) {
            if (!outside.empty() && !is_symbol(outside.back(), "|")) {
                Token brk;
                brk.text = "|";
                outside.push_back(brk);
            }
            continue;
        }
        outside.push_back(t);
    }
    for (const auto& q : quotes) {
        bool in_claim = false;
        for (const auto& r : ranges)
            if (q.begin >= r.begin && q.end <= r.end) in_claim = true;
        if (!in_claim) continue;
        Claim::Quote quote;
        quote.surface = cut_surface(reply.substr(q.begin, q.end - q.begin));
        std::string part = " ";
        for (const auto& t : tokens) {
            if (t.begin < q.begin || t.end > q.end) continue;
            // Cuts the quote at an ellipsis. A part holding only its opening blank has no words
            // and is skipped, so an ellipsis at either end leaves no empty part behind.
            if (is_symbol(t, "…")) {
                if (part.size() > 1) quote.parts.push_back(part);
                part = " ";
                continue;
            }
            append_stream(part, t);
        }
        if (part.size() > 1) quote.parts.push_back(part);
        if (!quote.parts.empty()) claim.quotes.push_back(std::move(quote));
    }
    // Every key of the fact must be titled for it to be dropped: with sources titled for lab 2 but
    // not lab 3, "Labs 2 and 3" is still checked in full.
    for (Fact& f : FactScanner(outside, Reading::Sentence).run()) {
        // A work the project holds a source about, named by its number ("Lab 2"), is a name.
        if (f.type == Fact::Type::Label && f.names_work &&
            std::all_of(f.keys.begin(), f.keys.end(), [&](const auto& k) { return index.titled_works.contains(k); }))
            continue;
        claim.facts.push_back(std::move(f));
    }
    return claim;
}

// The key a fact is found under in a source, or none: a date needs its year too when it has one,
// and a whole hour may stand as its number.
std::optional<std::string> found_as(const Fact& f, const Index::Impl::Source& s) {
    switch (f.type) {
        case Fact::Type::Date:
            if (!s.facts.contains(f.keys.front())) return std::nullopt;
            // The year may stand apart from the day. A source that says "Fall 2026" at the top and
            // "Sep 20" further down holds "d:9-20" and "n:2026", which is enough for "Sep 20,
            // 2026".
            if (f.year == 0 || s.facts.contains(full_date_key(f.year, f.month, f.day)) ||
                s.facts.contains(number_key(std::to_string(f.year))))
                return f.keys.front();
            return std::nullopt;
        case Fact::Type::Time: {
            const std::string& key = f.keys.front();
            if (s.facts.contains(key)) return key;
            // A source that writes "from 8 to 9" holds only "n:8", which is accepted for 8:00.
            // That key is returned in place of the time, so the nearness test looks at the place
            // where the 8 really stands.
            if (key.ends_with(":00") && s.facts.contains(number_key(key.substr(2, key.size() - 5))))
                return number_key(key.substr(2, key.size() - 5));
            return std::nullopt;
        }
        default:
            // All keys have to be in the source, but only the first is handed back, so a range or
            // a group of days is placed by its first member.
            if (std::all_of(f.keys.begin(), f.keys.end(), [&](const auto& k) { return s.facts.contains(k); }))
                return f.keys.front();
            return std::nullopt;
    }
}

// Whether a fact the source holds stands near what the claim says of it: within `near` words of
// one of the claim's words, where the source has any of them at all. "10%" said of quizzes is not
// backed by a "10%" that the source says of something else, pages away.
bool near_claim(const std::string& key, const Claim& claim, const Index::Impl::Source& s, int near) {
    // A distance of 0 or less turns the test off, and a fact from the title counts as near
    // everything.
    if (near <= 0 || s.facts.everywhere.contains(key)) return true;
    const auto places = s.facts.at.find(key);
    if (places == s.facts.at.end()) return true;
    bool any_word = false;
    for (const auto& w : claim.words) {
        // When one of the claim's words is in the title, the whole text is taken to be about it
        // and position no longer matters.
        if (s.words.everywhere.contains(w)) return true;
        const auto word_places = s.words.at.find(w);
        if (word_places == s.words.at.end()) continue;
        any_word = true;
        for (int p : places->second) {
            // Finds the first place of the word at or after p - near; if that one is also no later
            // than p + near, the two are close. With near = 5, a fact at 20 and the word at 3, 18
            // and 90, the search from 15 lands on 18, and 18 <= 25.
            auto it = std::lower_bound(word_places->second.begin(), word_places->second.end(), p - near);
            if (it != word_places->second.end() && *it <= p + near) return true;
        }
    }
    // If none of the claim's words occur in the source there is nothing to measure from, and the
    // fact stands. check() can still call such a citation wrong through its low score.
    return !any_word;
}

struct Judgement {
    Verdict verdict = Verdict::Weak;
    std::string reason;
    double score = 0;  // share of the claim's content words in the source
};

std::string marker(std::int64_t n) {
    return "[" + std::to_string(n) + "]";
}

// 0 for a claim without content words, which also avoids dividing by zero. A word in the source's
// title counts like one in its text.
double word_share(const Claim& claim, const Index::Impl::Source& s) {
    if (claim.words.empty()) return 0.0;
    std::size_t in = 0;
    for (const auto& w : claim.words)
        if (s.words.contains(w)) ++in;
    return static_cast<double>(in) / static_cast<double>(claim.words.size());
}

Judgement judge(const Claim& claim, std::string_view reply, const Index::Impl::Source& s, const Options& options) {
    Judgement j;
    // Set before any return, because check() reads the score whatever the verdict turns out to be.
    j.score = word_share(claim, s);
    if (!s.has_text) {
        j.verdict = Verdict::Weak;
        j.reason = "source " + marker(s.n) + " has no text to check against";
        return j;
    }
    for (const auto& q : claim.quotes) {
        for (const auto& part : q.parts) {
            // The blanks at both ends of a part make this a match of whole tokens: " 10 % " is not
            // found in " 110 % ".
            if (s.stream.find(part) == std::string::npos) {
                j.verdict = Verdict::Unsupported;
                j.reason = "the quote “" + q.surface + "” is not in source " + marker(s.n);
                return j;
            }
        }
    }
    // The first fact that is missing or too far from the claim's words decides the verdict, and
    // the reason names only that one.
    for (const auto& f : claim.facts) {
        const auto key = found_as(f, s);
        const std::string surface = cut_surface(reply.substr(f.begin, f.end - f.begin));
        if (!key) {
            j.verdict = Verdict::Unsupported;
            j.reason = "“" + surface + "” is not in source " + marker(s.n);
            return j;
        }
        if (!near_claim(*key, claim, s, options.near_words)) {
            j.verdict = Verdict::Unsupported;
            j.reason = "source " + marker(s.n) + " has “" + surface + "”, but not said of this";
            return j;
        }
    }
    // Quotes and facts that were found settle the matter without regard to the word share. The
    // share decides only for a sentence that had neither.
    if (!claim.quotes.empty() || !claim.facts.empty()) {
        j.verdict = Verdict::Supported;
        j.reason = !claim.quotes.empty() && !claim.facts.empty() ? "the quote and every number are in source "
                   : !claim.quotes.empty()                       ? "the quote is in source "
                                                                 : "every number is in source ";
        j.reason += marker(s.n);
        return j;
    }
    // Recovers the whole count from the share; adding 0.5 rounds to the nearest. Two words of
    // three come back as about 2.0 and so as 2, even if the product falls a hair short.
    const std::size_t in = static_cast<std::size_t>(j.score * static_cast<double>(claim.words.size()) + 0.5);
    if (claim.words.empty()) {
        j.verdict = Verdict::Weak;
        j.reason = "nothing in the sentence to check against source " + marker(s.n);
        return j;
    }
    const std::string share = std::to_string(in) + " of " + std::to_string(claim.words.size());
    if (j.score < options.weak_below) {
        j.verdict = Verdict::Weak;
        j.reason = in == 0 ? "none of the sentence's words are in source " + marker(s.n)
                           : "only " + share + " of the sentence's words are in source " + marker(s.n);
    } else {
        j.verdict = Verdict::Supported;
        j.reason = share + " of the sentence's words are in source " + marker(s.n);
    }
    return j;
}

// Another source that backs the claim: supported there, with at least the weak share of its
// words, and more of them than the cited one has. The most words win; a tie goes to the lower
// number.
std::optional<std::int64_t> better_source(const Claim& claim, std::string_view reply, const Index::Impl& index,
                                          std::optional<std::int64_t> cited, double cited_score,
                                          const Options& options) {
    std::optional<std::int64_t> best;
    double best_score = 0;
    for (const auto& s : index.sources) {
        if (cited && s.n == *cited) continue;
        if (!s.has_text) continue;
        // The words first: most sources fall here without reading the claim's quotes.
        const double score = word_share(claim, s);
        // Strictly more is required against both the best so far and the cited source. As sources
        // come in rising order, the first of two equals stays, and a share of 0 can never win.
        if (score < options.weak_below || score <= best_score || score <= cited_score) continue;
        // The full judgement comes last, since it searches the text for every quote and looks up
        // every fact.
        if (judge(claim, reply, s, options).verdict != Verdict::Supported) continue;
        best = s.n;
        best_score = score;
    }
    return best;
}

}  // namespace

// ---- the check -----------------------------------------------------------------------------------

std::string_view to_string(Verdict verdict) {
    switch (verdict) {
        case Verdict::Supported:
            return "supported";
        case Verdict::Weak:
            return "weak";
        case Verdict::Unsupported:
            return "unsupported";
        case Verdict::Unknown:
            return "unknown";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

// Start and end count characters of the reply, not bytes, and "better" is null when no other
// source was found. The ordered type keeps the keys in the order written here.
nlohmann::ordered_json to_json(const Citation& c) {
    return {{"n", c.n},
            {"start", c.start},
            {"end", c.end},
            {"verdict", to_string(c.verdict)},
            {"reason", c.reason},
            {"better", c.better ? nlohmann::ordered_json(*c.better) : nlohmann::ordered_json(nullptr)}};
}

// Uses the same reading as check(), so "items[0]" alone does not count as a citation.
bool has_markers(std::string_view reply) {
    return !find_markers(reply).empty();
}

std::vector<Citation> check(std::string_view reply, const Index& index, const Options& options) {
    const Index::Impl& idx = index.impl();
    const std::vector<Marker> markers = find_markers(reply);
    // Returns before the costlier reading, so a reply without markers costs one search for
    // brackets.
    if (markers.empty()) return {};
    const std::vector<Span> quotes = find_quotes(reply);
    const std::vector<Token> tokens = tokenize(reply);

    std::vector<Citation> out;
    std::size_t counted_bytes = 0, counted_chars = 0;
    // Counts on from the last position instead of from the start, so a long reply is counted
    // through once. Offsets must never go down, or the subtraction would wrap; the markers are
    // visited in order, which ensures it.
    auto chars_at = [&](std::size_t byte) {
        counted_chars += text::char_count(reply.substr(counted_bytes, byte - counted_bytes));
        counted_bytes = byte;
        return counted_chars;
    };

    // Carried from sentence to sentence. Both lists rise by position, so each marker is handed out
    // once.
    std::size_t m = 0;
    for (const Span& sentence : sentences(reply, markers, quotes)) {
        // The sentence's markers, gathered into runs ("[2][3]", "[2], [3]").
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // first and last marker index
        while (m < markers.size() && markers[m].begin < sentence.end) {
            if (!runs.empty()) {
                const std::size_t gap_from = markers[runs.back().second].end;
                const std::string_view gap = reply.substr(gap_from, markers[m].begin - gap_from);
                // Blanks, commas and semicolons between two markers keep them in one run: "late
                // [2], [3]" is one run of two, while "late [2] and [3]" is two.
                if (gap.find_first_not_of(" \t,;") == std::string_view::npos) {
                    runs.back().second = m++;
                    continue;
                }
            }
            runs.emplace_back(m, m);
            ++m;
        }
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // A run cites the words since the run before it; the last one also what follows it.
            std::vector<Span> ranges;
            // In "Quizzes are 10% [1] and labs 20% [2] of the grade." the first run is held to
            // "Quizzes are 10%", the second to "and labs 20%" together with "of the grade."
            const std::size_t from = r == 0 ? sentence.begin : markers[runs[r - 1].second].end;
            ranges.push_back({from, markers[runs[r].first].begin});
            if (r + 1 == runs.size()) ranges.push_back({markers[runs[r].second].end, sentence.end});
            // Read once for the run and reused for each number in it, so in "[2][3]" both sources
            // have to bear out the whole claim on their own.
            const Claim claim = read_claim(reply, tokens, ranges, quotes, idx);
            for (std::size_t k = runs[r].first; k <= runs[r].second; ++k) {
                const Marker& mk = markers[k];
                const std::size_t start = chars_at(mk.begin);
                const std::size_t end = start + text::char_count(reply.substr(mk.begin, mk.end - mk.begin));
                // "[3, 4]" gives two citations with the same start and end.
                for (const std::int64_t n : mk.numbers) {
                    Citation c;
                    c.n = n;
                    c.start = start;
                    c.end = end;
                    auto it = idx.by_n.find(n);
                    const Index::Impl::Source* cited = it == idx.by_n.end() ? nullptr : &idx.sources[it->second];
                    Judgement j;
                    if (!cited) {
                        j.verdict = Verdict::Unknown;
                        j.reason = "no source " + marker(n) + " in this project";
                    } else {
                        j = judge(claim, reply, *cited, options);
                    }
                    // Without a quote found, words that are plainly another source's and hardly
                    // this one's were cited to the wrong source, whatever numbers both hold.
                    const bool miscited_maybe = cited && cited->has_text && claim.quotes.empty() &&
                                                j.score < options.miscited_below &&
                                                (j.verdict == Verdict::Weak || j.verdict == Verdict::Supported);
                    // A supported claim is looked at again only when its words are scarce in the
                    // cited source. In other cases a better source is a hint beside a weak,
                    // unsupported or unknown verdict.
                    if (j.verdict != Verdict::Supported || miscited_maybe) {
                        c.better = better_source(claim, reply, idx, cited ? std::optional(n) : std::nullopt,
                                                 cited ? j.score : 0.0, options);
                        // Scarce words alone do not condemn a citation; another source has to bear
                        // the claim out. Only then does the verdict turn to unsupported, even if
                        // the cited source holds every number.
                        if (miscited_maybe && c.better) {
                            j.verdict = Verdict::Unsupported;
                            j.reason = "the sentence's words are in source " + marker(*c.better) +
                                       ", hardly in source " + marker(n);
                        }
                        if (j.verdict == Verdict::Supported) c.better.reset();
                    }
                    c.verdict = j.verdict;
                    c.reason = std::move(j.reason);
                    out.push_back(std::move(c));
                }
            }
        }
    }
    return out;
}

// ---- the projects' indexes -----------------------------------------------------------------------

namespace {

// Stands for the state of a project's sources: a change in their count or in the total size of
// their texts gives a new key, and with it a new index.
struct CacheKey {
    std::int64_t project_id = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Defaulting this also provides ==, which the lookup and the clean-up after a failed build
    // use.
    auto operator<=>(const CacheKey&) const = default;
};

// Enough for every project a student has open in a sitting; the least recently used goes first.
constexpr std::size_t KEPT_INDEXES = 32;

struct Cache {
    std::mutex mutex;
    // The entries hold futures, not finished indexes, so a caller who comes while one is being
    // built waits for it instead of building a second. All access goes through the mutex above.
    std::list<std::pair<CacheKey, std::shared_future<std::shared_ptr<const Index>>>> entries;  // newest first
};

// A function's static is created on first use, and the language makes that safe between threads.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

std::shared_ptr<const Index> project_index(std::int64_t project_id, std::span<const projects::SourceRow> sources) {
    CacheKey key{project_id, sources.size(), 0};
    for (const auto& s : sources) key.bytes += s.content_text ? s.content_text->size() : 0;

    auto& c = cache();
    std::promise<std::shared_ptr<const Index>> mine;
    std::shared_future<std::shared_ptr<const Index>> wait;
    {
        std::lock_guard lock(c.mutex);
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->first.project_id != project_id) continue;
            if (it->first == key) {
                // splice() moves the node to the front without copying it, and `it` stays valid
                // for the next line.
                c.entries.splice(c.entries.begin(), c.entries, it);
                wait = it->second;
            } else {
                // Callers already waiting on the old entry keep their own shared_future and are
                // not disturbed. `it` is dead after this, but the loop ends just below, as a
                // project has at most one entry.
                c.entries.erase(it);  // the project's sources changed
            }
            break;
        }
        if (!wait.valid()) {
            // The promise of an index goes in while the lock is held and the index is built after
            // it is released, so a long build for one project does not hold up the others.
            c.entries.emplace_front(key, mine.get_future().share());
            if (c.entries.size() > KEPT_INDEXES) c.entries.pop_back();
        }
    }
    // Waits outside the lock until the builder has finished. If that build failed, its exception
    // is thrown here as well.
    if (wait.valid()) return wait.get();

    try {
        std::vector<Document> docs;
        docs.reserve(sources.size());
        // The documents are views into the rows, which must stay alive during the build. The Index
        // copies what it needs, so it can outlive them.
        for (const auto& s : sources)
            docs.push_back({s.n, s.title ? std::string_view(*s.title) : std::string_view{},
                            s.content_text ? std::string_view(*s.content_text) : std::string_view{}});
        auto built = std::make_shared<const Index>(docs);
        mine.set_value(built);
        return built;
    } catch (...) {
        // Those already waiting are woken with the error first. Then the entry is removed, so the
        // next call builds afresh instead of meeting the stored failure, and this caller gets the
        // exception too.
        mine.set_exception(std::current_exception());
        std::lock_guard lock(c.mutex);
        std::erase_if(c.entries, [&](const auto& e) { return e.first == key; });
        throw;
    }
}

// Drops only the cache's own references: an index in a caller's hands stays alive, and a build
// under way still reaches those waiting for it.
void clear_index_cache() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace tw::citecheck
