// HTML-to-text over a corpus of Canvas-like pages: the demo account's HTML bodies plus generated
// course pages (headings, paragraphs with inline markup and references, Canvas links with their
// screen-reader notes, file links, tables, lists, video frames) and a few whole web pages with
// head, styles and scripts, as a pasted link fetches them. The corpus is the same on every run.
//
//   bench_html_text [benchmark flags]     the figures (MB/s and characters per second)
//   bench_html_text --dump-corpus FILE    the corpus as [{"body": html}, ...], for a reader in
//                                         another language to measure the very same pages
//   bench_html_text --dump-text FILE      this reducer's text of each page, as a JSON array

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_text.hpp"
#include "core/html_tokenizer.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture readers' HTML fields, in the order the files sort.
std::vector<std::string> fixture_bodies() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tw::test::source_dir() / "fixtures" / "canvas"))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // directory_iterator promises no order, so without this sort the documents could change places
    // between machines.
    std::sort(files.begin(), files.end());
    std::vector<std::string> docs;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream raw;
        raw << in.rdbuf();
        // The false turns parse exceptions off: malformed JSON comes back as a discarded value and
        // the file is skipped instead of ending the run.
        const json v = json::parse(raw.str(), nullptr, false);
        if (v.is_discarded()) continue;
        // A file holding one object is wrapped in an array, so the loop below handles single
        // answers and lists alike.
        const json items = v.is_array() ? v : json::array({v});
        for (const auto& item : items) {
            if (!item.is_object()) continue;
            // One item can add several documents, in this key order. An absent key or a null value
            // adds none.
            for (const char* key : {"body", "syllabus_body", "message", "description"})
                if (auto it = item.find(key); it != item.end() && it->is_string())
                    docs.push_back(it->get<std::string>());
        }
    }
    return docs;
}

// A small fixed-seed generator, so every run builds the same pages.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    // A linear congruential step that relies on unsigned wrap-around at 64 bits. The low bits of
    // such a generator repeat quickly, so the result comes from the top 31. n must not be zero,
    // since it is the divisor.
    std::size_t below(std::size_t n) {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((s_ >> 33) % n);
    }
    // N is deduced from the array itself, so the index stays in range when a table grows or
    // shrinks.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::uint64_t s_;
};

// The length of each table feeds the modulus in below(), so adding or removing an entry changes
// which items the same seeds pick. Figures taken before and after such an edit describe different
// corpora.
constexpr const char* WORDS[] = {
    "the",        "lab",       "report",     "is",      "due",        "on",       "Friday",     "and",        "each",
    "section",    "should",    "include",    "a",       "hypothesis", "with",     "data",       "from",       "your",
    "experiment", "please",    "read",       "chapter", "before",     "class",    "we",         "will",       "discuss",
    "results",    "in",        "groups",     "of",      "four",       "students", "graded",     "for",        "clarity",
    "evidence",   "citations", "submit",     "through", "Canvas",     "late",     "work",       "loses",      "ten",
    "percent",    "per",       "day",        "office",  "hours",      "are",      "Tuesday",    "at",         "noon",
    "midterm",    "covers",    "units",      "one",     "to",         "three",    "bring",      "calculator", "rubric",
    "points",     "draft",     "peer",       "review",  "final",      "exam",     "cumulative", "quiz",       "reading",
    "response",   "week",      "discussion", "post",    "reply",      "two",      "classmates", "by",         "Sunday",
};
// words() puts these between two words in place of the space, so decoding them decides whether
// neighbouring words stay apart.
constexpr const char* INLINE_REFS[] = {"&nbsp;",  "&amp;",    "&rsquo;",  "&mdash;", "&ldquo;", "&rdquo;", "&#8217;",
                                       "&ndash;", "&hellip;", "&eacute;", "&lt;",    "&gt;",    "&#160;"};
// Written as raw characters rather than references. Each takes more than one byte in UTF-8, which
// is why the byte and character totals of the corpus differ.
constexpr const char* UNICODE_BITS[] = {"\u2014", "\u2013", "\u00b7", "\u2019", "\u00e9", "\u2212", "\u00a0"};
constexpr const char* PAGE_SLUGS[] = {"week-1-overview",    "lab-report-guide", "syllabus",     "study-guide",
                                      "project-milestones", "reading-list",     "office-hours", "exam-review"};
constexpr const char* SITES[] = {"https://www.khanacademy.org/science/biology", "https://owl.purdue.edu/owl/research",
                                 "https://docs.python.org/3/tutorial/", "https://www.ncbi.nlm.nih.gov/books/NBK9553/",
                                 "https://openstax.org/details/books/calculus-volume-2"};

// Builds one page by appending to the caller's string. All methods draw from the same generator,
// so the order of draws is part of the output: one extra draw shifts everything random after it on
// that page. Other pages keep their content, because corpus() gives each its own writer and seed.
class PageWriter {
public:
    explicit PageWriter(std::uint64_t seed, int course) : rng_(seed), course_(course) {}

    // Appends n words with no separator before the first or after the last, so callers supply the
    // spacing around them. About one gap in nine is a character reference instead of a space, and
    // about one word in 25 has a Unicode character attached directly to its end.
    void words(std::string& out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += rng_.below(9) == 0 ? rng_.pick(INLINE_REFS) : " ";
            out += rng_.pick(WORDS);
            if (rng_.below(25) == 0) out += rng_.pick(UNICODE_BITS);
        }
    }

    std::string canvas_url(std::string_view kind, std::size_t id) const {
        return "https://northbrook.instructure.com/courses/" + std::to_string(course_) + "/" + std::string(kind) + "/" +
               std::to_string(id);
    }

    void internal_link(std::string& out) {
        const bool page = rng_.below(2) == 0;
        const std::string kind = page ? "pages" : "assignments";
        const std::string target =
            page ? std::string(rng_.pick(PAGE_SLUGS)) : std::to_string(3300000 + rng_.below(9000));
        const std::string url =
            "https://northbrook.instructure.com/courses/" + std::to_string(course_) + "/" + kind + "/" + target;
        // The title is built apart because it appears twice, as an attribute and as the link text.
        // Its words and references contain no plain double quote, so it cannot close the attribute
        // early.
        std::string title;
        words(title, 2 + rng_.below(3));
        out += "<a title=\"" + title + "\" href=\"" + url +
               "\" data-api-endpoint=\"https://northbrook.instructure.com/api/v1/courses/" + std::to_string(course_) +
               "/" + kind + "/" + target + "\" data-api-returntype=\"" + (page ? "Page" : "Assignment") + "\">" +
               title + "</a>";
    }

    void external_link(std::string& out) {
        std::string text;
        words(text, 2 + rng_.below(4));
        out += std::string("<a class=\"external\" href=\"") + rng_.pick(SITES) +
               "\" target=\"_blank\" rel=\"noopener\"><span>" + text +
               "</span><span class=\"ui-icon ui-icon-extlink ui-icon-inline\" title=\"Links to an external "
               "site.\"></span><span class=\"screenreader-only\">&nbsp;(Links to an external site.)</span></a>";
    }

    void file_link(std::string& out) {
        // Drawn once and kept, since the title, both URLs and the visible name must carry the same
        // number.
        const std::size_t id = 5510000 + rng_.below(9000);
        out += "<a class=\"instructure_file_link instructure_scribd_file auto_open\" title=\"Handout-" +
               std::to_string(id) + ".pdf\" href=\"" + canvas_url("files", id) +
               "?wrap=1\" data-api-endpoint=\"https://northbrook.instructure.com/api/v1/courses/" +
               std::to_string(course_) + "/files/" + std::to_string(id) + "\" data-api-returntype=\"File\">Handout-" +
               std::to_string(id) + ".pdf</a>";
    }

    void paragraph(std::string& out) {
        out += rng_.below(4) == 0 ? "<p style=\"text-align: left; line-height: 1.5;\">" : "<p>";
        // Two to six pieces. Cases 0 to 4 of the switch each take one chance in eight; the default
        // takes the other three, so plain runs of 6 to 23 words are the commonest piece.
        const std::size_t pieces = 2 + rng_.below(5);
        for (std::size_t i = 0; i < pieces; ++i) {
            switch (rng_.below(8)) {
                case 0:
                    out += "<strong>";
                    words(out, 1 + rng_.below(3));
                    out += "</strong>";
                    break;
                case 1:
                    out += "<em>";
                    words(out, 1 + rng_.below(4));
                    out += "</em>";
                    break;
                case 2:
                    internal_link(out);
                    break;
                case 3:
                    if (rng_.below(2))
                        external_link(out);
                    else
                        file_link(out);
                    break;
                case 4:
                    out += "<span style=\"font-size: 12pt; color: #2d3b45;\">";
                    words(out, 3 + rng_.below(8));
                    out += "</span>";
                    break;
                default:
                    words(out, 6 + rng_.below(18));
                    break;
            }
            // Pieces add no space after themselves, so this keeps each one apart from the next;
            // about a third of them end a sentence.
            out += rng_.below(3) == 0 ? ". " : " ";
        }
        out += "</p>\n";
    }

    void block(std::string& out) {
        // The twelve outcomes set the mix of a page: a list has two chances, the default paragraph
        // four (8 to 11), and each other kind one.
        switch (rng_.below(12)) {
            case 0:
                out += "<h2>";
                words(out, 2 + rng_.below(4));
                out += "</h2>\n";
                break;
            case 1:
                out += "<h3 style=\"color: #0374b5;\">";
                words(out, 2 + rng_.below(3));
                out += "</h3>\n";
                break;
            case 2:
            case 3: {
                // Kept in a variable because the closing tag has to match the opening one; a
                // second draw could differ.
                const bool ordered = rng_.below(2);
                out += ordered ? "<ol>\n" : "<ul>\n";
                // n is drawn in the initialiser, so the list length, 3 to 7, is fixed before the
                // first item. Drawing it in the condition would move the bound on every pass and
                // use up extra draws.
                for (std::size_t i = 0, n = 3 + rng_.below(5); i < n; ++i) {
                    out += "<li>";
                    words(out, 3 + rng_.below(10));
                    if (rng_.below(4) == 0) internal_link(out);
                    out += "</li>\n";
                }
                out += ordered ? "</ol>\n" : "</ul>\n";
                break;
            }
            case 4: {
                out +=
                    "<table style=\"border-collapse: collapse; width: 100%;\" border=\"1\">\n<thead><tr>"
                    "<th scope=\"col\">Category</th><th scope=\"col\">Weight</th><th scope=\"col\">Notes</th>"
                    "</tr></thead>\n<tbody>\n";
                for (std::size_t i = 0, n = 3 + rng_.below(5); i < n; ++i) {
                    out += "<tr><td style=\"width: 40%;\">";
                    words(out, 1 + rng_.below(3));
                    // Weights run from 5 to 44 and are drawn row by row, so a table's column need
                    // not add up to 100.
                    out += "</td><td style=\"width: 20%;\">" + std::to_string(5 + rng_.below(40)) + "%</td><td>";
                    words(out, 2 + rng_.below(8));
                    out += "</td></tr>\n";
                }
                out += "</tbody>\n</table>\n";
                break;
            }
            case 5:
                // The frame has no text between its tags: it adds bytes to scan but no words in
                // the markup's content.
                out +=
                    "<p><iframe title=\"Lecture video\" width=\"560\" height=\"315\" "
                    "src=\"https://www.youtube.com/embed/vid" +
                    std::to_string(rng_.below(100000)) +
                    "?feature=oembed\" frameborder=\"0\" allow=\"accelerometer; autoplay; clipboard-write; "
                    "encrypted-media; gyroscope; picture-in-picture\" allowfullscreen></iframe></p>\n";
                break;
            case 6:
                out += "<p><img src=\"" + canvas_url("files", 5600000 + rng_.below(9000)) +
                       "/preview\" alt=\"Diagram of the experiment\" width=\"480\" height=\"320\" "
                       "data-api-endpoint=\"https://northbrook.instructure.com/api/v1/courses/" +
                       std::to_string(course_) + "/files/56001\" data-api-returntype=\"File\" /></p>\n";
                break;
            case 7:
                out += "<div class=\"content-box pad-box-mini border border-trbl\">\n";
                paragraph(out);
                out += "</div>\n";
                // The draw comes after the paragraph, and about one box in six is followed by a
                // comment, a token kind the other blocks do not produce.
                if (rng_.below(6) == 0) out += "<!-- updated for this term -->\n";
                break;
            default:
                paragraph(out);
                break;
        }
    }

    // The size is given in blocks, not bytes; two pages with equal counts can differ a good deal
    // in length.
    std::string course_page(std::size_t blocks) {
        std::string out;
        for (std::size_t i = 0; i < blocks; ++i) block(out);
        return out;
    }

    // A whole page as a fetched link returns it: head, a style sheet, scripts, navigation, body.
    std::string web_page(std::size_t blocks) {
        // Everything outside the article is fixed text, so pages from this method differ only in
        // what course_page() draws.
        std::string out =
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\">\n<title>Study guide &ndash; Northbrook "
            "University</title>\n<link rel=\"stylesheet\" href=\"/assets/site.css\">\n<style>\n";
        // The > in each selector is style text, not the end of a tag.
        for (std::size_t i = 0; i < 60; ++i)
            out += ".block-" + std::to_string(i) + " > p { margin: 0 0 1em; color: #333; font: 16px/1.5 serif; }\n";
        out += "</style>\n<script>\n";
        // These lines hold a bare < and a whole div inside a string. Both belong to the script, so
        // a reader that took them for markup would see 40 div elements that the page does not
        // have.
        for (std::size_t i = 0; i < 40; ++i)
            out += "if (window.innerWidth < " + std::to_string(600 + i) +
                   ") { document.body.insertAdjacentHTML('beforeend', '<div class=\"m\"></div>'); }\n";
        out += "</script>\n</head>\n<body>\n<nav class=\"site-nav\"><ul>";
        for (std::size_t i = 0; i < 25; ++i)
            out += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
        out += "</ul></nav>\n<main><article>\n";
        out += course_page(blocks);
        out +=
            "</article></main>\n<footer><p>&copy; 2026 Northbrook University &middot; <a "
            "href=\"https://www.northbrook.edu/privacy\">Privacy</a></p></footer>\n<noscript><img "
            "src=\"https://stats.example.com/p.gif\" alt=\"\"></noscript>\n<script "
            "src=\"/assets/app.js\" defer></script>\n</body>\n</html>\n";
        return out;
    }

private:
    // Advances with every draw, so calling a method twice on one writer gives different text.
    Rng rng_;
    // Goes only into URLs and never into a draw: the same seed with another course yields the same
    // words.
    int course_;
};

const std::vector<std::string>& corpus() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and both benchmarks and the dump see the same pages.
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> out = fixture_bodies();
        for (int i = 0; i < 90; ++i) {
            // Every page has its own seed, and sizes range from 15 to 74 blocks. Page 10, for
            // example, gets seed 1010, course 41021 and 15 + 70 % 60 = 25 blocks.
            PageWriter writer(1000 + i, 41021 + i % 5);
            out.push_back(writer.course_page(15 + (i * 7) % 60));
        }
        for (int i = 0; i < 8; ++i) {
            // Seeds from 5000 up do not overlap the 1000 to 1089 used above, and sizes climb from
            // 60 to 130 blocks.
            PageWriter writer(5000 + i, 41021);
            out.push_back(writer.web_page(60 + 10 * i));
        }
        return out;
    }();
    return docs;
}

std::int64_t bytes_of(const std::vector<std::string>& docs) {
    std::int64_t n = 0;
    for (const auto& d : docs) n += static_cast<std::int64_t>(d.size());
    return n;
}

// Code points, as a language with Unicode strings counts characters.
std::int64_t chars_of(const std::vector<std::string>& docs) {
    std::int64_t n = 0;
    // UTF-8 continuation bytes have 10 as their top two bits, so counting the others counts one
    // per character: the em dash, E2 80 94, adds 1 rather than 3.
    for (const auto& d : docs)
        for (unsigned char c : d) n += (c & 0xC0) != 0x80;
    return n;
}

void report(benchmark::State& state, const std::vector<std::string>& docs) {
    // One iteration covers the whole corpus, so totals are iterations times corpus size. This has
    // to run after the timing loop, when the count is final.
    const auto runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes_of(docs));
    // A million bytes here, not 2^20. kIsRate divides by the elapsed time, while the two plain
    // counters below are reported as they are.
    state.counters["MB/s"] =
        benchmark::Counter(runs * static_cast<double>(bytes_of(docs)) / 1e6, benchmark::Counter::kIsRate);
    state.counters["Mchars/s"] =
        benchmark::Counter(runs * static_cast<double>(chars_of(docs)) / 1e6, benchmark::Counter::kIsRate);
    state.counters["docs"] = static_cast<double>(docs.size());
    state.counters["corpus_MB"] = static_cast<double>(bytes_of(docs)) / 1e6;
}

void BM_HtmlText(benchmark::State& state) {
    // Fetched ahead of the loop, so building the corpus on first use is not timed.
    const auto& docs = corpus();
    for (auto _ : state)
        for (const auto& d : docs) benchmark::DoNotOptimize(tw::html_text::html_text(d));
    report(state, docs);
}
// Wall-clock time, as a reader in another language is timed.
BENCHMARK(BM_HtmlText)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tokenizer alone, to see what the reduction adds on top.
void BM_Tokenize(benchmark::State& state) {
    const auto& docs = corpus();
    for (auto _ : state) {
        for (const auto& d : docs) {
            tw::html::Tokenizer tokenizer(d);
            while (const auto* t = tokenizer.next()) {
                benchmark::DoNotOptimize(t);
                // The tokenizer is told by its caller when an element's content is not ordinary
                // markup. Without this switch the style and script bodies would be split into
                // tags, and the pass would measure different work.
                if (t->kind == tw::html::TokenKind::StartTag) {
                    if (const auto s = tw::html::content_state(t->name); s != tw::html::State::Data)
                        tokenizer.set_state(s);
                }
            }
        }
    }
    // Same documents and same counters as BM_HtmlText, so the two rows can be compared directly.
    report(state, docs);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes one array entry per document, in corpus order, so entry k of both dumps belongs to the
// same page. Any flag other than --dump-corpus selects the text; main() lets only the two known
// flags through.
int dump(std::string_view flag, const char* path) {
    json out = json::array();
    for (const auto& d : corpus()) {
        if (flag == "--dump-corpus") {
            out.push_back({{"body", d}});
        } else {
            out.push_back(tw::html_text::html_text(d));
        }
    }
    std::ofstream file(path, std::ios::binary);
    file << out.dump();
    std::fprintf(stderr, "%zu docs, %lld bytes, %lld chars -> %s\n", corpus().size(),
                 static_cast<long long>(bytes_of(corpus())), static_cast<long long>(chars_of(corpus())), path);
    // A file that could not be opened leaves the stream in a failed state, which becomes exit code
    // 1.
    return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments, which would reject these flags as
    // unknown. A dump flag without a file name fails the argc test and ends in that rejection.
    if (argc == 3 && (std::string_view(argv[1]) == "--dump-corpus" || std::string_view(argv[1]) == "--dump-text"))
        return dump(argv[1], argv[2]);
    // Initialize removes the flags it recognises from argc and argv; whatever remains is unknown
    // and stops the run with code 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
