/*
 * Checks uploaded course material from its file name to its removal. A save cleans the name,
 * refuses a wrong type, size or content in a fixed order, then stores a row with the extracted
 * text and writes the original bytes to a file whose name begins with the row's id. Since the id
 * is needed for the path, the row exists before the file, and a failed write has to take the row
 * away again. Lists, reads and deletions are bound to the user who saved the material.
 */
#include "records/materials.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pdf_text.hpp"
#include "core/text.hpp"
#include "records/db.hpp"
#include "support/pdf.hpp"
#include "support/testkit.hpp"

namespace tw::materials {
namespace {

namespace fs = std::filesystem;

// Builds long names from characters of several bytes, which the count constructor of std::string
// cannot do.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SafeName, ReducesToOneSafeComponent) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Letters and digits of any script stay, and each other character becomes one underscore: the
    // three between d and e stand for the bracket, the control character and the bar. The limit of
    // 120 counts characters and not bytes, so 120 accented letters take 240 bytes, and a longer
    // name loses its extension to the cut.
    const Case cases[] = {
        {"plain", "notes.txt", "notes.txt"},
        {"parent steps", "../../etc/passwd", "passwd"},
        {"windows path", "C:\\Users\\me\\Week 1.pdf", "Week 1.pdf"},
        {"accents kept, brackets replaced", "résumé (final).txt", "résumé _final_.txt"},
        {"other scripts are letters", "конспект 第一章 ٣.md", "конспект 第一章 ٣.md"},
        {"punctuation and controls", "a;b\"c<d>\x01|e.md", "a_b_c_d___e.md"},
        {"broken utf-8", "bad\xFFname.txt", "bad_name.txt"},
        {"emoji is no letter", "\xF0\x9F\x93\x9A.md", "_.md"},
        {"missing", "", "upload"},
        {"folder only", "dir/", "upload"},
        {"dots stay", "..", ".."},
        {"at most 120 characters", std::string(200, 'a') + ".txt", std::string(120, 'a')},
        {"120 counted in characters", repeat("é", 130) + ".txt", repeat("é", 120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_safe_name(c.in), c.out);
    }
}

TEST(ExtractText, TextFilesAndPdfs) {
    EXPECT_EQ(extract_text(".txt", "\n  Chapter 1\r\n").value_or(""), "Chapter 1");
    // A byte that is not valid UTF-8 becomes the replacement character, whose three bytes end the
    // expected text, and the rest is kept.
    EXPECT_EQ(extract_text(".md", "# T\xC3\xA9st \xFF").value_or(""), "# T\xC3\xA9st \xEF\xBF\xBD");
    EXPECT_EQ(extract_text(".txt", " \n\n\t").error(), NO_TEXT);
    // The extension is matched without regard to case, and the pages are joined with a line break.
    EXPECT_EQ(extract_text(".PDF", test::make_pdf({"One", "Two"})).value_or(""), "One\nTwo");
    EXPECT_EQ(extract_text(".pdf", "# not a pdf").error(), pdf::UNREADABLE);
    EXPECT_EQ(not_accepted_reason(), "Only .pdf, .txt, .md files for now — images and OCR come later.");
}

class MaterialsTest : public test::SandboxedTest {
protected:
    // Creates the table if it is missing, since refused saves may not have done so. Call it only
    // after the saves: a table made here has just an id column.
    static std::size_t rows() {
        db::Connection conn;
        conn.exec("CREATE TABLE IF NOT EXISTS class_material (id INTEGER PRIMARY KEY)");
        return conn.query("SELECT id FROM class_material").size();
    }
    fs::path uploads() const { return config::settings().uploads_dir; }
    // Counts files at any depth. A folder that does not exist sets the error code and counts as 0
    // instead of throwing.
    static std::size_t files_under(const fs::path& dir) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            n += it->is_regular_file();
        return n;
    }
};

TEST_F(MaterialsTest, SavedRowAndFile) {
    auto saved = save_material(1, 42, "../Week 1 (notes).TXT", "  Limits\n");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename, "Week 1 _notes_.TXT");
    EXPECT_EQ(saved->content_text, "Limits");
    // Two spaces, six letters and a line break make 9: the size is that of the original bytes,
    // while chars in the JSON below counts the 6 of the trimmed text.
    EXPECT_EQ(saved->size, 9);
    // The path is made of user, class, and then the id in front of the cleaned name, so two
    // uploads of the same name do not collide.
    const fs::path expected =
        fs::absolute(uploads() / "1" / "42" / (std::to_string(saved->id) + "_Week 1 _notes_.TXT"));
    EXPECT_EQ(saved->media_path, expected.lexically_normal().string());
    EXPECT_EQ(text::read_file(expected).value_or(""), "  Limits\n");
    EXPECT_EQ(get_material(1, saved->id)->media_path, saved->media_path);
    EXPECT_EQ(to_json(entry_of(*saved)).dump(),
              R"({"id":)" + std::to_string(saved->id) +
                  R"(,"filename":"Week 1 _notes_.TXT","size":9,"chars":6,"created_at":")" + saved->created_at + "\"}");
}

// A name of 84 three-byte characters passes the 255 bytes a file name may hold once the id is in
// front: the file on disk is cut on a character boundary and keeps its extension; the student's
// name stays whole.
TEST_F(MaterialsTest, ALongNameIsCutOnDiskKeepingItsExtension) {
    std::string chars;
    for (int i = 0; i < 84; ++i) chars += "\u8b1b";
    auto saved = save_material(1, 42, chars + ".txt", "notes");
    ASSERT_TRUE(saved) << saved.error();
    // The id's digits take up room in the name on disk, so the lengths below hold only for an id
    // of one digit.
    ASSERT_EQ(saved->id, 1);
    EXPECT_EQ(saved->filename, chars + ".txt");
    const std::string on_disk = fs::path(saved->media_path).filename().string();
    // The limit of 255 bytes less 2 for the id and underscore and 4 for the extension leaves 249,
    // which is 83 characters of three bytes. Uncut, the name would be 258 bytes.
    EXPECT_EQ(on_disk, "1_" + chars.substr(0, 83 * 3) + ".txt");
    EXPECT_EQ(on_disk.size(), 255u);
    EXPECT_EQ(text::read_file(saved->media_path).value_or(""), "notes");
}

TEST_F(MaterialsTest, RefusalsComeInOrderAndStoreNothing) {
    struct Case {
        const char* name;
        std::string filename;
        std::string data;
        std::string reason;
    };
    const std::string too_big(MAX_BYTES + 1, 'a');
    // Each case fails at one check or, where it would fail at two, shows which comes first: the
    // huge document is refused for its type, not its size.
    const Case cases[] = {
        {"word document", "essay.docx", "text", not_accepted_reason()},
        {"no extension", "README", "text", not_accepted_reason()},
        {"only an extension", ".pdf", "text", not_accepted_reason()},
        {"type before size", "huge.docx", too_big, not_accepted_reason()},
        {"one byte over", "huge.txt", too_big, std::string(TOO_BIG)},
        {"size before emptiness", "empty.pdf", "", std::string(EMPTY_FILE)},
        {"blank lines", "blank.md", "\n\n  \n", std::string(NO_TEXT)},
        {"scanned PDF", "scan.pdf", test::make_pdf({"", ""}), std::string(pdf::SCANNED)},
        {"corrupt PDF", "broken.pdf", "%PDF-1.7\nnot really", std::string(pdf::UNREADABLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = save_material(1, 42, c.filename, c.data);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.reason);
    }
    // Counted once after all the cases, so a row or file left by any one of them is noticed.
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(files_under(uploads()), 0u);
}

TEST_F(MaterialsTest, ExactlyTheLimitIsAccepted) {
    // One byte less than the refused case above, so the limit itself is still allowed.
    auto saved = save_material(1, 42, "big.txt", std::string(MAX_BYTES, 'x'));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->size, static_cast<std::int64_t>(MAX_BYTES));
    EXPECT_EQ(list_materials(1, 42).at(0).chars, static_cast<std::int64_t>(MAX_BYTES));
}

TEST_F(MaterialsTest, FailedDiskWriteLeavesNoRow) {
    // The uploads folder must exist first, so that a plain file can sit where the folder of user 1
    // would be made.
    fs::create_directories(uploads());
    { std::ofstream(uploads() / "1") << "a file where the user's folder belongs"; }
    log::Capture capture;
    auto got = save_material(1, 42, "notes.txt", "text");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), STORE_FAILED);
    EXPECT_EQ(rows(), 0u);
    // The row had already been given id 1 when the write failed, which is why the log can name it
    // although no row remains.
    EXPECT_TRUE(capture.contains("material 1: disk write failed; dropping the row."))
        << ::testing::PrintToString(capture.lines());
}

TEST_F(MaterialsTest, ListGetAndDeleteBelongToTheirOwner) {
    auto first = save_material(1, 42, "a.txt", "alpha");
    // The length is given because the literal would otherwise end at the NUL. Its 7 bytes are 6
    // characters, as the accented letter takes two.
    auto second = save_material(1, 42, "b.md", std::string("caf\xC3\xA9\0x", 7));  // a NUL counts as a character
    auto other_class = save_material(1, 43, "c.txt", "gamma");
    auto other_user = save_material(2, 42, "d.txt", "delta");
    ASSERT_TRUE(first && second && other_class && other_user);

    auto list = list_materials(1, 42);
    // Only two of the four saves count: one of the others is in class 43, the other belongs to
    // user 2.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, second->id);  // newest first
    EXPECT_EQ(list[0].chars, 6);
    EXPECT_EQ(list[1].filename, "a.txt");

    EXPECT_FALSE(get_material(1, other_user->id));
    // Another user's material is answered like one that does not exist, and the file and row
    // checked next are untouched.
    EXPECT_FALSE(delete_material(1, other_user->id));
    EXPECT_TRUE(fs::exists(other_user->media_path));
    EXPECT_EQ(get_material(2, other_user->id)->content_text, "delta");

    EXPECT_TRUE(delete_material(1, first->id));
    EXPECT_FALSE(fs::exists(first->media_path));
    EXPECT_FALSE(get_material(1, first->id));
    // Deleting again reports that there was nothing to delete.
    EXPECT_FALSE(delete_material(1, first->id));

    // A file already removed by hand: the row still goes.
    fs::remove(second->media_path);
    EXPECT_TRUE(delete_material(1, second->id));
    EXPECT_TRUE(list_materials(1, 42).empty());
}

TEST_F(MaterialsTest, FileThatWillNotGoIsLoggedAndTheRowStillGoes) {
    auto saved = save_material(1, 42, "a.txt", "alpha");
    ASSERT_TRUE(saved);
    // A non-empty folder in the file's place cannot be removed as a file.
    fs::remove(saved->media_path);
    // The folder inside makes this one non-empty, and fs::remove only takes an empty folder.
    fs::create_directories(fs::path(saved->media_path) / "inside");
    log::Capture capture;
    EXPECT_TRUE(delete_material(1, saved->id));
    EXPECT_FALSE(get_material(1, saved->id));
    // The user's deletion succeeds and the file that stayed behind is left to the log, which names
    // the material by its id.
    EXPECT_TRUE(capture.contains("material " + std::to_string(saved->id) +
                                 ": file removal failed; the row is gone regardless."));
}

}  // namespace
}  // namespace tw::materials
