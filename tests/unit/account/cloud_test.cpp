/*
 * Runs the account client over HTTP against a FakeAccount and checks both ends: what each call
 * returns, and what the fake recorded as sent. The fixture swaps in a keychain held in memory,
 * points TW_SERVER_URL at the fake, and then reloads the settings and the token. Calls answer with
 * either a value or a reason in words, so refusals are compared as whole sentences. The held token
 * outlives a single call and is shared by the threads of the process, so tests that need one put
 * it there first.
 */
#include "account/cloud.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/keychain.hpp"
#include "core/log.hpp"
#include "fakes/fake_account.hpp"
#include "support/testkit.hpp"

namespace tw::cloud {
namespace {

using test::FakeAccount;

// The device name the client is expected to send, asked of the system so the checks hold on any
// machine. The buffer starts zeroed and its last byte is kept from gethostname, so even a name
// that is cut short ends in a zero byte.
std::string host_name() {
    char name[256] = {};
    (void)gethostname(name, sizeof name - 1);
    return name;
}

class CloudTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        // The backend goes in before load_token(), which would otherwise read from whichever store
        // was set before.
        keychain::set_backend(keychain_);
        env().set("TW_SERVER_URL", account.base_url());
        // Each change to the environment in these tests is followed by reload(), so that the
        // client works with the new address.
        reload();
        // Loading from the still empty keychain also drops a token that an earlier test in this
        // process left behind.
        load_token();
    }

    // Creates the account directly in the fake and holds the token it issued. No request is made
    // for this, so request counts in the tests start at the first client call.
    void sign_in() { set_token(account.add_account("sam@example.edu", "old-password")); }

    FakeAccount account;
    // The test keeps its own pointer to the store, so it can plant values, make writes fail and
    // look at what the client saved.
    std::shared_ptr<keychain::MemoryBackend> keychain_ = std::make_shared<keychain::MemoryBackend>();
};

// ---- token ---------------------------------------------------------------------------------

TEST_F(CloudTest, TheTokenComesFromTheKeychainAndGoesBackToIt) {
    EXPECT_EQ(token(), std::nullopt);
    // Written past the client on purpose: the held token must not change until load_token() runs.
    ASSERT_TRUE(keychain_->set(TOKEN_ITEM, "dev-token-from-last-run"));
    EXPECT_EQ(token(), std::nullopt);  // read once, at start
    load_token();
    EXPECT_EQ(token(), "dev-token-from-last-run");

    set_token("dev-token-new");
    EXPECT_EQ(token(), "dev-token-new");
    EXPECT_EQ(keychain_->get(TOKEN_ITEM), "dev-token-new");
    clear_token();
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(keychain_->get(TOKEN_ITEM), std::nullopt);
}

TEST_F(CloudTest, AKeychainThatRefusesTheWriteStillSignsInThisRun) {
    keychain_->fail_writes = true;
    log::Capture logs;
    set_token("dev-token-volatile");
    EXPECT_EQ(token(), "dev-token-volatile");
    EXPECT_TRUE(logs.contains("keychain write failed for account_token"));
    // Writes still fail and nothing was stored, so reading the keychain again replaces the token
    // in memory with none.
    load_token();  // the next start
    EXPECT_EQ(token(), std::nullopt);
}

TEST_F(CloudTest, ReadersNeverSeeHalfAReplacement) {
    // Each value is one letter repeated 4096 times, so a mix of two writes equals neither. At that
    // length the text also lies outside a string's inline buffer.
    const std::string a(4096, 'a'), b(4096, 'b');
    set_token(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto t = token();
                // No token at all is a valid sight, because the writer clears it now and then.
                // Only a value that is neither string counts as torn.
                if (t && *t != a && *t != b) ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Round 0 sets b and clears it, round 1 sets a, and so on; every seventh round clears, 286
        // times in 2000 rounds.
        set_token(i % 2 ? a : b);
        if (i % 7 == 0) clear_token();
    }
    // The flag must be set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- request -------------------------------------------------------------------------------

TEST_F(CloudTest, RefusalShapesBecomeTheirReasons) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string content_type;
        std::string want;
    };
    // A 401 gives the fixed signed-out sentence even when the body has a reason of its own.
    // Otherwise the service's reason is used when it is not empty, and the status fills in when it
    // is: 409 with an empty reason becomes "The server said no (HTTP 409)." A 200 is refused too
    // unless ok is really true.
    const Case cases[] = {
        {"401", 401, R"({"ok":false,"reason":"Device signed out."})", "application/json",
         "Signed out — sign in again."},
        {"401 without a body", 401, "", "text/plain", "Signed out — sign in again."},
        {"not JSON", 502, "<html>Bad gateway</html>", "text/html", "The server answered strangely (HTTP 502)."},
        {"JSON but not an object", 200, "[1,2]", "application/json", "The server answered strangely (HTTP 200)."},
        {"no ok, no reason", 403, "{}", "application/json", "The server said no (HTTP 403)."},
        {"ok false without a reason", 200, R"({"ok":false})", "application/json", "The server said no (HTTP 200)."},
        {"ok false, empty reason", 409, R"({"ok":false,"reason":""})", "application/json",
         "The server said no (HTTP 409)."},
        {"ok not a boolean", 200, R"({"ok":"yes","reason":"Try later."})", "application/json", "Try later."},
        {"the service's reason", 429, R"({"ok":false,"reason":"Too many devices — revoke one first."})",
         "application/json", "Too many devices — revoke one first."},
    };
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.answer("/v1/devices", c.status, c.body, c.content_type);
        auto answer = list_devices();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.want);
    }
    EXPECT_TRUE(token().has_value());  // a 401 leaves the token in place
}

TEST_F(CloudTest, AnyStatusButUnauthorisedWithOkTrueIsSuccess) {
    // The body's ok outweighs the status here: a 500 with ok true still comes back as a value.
    account.answer("/v1/me", 500, R"({"ok":true,"email":"sam@example.edu"})");
    auto answer = request("GET", "/v1/me");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["email"], "sam@example.edu");
}

TEST_F(CloudTest, AServiceOutOfReachIsOneReason) {
    log::Capture logs;
    account.stall("/v1/devices");  // held until the fake stops
    // The short limit of 200 ms ends the wait, as no answer will come. The query is there so the
    // log check below can show that the path is logged without it.
    auto slow = request("GET", "/v1/devices?page=2", std::nullopt, Auth::Token, std::chrono::milliseconds(200));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), "Couldn't reach the Tallyworth server — try again in a minute.");
    EXPECT_TRUE(logs.contains("warning cloud: account service unreachable (/v1/devices)."));
    EXPECT_FALSE(logs.contains("page=2"));

    int dead_port = 0;
    {
        // Starting a fake and letting it go at the end of the block gives a port number with
        // nothing left listening on it.
        FakeAccount gone;
        dead_port = gone.port();
    }
    env().set("TW_SERVER_URL", "http://127.0.0.1:" + std::to_string(dead_port));
    reload();
    EXPECT_EQ(signin("sam@example.edu", "pw").error(), UNREACHABLE);
    EXPECT_EQ(upload_bytes("/v1/files/abc", "bytes", {}).error(), UNREACHABLE);
    EXPECT_EQ(download_bytes("/v1/files/abc").error(), UNREACHABLE);
}

TEST_F(CloudTest, WithoutAnAddressEveryCallAnswersAtOnce) {
    env().set("TW_SERVER_URL", "");
    reload();
    // With a token held, the refusals below can only come from the missing address, not from being
    // signed out.
    sign_in();
    const std::string off = "No account server configured.";
    EXPECT_EQ(request("GET", "/v1/me").error(), off);
    EXPECT_EQ(signup("sam@example.edu", "pw").error(), off);
    EXPECT_EQ(signin("sam@example.edu", "pw").error(), off);
    EXPECT_EQ(delete_account().error(), off);
    EXPECT_EQ(list_devices().error(), off);
    EXPECT_EQ(revoke_device().error(), off);
    EXPECT_EQ(change_password("a", "b").error(), off);
    EXPECT_EQ(upload_bytes("/v1/files/abc", "x", {{"path", "a.txt"}}).error(), off);
    EXPECT_EQ(download_bytes("/v1/files/abc").error(), off);
    // Forgetting the token needs no service, so it works here as well, and the fake still has seen
    // no request.
    signout();
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_TRUE(account.requests().empty());
}

// ---- operations ----------------------------------------------------------------------------

TEST_F(CloudTest, SignUpAndSignInSendTheDeviceAndNoToken) {
    // A token is held on purpose, to show that neither call sends it: the loop at the end expects
    // an empty authorization on all five requests.
    set_token("dev-token-stale");
    auto created = signup("new@example.edu", "pw", "TESTER");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ((*created)["email"], "new@example.edu");
    EXPECT_EQ((*created)["tester"], true);
    EXPECT_TRUE(account.token_valid((*created)["token"]));

    ASSERT_TRUE(signup("plain@example.edu", "pw").has_value());
    EXPECT_EQ(signup("new@example.edu", "pw").error(), "An account with that email already exists.");
    EXPECT_EQ(signin("new@example.edu", "wrong").error(), "Wrong email or password.");
    ASSERT_TRUE(signin("new@example.edu", "pw").has_value());

    auto sent = account.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(
        sent[0].json,
        (nlohmann::json{
            {"email", "new@example.edu"}, {"password", "pw"}, {"device", host_name()}, {"tester_code", "TESTER"}}));
    // Indexing a JSON object with a missing key gives null, so this holds whether the field was
    // left out or sent as null. The sign-in check below compares the whole object and so rules out
    // extra fields.
    EXPECT_EQ(sent[1].json["tester_code"], nullptr);
    EXPECT_EQ(sent[4].json,
              (nlohmann::json{{"email", "new@example.edu"}, {"password", "pw"}, {"device", host_name()}}));
    for (const auto& r : sent) {
        EXPECT_EQ(r.authorization, "");
        EXPECT_EQ(r.content_type, "application/json");
    }
}

TEST_F(CloudTest, SignedInOperationsCarryTheToken) {
    sign_in();
    auto mine = *token();
    // The answer's token is not taken over: the later requests still carry the first one, as the
    // loop over sent shows.
    ASSERT_TRUE(signin("sam@example.edu", "old-password").has_value());  // a second device

    auto devices = list_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    EXPECT_EQ((*devices)["devices"].size(), 2u);
    auto revoked = revoke_device(std::nullopt, Others::Revoke);
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    // Two devices are signed in and the calling one is kept, which leaves one to revoke.
    EXPECT_EQ((*revoked)["revoked"], 1);
    EXPECT_EQ(change_password("nope", "new-password").error(), "Current password is wrong.");
    ASSERT_TRUE(change_password("old-password", "new-password").has_value());
    EXPECT_EQ(account.password_of("sam@example.edu"), "new-password");

    auto sent = account.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1].method, "GET");  // (its "{}" body is not read by the fake's server)
    EXPECT_EQ(sent[2].json, (nlohmann::json{{"id", nullptr}, {"others", true}}));
    EXPECT_EQ(sent[3].json, (nlohmann::json{{"current", "nope"}, {"new", "new-password"}}));
    // Starts at 1 because sent[0] is the sign-in, which goes out without a token.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].authorization, "Bearer " + mine);

    ASSERT_TRUE(revoke_device("device-9").has_value());
    EXPECT_EQ(account.requests().back().json, (nlohmann::json{{"id", "device-9"}, {"others", false}}));

    ASSERT_TRUE(delete_account().has_value());
    EXPECT_EQ(account.requests().back().method, "DELETE");
    EXPECT_EQ(account.requests().back().body, "{}");
    EXPECT_FALSE(account.token_valid(mine));
    EXPECT_EQ(token(), mine);  // forgetting it is the caller's step
}

TEST_F(CloudTest, SignOutForgetsTheTokenWhateverTheServiceSays) {
    sign_in();
    // Copied before signing out, since the checks afterwards need the value that the client no
    // longer holds.
    auto mine = *token();
    signout();
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(keychain_->get(TOKEN_ITEM), std::nullopt);
    EXPECT_FALSE(account.token_valid(mine));
    EXPECT_EQ(account.requests_to("/v1/signout").at(0).authorization, "Bearer " + mine);

    sign_in();
    account.answer("/v1/signout", 500, "<html>down</html>", "text/html");
    signout();
    EXPECT_EQ(token(), std::nullopt);

    // Signed out already: the request goes without a token and is refused; still nothing held.
    signout();
    EXPECT_EQ(account.requests_to("/v1/signout").back().authorization, "");
    EXPECT_EQ(token(), std::nullopt);
}

// ---- bytes ---------------------------------------------------------------------------------

TEST_F(CloudTest, BytesGoUpAndComeBackWithTheToken) {
    sign_in();
    // The length is given because the text starts with a zero byte, which would end a plain C
    // string. The ten bytes are 0x00, 0x01, the seven of " notes " and 0xff.
    std::string bytes("\x00\x01 notes \xff", 10);
    auto stored = upload_bytes("/v1/files/abc123", bytes, {{"path", "uploads/week 1/notes & more.pdf"}});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(account.files().at("abc123"), bytes);
    auto sent = account.requests().back();
    // The slashes, spaces and ampersand are percent-encoded. A bare & would end the value and
    // start another parameter.
    EXPECT_EQ(sent.query, "path=uploads%2Fweek%201%2Fnotes%20%26%20more.pdf");
    EXPECT_EQ(sent.authorization, "Bearer " + *token());
    EXPECT_EQ(sent.content_type, "application/octet-stream");

    auto back = download_bytes("/v1/files/abc123");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(account.requests().back().authorization, "Bearer " + *token());
    EXPECT_EQ(download_bytes("/v1/files/missing").error(), "The server said no (HTTP 404).");
}

TEST_F(CloudTest, UploadRefusals) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string want;
    };
    // Uploads read answers by slightly different rules than request(): a body that is not JSON
    // counts as the service being out of reach, even with a 200, and a 401 passes on the service's
    // own reason instead of the fixed signed-out sentence.
    const Case cases[] = {
        {"not JSON", 200, "<html>ok</html>", "Couldn't reach the Tallyworth server — try again in a minute."},
        {"JSON but not an object", 201, "\"stored\"", "The server answered strangely (HTTP 201)."},
        {"ok false", 413, R"({"ok":false})", "The server said no (HTTP 413)."},
        {"a 401 is no special case", 401, R"({"ok":false,"reason":"Device signed out."})", "Device signed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.answer("/v1/files/abc", c.status, c.body, "application/json");
        EXPECT_EQ(upload_bytes("/v1/files/abc", "x", {}).error(), c.want);
    }
}

}  // namespace
}  // namespace tw::cloud
