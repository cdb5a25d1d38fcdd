// The assignment list: the course list, the student's layers, the courses read side by side on a
// short-lived pool, then normalisation, the manual rows, the sort, the ranking and the impacts on
// the calling thread. Also the course-scoped reads: course work, grade inputs and the grade panel.

#include "canvas/assignments.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "canvas/submissions.hpp"
#include "canvas/tags.hpp"
#include "canvas/urgency.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "records/db.hpp"
#include "records/manual.hpp"
#include "records/marks.hpp"
#include "records/overrides.hpp"

namespace tw::canvas {

namespace {

auto logger() {
    return log::get("canvas");
}

// A student's layer that degrades: a store failure is logged with `message` and the layer is
// left out, so that Canvas's own facts are still served.
template <typename Read>
auto degrade(std::string_view message, Read&& read) -> std::optional<std::invoke_result_t<Read&>> {
    // An empty result means the store failed. When the read itself returns an optional the result
    // is nested, and the caller has to flatten the two levels.
    return db::degrade(*logger(), message, std::forward<Read>(read));
}

// Returns a copy, so the result does not depend on the map's lifetime, and a missing key gives an
// empty optional without inserting anything.
template <typename Map, typename Key>
auto find_in(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// What the pool's worker reads for one course: its assignments, and its groups as an index.
struct CourseRead {
    // Shared ownership keeps the parsed list alive until the calling thread has normalised it; it
    // is const because other holders may be reading the same parse.
    std::shared_ptr<const Json> assignments;
    // Stays empty when the groups could not be read; the course's rows then have no category and a
    // weight of 0.0.
    grades::GroupIndex groups;
    // Carried back to the calling thread to be logged there. It does not make the course read a
    // failure.
    std::optional<Failure> groups_failure;
};

// The two reads differ in how they fail: without assignments there is nothing to show, so that
// failure becomes the result, while a groups failure travels inside a successful CourseRead.
Result<CourseRead> read_course(const Context& ctx, std::int64_t course_id, std::optional<bool> apply_weights) {
    // The demo account's list is the kept parse of its file, shared rather than copied.
    auto assignments = share(resources::ASSIGNMENTS, ctx, {course_id});
    if (!assignments) return std::unexpected(std::move(assignments.error()));
    CourseRead read{std::move(*assignments), {}, std::nullopt};
    auto groups = share(resources::ASSIGNMENT_GROUPS, ctx, {course_id});
    if (groups)
        read.groups = grades::group_index(**groups, apply_weights);
    else
        read.groups_failure = std::move(groups.error());
    return read;
}

void log_course_failure(std::int64_t course_id, const Failure& f) {
    switch (f.kind) {
        case FailureKind::Disconnected:
            return;  // no token: expected, never logged
        case FailureKind::Rejected:
            logger()->warn("course {}: Canvas rejected the request (HTTP {}){}; skipping it.", course_id, f.status,
                           reason_suffix(f));
            return;
        default:
            logger()->error("assignments fetch failed for course {}; skipping it. {}", course_id, f.message);
    }
}

void log_groups_failure(std::int64_t course_id, const Failure& f) {
    if (f.kind == FailureKind::Disconnected) return;
    logger()->warn("assignment_groups fetch failed for course {}; no category/weight. {}", course_id, cause(f));
}

// A manual assignment in the shape of a raw Canvas one: no link, no submission types, no
// submission, so Canvas's side always reads "unsubmitted".
Json manual_as_raw(const manual::ManualAssignment& m) {
    // Manual rows go to normalize_assignment without passing is_usable_assignment, so no
    // "published" key is needed. With no group id either, they get no category and a weight of
    // 0.0. Both arms of each conditional are wrapped in Json because they must share one type.
    return Json{{"id", m.id},
                {"course_id", m.course_id ? Json(*m.course_id) : Json(nullptr)},
                {"name", m.title},
                {"due_at", m.due_at ? Json(*m.due_at) : Json(nullptr)},
                {"points_possible", m.points ? Json(*m.points) : Json(nullptr)}};
}

// Builds the list in an order that matters: course names and the student's layers first, since
// normalising needs them, then the pooled reads, the rows with a penalty rate per course, the
// manual rows, the sort, and last the ranking and impacts. A store failure outside the degraded
// layers escapes to get_assignments.
AssignmentList build_list(const Context& ctx, std::optional<std::int64_t> course_id,
                          const PenaltyValues& penalty_values) {
    // One clock reading serves every row and the ranking, so states, countdowns and ranks in one
    // answer agree with each other.
    const auto now = dates::now();
    const auto user_id = ctx.user_id;
    const DataSource source = ctx.source;
    // The course names, marks, overrides, memory rates and manual rows come from one database
    // connection on this thread; the course reads on the pool touch no store.
    db::Scope one_connection;

    CourseList courses = get_courses(ctx);
    // Without a course list there are no ids to read for the whole account. A request for one
    // named course still goes ahead; its rows then simply lack a title and its weight flag is
    // unknown.
    if (!course_id && !courses.connected) return {false, source, {}};
    std::map<std::int64_t, std::string> titles;
    std::map<std::int64_t, std::optional<bool>> weight_flags;
    for (const auto& c : courses.courses) {
        titles.emplace(c.id, c.title);
        weight_flags.emplace(c.id, c.apply_group_weights);
    }

    std::vector<std::int64_t> ids;
    if (course_id)
        ids.push_back(*course_id);
    else
        for (const auto& c : courses.courses) ids.push_back(c.id);

    // The student's layers, each on its own so that one failing store never blanks the list.
    const auto mark_rows = degrade("mark store read failed; serving Canvas truth with no marks applied.", [&] {
                               return marks::get_mark_records(user_id);
                           }).value_or(std::map<std::int64_t, marks::Mark>{});
    // Leaves the context untouched when the assignment has no mark, so a caller that reuses a
    // context must clear the old mark first.
    auto mark_of = [&](std::int64_t assignment_id, RowContext& context) {
        auto it = mark_rows.find(assignment_id);
        if (it == mark_rows.end()) return;
        context.mark = it->second.complete;
        context.marked_at = it->second.updated_at;
    };
    using Overrides = std::pair<std::map<std::int64_t, std::string>, std::map<std::int64_t, double>>;
    // Both override maps are read in one step and stand or fall together: if the second read
    // fails, the first is dropped too.
    const auto overrides =
        degrade("override store read failed; serving Canvas truth with no overrides.", [&] {
            return Overrides{overrides::get_due_overrides(user_id), overrides::get_penalty_overrides(user_id)};
        }).value_or(Overrides{});
    const auto& due_overrides = overrides.first;
    const auto& penalty_overrides = overrides.second;
    std::map<std::int64_t, double> ai_rates;
    // penalty_values may be an empty callable, in which case ai_rates stays empty and no course
    // has an AI rate.
    if (penalty_values)
        ai_rates = degrade("class memory read failed; resolving penalties without the AI tier.", [&] {
                       return penalty_values(user_id);
                   }).value_or(std::map<std::int64_t, double>{});

    // Results line up with ids, so reads[i] belongs to ids[i]. The workers do no more than look
    // things up in weight_flags, which must not change while they run. A course missing from the
    // list passes an empty flag, which is distinct from false.
    const auto reads = pool::map(ids, std::min(MAX_COURSE_READS, ids.size()), [&](std::int64_t id) {
        auto flag = weight_flags.find(id);
        return read_course(ctx, id, flag == weight_flags.end() ? std::nullopt : flag->second);
    });

    std::vector<Assignment> rows;
    // Each outcome has two layers: the outer one says whether the pool task finished, the inner
    // one is read_course's own Result. Both must hold before the assignments can be counted.
    std::size_t expected_rows = 0;
    for (const auto& outcome : reads)
        if (outcome && *outcome) expected_rows += (**outcome).assignments->size();
    rows.reserve(expected_rows + 16);  // room for a few manual rows too
    urgency::RateMap rates;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int64_t id = ids[i];
        const auto& outcome = reads[i];
        // The task itself broke off, so there is no Failure to sort by kind and the error is
        // logged as it stands.
        if (!outcome) {
            ++failed;
            logger()->error("assignments fetch failed for course {}; skipping it. {}", id, outcome.error());
            continue;
        }
        // The task finished but the course's assignments could not be read. The other courses
        // carry on.
        if (!*outcome) {
            ++failed;
            log_course_failure(id, outcome->error());
            continue;
        }
        const CourseRead& read = **outcome;
        if (read.groups_failure) log_groups_failure(id, *read.groups_failure);

        // One context serves the whole course. Its groups pointer borrows from reads, which
        // outlives this loop.
        RowContext context;
        context.user_id = user_id;
        context.course_title = find_in(titles, id);
        context.groups = &read.groups;
        context.now = now;
        std::vector<Assignment> course_rows;
        course_rows.reserve(read.assignments->size());
        for (const auto& raw : *read.assignments) {
            if (!is_usable_assignment(raw)) continue;
            const auto assignment_id = json::integer(raw, "id").value_or(0);
            // The context still holds the previous row's mark, and mark_of writes nothing for an
            // unmarked assignment. Without these resets, one completed assignment would make the
            // unmarked ones after it look completed too. manual_due needs no reset because it is
            // assigned every time.
            context.mark.reset();
            context.marked_at.reset();
            mark_of(assignment_id, context);
            context.manual_due = find_in(due_overrides, assignment_id);
            course_rows.push_back(normalize_assignment(raw, context));
        }
        // The rate comes from this course's normalised rows, so it has to be worked out before
        // they are moved into the full list below. The student's rate, the calculated one and the
        // AI one are handed over separately, and the resolver chooses; just the chosen rate is
        // kept for the ranking.
        rates[id] = urgency::resolve_penalty(find_in(penalty_overrides, id), urgency::penalty_rate(course_rows),
                                             find_in(ai_rates, id))
                        .rate;
        std::move(course_rows.begin(), course_rows.end(), std::back_inserter(rows));
    }
    // Some failed courses are tolerated, but not a complete failure: with three courses, two
    // failures still serve the third, while three give a disconnected answer before manual rows
    // are even read. An account with no courses is not a failure and goes on to its manual rows.
    if (!ids.empty() && failed == ids.size()) return {false, source, {}};

    const auto manual_rows = degrade("manual store read failed; serving Canvas truth without manual rows.", [&] {
                                 return manual::list_rows(user_id, course_id);
                             }).value_or(std::vector<manual::ManualAssignment>{});
    // A fresh context per row means nothing carries over from the row before. The groups pointer
    // is left alone because a manual row has no group.
    for (const auto& m : manual_rows) {
        RowContext context;
        context.user_id = user_id;
        if (m.course_id) context.course_title = find_in(titles, *m.course_id);
        mark_of(m.id, context);
        context.manual_due = find_in(due_overrides, m.id);
        context.now = now;
        Assignment row = normalize_assignment(manual_as_raw(m), context);
        // Must follow normalize_assignment, which sets this field to false on every row.
        row.manual = true;
        rows.push_back(std::move(row));
    }

    // Dated rows by their due text, the undated last; ties keep course, Canvas, then manual order.
    // The order is found over indices and the rows, which are large, are moved once.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Compares due_at as text. A dated row comes before an undated one, and two undated rows
    // compare equal both ways, which keeps the ordering valid and lets the stable sort hold their
    // original order. For example, due texts "b", none and "a" at indices 0, 1 and 2 give the
    // order 2, 0, 1.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const auto& a = rows[i].due_at;
        const auto& b = rows[j].due_at;
        if (!a || !b) return a.has_value() && !b.has_value();
        return *a < *b;
    });
    std::vector<Assignment> sorted;
    sorted.reserve(rows.size());
    // Each index occurs once in order, so no row is moved from twice. The old vector holds
    // moved-from rows until it is replaced on the next line.
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
    // rates is keyed by course id. A course whose read failed has no entry there, although its
    // manual rows can still be in the list.
    urgency::rank_overdue(rows, rates, now);
    grades::stamp_impact(rows);
    return {true, source, std::move(rows)};
}

// The grade panel's inputs without the guard: its failures are the caller's to report.
// The demo account holds no course beyond its list: one it does not list is no course at all.
Result<GradeInputs> read_grade_inputs(const Context& ctx, std::int64_t course_id) {
    auto course = read(resources::COURSE, ctx, {course_id});
    if (!course) {
        const Failure& f = course.error();
        // A 404 from the demo account becomes a success with no course in it, which read_panel
        // turns into a disconnected answer without logging. From any other source a 404 stays a
        // failure and is logged.
        if (ctx.source == DataSource::Fixtures && f.kind == FailureKind::Rejected && f.status == 404)
            return GradeInputs{};
        return std::unexpected(std::move(course.error()));
    }
    auto groups = read(resources::ASSIGNMENT_GROUPS, ctx, {course_id});
    if (!groups) return std::unexpected(std::move(groups.error()));
    // Has to run before the return below, which moves the course away.
    auto scale = class_scale(ctx, course_id, *course).in_force;
    return GradeInputs{std::move(*course), std::move(*groups), std::move(scale)};
}

// A panel's rows and inputs, or the not-connected answer with its failure logged.
struct PanelRead {
    GradeInputs inputs;
    std::vector<Assignment> rows;
};
std::optional<PanelRead> read_panel(const Context& ctx, std::int64_t course_id, std::string_view what) {
    auto inputs = read_grade_inputs(ctx, course_id);
    // A rejection is a warning, a missing connection is silent and the rest are errors, but the
    // caller gets the same empty result in each case.
    if (!inputs) {
        const Failure& f = inputs.error();
        if (f.kind == FailureKind::Rejected)
            logger()->warn("{}: Canvas rejected the request (HTTP {}){}", what, f.status, reason_suffix(f));
        else if (f.kind != FailureKind::Disconnected)
            logger()->error("{} failed (source={}); serving disconnected. {}", what, to_string(ctx.source), f.message);
        return std::nullopt;
    }
    // Reached for a course the demo account does not list: the read succeeded, so there is no
    // failure to log.
    if (!inputs->course) return std::nullopt;
    // A failed list gives no rows: the panel is then built from the course grade alone.
    auto rows = get_assignments(ctx, course_id).assignments;
    return PanelRead{std::move(*inputs), std::move(rows)};
}

}  // namespace

// ---- letter scales -------------------------------------------------------------------------------

std::optional<grades::LetterScale> canvas_scale(const Context& ctx, const Json& course) {
    // Looks the standard up by id, first among the course's own standards and then among the
    // account's.
    const auto id = json::integer(course, "grading_standard_id");
    // A missing, zero or negative id means the course names no standard, so neither list is read.
    if (!id || *id <= 0) return std::nullopt;
    const auto course_id = json::integer(course, "id").value_or(0);
    auto log_failure = [&](const Failure& f) {
        if (f.kind != FailureKind::Disconnected)
            logger()->warn("grading standard read failed for course {}; using the fixed cut-offs. {}", course_id,
                           cause(f));
    };
    auto own = read(resources::GRADING_STANDARDS, ctx, {course_id});
    // A failed read is logged but does not end the search, since the standard may still be found
    // in the account's list.
    if (!own) {
        log_failure(own.error());
    } else if (auto scale = grades::find_standard(*own, *id)) {
        return scale;
    }
    // A standard the school set for every course lives with the account.
    const auto account = json::integer(course, "account_id");
    if (!account) return std::nullopt;
    auto theirs = read(resources::ACCOUNT_GRADING_STANDARDS, ctx, {course_id, *account});
    if (!theirs) {
        log_failure(theirs.error());
        return std::nullopt;
    }
    auto scale = grades::find_standard(*theirs, *id);
    if (!scale)
        logger()->warn("course {} names grading standard {}, which neither it nor its account lists.", course_id, *id);
    return scale;
}

// Keeps the two candidate scales apart in the view and settles in_force by precedence: the
// student's own scale, then Canvas's, then whatever ScaleView starts with.
ScaleView class_scale(const Context& ctx, std::int64_t course_id, const Json& course) {
    ScaleView view;
    view.canvas = canvas_scale(ctx, course);
    const auto user_id = ctx.user_id;
    // The outer optional is empty when the store failed, the inner one when no scale was saved.
    // value_or folds both into "nothing stored".
    auto stored = degrade("letter scale read failed; using the class's own scale.", [&] {
                      return overrides::get_setting(user_id, overrides::keys::letter_scale(course_id));
                  }).value_or(std::nullopt);
    if (stored) {
        // With exceptions turned off, malformed text parses to a discarded value instead of
        // throwing, so student_scale is what reports it. A scale that does not read is logged and
        // leaves Canvas's in force.
        if (auto scale = grades::student_scale(Json::parse(*stored, nullptr, false)))
            view.yours = std::move(*scale);
        else
            logger()->warn("the letter scale stored for course {} does not read: {}", course_id, scale.error());
    }
    if (view.yours)
        view.in_force = *view.yours;
    else if (view.canvas)
        view.in_force = *view.canvas;
    return view;
}

// ---- raw reads ---------------------------------------------------------------------------------

Result<FeedbackIndex> read_feedback(const Context& ctx, std::int64_t course_id) {
    // The shared parse is needed just long enough to build the index, which holds its own copies
    // of the comments.
    auto raw = share(resources::SUBMISSIONS, ctx, {course_id});
    if (!raw) return std::unexpected(std::move(raw.error()));
    return feedback_index(**raw);
}

// ---- pieces ------------------------------------------------------------------------------------

bool is_usable_assignment(const Json& raw) {
    // A row needs a title to be shown, so a missing or empty name rules the assignment out.
    const auto name = json::text(raw, "name");
    if (!name || name->empty()) return false;
    // A missing or null flag counts as published. What gets refused is false, or a value that is
    // not a boolean, such as the text "yes".
    const auto published = raw.find("published");
    return published == raw.end() || published->is_null() || (published->is_boolean() && published->get<bool>());
}

// Fills a row from Canvas's raw JSON and the student's layers in the context, without reading a
// store itself. Later steps use earlier ones: the dates come first, the submission status needs
// the submission types, the tag needs the filled row, and the state and countdown need the tag,
// the mark and the parsed date.
Assignment normalize_assignment(const Json& raw, const RowContext& context) {
    static const Json no_submission = Json::object();
    Assignment row;
    row.id = json::integer(raw, "id").value_or(0);
    row.course_id = json::integer(raw, "course_id");
    row.user_id = context.user_id;
    row.title = json::text(raw, "name").value_or("");
    row.course = context.course_title;

    // The student's date wins whenever it is set; a disagreement is shown, never resolved.
    row.canvas_due_at = json::text(raw, "due_at");
    // Say Canvas has the 10th and the student set the 12th: due_at is the 12th, due_conflict is
    // true and canvas_due_earlier becomes true further down. The conflict needs both dates and
    // compares their texts, not the parsed times. A student's date where Canvas has none is no
    // conflict.
    row.due_override = context.manual_due;
    row.due_at = context.manual_due ? context.manual_due : row.canvas_due_at;
    row.due_conflict = context.manual_due && row.canvas_due_at && *context.manual_due != *row.canvas_due_at;
    // The due date is read once for its labels, its state and its countdown.
    const auto due = dates::parse_date(row.due_at);
    if (due) {
        auto labels = dates::labels(*due);
        row.due_display = std::move(labels.day);
        row.due_time_display = std::move(labels.time);
        row.due_local_date = std::move(labels.date_key);
    } else {
        // Covers a date that is missing and one that does not parse. The time label stays empty
        // and due_local_date unset, though due_at keeps whatever text it had.
        row.due_display = dates::NO_DUE_DATE;
    }
    if (row.due_override) {
        // The student's date is the row's; Canvas's is read on its own only to be shown beside it.
        if (const auto canvas_due = dates::parse_date(row.canvas_due_at)) {
            auto labels = dates::labels(*canvas_due);
            row.canvas_due_display = std::move(labels.day);
            row.canvas_due_time_display = std::move(labels.time);
            // Set just for a conflict in which both dates parsed; otherwise it stays unset and
            // goes out as null.
            if (row.due_conflict && due) row.canvas_due_earlier = *canvas_due < *due;
        }
    } else if (due) {
        // With no override the row's date is Canvas's own, so the labels made above are copied
        // rather than parsed a second time.
        row.canvas_due_display = row.due_display;
        row.canvas_due_time_display = row.due_time_display;
    }
    row.lock_at = json::text(raw, "lock_at");

    // Number::read gives nothing for a value that is not a JSON number, so points sent as the text
    // "10" stay unset.
    if (const Json* points = json::field(raw, "points_possible")) row.points = Number::read(*points);
    row.assignment_group_id = json::integer(raw, "assignment_group_id");
    // With no group index, no group id or an id the index lacks, the category stays unset and the
    // weight stays 0.0.
    if (context.groups && row.assignment_group_id) {
        if (auto it = context.groups->find(*row.assignment_group_id); it != context.groups->end()) {
            row.category = it->second.name;
            row.weight = it->second.weight;
        }
    }

    if (const Json* types = json::field(raw, "submission_types"); types && types->is_array()) {
        // Makes the list present before filling it, so an empty array from Canvas stays distinct
        // from a missing one. Entries that are not strings are dropped.
        row.submission_types.emplace();
        for (const auto& type : *types)
            if (type.is_string()) row.submission_types->push_back(type.get<std::string>());
    }
    const Json* embedded = json::field(raw, "submission");
    // Both arms are const lvalues, so this binds a reference without copying. The empty object is
    // static so the reads below can treat an absent submission like one with no fields.
    const Json& submission = embedded && embedded->is_object() ? *embedded : no_submission;
    row.submission = std::string(submissions::classify(row.submission_types, submission));
    row.submitted_at = json::text(submission, "submitted_at");
    row.missing = json::boolean(submission, "missing");
    row.late = json::boolean(submission, "late");
    row.excused = json::boolean(submission, "excused");
    if (const Json* score = json::field(submission, "score")) row.score = Number::read(*score);
    row.graded_at = json::text(submission, "graded_at");
    if (const Json* deducted = json::field(submission, "points_deducted"))
        row.points_deducted = Number::read(*deducted);
    if (const Json* late = json::field(submission, "seconds_late")) row.seconds_late = Number::read(*late);

    row.html_url = json::text(raw, "html_url");
    if (const Json* rubric = json::field(raw, "rubric"); rubric && rubric->is_array()) {
        for (const auto& criterion : *rubric) {
            auto description = json::text(criterion, "description");
            // A criterion without a description is dropped, while one without points is kept with
            // its points unset.
            if (!description || description->empty()) continue;
            const Json* points = json::field(criterion, "points");
            row.rubric.push_back({std::move(*description), points ? Number::read(*points) : std::nullopt});
        }
    }
    row.manual = false;

    // The tag from the finished row; the student's mark, when there is one, decides done-ness.
    row.tag = std::string(tags::classify(row));
    // A mark overrides the tag in both directions: a mark of false makes the row not done even
    // when its tag counts as done, and a mark of true does the opposite. With no mark, the tag
    // decides.
    const bool done = context.mark ? *context.mark : tags::is_done(row.tag);
    row.state = dates::assignment_state(done, due, context.now);
    // Without a parsed date both the seconds and the countdown stay unset, because the countdown
    // is made from the seconds.
    if (due) row.seconds_until_due = dates::seconds_until(*due, context.now);
    if (row.seconds_until_due) row.countdown = dates::countdown(*row.seconds_until_due);
    // Comparing the optional with true fails for an absent mark as well as for false, so a row
    // done just by Canvas's account gets no marked date. If the timestamp does not parse, its raw
    // text is kept and the label is left unset.
    if (context.mark == true && context.marked_at) {
        row.marked_done_at = context.marked_at;
        if (const auto when = dates::parse_date(*context.marked_at)) row.marked_done_display = dates::labels(*when).day;
    }
    return row;
}

// Maps an assignment id to its non-empty comment texts. An assignment with none is left out, so
// callers treat a missing key as no feedback. Input that is not an array gives an empty index.
FeedbackIndex feedback_index(const Json& submissions) {
    FeedbackIndex index;
    if (!submissions.is_array()) return index;
    for (const auto& submission : submissions) {
        const auto assignment_id = json::integer(submission, "assignment_id");
        const Json* comments = json::field(submission, "submission_comments");
        if (!assignment_id || !comments || !comments->is_array()) continue;
        std::vector<std::string> texts;
        for (const auto& comment : *comments) {
            auto text = json::text(comment, "comment");
            if (text && !text->empty()) texts.push_back(std::move(*text));
        }
        // A later submission for the same assignment replaces the earlier texts: "a" and then "b"
        // under id 7 leaves just "b". One whose comments are all empty does not clear what was
        // there.
        if (!texts.empty()) index[*assignment_id] = std::move(texts);
    }
    return index;
}

// ---- public reads ------------------------------------------------------------------------------

// Only a store failure turns the list into "not connected"; any other fault reaches the frame.
AssignmentList get_assignments(const Context& ctx, std::optional<std::int64_t> course_id,
                               const PenaltyValues& penalty_values) {
    // The layers inside build_list absorb their own store failures, so what is caught here comes
    // from outside them.
    auto list = db::attempt([&] { return build_list(ctx, course_id, penalty_values); });
    if (list) return std::move(*list);
    logger()->error("get_assignments failed (source={}); serving disconnected. {}", to_string(ctx.source),
                    list.error());
    return {false, ctx.source, {}};
}

// Reads one course as Canvas has it: no marks, date overrides, course title or manual rows are
// applied. Every usable row goes into all, and then into either graded or pending.
CourseWork get_course_work(const Context& ctx, std::int64_t course_id) {
    CourseWork work;
    auto assignments = share(resources::ASSIGNMENTS, ctx, {course_id});
    if (!assignments) {
        if (assignments.error().kind != FailureKind::Disconnected)
            logger()->warn("assignment read failed (course {}); scanning without grades. {}", course_id,
                           cause(assignments.error()));
        // Returns empty work, which looks the same to the caller as a course with no assignments.
        return work;
    }
    auto groups = share(resources::ASSIGNMENT_GROUPS, ctx, {course_id});
    // Failed groups give an empty index, so rows are still built but without category or weight.
    // The index is a named local because the context below keeps a pointer to it.
    const grades::GroupIndex index = groups ? grades::group_index(**groups) : grades::GroupIndex{};

    RowContext context;
    context.user_id = ctx.user_id;
    context.groups = &index;
    context.now = dates::now();
    for (const auto& raw : **assignments)
        if (is_usable_assignment(raw)) work.all.push_back(normalize_assignment(raw, context));

    auto feedback = read_feedback(ctx, course_id);
    if (!feedback && feedback.error().kind != FailureKind::Disconnected)
        logger()->warn("feedback read failed (course {}); scanning scores without comments. {}", course_id,
                       cause(feedback.error()));
    for (auto& row : work.all) {
        // Tests that a score exists, not that it is above zero: 0 out of 10 is graded, while 5 out
        // of 0 or a score with no points value is pending.
        if (!(row.score && row.points && *row.points != 0.0)) {
            work.pending.push_back(row);
            continue;
        }
        // Graded rows get a list even when there are no comments or the feedback read failed, so
        // their JSON has "feedback": []. Pending rows leave it unset. It is assigned through the
        // reference before the copy below, so the row in all carries it too.
        row.feedback =
            feedback ? find_in(*feedback, row.id).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
        work.graded.push_back(row);
    }
    return work;
}

// Failures become empty inputs, so a caller sees the same result for a failed read as for a course
// the demo account does not list. It has to check that a course is present.
GradeInputs grade_inputs(const Context& ctx, std::int64_t course_id) {
    auto inputs = read_grade_inputs(ctx, course_id);
    if (inputs) return std::move(*inputs);
    if (inputs.error().kind != FailureKind::Disconnected)
        logger()->warn("grade inputs unavailable for course {}. {}", course_id, cause(inputs.error()));
    return GradeInputs{};
}

GradeDetail get_grade_detail(const Context& ctx, std::int64_t course_id) {
    auto read = read_panel(ctx, course_id, "get_grade_detail");
    // Even the disconnected answer carries a letter scale, the fixed one, so the caller has
    // cut-offs to work with.
    if (!read) return {false, ctx.source, std::nullopt, std::nullopt, {}, grades::fixed_scale()};
    // These references point into read, which therefore has to live until the result is built.
    const Json& course = *read->inputs.course;
    const Json& groups = read->inputs.groups;
    const grades::Gradebook book(course, groups, read->rows);
    // Canvas's own figure is the one shown; ours disagreeing means a rule we do not model (or a
    // fault of ours), worth a line in the log.
    if (const auto canvas = grades::overall(course)) {
        // Our score is rounded to two places before comparing: 91.234 becomes 91.23, which matches
        // Canvas's 91.23 and logs nothing, while 91.30 differs by 0.07 and is logged. With no
        // score on either side there is nothing to compare.
        if (const auto ours = book.score(); ours && std::abs(grades::round_half_even(*ours, 2) - canvas->score) > 0.01)
            logger()->warn(
                "course {}: the score worked out from its rows ({:.2f}) differs from Canvas's ({}); "
                "showing Canvas's.",
                course_id, *ours, static_cast<double>(canvas->score));
    }
    const auto& scale = read->inputs.scale;
    // The projection starts from Canvas's current figure and the scale in force, not from our own
    // recomputed score.
    auto projection = book.projection(scale, grades::canvas_current(course));
    auto panel = grades::grade_detail(book, course, groups, read->rows, scale);
    return {true, ctx.source, std::move(panel), std::move(projection), book.rows(), scale};
}

// Takes the same inputs and rows as get_grade_detail, but hands them to what_if with the supposed
// scores. Those scores go nowhere else, so nothing is saved here.
GradeDetail get_whatif(const Context& ctx, std::int64_t course_id, const grades::Scores& scores) {
    auto read = read_panel(ctx, course_id, "get_whatif");
    if (!read) return {false, ctx.source, std::nullopt, std::nullopt, {}, grades::fixed_scale()};
    auto got = grades::what_if(*read->inputs.course, read->inputs.groups, read->rows, read->inputs.scale, scores);
    return {true, ctx.source, std::move(got.grade), std::move(got.projection), std::move(got.rows), read->inputs.scale};
}

// Reports every tier it finds as well as the one that wins, so the caller can show where the rate
// came from. A tier left unset goes to the resolver as absent.
PenaltyTiers get_penalty(const Context& ctx, std::int64_t course_id, const PenaltyValues& penalty_values) {
    const auto user_id = ctx.user_id;
    PenaltyTiers tiers;
    // The student's rate and the memory's are layers like the list's: a store that fails leaves
    // its tier out.
    if (auto rates = degrade("override store read failed; resolving the penalty without the student's rate.",
                             [&] { return overrides::get_penalty_overrides(user_id); }))
        tiers.user = find_in(*rates, course_id);
    if (penalty_values) {
        if (auto rates = degrade("class memory read failed; resolving the penalty without the AI tier.",
                                 [&] { return penalty_values(user_id); }))
            tiers.ai = find_in(*rates, course_id);
    }
    // Only this course: reading the whole account here would fan out over every course.
    const double recovered = urgency::penalty_rate(get_course_work(ctx, course_id).all);
    // A recovered rate of 0.0 leaves the calculated tier unset, so it goes out as null rather than
    // as a rate of zero.
    if (recovered != 0.0) tiers.calculated = recovered;
    const auto resolved = urgency::resolve_penalty(tiers.user, tiers.calculated, tiers.ai);
    tiers.tier = resolved.tier;
    // The rate is copied just when some tier supplied it; otherwise both rate and source are null.
    if (resolved.tier) tiers.rate = resolved.rate;
    return tiers;
}

// Writes all five keys whatever was found. "source" is the name of the winning tier, and both arms
// are wrapped as ordered_json so the conditional has a single type.
nlohmann::ordered_json to_json(const PenaltyTiers& t) {
    return {{"rate", json::or_null(t.rate)},
            {"user", json::or_null(t.user)},
            {"calculated", json::or_null(t.calculated)},
            {"ai", json::or_null(t.ai)},
            {"source", t.tier ? nlohmann::ordered_json(std::string(*t.tier)) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace tw::canvas
