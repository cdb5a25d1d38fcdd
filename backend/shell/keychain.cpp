#include "shell/keychain.hpp"

#include <cstdlib>
#include <filesystem>

#include <libsecret/secret.h>

#include "shell/log.hpp"

namespace tw::keychain {

namespace {

// The generic schema with "service" and "username" attributes, which other keyring tools use too.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Without a session bus libsecret would try to autolaunch one (slow, noisy, may hang), so a
// headless host counts as having no keychain at all.
bool session_bus_available() {
    if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
    }
    return false;
}

class SecretServiceBackend : public Backend {
public:
    std::optional<std::string> get(const std::string& name) override {
        if (!session_bus_available()) return std::nullopt;
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", SERVICE,
                                                   "username", name.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (!value) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    bool set(const std::string& name, const std::string& value) override {
        if (!session_bus_available()) return false;
        GError* error = nullptr;
        std::string label = std::string(SERVICE) + " " + name;
        gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value.c_str(), nullptr, &error, "service", SERVICE,
                                                     "username", name.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return false;
        }
        return stored != FALSE;
    }

    void remove(const std::string& name) override {
        if (!session_bus_available()) return;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", SERVICE, "username", name.c_str(),
                                   nullptr);
        if (error) g_error_free(error);
    }
};

std::mutex backend_mutex;
std::shared_ptr<Backend> current_backend;

std::shared_ptr<Backend> backend() {
    std::lock_guard lock(backend_mutex);
    if (!current_backend) current_backend = std::make_shared<SecretServiceBackend>();
    return current_backend;
}

}  // namespace

void set_backend(std::shared_ptr<Backend> replacement) {
    std::lock_guard lock(backend_mutex);
    current_backend = std::move(replacement);
}

std::optional<std::string> keychain_get(const std::string& name) { return backend()->get(name); }

bool keychain_set(const std::string& name, const std::string& value) {
    if (backend()->set(name, value)) return true;
    log::get("config")->warn("keychain write failed for {}; the value lasts until the app closes.", name);
    return false;
}

void keychain_delete(const std::string& name) { backend()->remove(name); }

std::optional<std::string> MemoryBackend::get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryBackend::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (fail_writes) return false;
    items_[name] = value;
    return true;
}

void MemoryBackend::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    items_.erase(name);
}

}  // namespace tw::keychain
