/*
 * Keeps one database row per video: put merges newly learned fields into it, get reads it back,
 * and known_captionless judges from such a row whether asking for captions again can be skipped.
 * Database errors in get and put end as log lines, so callers see a miss or nothing.
 */
#include "projects/videos.hpp"

#include "core/log.hpp"
#include "records/db.hpp"

namespace tw::videos {
namespace {

auto logger() {
    return log::get("videos");
}

// Only the id and the write time are required, because title, transcript and captions may arrive
// in separate writes.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS video (
    video_id TEXT PRIMARY KEY,
    title TEXT,
    transcript TEXT,
    captions TEXT,
    updated_at TEXT NOT NULL
);
)sql";

const db::Store STORE{{.name = "videos", .tables = {"video"}, .schema = SCHEMA}};

}  // namespace

std::optional<Video> get(std::string_view video_id) {
    auto row = db::degrade(*logger(), "video cache read failed; fetching anew.", [&] {
        db::Connection conn(STORE);
        return conn.query_one("SELECT video_id, title, transcript, captions, updated_at FROM video WHERE video_id = ?",
                              {video_id});
    });
    // Two layers of optional: the outer is empty when the read failed, the inner when no row
    // matched. Both count as a miss.
    if (!row || !*row) return std::nullopt;
    const db::Row& r = **row;
    return Video{r.text("video_id").value_or(""), r.text("title"), r.text("transcript"), r.text("captions"),
                 r.text("updated_at").value_or("")};
}

// With title "A" and captions "no" stored, a put of no title, a transcript and "yes" keeps "A" and
// replaces the "no". Passing none can't clear a field, and even a title-only write renews
// updated_at, which restarts the waiting time of a stored "no".
void put(std::string_view video_id, const std::optional<std::string>& title,
         const std::optional<std::string>& transcript, const std::optional<std::string_view>& captions) {
    // A single statement is its own transaction; the unqualified names in the update are the
    // stored row's.
    auto written = db::attempt([&] {
        db::Connection conn(STORE);
        return conn.run(R"sql(
            INSERT INTO video (video_id, title, transcript, captions, updated_at) VALUES (?, ?, ?, ?, ?)
            ON CONFLICT (video_id) DO UPDATE SET
                title = COALESCE(excluded.title, title),
                transcript = COALESCE(excluded.transcript, transcript),
                captions = COALESCE(excluded.captions, captions),
                updated_at = excluded.updated_at)sql",
                        {video_id, title, transcript, captions, dates::now_iso()});
    });
    if (!written)
        logger()->warn("video cache write failed for {}; the fetch still stands. {}", video_id, written.error());
}

bool known_captionless(const std::optional<Video>& row, std::optional<dates::Instant> now) {
    // Captions not yet established differ from "no" too, so such a row answers false.
    if (!row || row->captions != CAPTIONS_NO) return false;
    const auto written = dates::parse_date(row->updated_at);
    if (!written) return false;
    // The comparison is strict: a row 29 days old still counts, one exactly 30 days old does not.
    // A write time later than now gives a negative age and counts as recent.
    return now.value_or(dates::now()) - *written < NO_CAPTIONS_TTL;
}

}  // namespace tw::videos
