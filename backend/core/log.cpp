/*
 * Hands out named spdlog loggers that write into one distributing sink, which passes messages on
 * to stderr and to the Capture objects alive at the time. Because loggers hold the distributor and
 * not its targets, a Capture also hears loggers created before it. One mutex covers logger
 * creation and level changes.
 */
#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tw::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Registering a name twice throws in spdlog, so this lookup and the registration below share
    // one lock.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
    logger->set_level(r.level);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %n: %v");
    spdlog::register_logger(logger);
    return logger;
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Kept for loggers created later; apply_all reaches those already registered.
    r.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    // The base class mutex is out of Capture's reach, so the lines have their own.
    std::mutex lines_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(lines_mutex);
        // A warning from the logger "config" starts with "warning config: "; messages below their
        // logger's level never get here.
        lines.push_back(
            fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level), msg.logger_name, msg.payload));
    }
    void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    registry().sinks->add_sink(sink_);
}

Capture::~Capture() {
    registry().sinks->remove_sink(sink_);
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

bool Capture::contains(const std::string& fragment) const {
    // lines() returns a copy, so logging can go on during the search.
    for (const auto& line : lines())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

void Capture::clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
}

}  // namespace tw::log
