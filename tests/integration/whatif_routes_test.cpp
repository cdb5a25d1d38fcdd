// What-if grades on the real server over HTTP: POST /api/grades/whatif on the demo account (its
// biology class drops its lowest quiz and keeps its own letter scale), the student's kept
// scenarios, and the letter scale a student sets for a class.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;

// BIO 201: Labs 30% (69 of 80), Quizzes 20% (9, 7 and 8 of 10, one excused, the lowest dropped),
// Exams 40% (81 of 100, the final of 150 open), Participation 10% (46 of 50). Canvas reports 84.48.
constexpr std::int64_t BIO = 41021;
constexpr const char* QUIZ_2 = "3301202";      // 7 of 10
constexpr const char* FINAL_EXAM = "3301302";  // 150 points, not graded yet
constexpr std::int64_t QUIZ_4 = 3301204;       // 8 of 10
constexpr std::int64_t QUIZ_2_ID = 3301202;

class WhatIfRoutes : public test::ServerTest {
protected:
    json whatif(const std::string& scores, int status = 200) {
        return test::send_json(http(), "POST", "/api/grades/whatif",
                               R"({"course_id": 41021, "scores": )" + scores + "}", status);
    }
    json send(const char* method, const std::string& path, const std::string& body, int status = 200) {
        return test::send_json(http(), method, path, body, status);
    }
    static const json& row(const json& answer, std::int64_t id) {
        for (const auto& r : answer["rows"])
            if (r["id"] == id) return r;
        static const json none;
        ADD_FAILURE() << "no row " << id;
        return none;
    }
};

TEST_F(WhatIfRoutes, HypotheticalScoresGiveTheRowsOwnGradeAndLetter) {
    const auto real = test::get_json(http(), "/api/grades?course_id=41021");
    EXPECT_EQ(real["grade"]["overall"], "84%");  // Canvas's 84.48
    EXPECT_EQ(real["grade"]["letter"], "B");     // on the class's own scale (B from 83)
    EXPECT_EQ(real["scale"]["source"], "canvas");
    EXPECT_EQ(row(real, QUIZ_2_ID)["dropped"], true);  // 7 of 10, the lowest quiz

    // No hypothetical scores: the score worked out from graded work, which is Canvas's.
    const auto plain = whatif("{}");
    EXPECT_EQ(plain["grade"]["overall"], "84%");
    EXPECT_EQ(plain["grade"]["letter"], "B");
    EXPECT_EQ(plain["grade"]["breakdown"], real["grade"]["breakdown"]);
    EXPECT_EQ(whatif(R"({")" + std::string(QUIZ_2) + R"(": null})"), plain);

    // Quiz 2 at 10 and the final at 150 of 150: quizzes 9, 10 and 8 with the 8 dropped (95%),
    // exams 231 of 250. 30 x 0.8625 + 20 x 0.95 + 40 x 0.924 + 10 x 0.92 = 91.035.
    const auto got = whatif(R"({")" + std::string(QUIZ_2) + R"(": 10, ")" + FINAL_EXAM + R"(": 150})");
    EXPECT_EQ(got["connected"], true);
    EXPECT_EQ(got["source"], "fixtures");
    EXPECT_EQ(got["grade"]["overall"], "91%");
    EXPECT_EQ(got["grade"]["letter"], "A-");
    json scores = json::object();
    for (const auto& c : got["grade"]["breakdown"]) scores[c["cat"].get<std::string>()] = c["score"];
    EXPECT_EQ(scores, json::parse(R"({"Exams":92,"Lab Reports":86,"Quizzes":95,"Participation":92})"));
    EXPECT_EQ(row(got, QUIZ_2_ID)["whatif"], 10.0);
    EXPECT_EQ(row(got, QUIZ_2_ID)["dropped"], false);
    EXPECT_EQ(row(got, QUIZ_4)["dropped"], true);
    EXPECT_EQ(got["projection"]["current"], 91);
    EXPECT_EQ(got["projection"]["assumptions"][0],
              "the letter scale this class uses in Canvas “BIO 201 letter grades” (A 93, A- 90, B+ 87, B 83, B- 80, "
              "C+ 77, C 70, D 60, F 0)");
    EXPECT_EQ(got["projection"]["assumptions"][2], "Quizzes: Canvas drops the lowest score");
    // What is still open: Labs 5 and 6 (handed in, not graded) and the final lab report.
    EXPECT_EQ(got["projection"]["remaining"].size(), 3u);
    EXPECT_EQ(got["projection"]["targets"].size(), 8u);  // every letter above F

    EXPECT_EQ(test::send_json(http(), "POST", "/api/grades/whatif", R"({"course_id": 99999, "scores": {}})"),
              json::parse(R"({"connected":false,"source":"fixtures","grade":null,"projection":null,"rows":[],)"
                          R"("scale":null})"));
}

TEST_F(WhatIfRoutes, RequestValidation) {
    struct Case {
        const char* body;
        int status;
    };
    const Case cases[] = {
        {R"({"scores": {}})", 422},
        {R"({"course_id": "x", "scores": {}})", 422},
        {R"({"course_id": 41021, "scores": []})", 422},
        {R"({"course_id": 41021, "scores": {"abc": 3}})", 422},
        {R"({"course_id": 41021, "scores": {"3301202": "ten"}})", 422},
        {R"({"course_id": 41021})", 200},  // no scores: the rows' own grade
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        (void)send("POST", "/api/grades/whatif", c.body, c.status);
    }
    const auto refused = send("POST", "/api/grades/whatif", R"({"course_id": 41021, "scores": {"abc": 3}})", 422);
    EXPECT_EQ(refused["detail"][0]["msg"], "“abc” is not an assignment id.");
    auto plain = http().Post("/api/grades/whatif", R"({"course_id": 41021})", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
}

TEST_F(WhatIfRoutes, ScenariosAreKeptPerClassAndSurviveARestart) {
    const std::string scores = R"({")" + std::string(FINAL_EXAM) + R"(": 150, ")" + QUIZ_2 + R"(": null})";
    auto made = send("POST", "/api/classes/41021/scenarios", R"({"name": "Ace the final", "scores": )" + scores + "}");
    ASSERT_EQ(made["saved"], true);
    EXPECT_EQ(made["name"], "Ace the final");
    EXPECT_EQ(made["scores"], json::parse(R"({"3301202": null, "3301302": 150.0})"));
    const auto id = made["id"].get<std::int64_t>();
    const std::string path = "/api/scenarios/" + std::to_string(id);
    ASSERT_EQ(send("POST", "/api/classes/41021/scenarios", R"({"name": "Rough week", "scores": {}})")["saved"], true);
    ASSERT_EQ(send("POST", "/api/classes/41023/scenarios", R"({"name": "Other class", "scores": {}})")["saved"], true);

    EXPECT_EQ(send("POST", "/api/classes/41021/scenarios", R"({"name": "Ace the final", "scores": {}})"),
              json::parse(R"({"saved": false, "reason": "This class already has a scenario named “Ace the final”."})"));
    EXPECT_EQ(send("POST", "/api/classes/41021/scenarios", R"({"scores": {}})")["reason"], "A scenario needs a name.");
    (void)send("POST", "/api/classes/41021/scenarios", R"({"name": "Bad", "scores": {"x": 1}})", 422);

    restart();
    auto listed = test::get_json(http(), "/api/classes/41021/scenarios")["scenarios"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Ace the final");
    EXPECT_EQ(listed[1]["name"], "Rough week");
    // A kept scenario's scores give the same what-if as typing them again.
    const auto kept = whatif(listed[0]["scores"].dump());
    EXPECT_EQ(kept["grade"]["overall"], "89%");  // the final at 150 of 150 alone: 89.035

    auto edited = send("PUT", path, R"({"scores": {"3301302": 120}})");
    EXPECT_EQ(edited["saved"], true);
    EXPECT_EQ(edited["name"], "Ace the final");
    EXPECT_EQ(edited["scores"], json::parse(R"({"3301302": 120.0})"));
    EXPECT_EQ(send("PUT", path, R"({"name": "Rough week"})")["reason"],
              "This class already has a scenario named “Rough week”.");

    EXPECT_EQ(send("DELETE", path, ""), json::parse(R"({"deleted": true})"));
    EXPECT_EQ(send("DELETE", path, ""), json::parse(R"({"deleted": false})"));
    EXPECT_EQ(send("PUT", path, R"({"name": "Back"})")["reason"], "That scenario isn’t there any more.");
    EXPECT_EQ(test::get_json(http(), "/api/classes/41021/scenarios")["scenarios"].size(), 1u);
    EXPECT_EQ(test::get_json(http(), "/api/classes/41023/scenarios")["scenarios"].size(), 1u);
}

TEST_F(WhatIfRoutes, TheStudentsLetterScaleWinsUntilHandedBack) {
    auto view = test::get_json(http(), "/api/classes/41021/letter-scale");
    EXPECT_EQ(view["connected"], true);
    EXPECT_EQ(view["scale"]["source"], "canvas");
    EXPECT_EQ(view["yours"], nullptr);
    EXPECT_EQ(view["canvas"]["title"], "BIO 201 letter grades");
    EXPECT_EQ(test::get_json(http(), "/api/classes/41022/letter-scale")["scale"]["source"], "fixed");

    // The calculus class's syllabus sets 93/83/73/63, which its Canvas does not hold.
    const auto saved = send("PUT", "/api/classes/41023/letter-scale",
                            R"({"entries": [{"name": "A", "value": 93}, {"name": "B", "value": 83},
                                            {"name": "C", "value": 73}, {"name": "D", "value": 63},
                                            {"name": "F", "value": 0}]})");
    EXPECT_EQ(saved["saved"], true);
    EXPECT_EQ(saved["scale"]["source"], "yours");
    EXPECT_EQ(saved["scale"]["entries"][2], json::parse(R"({"name": "C", "value": 73})"));

    // Canvas's 79.12 is a C on it, where Canvas says C+; the projection's letters are the scale's.
    const auto grade = test::get_json(http(), "/api/grades?course_id=41023");
    EXPECT_EQ(grade["grade"]["letter"], "C");
    EXPECT_EQ(grade["projection"]["targets"][0]["overall"], 93);
    EXPECT_EQ(grade["projection"]["assumptions"][0],
              "the letter scale you set for this class (A 93, B 83, C 73, D 63, F 0)");
    std::string letter;
    const auto courses = test::get_json(http(), "/api/courses");
    for (const auto& c : courses["courses"])
        if (c["id"] == 41023) letter = c["grade"]["letter"];
    EXPECT_EQ(letter, "C");

    const auto refused =
        send("PUT", "/api/classes/41023/letter-scale", R"({"entries": [{"name": "A", "value": 120}]})");
    EXPECT_EQ(refused["saved"], false);
    EXPECT_EQ(refused["reason"], "Each letter’s lowest percentage is a number from 0 to 100.");
    EXPECT_EQ(refused["scale"]["source"], "yours");  // what was there stays

    EXPECT_EQ(send("PUT", "/api/classes/41023/letter-scale", R"({"entries": null})")["scale"]["source"], "fixed");
    EXPECT_EQ(test::get_json(http(), "/api/grades?course_id=41023")["grade"]["letter"], "C+");
}

}  // namespace
}  // namespace tw
