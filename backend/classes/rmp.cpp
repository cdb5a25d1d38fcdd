/*
 * Searches RateMyProfessors over its GraphQL endpoint in two steps: a school search yields an id,
 * and the teacher search needs that id. Both steps post through ask and have their reply opened by
 * edges, which turns a reply of unexpected shape into an empty list. lookup runs both steps, keeps
 * the first teacher hit whose surname passes the guard, and has record_of turn it into a Record;
 * search_school and find_school stop after the first step. Failures travel as text in
 * std::expected, and lookup and search_school also turn exceptions into text.
 */
#include "classes/rmp.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tw::rmp {

namespace {

using Json = nlohmann::json;

auto logger() {
    return log::get("rmp");
}

// One GraphQL request: the query and its variables, as the service's own pages send them.
std::expected<Json, std::string> ask(std::string_view query, const Json& variables, const Limits& limits) {
    const auto& s = config::settings();
    std::string body;
    try {
        // dump() throws when a string is not valid UTF-8, which a name or query taken from
        // elsewhere may contain; caught here, that becomes an ordinary failure in words.
        body = Json{{"query", query}, {"variables", variables}}.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the request could not be written: ") + e.what());
    }
    // The limit applies to one request. A lookup makes two in a row, so with the default of 30
    // seconds it can take about a minute.
    auto request = net::RequestBuilder(s.rmp_url, "/graphql")
                       .method("POST")
                       .header("Authorization", "Basic " + s.rmp_credential)
                       .header("User-Agent", USER_AGENT)
                       .body(std::move(body), "application/json")
                       .timeout(limits.timeout)
                       .total_timeout(limits.timeout)
                       .timing(net::Timing::Exact)
                       .build();
    auto answer = net::json_reply(net::fetch(request));
    if (!answer) return std::unexpected(answer.error().reason);
    return std::move(*answer);
}

// The edges of a search at data.newSearch.<kind>.edges. A missing or null step is no edges, so a
// reply that carries GraphQL errors instead of data reads as a search that found nothing; the
// errors are logged, since that is also how a change of the service's schema would show.
std::vector<Json> edges(const Json& body, std::string_view kind) {
    if (const Json* errors = json::field(body, "errors"); errors && errors->is_array() && !errors->empty()) {
        std::vector<std::string> messages;
        for (const auto& e : *errors) messages.push_back(json::text(e, "message").value_or("(no message)"));
        logger()->warn("the {} search answered errors: {}", kind, fmt::join(messages, "; "));
    }
    // The pointer walks down inside body without copying. Only the final array is copied out, so
    // the returned edges stay valid after body is gone.
    const Json* at = &body;
    for (std::string_view step :
         {std::string_view("data"), std::string_view("newSearch"), kind, std::string_view("edges")}) {
        at = json::field(*at, step);
        if (!at) return {};
    }
    if (!at->is_array()) return {};
    return std::vector<Json>(at->begin(), at->end());
}

// The result refers into edge, so edge must outlive it. An edge without a node gives a shared null
// value, which spares callers a pointer check; the static is never written, so several workers can
// read it at once.
const Json& node_of(const Json& edge) {
    static const Json none;
    const Json* node = json::field(edge, "node");
    return node ? *node : none;
}

// The id is what the teacher search takes as schoolID; the name ends up in the record and in the
// messages.
struct School {
    std::string id;
    std::string name;
};

// The first school the search finds, or none; a failure in words.
std::expected<std::optional<School>, std::string> first_school(std::string_view query, const Limits& limits) {
    auto body = ask(SCHOOL_QUERY, Json{{"text", query}}, limits);
    if (!body) return std::unexpected(body.error());
    auto found = edges(*body, "schools");
    // Finding nothing is a successful answer and stays apart from a failure. Only the first hit
    // counts: if it lacks an id or a name the search fails, and later hits are not tried.
    if (found.empty()) return std::nullopt;
    const Json& node = node_of(found.front());
    auto id = json::text(node, "id");
    auto name = json::text(node, "name");
    if (!id || id->empty()) return std::unexpected(std::string("the school search answered a school without its id"));
    if (!name) return std::unexpected(std::string("the school search answered a school without its name"));
    return School{std::move(*id), std::move(*name)};
}

// A half goes to the even neighbour: 72.5 gives 72, 73.5 gives 74.
std::int64_t round_half_even(double value) {
    double whole = std::floor(value);
    const double rest = value - whole;
    // For 87.5, whole is 87 and rest 0.5; 87 is odd, so the result is 88. For 86.5 the even 86
    // stays, and 86.6 goes up to 87 because rest is above a half.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return static_cast<std::int64_t>(whole);
}

std::vector<classmem::Tag> top_tags(const Json& node) {
    std::vector<classmem::Tag> tags;
    if (const Json* list = json::field(node, "teacherRatingTags"); list && list->is_array()) {
        for (const auto& t : *list) {
            auto name = json::text(t, "tagName");
            if (!name || text::is_blank(*name)) continue;
            tags.push_back({*name, json::integer(t, "tagCount").value_or(0)});
        }
    }
    // Sorting has to come before the cut, or a frequent tag late in the list would be lost: counts
    // 3, 9, 3, 1, 5, 7 become 9, 7, 5, 3, 3. The stable sort leaves tags of equal count in the
    // service's order.
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (tags.size() > MAX_TAGS) tags.resize(MAX_TAGS);
    return tags;
}

std::vector<std::string> comments_of(const Json& node) {
    std::vector<std::string> comments;
    const Json* ratings = json::field(node, "ratings");
    const Json* list = ratings ? json::field(*ratings, "edges") : nullptr;
    if (!list || !list->is_array()) return comments;
    std::size_t seen = 0;
    for (const auto& edge : *list) {
        // Counts the ratings looked at, not the comments kept: eight ratings with three blank
        // comments give five comments. TEACHER_QUERY asks for the first 8 ratings, so raising
        // MAX_COMMENTS alone brings no more.
        if (seen++ == MAX_COMMENTS) break;
        auto comment = json::text(node_of(edge), "comment");
        if (comment && !text::is_blank(*comment)) comments.emplace_back(text::trim(*comment));
    }
    return comments;
}

std::expected<Record, std::string> record_of(const Json& node, const School& school) {
    std::string legacy;
    // The id is accepted as a number or as text. It forms the end of the professor page's address,
    // so a teacher without one gives no record.
    if (auto n = json::integer(node, "legacyId"))
        legacy = std::to_string(*n);
    else if (auto t = json::text(node, "legacyId"))
        legacy = std::string(text::trim(*t));
    if (legacy.empty()) return std::unexpected(std::string("the teacher's record has no legacyId"));

    Record r;
    // Trimming removes the joining blank when either name is missing: no first name and "Raman"
    // gives "Raman".
    r.name = std::string(
        text::trim(json::text(node, "firstName").value_or("") + " " + json::text(node, "lastName").value_or("")));
    r.department = json::text(node, "department");
    r.school = school.name;
    r.num_ratings = std::max<std::int64_t>(0, json::integer(node, "numRatings").value_or(0));
    // Nobody has rated this teacher: the service still answers averages of 0 (and -1 for would
    // take again), which would read as the worst possible rating.
    if (r.num_ratings > 0) {
        r.rating = json::number(node, "avgRating");
        r.difficulty = json::number(node, "avgDifficulty");
        // A negative percentage is left out even for a teacher who has ratings, so it never shows
        // as a figure.
        if (auto again = json::number(node, "wouldTakeAgainPercent"); again && *again >= 0)
            r.would_take_again = round_half_even(*again);
    }
    r.tags = top_tags(node);
    r.comments = comments_of(node);
    r.rmp_url = config::settings().rmp_url + "/professor/" + legacy;
    return r;
}

// Words for the guard: folded to lower case, split at blanks, punctuation and hyphens (so the
// halves of a hyphenated name are words of their own), with typographic apostrophes made plain.
std::vector<std::string> name_words(std::string_view name) {
    std::string folded = text::fold_case(name);
    std::string plain;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        std::string_view rest = std::string_view(folded).substr(i);
        // The loop works on bytes. This apostrophe takes three in UTF-8, so two are skipped here
        // and the loop's own step passes the third; the no-break space below takes two, so one is
        // skipped.
        if (rest.starts_with("\u2019")) {
            plain += '\'';
            i += 2;
        } else if (rest.starts_with("\u00a0")) {
            plain += ' ';
            i += 1;
        } else {
            plain += folded[i];
        }
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : plain) {
        // The apostrophe is not a break, so "O'Brien" stays one word. Both sides of the guard are
        // split by this same list, so a change here affects both alike.
        const bool breaks = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == ',' || c == '.' ||
                            c == '(' || c == ')' || c == '"' || c == ';' || c == ':' || c == '/';
        if (!breaks) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is cleared before the next word
            // is collected.
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

nlohmann::ordered_json to_json(const Record& r) {
    // Starting from array() makes a record without tags give an empty list; a default-made JSON
    // value would be null.
    auto tags = nlohmann::ordered_json::array();
    for (const auto& t : r.tags) tags.push_back({{"name", t.name}, {"count", t.count}});
    return {{"name", r.name},
            {"department", json::or_null(r.department)},
            {"school", r.school},
            {"rating", json::or_null(r.rating)},
            {"difficulty", json::or_null(r.difficulty)},
            {"would_take_again", json::or_null(r.would_take_again)},
            {"num_ratings", r.num_ratings},
            {"tags", tags},
            {"comments", r.comments},
            {"rmp_url", r.rmp_url}};
}

std::optional<std::string> school_from_url(std::string_view base_url) {
    auto origin = url::parse_origin(base_url);
    // An address by number names no school.
    if (!origin || origin->host.empty() || origin->host.starts_with('[')) return std::nullopt;
    for (auto label : text::split(origin->host, '.')) {
        if (label.empty() || std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (std::find(std::begin(NOT_A_SCHOOL), std::end(NOT_A_SCHOOL), label) != std::end(NOT_A_SCHOOL)) continue;
        return std::string(label);
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> search_school(std::string_view query, const Limits& limits) {
    try {
        auto school = first_school(query, limits);
        if (!school) return std::unexpected(std::move(school.error()));
        if (!*school) return std::nullopt;
        return std::move((*school)->name);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Callers cannot tell a failed search from an empty one here; use search_school where that
// difference matters.
std::optional<std::string> find_school(std::string_view query, const Limits& limits) {
    auto school = search_school(query, limits);
    if (school) return std::move(*school);
    logger()->warn("school search for '{}' failed: {}", query, school.error());
    return std::nullopt;
}

std::expected<Record, std::string> lookup(std::string_view instructor_name, std::string_view school_query,
                                          const Limits& limits) {
    // Adds the UNREACHABLE opening and logs. The two "no ... found" answers below do not pass
    // through it, because there the service did reply.
    auto fail = [&](const std::string& error) -> std::expected<Record, std::string> {
        logger()->warn("lookup of '{}' failed: {}", instructor_name, error);
        return std::unexpected(std::string(UNREACHABLE) + error);
    };
    try {
        auto school = first_school(school_query, limits);
        if (!school) return fail(school.error());
        if (!*school)
            return std::unexpected(fmt::format("no school matching '{}' found on RateMyProfessors", school_query));

        auto body = ask(TEACHER_QUERY, Json{{"text", instructor_name}, {"schoolID", (*school)->id}}, limits);
        if (!body) return fail(body.error());
        // Hits are tried in the service's order and the first to pass the guard wins. If that one
        // has no usable legacyId the lookup fails instead of moving on to the next hit.
        for (const auto& edge : edges(*body, "teachers")) {
            const Json& node = node_of(edge);
            auto last = json::text(node, "lastName");
            if (!last || !surname_in_name(*last, instructor_name)) continue;
            auto record = record_of(node, **school);
            if (!record) return fail(record.error());
            return record;
        }
        return std::unexpected(
            fmt::format("no professor named '{}' found at {} on RateMyProfessors", instructor_name, (*school)->name));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool surname_in_name(std::string_view last_name, std::string_view instructor_name) {
    auto last = name_words(last_name);
    // std::search finds an empty sequence at the very start, so without this check a hit with no
    // last name would match nearly any instructor.
    if (last.empty()) return false;
    auto words = name_words(instructor_name);
    // Whole words are compared in order: "Lee" does not match "Ann Leeds", and "Smith-Jones"
    // becomes smith, jones and matches "Ana Smith-Jones" but not "Ana Smith".
    return std::search(words.begin(), words.end(), last.begin(), last.end()) != words.end();
}

}  // namespace tw::rmp
