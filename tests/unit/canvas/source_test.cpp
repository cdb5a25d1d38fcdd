/*
 * Pins the stored form of a Source and the heading shown for it. Records are built by hand,
 * written with to_json and compared as exact text, so a changed key order fails as well as a
 * changed value. One record is then read back through source_from_json and written again to show
 * that nothing is lost.
 */
#include "canvas/source.hpp"

#include <gtest/gtest.h>

namespace tw::canvas {
namespace {

// Leaves the other fields unset, so a key in the output is there because the test set it.
Source titled(std::string_view kind, std::optional<std::string> title) {
    Source s;
    s.kind = std::string(kind);
    s.title = std::move(title);
    return s;
}

TEST(Source, UnsetKeysAreLeftOutAndOrderIsFixed) {
    Source link_only = titled(KIND_FILE, "Week 3 slides");
    link_only.canvas_url = "https://canvas.test/courses/1/files/9";
    EXPECT_EQ(to_json(link_only).dump(),
              R"({"kind":"file","title":"Week 3 slides","canvas_url":"https://canvas.test/courses/1/files/9"})");

    Source upload = titled(KIND_UPLOAD, "notes.md");
    upload.n = 13;
    // Empty is not unset: the key is written with "", whereas link_only above has no content_text
    // key.
    upload.content_text = "";
    upload.media_path = "/u/p/1_notes.md";
    EXPECT_EQ(to_json(upload).dump(),
              R"({"n":13,"kind":"upload","title":"notes.md","content_text":"","media_path":"/u/p/1_notes.md"})");

    // The syllabus record's provenance rides along after the stored keys.
    Source syllabus = titled(KIND_SYLLABUS, "Syllabus");
    syllabus.canvas_url = "https://canvas.test/courses/1/assignments/syllabus";
    syllabus.content_text = "Grading";
    syllabus.record_source = "canvas";
    syllabus.canvas_origin = "syllabus_body";
    syllabus.updated_at = "2026-09-01T00:00:00Z";
    EXPECT_EQ(
        to_json(syllabus).dump(),
        R"({"kind":"syllabus","title":"Syllabus","canvas_url":"https://canvas.test/courses/1/assignments/syllabus",)"
        R"("content_text":"Grading","record_source":"canvas","canvas_origin":"syllabus_body",)"
        R"("updated_at":"2026-09-01T00:00:00Z"})");

    // Read back, it is the same record; nulls and wrong types read as unset.
    EXPECT_EQ(to_json(source_from_json(nlohmann::json::parse(to_json(syllabus).dump()))), to_json(syllabus));
    // The number arrives as text, the title as null and the content as a number. Those three are
    // dropped without an error and the valid kind survives.
    auto odd = source_from_json(nlohmann::json::parse(R"({"n":"3","kind":"video","title":null,"content_text":5})"));
    EXPECT_EQ(to_json(odd).dump(), R"({"kind":"video"})");
}

// An empty title and a missing one both give way to the kind. The number comes from the argument,
// as these sources have no n.
TEST(Source, HeadingFallsBackToTheKind) {
    EXPECT_EQ(heading(titled(KIND_FILE, "Lab manual"), 3), "[3] Lab manual");
    EXPECT_EQ(heading(titled(KIND_VIDEO, ""), 14), "[14] video");
    EXPECT_EQ(heading(titled(KIND_OUTLINE, std::nullopt), 2), "[2] outline");
}

}  // namespace
}  // namespace tw::canvas
