#include "classes/routes.hpp"

#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "records/saving.hpp"

// A write whose store fails answers `saved` false with the cause in words (records::saving).

namespace tw::classes {
namespace {

constexpr std::string_view NOT_READ = "This class hasn't been read yet.";

constexpr std::string_view BLANK_CARD = "A card needs a name and a note.";
constexpr std::string_view DUPLICATE_CARD = "This class already has a card with that name.";

struct CardIn {
    std::string kind;
    std::string title;
    std::string content;
};
struct CardEditIn {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<bool> pinned;
    std::optional<bool> dismissed;
};

std::int64_t user_id() {
    return config::settings().user_id;
}

http::Res post_card(const http::Req& req) {
    auto in = http::body::parse<CardIn>(req, [](http::body::Reader& r) {
        return CardIn{r.text_or("kind", "rule"), r.required_text("title"), r.required_text("content")};
    });
    if (!in) return std::move(in.error());
    auto card = classmem::add_card(user_id(), req.path_int("course_id"), in->kind, in->title, in->content);
    if (!card) return http::ok({{"saved", false}, {"reason", DUPLICATE_CARD}});
    if (!*card) return http::ok({{"saved", false}, {"reason", BLANK_CARD}});
    auto answer = classmem::to_json(**card);
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res patch_card(const http::Req& req) {
    auto in = http::body::parse<CardEditIn>(req, [](http::body::Reader& r) {
        return CardEditIn{r.optional_text("title"), r.optional_text("content"), r.optional_bool("pinned"),
                          r.optional_bool("dismissed")};
    });
    if (!in) return std::move(in.error());
    auto card =
        classmem::update_card(user_id(), req.path_int("card_id"), in->title, in->content, in->pinned, in->dismissed);
    if (!card) return http::ok({{"found", true}, {"saved", false}, {"reason", DUPLICATE_CARD}});
    if (!*card) return http::ok({{"found", false}});
    auto answer = classmem::to_json(**card);
    answer["saved"] = true;
    return http::ok(answer);
}

// The stored instructor reading; it never starts work (the class's first scan fills it).
http::Res get_instructor(const http::Req& req) {
    auto stored = classmem::get_instructor(user_id(), req.path_int("course_id"));
    if (!stored) return http::ok({{"found", false}, {"name", nullptr}, {"reason", NOT_READ}});
    const auto& f = stored->fields;
    if (f.error)
        return http::ok(
            {{"found", false}, {"name", f.name}, {"school", json::or_null(f.school)}, {"reason", *f.error}});
    auto tags = nlohmann::ordered_json::array();
    for (const auto& t : f.tags) tags.push_back({{"name", t.name}, {"count", t.count}});
    return http::ok(nlohmann::ordered_json{{"found", true},
                                           {"reason", nullptr},
                                           {"name", f.name},
                                           {"department", json::or_null(f.department)},
                                           {"school", json::or_null(f.school)},
                                           {"rating", json::or_null(f.rating)},
                                           {"difficulty", json::or_null(f.difficulty)},
                                           {"would_take_again", json::or_null(f.would_take_again)},
                                           {"num_ratings", json::or_null(f.num_ratings)},
                                           {"tags", tags},
                                           {"rmp_url", json::or_null(f.rmp_url)},
                                           {"summary", json::or_null(f.summary)},
                                           {"summary_error", json::or_null(f.summary_error)},
                                           {"fetched_at", stored->fetched_at}});
}

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/classes/{course_id:int}/memory", records::saving(post_card));
    router.patch("/api/memory/{card_id:int}", records::saving(patch_card));
    router.get("/api/classes/{course_id:int}/instructor", get_instructor);
}

}  // namespace tw::classes
