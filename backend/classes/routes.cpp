#include "classes/routes.hpp"

#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "records/saving.hpp"

// A write whose store fails answers `saved` false with the cause in words (records::saving).

namespace tw::classes {
namespace {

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

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/classes/{course_id:int}/memory", records::saving(post_card));
    router.patch("/api/memory/{card_id:int}", records::saving(patch_card));
}

}  // namespace tw::classes
