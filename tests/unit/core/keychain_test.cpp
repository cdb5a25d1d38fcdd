#include "core/keychain.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/testkit.hpp"

namespace tw::keychain {
namespace {

// The real Secret Service backend on hosts where no keychain answers: never an error, never a hang.
TEST(KeychainTest, UnreachableKeychainReadsAbsentAndWritesWarn) {
    set_backend(nullptr);
    for (const char* bus : {"", "unix:path=/nonexistent/tallyworth-test-bus"}) {
        SCOPED_TRACE(bus);
        test::ScopedEnv env;
        if (*bus)
            env.set("DBUS_SESSION_BUS_ADDRESS", bus);
        else
            env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.set("XDG_RUNTIME_DIR", "/nonexistent");
        auto start = std::chrono::steady_clock::now();
        log::Capture capture;
        EXPECT_FALSE(keychain_get("canvas_token").has_value());
        EXPECT_FALSE(keychain_set("canvas_token", "t0ken"));
        keychain_delete("canvas_token");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{
                      "warning config: keychain write failed for canvas_token; the value lasts until the app closes."});
    }
    set_backend(std::make_shared<MemoryBackend>());
}

}  // namespace
}  // namespace tw::keychain
