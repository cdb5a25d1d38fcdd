/*
 * Stores, reads and deletes named secrets in the desktop keyring, through whichever Backend is
 * installed. The free functions at the end fetch that backend for one call and forward to it;
 * unless another was set, it is a Secret Service one, built on first use. That one checks for a
 * session bus on each call, then takes libsecret's functions from a table filled once by dlopen
 * and dlsym. When either step fails, reads come back empty, writes report false and deletes do
 * nothing.
 */
#include "core/keychain.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include <libsecret/secret.h>

#include "core/log.hpp"

namespace tw::keychain {

namespace {

// The generic schema with "service" and "username" attributes, which other keyring tools use too.
const SecretSchema* schema() {
    // DONT_MATCH_NAME makes lookups compare the attributes alone, so an item saved under another
    // schema name is still found. The null name ends the attribute list.
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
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

// libsecret drags in GLib, GIO and a dozen more libraries; a headless server never needs them,
// so they are loaded on the first keychain call on a host that has a session bus.
struct Secret {
    using Lookup = gchar* (*)(const SecretSchema*, GCancellable*, GError**, ...);
    using Store = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**,
                               ...);
    using Clear = gboolean (*)(const SecretSchema*, GCancellable*, GError**, ...);
    using FreeText = void (*)(gchar*);
    using FreeError = void (*)(GError*);

    Lookup lookup = nullptr;
    Store store = nullptr;
    Clear clear = nullptr;
    FreeText free_text = nullptr;
    FreeError free_error = nullptr;

    static const Secret* load() {
        // Runs once, even with several threads calling. A failed load is remembered too: a library
        // installed later is not seen until the program restarts.
        static const Secret loaded = [] {
            Secret s;
            // The handle is never closed, since the function pointers stay in use until exit.
            void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!lib) return s;
            s.lookup = reinterpret_cast<Lookup>(dlsym(lib, "secret_password_lookup_sync"));
            s.store = reinterpret_cast<Store>(dlsym(lib, "secret_password_store_sync"));
            s.clear = reinterpret_cast<Clear>(dlsym(lib, "secret_password_clear_sync"));
            s.free_text = reinterpret_cast<FreeText>(dlsym(lib, "secret_password_free"));
            // This one belongs to GLib; dlsym on a handle also searches the libraries it depends
            // on.
            s.free_error = reinterpret_cast<FreeError>(dlsym(lib, "g_error_free"));
            // All five or none, which lets the return below test lookup alone.
            if (!s.lookup || !s.store || !s.clear || !s.free_text || !s.free_error) s = Secret{};
            return s;
        }();
        return loaded.lookup ? &loaded : nullptr;
    }

    // The library when this host can reach a keychain at all.
    static const Secret* available() { return session_bus_available() ? load() : nullptr; }
};

class SecretServiceBackend : public Backend {
public:
    std::optional<std::string> get(const std::string& name) override {
        const Secret* s = Secret::available();
        if (!s) return std::nullopt;
        GError* error = nullptr;
        // The variadic tail is name and value pairs; without the closing nullptr libsecret would
        // read past the arguments.
        gchar* value = s->lookup(schema(), nullptr, &error, "service", SERVICE, "username", name.c_str(), nullptr);
        if (error) {
            s->free_error(error);
            return std::nullopt;
        }
        // No error and no value means there is no such item; the caller gets the same answer as
        // for a failure.
        if (!value) return std::nullopt;
        std::string out(value);
        s->free_text(value);
        return out;
    }

    bool set(const std::string& name, const std::string& value) override {
        const Secret* s = Secret::available();
        if (!s) return false;
        GError* error = nullptr;
        // The label is for people browsing their keyring; finding the item again relies on the
        // attributes.
        std::string label = std::string(SERVICE) + " " + name;
        gboolean stored = s->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                   "service", SERVICE, "username", name.c_str(), nullptr);
        if (error) {
            s->free_error(error);
            return false;
        }
        return stored != FALSE;
    }

    void remove(const std::string& name) override {
        const Secret* s = Secret::available();
        if (!s) return;
        GError* error = nullptr;
        // Clearing an item that does not exist is no error, so the result is ignored.
        s->clear(schema(), nullptr, &error, "service", SERVICE, "username", name.c_str(), nullptr);
        if (error) s->free_error(error);
    }
};

std::mutex backend_mutex;
std::shared_ptr<Backend> current_backend;

// Hands out a shared_ptr copy, so a call in progress keeps its backend alive when set_backend
// swaps it. The lock covers the pointer and not the call itself, so a backend must cope with
// concurrent calls on its own.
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

std::optional<std::string> keychain_get(const std::string& name) {
    return backend()->get(name);
}

bool keychain_set(const std::string& name, const std::string& value) {
    if (backend()->set(name, value)) return true;
    log::get("config")->warn("keychain write failed for {}; the value lasts until the app closes.", name);
    return false;
}

void keychain_delete(const std::string& name) {
    backend()->remove(name);
}

std::optional<std::string> MemoryBackend::get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryBackend::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Checked before the map is touched, so a refused write leaves an earlier value in place.
    if (fail_writes) return false;
    items_[name] = value;
    return true;
}

void MemoryBackend::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    items_.erase(name);
}

}  // namespace tw::keychain
