// The citation checker on the evaluation set (tests/data/citecheck/eval.json): cited sentences on
// the demo account's own texts, each with the verdict a careful reader gives it. Prints the
// figures on every case: the share of wrong citations flagged (unsupported or unknown), the share
// of true citations flagged as anything but supported or weak, agreement by kind, and how often a
// wrong source's `better` names a source that backs the claim.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "projects/citecheck.hpp"
#include "support/testkit.hpp"

namespace tw::citecheck {
namespace {

using json = nlohmann::json;

json eval_set() {
    std::ifstream in(test::source_dir() / "tests" / "data" / "citecheck" / "eval.json");
    return json::parse(in, nullptr, false);
}

bool is_true_kind(const std::string& kind) {
    return kind == "copied" || kind == "paraphrased" || kind == "link_only";
}

struct Tally {
    int cases = 0;
    int agree = 0;
};

struct Figures {
    int wrong = 0, wrong_flagged = 0;    // wrong citations, and those unsupported or unknown
    int truthful = 0, true_flagged = 0;  // true citations, and those neither supported nor weak
    int true_supported = 0;              // true citations called supported
    int better_asked = 0, better_right = 0;
    std::map<std::string, Tally> by_kind;
    std::map<std::string, std::map<std::string, int>> confusion;  // expected -> got
    std::vector<std::string> differs;

    double wrong_share() const { return 100.0 * wrong_flagged / wrong; }
    double true_share() const { return 100.0 * true_flagged / truthful; }
};

// Each project's sources as an index, its texts kept alive beside it.
struct Projects {
    std::map<std::string, std::vector<std::string>> texts;
    std::map<std::string, std::unique_ptr<Index>> indexes;

    explicit Projects(const json& set) {
        for (const auto& [name, project] : set["projects"].items()) {
            auto& kept = texts[name];
            for (const auto& s : project["sources"]) {
                kept.push_back(s["title"].get<std::string>());
                kept.push_back(s["text"].is_string() ? s["text"].get<std::string>() : "");
            }
            std::vector<Document> docs;
            std::size_t i = 0;
            for (const auto& s : project["sources"]) {
                docs.push_back({s["n"].get<std::int64_t>(), kept[i], kept[i + 1]});
                i += 2;
            }
            indexes[name] = std::make_unique<Index>(docs);
        }
    }
};

Figures measure(const json& set, const Projects& projects, const Options& options) {
    Figures f;
    for (const auto& c : set["cases"]) {
        const std::string sentence = c["sentence"];
        const std::string kind = c["kind"];
        const std::string expected = c["expected"];
        const auto got = check(sentence, *projects.indexes.at(c["project"].get<std::string>()), options);
        EXPECT_EQ(got.size(), 1u) << sentence;
        if (got.size() != 1) continue;
        const std::string verdict(to_string(got[0].verdict));
        ++f.by_kind[kind].cases;
        ++f.confusion[expected][verdict];
        if (verdict == expected) ++f.by_kind[kind].agree;
        if (is_true_kind(kind)) {
            ++f.truthful;
            if (verdict != "supported" && verdict != "weak") ++f.true_flagged;
            if (verdict == "supported") ++f.true_supported;
        } else {
            ++f.wrong;
            if (verdict == "unsupported" || verdict == "unknown") ++f.wrong_flagged;
        }
        if (c.contains("better")) {
            ++f.better_asked;
            const std::set<std::int64_t> right = c["better"].get<std::set<std::int64_t>>();
            if (got[0].better && right.contains(*got[0].better)) ++f.better_right;
        }
        if (verdict != expected)
            f.differs.push_back(kind + ": expected " + expected + ", got " + verdict + " (" + got[0].reason + ") — " +
                                sentence);
    }
    return f;
}

TEST(CitationCheckEvaluation, FiguresOnEveryCase) {
    const json set = eval_set();
    ASSERT_TRUE(set.is_object()) << "tests/data/citecheck/eval.json is missing or not JSON";
    const Projects projects(set);
    const Figures f = measure(set, projects, {});

    std::printf("citation check on %zu cases (weak below %.2f, miscited below %.2f, numbers within %d words)\n",
                set["cases"].size(), WEAK_BELOW, MISCITED_BELOW, NEAR_WORDS);
    std::printf("  wrong citations flagged unsupported or unknown: %d of %d = %.1f%% (goal at least 90%%)\n",
                f.wrong_flagged, f.wrong, f.wrong_share());
    std::printf("  true citations flagged as neither supported nor weak: %d of %d = %.1f%% (goal at most 5%%)\n",
                f.true_flagged, f.truthful, f.true_share());
    std::printf("  true citations called supported: %d of %d\n", f.true_supported, f.truthful);
    std::printf("  a better source named for a right claim cited to the wrong source: %d of %d\n", f.better_right,
                f.better_asked);
    for (const auto& [kind, t] : f.by_kind)
        std::printf("  %-15s %3d of %3d as expected\n", kind.c_str(), t.agree, t.cases);
    for (const auto& [expected, row] : f.confusion) {
        std::printf("  expected %-11s:", expected.c_str());
        for (const auto& [verdict, n] : row) std::printf(" %s %d", verdict.c_str(), n);
        std::printf("\n");
    }
    for (const auto& d : f.differs) std::printf("  differs — %s\n", d.c_str());

    // How the thresholds were chosen: each varied alone around the chosen values. Wanted: the most
    // wrong citations flagged with at most 5% of true ones flagged, then the most true ones called
    // supported rather than weak.
    std::printf("  threshold          wrong flagged  true flagged  true supported  better named\n");
    auto row = [&](const char* name, double value, const Options& o) {
        const Figures g = measure(set, projects, o);
        std::printf("  %-14s %4.2f    %5.1f%%        %5.1f%%        %3d             %2d\n", name, value,
                    g.wrong_share(), g.true_share(), g.true_supported, g.better_right);
    };
    for (double v : {0.3, 0.4, 0.5, 0.6, 0.7}) row("weak_below", v, {.weak_below = v});
    for (double v : {0.0, 0.15, 0.25, 0.34, 0.4, 0.5}) row("miscited_below", v, {.miscited_below = v});
    for (int v : {0, 3, 4, 6, 8, 12}) row("near_words", v, {.near_words = v});

    // The goals, and the figures this checker reaches on the set: a change to either shows here.
    EXPECT_GE(f.wrong_share(), 90.0);
    EXPECT_LE(f.true_share(), 5.0);
    EXPECT_EQ(f.wrong, 121);
    EXPECT_EQ(f.wrong_flagged, 110);
    EXPECT_EQ(f.truthful, 115);
    EXPECT_EQ(f.true_flagged, 1);
    EXPECT_EQ(f.true_supported, 111);
}

}  // namespace
}  // namespace tw::citecheck
