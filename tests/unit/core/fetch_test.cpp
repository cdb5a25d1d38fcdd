/*
 * Exercises fetch_url_text and the address rules beneath it, largely against real HTTP servers
 * that run on loopback addresses in background threads. The default guard refuses loopback, so
 * tests that need an answer pass a Guard with its own name table and its own list of public
 * addresses. A server's hit count then shows whether a refused link led to a request, which the
 * returned error alone could not. Servers are destroyed before the locals declared ahead of them,
 * and the route handlers that capture such locals by reference depend on that order.
 */
#include "core/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/net.hpp"
#include "core/pdf_text.hpp"
#include "support/pdf.hpp"
#include "support/testkit.hpp"

namespace tw::fetch {
namespace {

// A web server on a loopback address that counts the requests it was sent.
class LoopbackWeb {
public:
    // Port 0 lets the system choose a free port. If binding fails the port stays at or below zero
    // and no thread starts, so a test has to check up() before it uses the server.
    explicit LoopbackWeb(const std::function<void(httplib::Server&)>& routes, const std::string& host = "127.0.0.1",
                         int port = 0)
        : host_(host) {
        // Routes and the counting handler are installed before the listening thread starts, so the
        // thread never runs beside a change to them.
        routes(server_);
        // Runs ahead of route matching, so requests for unknown paths are counted too. Returning
        // Unhandled lets the normal routing go on.
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++hits_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Binding happens on the calling thread, so the port is known as soon as the constructor
        // returns; only the accept loop moves to the background.
        port_ = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
        if (port_ > 0) {
            // The thread works on this object's server, so the object has to stay where it is
            // until the destructor has joined the thread.
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            (void)test::eventually([this] { return server_.is_running(); });
        }
    }
    ~LoopbackWeb() {
        // Stopping makes listen_after_bind return, which lets the join finish. The join is needed
        // because destroying a thread that is still joinable ends the program. After a failed bind
        // there is no thread, hence the check.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] bool up() const { return port_ > 0; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] int hits() const { return hits_; }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::string host_;
    int port_ = -1;
    // Atomic because the server's threads add to it while the test thread reads it.
    std::atomic<int> hits_{0};
};

// Text that does not parse fails the test but yields a default Address, so the caller can go on.
Address addr(std::string_view text) {
    auto a = Address::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(Address{});
}

// The guard of a unit test: names resolve through a table, and only the listed addresses
// count as public. A lookup of a name outside the table fails.
Guard test_guard(std::map<std::string, std::vector<std::string>> names, std::vector<std::string> public_addresses) {
    Guard g;
    // The table is moved into the function, so the guard owns it and can outlive the arguments it
    // was built from.
    g.resolve = [names =
                     std::move(names)](const std::string& host) -> std::expected<std::vector<Address>, std::string> {
        auto it = names.find(host);
        // A name missing from the table is an error, while a listed name with no addresses
        // succeeds with an empty list. The tests below expect a different refusal for each.
        if (it == names.end()) return std::unexpected(std::string("no such name"));
        std::vector<Address> out;
        for (const auto& a : it->second) out.push_back(addr(a));
        return out;
    };
    // Compares parsed addresses and not their text, so two spellings of one address match. Nothing
    // outside the list is public, not even an address that is_global accepts.
    g.is_public = [list = std::move(public_addresses)](const Address& a) {
        for (const auto& p : list)
            if (addr(p) == a) return true;
        return false;
    };
    return g;
}

TEST(AddressGuard, RegistryBoundaries) {
    const char* global[] = {
        "8.8.8.8",
        "1.1.1.1",
        "9.255.255.255",
        "11.0.0.0",
        "100.63.255.255",
        "100.128.0.0",
        "172.15.255.255",
        "172.32.0.0",
        "192.0.0.9",
        "192.0.0.10",
        "192.0.1.1",
        "192.0.3.0",
        "192.167.255.255",
        "192.169.0.0",
        "198.17.255.255",
        "198.20.0.0",
        "223.255.255.255",
        "2606:4700:4700::1111",
        "2001:4860:4860::8888",
        "2001:1::1",
        "2001:1::2",
        "2001:3::1",
        "2001:4:112::1",
        "2001:20::1",
        "2001:30::1",
        "2620:4f:8000::53",
        "::ffff:8.8.8.8",
        "64:ff9b::808:808",
        "2002:808:808::1",
        "3fff:1000::1",
    };
    const char* blocked[] = {
        "0.0.0.0",
        "0.1.2.3",
        "10.0.0.1",
        "10.255.255.255",
        "100.64.0.0",
        "100.127.255.255",
        "127.0.0.1",
        "127.255.255.254",
        "169.254.169.254",
        "172.16.0.0",
        "172.31.255.255",
        "192.0.0.0",
        "192.0.0.8",
        "192.0.0.170",
        "192.0.2.1",
        "192.88.99.1",
        "192.168.0.1",
        "198.18.0.0",
        "198.19.255.255",
        "198.51.100.7",
        "203.0.113.9",
        "224.0.0.1",
        "239.255.255.250",
        "240.0.0.1",
        "255.255.255.255",
        "::",
        "::1",
        "::127.0.0.1",
        "::ffff:127.0.0.1",
        "::ffff:10.0.0.1",
        "64:ff9b::7f00:1",
        "64:ff9b::a9fe:a9fe",
        "64:ff9b:1::1",
        "100::1",
        "2001::1",
        "2001:0:4136:e378::1",
        "2001:2::1",
        "2001:10::1",
        "2001:db8::1",
        "2002:7f00:1::",
        "2002:a00:1::1",
        "3fff::1",
        "5f00::1",
        "4000::1",
        "fc00::1",
        "fdff:ffff::1",
        "fe80::1",
        "febf::1",
        "fec0::1",
        "ff02::1",
    };
    for (const char* a : global) EXPECT_TRUE(is_global(addr(a))) << a;
    for (const char* a : blocked) EXPECT_FALSE(is_global(addr(a))) << a;
}

TEST(AddressGuard, BlockedHostsAreRefusedBeforeAnyRequest) {
    LoopbackWeb web(
        [](httplib::Server& s) { s.Get("/", [](auto&, auto& res) { res.set_content("hello", "text/plain"); }); });
    ASSERT_TRUE(web.up());
    const std::string port = std::to_string(web.port());
    // Literals are the only address to test: the resolver is never asked about them.
    Guard no_lookups;
    std::atomic<int> lookups{0};
    // Only the resolver is replaced; is_public stays as Guard sets it, so the literals are judged
    // by the default rule.
    no_lookups.resolve = [&](const std::string&) -> std::expected<std::vector<Address>, std::string> {
        ++lookups;
        return std::unexpected(std::string("unexpected lookup"));
    };
    // The last three are one number in different forms: 127 * 16777216 + 1 is 2130706433,
    // 017700000001 is the same value in octal, and in 0x7f.1 the final part fills the three low
    // bytes.
    const char* literals[] = {
        "127.0.0.1",
        "127.1.2.3",
        "10.0.0.5",
        "172.16.4.4",
        "192.168.1.10",
        "169.254.169.254",
        "100.64.1.1",
        "192.0.2.10",
        "198.51.100.10",
        "203.0.113.10",
        "198.18.5.5",
        "240.1.1.1",
        "255.255.255.255",
        "0.0.0.0",
        "[::]",
        "[::1]",
        "[fc00::1]",
        "[fd00:ec2::254]",
        "[fe80::1]",
        "[::ffff:127.0.0.1]",
        "[::ffff:7f00:1]",
        "[64:ff9b::127.0.0.1]",
        "[2002:7f00:1::1]",
        // Other spellings of 127.0.0.1, which the URL parser writes out in full.
        "2130706433",
        "0x7f.1",
        "017700000001",
    };
    for (const char* host : literals) {
        SCOPED_TRACE(host);
        auto got = fetch_url_text(std::string("http://") + host + ":" + port + "/", no_lookups);
        // Stops the test if a body came back, since error() may be read only when there is no
        // value.
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), PRIVATE_ADDRESS);
    }
    EXPECT_EQ(lookups, 0);

    // Names: any blocked address among several refuses the link; the system resolver serves
    // "localhost".
    Guard names = test_guard(
        {{"intranet.test", {"10.0.0.5"}}, {"mixed.test", {"93.184.216.34", "127.0.0.1"}}, {"nothing.test", {}}},
        {"93.184.216.34"});
    // One blocked address is enough to refuse mixed.test, although its other address is listed as
    // public. The empty answer for nothing.test is refused in the same way, so having no address
    // to object to does not count as approval.
    for (const char* host : {"intranet.test", "mixed.test", "nothing.test"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(fetch_url_text(std::string("http://") + host + ":" + port + "/", names).error(), PRIVATE_ADDRESS);
    }
    // No guard is passed, so this goes through the default resolver and rule. The next line
    // repeats it in capitals, since scheme and host ignore case.
    EXPECT_EQ(fetch_url_text("http://localhost:" + port + "/").error(), PRIVATE_ADDRESS);
    EXPECT_EQ(fetch_url_text("HTTP://LOCALHOST:" + port + "/").error(), PRIVATE_ADDRESS);
    // Covers every attempt above, literals and names alike.
    EXPECT_EQ(web.hits(), 0);
}

TEST(AddressGuard, RefusalsBeforeTheGuardAndOfTheName) {
    // Knows no names and lists no public address, so an answer other than NOT_A_LINK or NO_HOST
    // means that the URL itself was accepted.
    Guard g = test_guard({}, {});
    EXPECT_EQ(fetch_url_text("ftp://example.com/a.pdf", g).error(), NOT_A_LINK);
    EXPECT_EQ(fetch_url_text("example.com", g).error(), NOT_A_LINK);
    // Leading spaces are not trimmed: the text has to begin with the scheme.
    EXPECT_EQ(fetch_url_text("  https://example.com", g).error(), NOT_A_LINK);
    EXPECT_EQ(fetch_url_text("http:///just/a/path", g).error(), NO_HOST);
    // A user part and a port are present, but nothing stands between them, so the host is still
    // missing.
    EXPECT_EQ(fetch_url_text("https://user@:8443/x", g).error(), NO_HOST);
    // The URL is well formed and the lookup fails, which is reported apart from a name that
    // resolves to a blocked address.
    EXPECT_EQ(fetch_url_text("https://unknown.test/syllabus", g).error(), UNRESOLVED);
}

// 127.0.0.1 stands in for the public internet: only it counts as public.
class LinkFetch : public ::testing::Test {
protected:
    Guard guard = test_guard({{"public.test", {"127.0.0.1"}}, {"private.test", {"10.0.0.5"}}}, {"127.0.0.1"});
};

TEST_F(LinkFetch, BodyDecidesHowItIsRead) {
    const std::string pdf = test::make_pdf({"Syllabus", "Grading: 40% exams"});
    LoopbackWeb web([&](httplib::Server& s) {
        // Sent with a type that says nothing about PDF, so the content itself has to be
        // recognised.
        s.Get("/download", [&](auto&, auto& res) { res.set_content(pdf, "application/octet-stream"); });
        s.Get("/typed.bin", [](auto&, auto& res) { res.set_content("no PDF in here", "application/pdf"); });
        s.Get("/notes.pdf", [](auto&, auto& res) { res.set_content("  plain notes\n", "text/plain"); });
        s.Get("/page", [](auto&, auto& res) {
            res.set_content("<html><body><h1>Office hours</h1><script>x()</script></body></html>", "text/html");
        });
        s.Get("/untyped-page",
              [](auto&, auto& res) { res.set_content("  <p>Room 4</p>", "application/octet-stream"); });
        s.Get("/empty-page", [](auto&, auto& res) { res.set_content("<html><body> </body></html>", "text/html"); });
        s.Get("/blank", [](auto&, auto& res) { res.set_content(" \n\t", "text/plain"); });
        // A lone E9 byte is not valid UTF-8, so the text has to be repaired before it is returned.
        s.Get("/latin1", [](auto&, auto& res) { res.set_content("caf\xE9", "text/plain"); });
    });
    ASSERT_TRUE(web.up());
    // Each call sends a new request, so checking a result and then reading its value through get
    // fetches the path twice.
    auto get = [&](const std::string& path) { return fetch_url_text(web.url(path), guard); };

    ASSERT_TRUE(get("/download")) << get("/download").error();
    EXPECT_EQ(*get("/download"), "Syllabus\nGrading: 40% exams");
    // Typed as a PDF but not one: the PDF reader's own refusal.
    EXPECT_EQ(get("/typed.bin").error(), pdf::UNREADABLE);
    // The link's extension says nothing; the body is text.
    EXPECT_EQ(get("/notes.pdf").value_or(""), "plain notes");
    auto page = get("/page");
    ASSERT_TRUE(page) << page.error();
    EXPECT_NE(page->find("Office hours"), std::string::npos);
    // The contents of a script element must not turn up in the extracted text.
    EXPECT_EQ(page->find("x()"), std::string::npos);
    EXPECT_EQ(get("/untyped-page").value_or(""), "Room 4");
    EXPECT_EQ(get("/empty-page").error(), NOTHING_READABLE);
    EXPECT_EQ(get("/blank").error(), NOTHING_READABLE);
    // The bad byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(get("/latin1").value_or(""), "caf\xEF\xBF\xBD");
}

TEST_F(LinkFetch, FailuresInWords) {
    // Declared before the server because the handler writes to it from a server thread; the server
    // is then stopped and joined before the counter goes away.
    std::atomic<std::size_t> huge_sent{0};
    LoopbackWeb web([&](httplib::Server& s) {
        s.Get("/gone", [](auto&, auto& res) { res.status = 404; });
        s.Get("/teapot", [](auto&, auto& res) {
            res.status = 418;
            res.set_content("short and stout", "text/plain");
        });
        // A redirect status without a Location header.
        s.Get("/nowhere", [](auto&, auto& res) { res.status = 302; });
        s.Get("/to-ftp", [](auto&, auto& res) { res.set_redirect("ftp://public.test/file.pdf"); });
        // An endless body: the reader has to stop on its own.
        s.Get("/huge", [&](auto&, auto& res) {
            res.set_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
                static const std::string chunk(64 * 1024, 'a');
                // The write fails once the reader has closed the connection, and returning false
                // ends the response.
                if (!sink.write(chunk.data(), chunk.size())) return false;
                huge_sent += chunk.size();
                // A ceiling for the test's own sake: a reader that did not stop would end at
                // twenty times the limit instead of running forever.
                return huge_sent < 20 * MAX_BYTES;
            });
        });
        // The limit itself is still allowed; only a longer body is refused.
        s.Get("/exactly-max", [](auto&, auto& res) { res.set_content(std::string(MAX_BYTES, 'b'), "text/plain"); });
    });
    ASSERT_TRUE(web.up());
    auto get = [&](const std::string& path) { return fetch_url_text(web.url(path), guard); };

    EXPECT_EQ(get("/gone").error(), "That link answered HTTP 404 — is it shared publicly?");
    EXPECT_EQ(get("/teapot").error(), "That link answered HTTP 418 — is it shared publicly?");
    EXPECT_EQ(get("/nowhere").error(), REDIRECT_NOWHERE);
    // The scheme of a redirect target is refused as a failed fetch with the reason added, unlike a
    // first link of that kind, which gives NOT_A_LINK.
    EXPECT_EQ(get("/to-ftp").error(), std::string(FETCH_FAILED) + "Unsupported protocol");
    EXPECT_EQ(get("/huge").error(), TOO_LARGE);
    EXPECT_LT(huge_sent.load(), 2 * MAX_BYTES);  // what the socket buffers held beyond the limit, at most
    EXPECT_EQ(get("/exactly-max").value_or("").size(), MAX_BYTES);

    // Nothing listens on the port of a server that has gone.
    int closed = 0;
    {
        // The destructor runs at the end of this block and closes the listener, which leaves a
        // port number that was in use a moment ago.
        LoopbackWeb gone([](httplib::Server&) {});
        closed = gone.port();
    }
    auto refused = fetch_url_text("http://127.0.0.1:" + std::to_string(closed) + "/", guard);
    ASSERT_FALSE(refused);
    // Only the prefix is compared, so the wording of the connection error may differ.
    EXPECT_TRUE(refused.error().starts_with(FETCH_FAILED)) << refused.error();
}

TEST_F(LinkFetch, RedirectsArePolicedHopByHop) {
    // Second server on another loopback address stands for a private one; it must never be reached.
    LoopbackWeb inside(
        [](httplib::Server& s) { s.Get("/.*", [](auto&, auto& res) { res.set_content("secret", "text/plain"); }); },
        "127.0.0.2");
    ASSERT_TRUE(inside.up());
    LoopbackWeb web([&](httplib::Server& s) {
        // /hop/N redirects N times (relative and absolute Locations alternating), then answers.
        s.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) return res.set_content("arrived", "text/plain");
            std::string next = "/hop/" + std::to_string(n - 1);
            res.status = n % 2 ? 302 : 307;
            // Odd steps give a bare path and even steps a full URL by name, so one chain covers
            // both resolving a relative Location and looking up a new host. The port comes from
            // the request, since the routes are written before the server has one.
            res.set_header("Location", n % 2 ? next : "http://public.test:" + std::to_string(req.local_port) + next);
        });
        s.Get("/inside", [&](auto&, auto& res) { res.set_redirect(inside.url("/")); });
        s.Get("/inside-by-name", [](auto&, auto& res) { res.set_redirect("http://private.test/admin", 301); });
    });
    ASSERT_TRUE(web.up());

    auto five = fetch_url_text(web.url("/hop/5"), guard);
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(*five, "arrived");
    // Five redirects and the final answer: /hop/5 down to /hop/0 makes six requests.
    EXPECT_EQ(web.hits(), 6);

    // /hop/6 down to /hop/1 are six answers that all redirect. The limit is reached there, so
    // /hop/0 is not requested.
    EXPECT_EQ(fetch_url_text(web.url("/hop/6"), guard).error(), TOO_MANY_REDIRECTS);
    EXPECT_EQ(web.hits(), 6 + 6);  // the sixth redirect is not followed

    // The first address is approved and answers; its Location is judged afresh, and approval of
    // one hop does not carry over to the next.
    EXPECT_EQ(fetch_url_text(web.url("/inside"), guard).error(), PRIVATE_ADDRESS);
    EXPECT_EQ(fetch_url_text(web.url("/inside-by-name"), guard).error(), PRIVATE_ADDRESS);
    EXPECT_EQ(inside.hits(), 0);
}

// A name that the guard saw resolve to an approved address and that the system would resolve to
// another (DNS rebinding) reaches only the approved one.
TEST_F(LinkFetch, ConnectsOnlyToTheAddressesTheGuardApproved) {
    // Started first on a port the system picks; the second server then asks for that same number
    // on its own address.
    LoopbackWeb rebound(
        [](httplib::Server& s) { s.Get("/", [](auto&, auto& res) { res.set_content("internal", "text/plain"); }); });
    ASSERT_TRUE(rebound.up());
    // The same port on another loopback address: only the address tells the two apart.
    LoopbackWeb vetted(
        [](httplib::Server& s) { s.Get("/", [](auto&, auto& res) { res.set_content("vetted", "text/plain"); }); },
        "127.0.0.2", rebound.port());
    // The port may already be taken on the second address. The bind then fails and the test stops
    // here.
    ASSERT_TRUE(vetted.up());

    // The system resolves "localhost" to 127.0.0.1; the guard was told 127.0.0.2.
    Guard g = test_guard({{"localhost", {"127.0.0.2"}}}, {"127.0.0.2"});
    auto got = fetch_url_text("http://localhost:" + std::to_string(rebound.port()) + "/", g);
    ASSERT_TRUE(got) << got.error();
    // The bodies differ so that the answer tells which of the two servers was reached.
    EXPECT_EQ(*got, "vetted");
    EXPECT_EQ(rebound.hits(), 0);

    // Underneath, a pinned request refuses to open a connection to any other address.
    net::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(rebound.port()) + "/";
    request.pin = net::Pin{"", rebound.port(), {"127.0.0.2"}};
    auto reply = net::fetch(request);
    EXPECT_FALSE(reply.connected);
    request.timing = net::Timing::Exact;  // the exchange that runs as a stream keeps the pin too
    EXPECT_FALSE(net::fetch(request).connected);
    // Counts over the whole test: the guarded fetch and both pinned requests left this server
    // untouched.
    EXPECT_EQ(rebound.hits(), 0);
}

// Whether this machine can listen on the IPv6 loopback at all (some containers have IPv6 off).
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Zeroed, so the port is 0 and the system picks a free one; the probe cannot clash with a port
    // already in use.
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    // The result is kept until after the close, so the descriptor is released whether or not the
    // bind worked.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return bound;
}

TEST_F(LinkFetch, PinsAnIpv6AddressTheSameWay) {
    // Skips instead of failing, because a machine without this address says nothing about the
    // pinning.
    if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1), so there is nothing to pin";
    LoopbackWeb six(
        [](httplib::Server& s) { s.Get("/", [](auto&, auto& res) { res.set_content("six", "text/plain"); }); }, "::1");
    ASSERT_TRUE(six.up());
    Guard g6 = test_guard({{"six.test", {"::1"}}}, {"::1"});
    // The name is known only to the guard's table, so an answer shows that the connection used the
    // guard's address and not a system lookup. It also keeps the IPv6 literal, which would need
    // brackets, out of the URL.
    auto got = fetch_url_text("http://six.test:" + std::to_string(six.port()) + "/", g6);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "six");
}

}  // namespace
}  // namespace tw::fetch
