#pragma once
// Process-wide settings, gathered once at start from the environment (after a .env file),
// the OS keychain and the release facts. Only the Canvas pair and the gate password change
// while the program runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// The mode of one Canvas read.
enum class DataSource { Fixtures, Live };
[[nodiscard]] std::string_view to_string(DataSource source);

namespace config {

enum class Mode { Development, Packaged };

struct Settings {
    Mode mode = Mode::Development;
    std::filesystem::path root_dir;  // holds site/ and fixtures/
    std::filesystem::path data_dir;

    std::string server_url;  // account service; empty turns account features off
    std::string canvas_enrollment_state = "active";
    std::string canvas_source = "auto";
    std::int64_t user_id = 1;
    std::vector<std::string> allowed_hosts;
    std::optional<std::string> app_secret;
    std::string timezone = "UTC";
    std::filesystem::path db_path;
    std::filesystem::path uploads_dir;
    std::optional<std::string> openrouter_api_key;
    std::string ai_default_model;
    std::string ai_scan_model;
    std::string ai_summary_model;
    std::string ai_study_model;
    std::vector<std::string> ai_vision_models;  // ascending, no duplicates
    std::int64_t ai_prompt_char_budget = 48000;
    std::int64_t ai_class_prompt_char_budget = 16000;
    std::int64_t ai_class_chat_soft_cap = 12;
    std::int64_t ai_citation_check_ms = 50;  // how long a finished reply waits for its citation check
    std::optional<std::string> youtube_proxy_url;

    // Outside-service addresses, overridable for tests and hosting.
    std::string openrouter_url;
    std::string rmp_url;
    // The ratings service's web client sends this public credential (Base64, the same for every
    // visitor) as HTTP Basic; the service turns requests without it away.
    std::string rmp_credential;
    std::string youtube_url;
};

// The Canvas connection: read and replaced as one unit.
struct CanvasPair {
    std::string base_url;              // no trailing "/", empty when none
    std::optional<std::string> token;  // absent when not connected
};

// APP_ALLOWED_HOSTS when it is not set.
inline constexpr std::string_view DEFAULT_ALLOWED_HOSTS = "127.0.0.1,localhost,testserver";

// Loads .env, creates the data folder, reads the keychain and every setting. Fails only on a
// malformed integer setting, with the message to show. Calling it again reloads everything
// (tests use that to start from a fresh environment).
[[nodiscard]] std::expected<void, std::string> load();

// The loaded settings; load() must have succeeded first.
[[nodiscard]] const Settings& settings();
// The one student this install serves; every store call takes it first.
[[nodiscard]] inline std::int64_t user_id() {
    return settings().user_id;
}

[[nodiscard]] CanvasPair canvas_pair();
void connect_canvas(const std::string& base_url, const std::string& token);
void disconnect_canvas();

// The student's own OpenRouter key: OPENROUTER_API_KEY when set, else the keychain's, else the
// one given while running (kept in the keychain like the Canvas token). Absent when none.
[[nodiscard]] std::optional<std::string> openrouter_key();
// Where the key in force came from: "environment", "keychain" (given on the settings screen), or
// absent without one.
[[nodiscard]] std::optional<std::string> openrouter_key_origin();
void set_openrouter_key(const std::string& key);
void clear_openrouter_key();

[[nodiscard]] DataSource resolved_source();
[[nodiscard]] bool supports_vision(const std::optional<std::string>& model = std::nullopt);

// The single-password gate; absent turns it off. The launcher clears it before serving.
[[nodiscard]] std::optional<std::string> app_password();
void clear_app_password();

// Pieces of the loading rules, exposed for their tests.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_strict_int(const std::string& name,
                                                                        const std::string& raw);
[[nodiscard]] std::vector<std::string> split_list(const std::string& raw);
[[nodiscard]] std::string strip_trailing_slashes(std::string text);
// The packaged build's data folder, from the environment as it is now.
[[nodiscard]] std::filesystem::path packaged_data_dir();
// Sets KEY=VALUE lines of the file as environment variables, never replacing one already set.
void load_env_file(const std::filesystem::path& file);
// Loads the first .env found in `start` or one of its parents.
void load_dotenv(const std::filesystem::path& start);

}  // namespace config
}  // namespace tw
