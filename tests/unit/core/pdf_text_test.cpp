/*
 * Tests turning PDF bytes into text, first with the real reader on small built documents, then
 * with shell scripts in its place. text() starts the reader as a child process, feeds it the
 * document on standard input and takes pages back on standard output. The child's exit status,
 * signal, deadline and amount of output decide between the joined text and one of a few fixed
 * refusals. Many tests end by checking that no child process is left. The count of running and
 * waiting readers is shared by all callers, so the last test needs every earlier call to have
 * finished.
 */
#include "core/pdf_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/pdf.hpp"
#include "support/testkit.hpp"

namespace tw::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PdfText, PagesJoinedByLineBreaksAndTrimmed) {
    auto one = text(test::make_pdf({"Week 1: Limits and continuity"}));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, "Week 1: Limits and continuity");

    auto two = text(test::make_pdf({"First page", "Second (page)"}));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, "First page\nSecond (page)");

    // A page without text still takes its line, so later pages keep their place.
    auto gap = text(test::make_pdf({"", "Alpha", "", "Omega", ""}));
    // Joined, the five pages are "\nAlpha\n\nOmega\n". Trimming takes the outer breaks, and the
    // blank page in the middle keeps its own.
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(*gap, "Alpha\n\nOmega");
}

TEST(PdfText, RefusesWhatHasNoText) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view reason;
    };
    std::string valid = test::make_pdf({"Some text"});
    // SCANNED is for a document that can be read but holds no text, UNREADABLE for bytes that
    // cannot be read as a PDF.
    const Case cases[] = {
        {"pages of scans only", test::make_pdf({"", ""}), SCANNED},
        {"not a PDF at all", "just some words", UNREADABLE},
        {"a PDF header and then junk", "%PDF-1.4\n\x01\x02 garbage without objects", UNREADABLE},
        {"cut off half way", valid.substr(0, valid.size() / 3), UNREADABLE},
        {"empty", "", UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = text(c.bytes);
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), c.reason);
    }
    EXPECT_TRUE(test::children().empty());
}

TEST(PdfText, TheRefusalOfAnUnsafeDocumentIsASentenceOfItsOwn) {
    // The other tests compare with the constant itself and would pass whatever it said, so its
    // wording is pinned here.
    EXPECT_TRUE(UNSAFE.starts_with("This PDF could not be read safely"));
    EXPECT_TRUE(UNSAFE.ends_with("."));
}

// Readers that stand in for the real one: small shell scripts, each written for its test.
class FakeReader : public ::testing::Test {
protected:
    // Writes the body as an executable script and returns a Reader pointing at it. Each call takes
    // a new file name, so a table of cases can build all its readers up front.
    Reader reader(const std::string& body, std::chrono::milliseconds deadline = 10s,
                  std::size_t max_output = MAX_TEXT_BYTES) {
        const fs::path file = dir_.path() / ("reader" + std::to_string(++count_));
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
        return Reader{file, deadline, max_output};
    }
    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

private:
    test::TempDir dir_;
    int count_ = 0;
};

TEST_F(FakeReader, ItsPagesAreTheText) {
    struct Case {
        const char* name;
        std::string body;
        std::string_view expected;
    };
    // A page is its length in bytes, a line break, then that many bytes. In the first case 6
    // covers "Hello\n" and 3 covers "Bye"; white space at a page's end is dropped. White space may
    // also stand before the next length, and a length of 0 is an empty page.
    const Case cases[] = {
        {"two pages", R"(cat >/dev/null; printf '6\nHello\n3\nBye')", "Hello\nBye"},
        {"a page break and spaces end a page", R"(cat >/dev/null; printf '8\nOne  \n\f\t5\nTwo\n\n')", "One\nTwo"},
        {"an empty page keeps its line", R"(cat >/dev/null; printf '1\nA0\n1\nB')", "A\n\nB"},
        {"invalid UTF-8 becomes U+FFFD", R"(cat >/dev/null; printf '4\ncaf\351')", "caf\xEF\xBF\xBD"},
        // Nothing is written until all of the input is read: more than a pipe holds goes in
        // while the parent waits for the answer.
        {"the whole input arrives", R"(n=$(wc -c); printf '%d\n%s' ${#n} "$n")", "3000000"},
        // A reader that never reads its input is not waited on.
        {"input left unread", R"(printf '2\nok')", "ok"},
    };
    // Far more than a pipe holds. The reader that exits without reading breaks the pipe under the
    // rest, which must neither kill the test process nor spoil the answer already given.
    const std::string input(3'000'000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = text(input, reader(c.body));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
    EXPECT_TRUE(test::children().empty());
}

TEST_F(FakeReader, EveryFailureIsARefusalInWordsAndLeavesNoProcess) {
    struct Case {
        const char* name;
        Reader reader;
        std::string_view reason;
    };
    // Exit status 3 alone means the document is no PDF; other failing statuses and death by a
    // signal give UNSAFE. A page holding just a form feed trims to nothing, hence SCANNED. Closing
    // the output is not the same as ending, so that reader must still be killed at its deadline.
    // The endless "yes" is cut off by the 64 KiB limit, well before its ten seconds.
    const Case cases[] = {
        {"not a PDF", reader("exit 3"), UNREADABLE},
        {"no text", reader(R"(printf '1\n\f')"), SCANNED},
        {"crashes", reader("kill -SEGV $$"), UNSAFE},
        {"aborts", reader("kill -ABRT $$"), UNSAFE},
        {"runs out of CPU time", reader("kill -XCPU $$"), UNSAFE},
        {"out of memory", reader("exit 5"), UNSAFE},
        {"could not jail itself", reader("exit 4"), UNSAFE},
        {"an unknown status", reader("exit 9"), UNSAFE},
        {"an answer that is not pages", reader("printf 'Hello'"), UNSAFE},
        {"a page longer than the answer", reader(R"(printf '10\nHello')"), UNSAFE},
        {"a length too long to be one", reader(R"(printf '1234567890123\nx')"), UNSAFE},
        {"works past the deadline", reader("sleep 30", 200ms), UNSAFE},
        {"closes its output and works on", reader("exec >&- 2>&-; sleep 30", 200ms), UNSAFE},
        {"answers too much", reader("cat >/dev/null; yes", 10s, 64 * 1024), UNSAFE},
        {"not there", Reader{dir() / "missing"}, UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = text("%PDF-1.7\n", c.reader);
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), c.reason);
        // Checked inside the loop, so a process left behind is blamed on the case that left it.
        EXPECT_TRUE(test::children().empty());
    }
}

TEST_F(FakeReader, WhatItStartsDiesWithIt) {
    // The reader's own child keeps the output open; the deadline ends both.
    auto got = text("%PDF-1.7\n", reader("sleep 30 & echo $! > " + (dir() / "grandchild").string() + "; wait", 300ms));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), UNSAFE);
    int grandchild = 0;
    std::ifstream(dir() / "grandchild") >> grandchild;
    // Stays 0 if the script was killed before it could write the process id.
    ASSERT_GT(grandchild, 0);
    // Killed, it may linger as a zombie until init reaps it; it no longer runs either way.
    auto running = [&] {
        std::ifstream in("/proc/" + std::to_string(grandchild) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain one, so the search runs from the end: in "42 (sleep) S" it is two past the last
        // ")". A process that is gone leaves the text empty and counts as not running.
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
               stat[close + 2] != 'X';
    };
    EXPECT_TRUE(test::eventually([&] { return !running(); }));
}

TEST_F(FakeReader, GetsNeitherTheEnvironmentNorTheProgramsFiles) {
    test::ScopedEnv env;
    env.set("CANVAS_TOKEN", "secret-token");
    const int open_file = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    // Numbers 0 to 2 are the child's own standard streams and would be open in any case.
    ASSERT_GE(open_file, 3);
    const std::string fd = std::to_string(open_file);
    // The script works out its page length from what it saw: "[]" and "closed" with a space make 2
    // + 6 + 1 = 9. A leak would therefore still be a well-formed page and show up in the
    // comparison.
    auto got =
        text("%PDF-1.7\n", reader("cat >/dev/null; t=\"[$CANVAS_TOKEN]\"; [ -e /proc/$$/fd/" + fd +
                                  " ] && f=open || f=closed; printf '%d\\n%s' $((${#t} + ${#f} + 1)) \"$t $f\""));
    ::close(open_file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "[] closed");
}

TEST_F(FakeReader, TwoReadAtOnceAFewWaitAndMoreAreTurnedAway) {
    const fs::path gate = dir() / "open";
    // Each reader leaves a file named after its process id, then polls until the gate file exists.
    const Reader gated = reader("touch " + (dir() / "started.").string() + "$$; until [ -e " + gate.string() +
                                " ]; do sleep 0.01; done; cat >/dev/null; printf '2\\nok'");
    // Counts readers ever started, not those running now, because the marker files stay.
    auto started = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir())) n += e.path().filename().string().starts_with("started.");
        return n;
    };
    // Futures from std::async wait in their destructors, so a failed assertion below still waits
    // for the calls; the readers' deadline keeps that finite.
    std::vector<std::future<std::expected<std::string, std::string>>> calls;
    for (std::size_t i = 0; i < MAX_READERS + MAX_WAITING; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return text("%PDF-1.7\n", gated); }));
    // The load alone is not enough: a reader may count as running before its script has left its
    // marker.
    ASSERT_TRUE(test::eventually([&] {
        Load now = load();
        return now.running == MAX_READERS && now.waiting == MAX_WAITING && started() == MAX_READERS;
    }));

    auto turned_away = text("%PDF-1.7\n", gated);
    ASSERT_FALSE(turned_away);
    EXPECT_EQ(turned_away.error(), BUSY);
    // The refused call started no process.
    EXPECT_EQ(started(), MAX_READERS);

    // Only the file's existence matters. Readers started later, for the calls that waited, find
    // the gate already open.
    std::ofstream(gate).put('\n');
    for (auto& call : calls) {
        auto got = call.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "ok");
    }
    EXPECT_EQ(started(), MAX_READERS + MAX_WAITING);
    EXPECT_EQ(load().running, 0u);
    EXPECT_EQ(load().waiting, 0u);
    EXPECT_TRUE(test::children().empty());
}

}  // namespace
}  // namespace tw::pdf
