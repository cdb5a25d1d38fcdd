/*
 * Turns a finished exchange in a thread into a short status note. A caller starts at kick, which
 * moves the texts into a job on the summary pool; there run_summary builds the prompt, asks the
 * model, passes the reply through clean and stores the line with projects::set_summary. The store
 * is the last step, so a pass that stops earlier has written nothing.
 */
#include "projects/threadsum.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "ai/prompt.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "projects/projects.hpp"
#include "records/db.hpp"

namespace tw::threadsum {
namespace {

auto logger() {
    return log::get("threadsum");
}

// Compares with the six ASCII blanks directly: no locale is involved, and bytes of a multi-byte
// UTF-8 character never match.
bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string failed_line(std::int64_t thread_id) {
    return "thread " + std::to_string(thread_id) + " summary failed; the previous line stands.";
}

}  // namespace

// For example, " Plan done \n\n Next: intro " is trimmed, its inner run of four blanks holds a
// line feed, and the result is "Plan done; Next: intro".
std::string clean(std::string_view reply) {
    const std::string_view body = text::trim(reply);
    std::string out;
    out.reserve(body.size());
    // The header has no increment because both branches advance i themselves: one byte copied, or
    // a whole blank run consumed.
    for (std::size_t i = 0; i < body.size();) {
        if (!is_blank_char(body[i])) {
            out += body[i++];
            continue;
        }
        bool line_feed = false;
        for (; i < body.size() && is_blank_char(body[i]); ++i) line_feed = line_feed || body[i] == '\n';
        out += line_feed ? "; " : " ";
    }
    // The limit counts characters but resize wants bytes, so the size of the cut prefix converts
    // one to the other. Cutting after the folding keeps collapsed blanks from using up the limit.
    out.resize(text::first_chars(out, MAX_CHARS).size());
    return out;
}

std::optional<std::string> run_summary(std::int64_t thread_id, const std::optional<std::string>& prev_summary,
                                       const std::string& user_text, const std::string& reply_text) {
    try {
        std::string user;
        // A thread without a note yet gets no "Previous note" label at all, rather than an empty
        // fence.
        if (prev_summary && !prev_summary->empty())
            user += "Previous note: " + prompt::fence(*prev_summary, prompt::TAG_NOTE) + "\n";
        user += "Student's latest message: " + prompt::fence(user_text, prompt::TAG_NOTE) + "\n";
        user += "Assistant's reply: " + prompt::fence(reply_text, prompt::TAG_NOTE);
        const nlohmann::json messages = nlohmann::json::array(
            {{{"role", "system"}, {"content", SYSTEM}}, {{"role", "user"}, {"content", std::move(user)}}});

        auto answer = ai::ask_ai(messages, config::settings().ai_summary_model);
        if (!answer.ok) {
            logger()->warn("thread {} summary skipped: {}", thread_id, answer.reason);
            return std::nullopt;
        }
        std::string line = clean(answer.reply->content);
        // Storing an empty line would wipe the note that the next pass builds on.
        if (line.empty()) {
            logger()->warn("thread {} summary skipped: model returned nothing usable.", thread_id);
            return std::nullopt;
        }
        projects::set_summary(thread_id, line);
        return line;
    } catch (const std::exception& e) {
        logger()->error("{} {}", failed_line(thread_id), e.what());
        return std::nullopt;
    }
}

// prev_summary is the note as the caller knew it when queuing. Two passes queued close together
// may therefore start from the same note, and the later write replaces the earlier one instead of
// merging with it.
std::expected<void, std::string> kick(std::int64_t thread_id, std::optional<std::string> prev_summary,
                                      std::string user_text, std::string reply_text) {
    // Not keyed: every completed reply gets its own pass, and the last one to finish wins.
    bool queued =
        pool::named(pool::Name::summary)
            .submit([thread_id, prev = std::move(prev_summary), asked = std::move(user_text),
                     answered = std::move(reply_text)] { (void)run_summary(thread_id, prev, asked, answered); });
    // Nothing is logged here on refusal, so the returned reason is the caller's only sign that
    // this exchange gets no pass.
    if (!queued) return std::unexpected(std::string("the summary pool is full or stopping"));
    return {};
}

}  // namespace tw::threadsum
