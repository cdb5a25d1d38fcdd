#pragma once
// The video cache: what has been learned about a YouTube video (its title, its transcript, whether
// it has captions), so that each is fetched once. A published video's captions do not change and
// the caption service rate-limits, so this is the one fetched thing worth keeping. It belongs to
// no student: one course's fetch serves the next.
//
// A cache that cannot be read or written costs a repeat fetch, never the caller's work: nothing
// here throws.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates.hpp"

namespace tw::videos {

inline constexpr std::string_view CAPTIONS_YES = "yes";
inline constexpr std::string_view CAPTIONS_NO = "no";

// How long a stored "no captions" is trusted after the row's last write; then the video is asked
// again.
inline constexpr std::chrono::days NO_CAPTIONS_TTL{30};

// One row of table `video`.
struct Video {
    std::string video_id;
    std::optional<std::string> title;       // none: never obtained
    std::optional<std::string> transcript;  // none: not obtained
    std::optional<std::string> captions;    // "yes", "no", or none: not yet established
    std::string updated_at;                 // the last write of any field
};

// The cached row, or none (also when the cache cannot be read; that is logged).
[[nodiscard]] std::optional<Video> get(std::string_view video_id);

// Inserts the row, or updates it field by field: a field given a value takes it, a field given
// none keeps what is stored; `updated_at` is always now. One statement with no read before it, so
// two workers writing different fields of one video keep both. A failed write is logged.
void put(std::string_view video_id, const std::optional<std::string>& title,
         const std::optional<std::string>& transcript, const std::optional<std::string_view>& captions);

// Whether the row says "no captions" recently enough to trust: captions "no" and a readable
// `updated_at` less than NO_CAPTIONS_TTL before `now`. A date that does not parse is not trusted:
// asking again costs one request, trusting it wrongly would cost the transcript for good.
[[nodiscard]] bool known_captionless(const std::optional<Video>& row, std::optional<dates::Instant> now = std::nullopt);

}  // namespace tw::videos
