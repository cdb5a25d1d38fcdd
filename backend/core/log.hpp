#pragma once
// One named logger per module, all writing through one shared sink list so that a test can
// listen in on what the program logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace tw::log {

// The logger of a module, created on first use ("canvas", "marks", ...).
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);

// Collects every line logged while it lives (for tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const;  // "level logger: message"
    [[nodiscard]] bool contains(const std::string& fragment) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tw::log
