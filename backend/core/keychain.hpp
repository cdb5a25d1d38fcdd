#pragma once
// The OS keychain (Secret Service through libsecret), service "Tallyworth". Never fatal: a host
// without a session bus or a keychain daemon reads as empty, writes warn and report false.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::keychain {

inline constexpr const char* SERVICE = "Tallyworth";

[[nodiscard]] std::optional<std::string> keychain_get(const std::string& name);
[[nodiscard]] bool keychain_set(const std::string& name, const std::string& value);
void keychain_delete(const std::string& name);

// Where the items live. The default talks to the Secret Service; tests put an in-memory one in.
class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual std::optional<std::string> get(const std::string& name) = 0;
    [[nodiscard]] virtual bool set(const std::string& name, const std::string& value) = 0;
    virtual void remove(const std::string& name) = 0;
};

// Replaces the backend (nullptr restores the Secret Service one).
void set_backend(std::shared_ptr<Backend> backend);

// Keeps items in memory; can be told to fail writes.
class MemoryBackend : public Backend {
public:
    std::optional<std::string> get(const std::string& name) override;
    bool set(const std::string& name, const std::string& value) override;
    void remove(const std::string& name) override;
    bool fail_writes = false;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace tw::keychain
