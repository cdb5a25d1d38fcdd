#include "core/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/keychain.hpp"
#include "core/release.hpp"
#include "core/text.hpp"

namespace tw {

std::string_view to_string(DataSource source) {
    return source == DataSource::Live ? "live" : "fixtures";
}

namespace config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Unset and empty both mean "not given".
std::optional<std::string> env_nonempty(const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string env_or(const char* name, std::string fallback) {
    auto value = env_nonempty(name);
    return value ? *value : std::move(fallback);
}

std::string trim(std::string_view s) {
    return std::string(text::trim(s));
}

#if !defined(_WIN32)
// HOME, else the account's home folder (a service may start us without HOME).
fs::path home_dir() {
    if (auto home = env_nonempty("HOME")) return *home;
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return ".";
}
#endif

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// A packaged build keeps its data in ../share/tallyworth beside the executable; otherwise we run
// from a source checkout.
std::pair<Mode, fs::path> detect_mode() {
    std::error_code ec;
    auto packaged = executable_dir() / ".." / "share" / "tallyworth";
    if (fs::is_directory(packaged / "site", ec)) return {Mode::Packaged, fs::weakly_canonical(packaged, ec)};
    return {Mode::Development, fs::path(TW_SOURCE_DIR)};
}

struct State {
    std::shared_mutex mutex;
    Settings settings;
    CanvasPair pair;
    std::optional<std::string> app_password;
    std::optional<std::string> openrouter_key;
    std::optional<std::string> openrouter_key_origin;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

// KEY=VALUE lines; "export " prefixes, comments and surrounding quotes are tolerated. A variable
// that is already set is never replaced.
void load_env_file(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            value = trim(value.substr(0, hash));
        }
        if (key.empty()) continue;
        setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
    }
}

void load_dotenv(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / ".env", ec)) {
            load_env_file(dir / ".env");
            return;
        }
        if (dir == dir.parent_path()) break;
    }
}

fs::path packaged_data_dir() {
#if defined(_WIN32)
    if (auto appdata = env_nonempty("APPDATA")) return fs::path(*appdata) / "Tallyworth";
    return fs::path(env_or("USERPROFILE", ".")) / "AppData" / "Roaming" / "Tallyworth";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "Tallyworth";
#else
    // The desktop's base-directory rules: XDG_DATA_HOME when it names an absolute folder (a
    // relative one is to be ignored), else .local/share under the home folder.
    if (auto xdg = env_nonempty("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "tallyworth";
    return home_dir() / ".local" / "share" / "tallyworth";
#endif
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> split_list(const std::string& raw) {
    std::vector<std::string> items;
    for (auto piece : text::split(raw, ','))
        if (auto item = text::trim(piece); !item.empty()) items.emplace_back(item);
    return items;
}

std::expected<std::int64_t, std::string> parse_strict_int(const std::string& name, const std::string& raw) {
    auto fail = [&] { return std::unexpected(name + " must be an integer (got '" + raw + "'); fix it in .env."); };
    if (raw.empty() || !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) return fail();
    std::int64_t value = 0;
    for (char c : raw) {
        if (value > (INT64_MAX - (c - '0')) / 10) return fail();
        value = value * 10 + (c - '0');
    }
    return value;
}

std::expected<void, std::string> load() {
    auto [mode, root] = detect_mode();

    // 1. The .env file: beside the program's sources in a checkout, else from the working folder up.
    load_dotenv(mode == Mode::Development ? root / "backend" : fs::current_path());

    Settings s;
    s.mode = mode;
    s.root_dir = root;

    // 2. The data folder.
    if (auto override_dir = env_nonempty("TW_DATA_DIR"))
        s.data_dir = *override_dir;
    else
        s.data_dir = mode == Mode::Development ? root / "data" : packaged_data_dir();
    std::error_code ec;
    fs::create_directories(s.data_dir, ec);

    // 3. The Canvas pair: the environment when non-empty, then the keychain.
    CanvasPair pair;
    auto base = env_nonempty("CANVAS_BASE_URL");
    if (!base) base = keychain::keychain_get("canvas_base_url");
    pair.base_url = strip_trailing_slashes(base.value_or(""));
    pair.token = env_nonempty("CANVAS_TOKEN");
    if (!pair.token) pair.token = keychain::keychain_get("canvas_token");

    // 4. The account service: set (even empty) wins; else the packaged build's built-in address.
    if (auto server = env("TW_SERVER_URL"))
        s.server_url = strip_trailing_slashes(*server);
    else
        s.server_url = mode == Mode::Packaged ? strip_trailing_slashes(std::string(release::TW_SERVER_URL)) : "";

    // 5. The rest, in order.
    s.canvas_enrollment_state = env("CANVAS_ENROLLMENT_STATE").value_or("active");
    s.canvas_source = env("CANVAS_SOURCE").value_or("auto");

    auto integer = [](const char* name, const char* fallback) {
        return parse_strict_int(name, env(name).value_or(fallback));
    };
    auto user_id = integer("USER_ID", "1");
    if (!user_id) return std::unexpected(user_id.error());
    s.user_id = *user_id;

    auto password = env_nonempty("APP_PASSWORD");
    s.allowed_hosts = split_list(env("APP_ALLOWED_HOSTS").value_or(std::string(DEFAULT_ALLOWED_HOSTS)));
    s.app_secret = env_nonempty("APP_SECRET");
    s.timezone = env("TIMEZONE").value_or("UTC");
    s.db_path = env_nonempty("DB_PATH").value_or((s.data_dir / "app.db").string());
    s.uploads_dir = env_nonempty("UPLOADS_DIR").value_or((s.data_dir / "uploads").string());
    s.openrouter_api_key = env_nonempty("OPENROUTER_API_KEY");
    std::optional<std::string> key_origin;
    std::optional<std::string> key = s.openrouter_api_key;
    if (key)
        key_origin = "environment";
    else if ((key = keychain::keychain_get("openrouter_api_key")) && !key->empty())
        key_origin = "keychain";
    else
        key.reset();
    s.ai_default_model = env_or("AI_DEFAULT_MODEL", "nvidia/nemotron-3-super-120b-a12b:free");
    s.ai_scan_model = env_or("AI_SCAN_MODEL", s.ai_default_model);
    s.ai_summary_model = env_or("AI_SUMMARY_MODEL", s.ai_default_model);
    s.ai_study_model = env_or("AI_STUDY_MODEL", s.ai_default_model);
    auto vision = split_list(env("AI_VISION_MODELS").value_or("google/gemini-2.0-flash-exp:free"));
    std::set<std::string> vision_set(vision.begin(), vision.end());
    s.ai_vision_models.assign(vision_set.begin(), vision_set.end());

    for (auto [name, fallback, target] :
         {std::tuple{"AI_PROMPT_CHAR_BUDGET", "48000", &s.ai_prompt_char_budget},
          std::tuple{"AI_CLASS_PROMPT_CHAR_BUDGET", "16000", &s.ai_class_prompt_char_budget},
          std::tuple{"AI_CLASS_CHAT_SOFT_CAP", "12", &s.ai_class_chat_soft_cap},
          std::tuple{"AI_CITATION_CHECK_MS", "50", &s.ai_citation_check_ms}}) {
        auto value = integer(name, fallback);
        if (!value) return std::unexpected(value.error());
        *target = *value;
    }
    s.youtube_proxy_url = env_nonempty("YOUTUBE_PROXY_URL");

    s.openrouter_url = strip_trailing_slashes(env_or("TW_OPENROUTER_URL", "https://openrouter.ai"));
    s.rmp_url = strip_trailing_slashes(env_or("TW_RMP_URL", "https://www.ratemyprofessors.com"));
    s.rmp_credential = env_or("TW_RMP_CREDENTIAL", "Yk1xUjR3ZTlw");
    s.youtube_url = strip_trailing_slashes(env_or("TW_YOUTUBE_URL", "https://www.youtube.com"));

    auto& st = state();
    std::unique_lock lock(st.mutex);
    st.settings = std::move(s);
    st.pair = std::move(pair);
    st.app_password = std::move(password);
    st.openrouter_key = std::move(key);
    st.openrouter_key_origin = std::move(key_origin);
    return {};
}

const Settings& settings() {
    return state().settings;
}

CanvasPair canvas_pair() {
    auto& st = state();
    std::shared_lock lock(st.mutex);
    return st.pair;
}

void connect_canvas(const std::string& base_url, const std::string& token) {
    // Each write on its own: a failed one only warns, and the running process connects anyway.
    (void)keychain::keychain_set("canvas_base_url", base_url);
    (void)keychain::keychain_set("canvas_token", token);
    auto& st = state();
    std::unique_lock lock(st.mutex);
    st.pair = CanvasPair{strip_trailing_slashes(base_url), token};
}

void disconnect_canvas() {
    keychain::keychain_delete("canvas_base_url");
    keychain::keychain_delete("canvas_token");
    auto& st = state();
    std::unique_lock lock(st.mutex);
    st.pair = CanvasPair{};
}

std::optional<std::string> openrouter_key() {
    auto& st = state();
    std::shared_lock lock(st.mutex);
    return st.openrouter_key;
}

std::optional<std::string> openrouter_key_origin() {
    auto& st = state();
    std::shared_lock lock(st.mutex);
    return st.openrouter_key_origin;
}

void set_openrouter_key(const std::string& key) {
    // A failed keychain write only warns: the running process uses the key anyway.
    (void)keychain::keychain_set("openrouter_api_key", key);
    auto& st = state();
    std::unique_lock lock(st.mutex);
    st.openrouter_key = key;
    st.openrouter_key_origin = "keychain";
}

void clear_openrouter_key() {
    keychain::keychain_delete("openrouter_api_key");
    auto& st = state();
    std::unique_lock lock(st.mutex);
    // A key from the environment is the install's own and outlives the screen's.
    st.openrouter_key = st.settings.openrouter_api_key;
    if (st.openrouter_key)
        st.openrouter_key_origin = "environment";
    else
        st.openrouter_key_origin.reset();
}

DataSource resolved_source() {
    const auto& configured = settings().canvas_source;
    if (configured == "fixtures") return DataSource::Fixtures;
    if (configured == "live") return DataSource::Live;
    return canvas_pair().token ? DataSource::Live : DataSource::Fixtures;
}

bool supports_vision(const std::optional<std::string>& model) {
    const auto& s = settings();
    const std::string& slug = model && !model->empty() ? *model : s.ai_default_model;
    return std::binary_search(s.ai_vision_models.begin(), s.ai_vision_models.end(), slug);
}

std::optional<std::string> app_password() {
    auto& st = state();
    std::shared_lock lock(st.mutex);
    return st.app_password;
}

void clear_app_password() {
    auto& st = state();
    std::unique_lock lock(st.mutex);
    st.app_password.reset();
}

}  // namespace config
}  // namespace tw
