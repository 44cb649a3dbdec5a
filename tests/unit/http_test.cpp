/*
 * Exercises http::send against three local test peers shared by the whole suite: an HTTPS peer
 * that serves the calendar test data and keeps a request log, a plain HTTP peer, and a second
 * HTTPS peer whose certificate authority differs. Each test starts with fresh options that trust
 * only the first peer's CA, then changes fields such as max_body, redirects, stall_timeout or
 * anchors before sending. Failures to connect, verify or parse come back as a Result error, while
 * statuses and oversized bodies arrive inside an ok response. Two raw-socket servers script
 * answers the peers cannot give, and body_text is tested on hand-built responses.
 */
#include "http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "peers/https_peer.hpp"
#include "peers/peers.hpp"

namespace dravenor {
namespace {

using test::HttpsPeer;

// Reads the whole file in binary mode from the directory the first peer serves, so an expected
// body can be compared byte for byte with what the peer sent.
std::string read_data(const std::string& name) {
    std::ifstream in(std::string(DRAVENOR_TEST_DATA) + "/calendar/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The peers are static so they start once per suite and are shared by every test; anchors and
// options are per-test members, so a change made in one test never reaches the next.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new HttpsPeer(HttpsPeer::Scheme::Https, std::string(DRAVENOR_TEST_DATA) + "/calendar");
        plain = new HttpsPeer(HttpsPeer::Scheme::Http);
        other = new HttpsPeer(HttpsPeer::Scheme::Https);
    }
    static void TearDownTestSuite() {
        delete peer;
        delete plain;
        delete other;
    }
    void SetUp() override {
        // A fatal assertion here skips the test body when any peer failed to start.
        // options.anchors points into this fixture, so it stays valid for exactly as long as the
        // test runs.
        ASSERT_TRUE(peer->ready() && plain->ready() && other->ready());
        anchors.pem = peer->ca_pem();
        options.anchors = &anchors;
    }

    // Sends a GET with no content type and no body to the first peer, using whatever options the
    // test has set by then.
    Result<http::Response> get(const std::string& path) {
        return http::send({http::Method::Get, peer->base() + path, "", ""}, options);
    }

    static HttpsPeer* peer;
    static HttpsPeer* plain;
    static HttpsPeer* other;
    tls::TrustAnchors anchors;
    http::Options options;
};

// Null until SetUpTestSuite creates the peers.
HttpsPeer* HttpTest::peer = nullptr;
HttpsPeer* HttpTest::plain = nullptr;
HttpsPeer* HttpTest::other = nullptr;

TEST_F(HttpTest, GetsBodyStatusAndTypeOverHttpsAndHttp) {
    auto got = get("/files/many.ics");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->content_type, "text/calendar; charset=utf-8");
    EXPECT_EQ(got->body, read_data("many.ics"));
    EXPECT_TRUE(http::check_status(*got).ok());

    // The same peer, reached through the name localhost instead of its default base, must also
    // pass verification.
    auto by_name = http::send({http::Method::Get, peer->base("localhost") + "/bytes/3", "", ""}, options);
    ASSERT_TRUE(by_name.ok()) << by_name.error();
    EXPECT_EQ(by_name->body, "aaa");

    // Trust anchors in the options do not prevent a request to the plain http peer.
    auto clear = http::send({http::Method::Get, plain->base() + "/bytes/5", "", ""}, options);
    ASSERT_TRUE(clear.ok()) << clear.error();
    EXPECT_EQ(clear->body, "aaaaa");
}

TEST_F(HttpTest, ErrorStatusesAreAnswersUntilChecked) {
    // 399 and 400 straddle the threshold of check_status: send succeeds for every code, and only
    // check_status turns 400 and above into the error "http status: N".
    for (int code : {201, 399, 400, 404, 500, 599}) {
        SCOPED_TRACE(code);
        auto got = get("/status/" + std::to_string(code));
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->status, code);
        EXPECT_EQ(got->body, "status " + std::to_string(code));
        auto checked = http::check_status(*got);
        if (code >= 400) {
            EXPECT_EQ(checked.error(), "http status: " + std::to_string(code));
        } else {
            EXPECT_TRUE(checked.ok());
        }
    }
}

TEST_F(HttpTest, RefusesCertificatesOfOtherAuthorities) {
    // The peer's certificate is not issued by the other peer's CA, so verification fails with
    // libcurl's issuer text.
    tls::TrustAnchors foreign{other->ca_pem()};
    options.anchors = &foreign;
    auto got = get("/bytes/1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "SSL certificate problem: unable to get local issuer certificate");

    // An empty PEM gives no trust anchor at all, so the request fails as well.
    tls::TrustAnchors none{""};
    options.anchors = &none;
    EXPECT_FALSE(get("/bytes/1").ok());

    // By default only the public roots built into the program count (the peer sends its leaf
    // certificate alone, hence "local issuer").
    auto builtin = http::send({http::Method::Get, peer->base() + "/bytes/1", "", ""});
    ASSERT_FALSE(builtin.ok());
    EXPECT_EQ(builtin.error(), "SSL certificate problem: unable to get local issuer certificate");
}

TEST_F(HttpTest, FetchesOnlyHttpAndHttpsUrls) {
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"file:///etc/hostname", "Protocol \"file\" not supported or disabled in libcurl"},
        {"ftp://127.0.0.1/x", "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"gopher://127.0.0.1/x", "Protocol \"gopher\" not supported or disabled in libcurl"},
        {"", "URL using bad/illegal format or missing URL"},
        {"http://", "URL using bad/illegal format or missing URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = http::send({http::Method::Get, c.url, "", ""}, options);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
    }
    // A redirect may not lead elsewhere either.
    auto canned = http::send({http::Method::Post, peer->base() + "/admin/respond", "application/json",
                              R"({"path": "/to-file", "status": 302, "location": "file:///etc/hostname"})"},
                             options);
    // The POST to /admin/respond makes the peer answer /to-file with a 302 to a file URL; it has
    // to succeed before the redirect can be tested.
    ASSERT_TRUE(canned.ok()) << canned.error();
    auto redirected = get("/to-file");
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.error(), "Protocol \"file\" not supported or disabled in libcurl");
}

TEST_F(HttpTest, ConnectionFailuresNameTheCause) {
    // A port that was free a moment ago: bind, read the number, close.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // address was zero-initialised, so sin_port is 0 and the kernel picks a free port, which
    // getsockname then reads back. The socket is closed without ever listening, so a connect to
    // that port is refused unless another process takes it in between.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);
    int port = ntohs(address.sin_port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto got = http::send({http::Method::Get, url, "", ""}, options);
    ASSERT_FALSE(got.ok());
    // 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(got.error(), "Failed to connect to 127.0.0.1 port " + std::to_string(port) +
                               ": Connection refused (os error 111)");

    // The .invalid top-level domain is reserved and never resolves.
    auto unknown = http::send({http::Method::Get, "https://feeds.example.invalid/x.ics", "", ""}, options);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Could not resolve host: feeds.example.invalid");
}

TEST_F(HttpTest, BodyLimitHoldsForPlainAndCompressedBodies) {
    // At a limit of 1000, a body of exactly 1000 bytes passes with an empty body_error. At 1001
    // bytes the Result is still ok with status 200, but the body is emptied, body_error holds the
    // limit text, and body_text reports that same text.
    options.max_body = 1000;
    auto exact = get("/bytes/1000");
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->body.size(), 1000u);
    EXPECT_TRUE(exact->body_error.empty());

    auto over = get("/bytes/1001");
    ASSERT_TRUE(over.ok()) << over.error();
    EXPECT_EQ(over->status, 200);
    EXPECT_EQ(over->body_error, "the response body is larger than request limit: 1000");
    EXPECT_EQ(over->body, "");
    EXPECT_EQ(http::body_text(*over).error(), "the response body is larger than request limit: 1000");

    // Compressed, the feed is far below the limit; the limit counts what it unpacks to.
    std::string feed = read_data("many.ics");
    // The limit is applied to the decompressed size, so a limit one byte below the feed's length
    // fails even though the gzip stream on the wire is smaller.
    options.max_body = feed.size() - 1;
    auto packed = get("/gzip/many.ics");
    ASSERT_TRUE(packed.ok()) << packed.error();
    EXPECT_EQ(packed->body_error, http::too_large_text(feed.size() - 1));

    // With the limit equal to the feed's length, the decompressed body is accepted and equals the
    // file.
    options.max_body = feed.size();
    auto unpacked = get("/gzip/many.ics");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(unpacked->body, feed);
}

TEST_F(HttpTest, DefaultLimitIsTenMebibytes) {
    // 10485760 is 10 × 1024 × 1024: that many bytes pass under the default max_body, and one byte
    // more gives body_error.
    auto exact = get("/bytes/10485760");
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->body.size(), 10485760u);
    auto over = get("/bytes/10485761");
    ASSERT_TRUE(over.ok()) << over.error();
    EXPECT_EQ(over->body_error, "the response body is larger than request limit: 10485760");
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTenOrRefused) {
    // /redirect/N?to=many.ics chains N redirects before serving the file. Ten are followed; at
    // eleven, libcurl's limit error comes back as a Result error, not as body_error.
    auto three = get("/redirect/3?to=many.ics");
    ASSERT_TRUE(three.ok()) << three.error();
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(three->body, read_data("many.ics"));

    auto ten = get("/redirect/10?to=many.ics");
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->status, 200);

    auto eleven = get("/redirect/11?to=many.ics");
    ASSERT_FALSE(eleven.ok());
    EXPECT_EQ(eleven.error(), "Maximum (10) redirects followed");

    // With Refuse, the first 302 comes back as an ordinary ok response instead of being followed.
    options.redirects = http::Redirects::Refuse;
    auto refused = get("/redirect/1?to=many.ics");
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 302);
}

TEST_F(HttpTest, SilentServerIsGivenUp) {
    // The /silent path sends nothing within the shortened one-second stall window, so the request
    // ends with "request timed out" as a Result error.
    options.stall_timeout = std::chrono::milliseconds(1000);
    auto got = get("/silent");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "request timed out");
}

// A scripted feed server that answers at once with a head and then drips its body, two bytes
// every 100 ms, for at most 10 s: over plain TCP so that the bytes the client counts are the
// bytes sent.
class DrippingFeed {
public:
    // The thread accepts a single client and discards one recv of its request. The head promises
    // 100000 bytes, yet the loop sends at most 100 × 2 = 200 bytes over about 10 s. It stops early
    // once a send fails because the client hung up; MSG_NOSIGNAL keeps that closed socket from
    // raising SIGPIPE in the test process.
    DrippingFeed() {
        listener_ = dravenor::test_peers::loopback_listener(1, port_);
        thread_ = std::thread([this] {
            int client = accept(listener_, nullptr, nullptr);
            char buffer[4096];
            [[maybe_unused]] auto got = recv(client, buffer, sizeof buffer, 0);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nContent-Length: 100000\r\n\r\n";
            bool sending = send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            for (int i = 0; sending && i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                sending = send(client, "\r\n", 2, MSG_NOSIGNAL) > 0;
            }
            close(client);
        });
    }
    // Joining first waits until the drip loop ends, either when the client hangs up or after about
    // 10 s, and only then closes the listener the thread accepted on.
    ~DrippingFeed() {
        thread_.join();
        close(listener_);
    }
    // port_ is the value the listener helper was given in the constructor.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.ics"; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(HttpTest, DrippingServerEndsAtTheLowSpeedFloor) {
    // 20 bytes a second never stall the transfer, but stay below 1 KiB per window: with the
    // window shortened to 1 s, the read ends after about a second, not after the drip's 10 s.
    options.stall_timeout = std::chrono::milliseconds(1000);
    DrippingFeed server;
    auto began = std::chrono::steady_clock::now();
    auto got = http::send({http::Method::Get, server.url(), "", ""}, options);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got.ok()) << got.error();
    // The head arrived, so the Result is ok; the low-speed cutoff is recorded as body_error.
    EXPECT_EQ(got->body_error, "request timed out");
    // The 6 s bound leaves slack above the expected second while staying well below the drip's 10
    // s.
    EXPECT_LT(took, std::chrono::seconds(6));
}

// A scripted server for what no real one sends: after the status line, an answer head that
// never ends, as one endless header line or as endless header lines.
class EndlessHead {
public:
    // head is the status line plus the chunk up to and including ": "; for "X-Long:
    // aaaaaaaaaaaaaaaa", find(':') is 6, so substr(0, 8) gives "X-Long: ". The repeated chunks
    // that follow extend that header line without ever ending the head: with no CRLF they form one
    // line, and with CRLF each chunk adds another header line. Copies are appended until body
    // reaches at least 65536 bytes, and up to 1024 sends of it are made.
    explicit EndlessHead(std::string chunk) : chunk_(std::move(chunk)) {
        listener_ = dravenor::test_peers::loopback_listener(1, port_);
        thread_ = std::thread([this] {
            int client = accept(listener_, nullptr, nullptr);
            char buffer[4096];
            [[maybe_unused]] auto got = recv(client, buffer, sizeof buffer, 0);
            std::string head = "HTTP/1.1 200 OK\r\n" + chunk_.substr(0, chunk_.find(':') + 2);
            bool sending = send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            std::string body;
            while (body.size() < 65536) body += chunk_;
            // Stops when the client hangs up, or after 64 MiB.
            for (int i = 0; sending && i < 1024; ++i) sending = send(client, body.data(), body.size(), MSG_NOSIGNAL) > 0;
            close(client);
        });
    }
    ~EndlessHead() {
        thread_.join();
        close(listener_);
    }
    // Uses the same port_ that the constructor passed to the listener helper.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.ics"; }

private:
    std::string chunk_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Both shapes fail with libcurl's header-size error as a Result error. Each server is destroyed at
// the end of its iteration, and its join waits until the send loop stops.
TEST_F(HttpTest, EndlessAnswerHeadsFailWithTheHeaderLimitText) {
    struct Case {
        const char* name;
        std::string chunk;
    };
    const Case cases[] = {
        {"one endless line", "X-Long: aaaaaaaaaaaaaaaa"},
        {"endless lines", "X-Many: aaaaaaaaaaaaaaaa\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessHead server(c.chunk);
        auto got = http::send({http::Method::Get, server.url(), "", ""}, options);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "Too large response headers");
    }
}

// The POST body is over 5000 bytes long. An unknown path still yields an ok Result, carrying
// status 404 and the peer's "not found" body.
TEST_F(HttpTest, PostSendsBodyAndTypeAndReadsAnyStatus) {
    std::string big(5000, 'x');
    std::string body = R"({"a":")" + big + R"("})";
    auto got = http::send({http::Method::Post, peer->base() + "/nowhere", "application/json", body}, options);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body, "not found");

    // /admin/log returns the peer's received requests as a JSON array, with header names in lower
    // case. The loop keeps the last entry whose path is /nowhere, and the final check shows that
    // request carried no expect header.
    auto log = get("/admin/log");
    ASSERT_TRUE(log.ok());
    auto entries = nlohmann::json::parse(log->body);
    const nlohmann::json* posted = nullptr;
    for (const auto& e : entries)
        if (e["path"] == "/nowhere") posted = &e;
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ((*posted)["method"], "POST");
    EXPECT_EQ((*posted)["body"], body);
    EXPECT_EQ((*posted)["headers"]["content-type"], "application/json");
    EXPECT_FALSE((*posted)["headers"].contains("expect"));
}

// Types beginning with text/, matched regardless of case, are decoded lossily, each invalid byte
// becoming EF BF BD (U+FFFD). Any other type, including an empty one, must be valid UTF-8, so a
// lone 0xE9 byte or an overlong form fails. An empty body with an empty type yields empty text.
TEST(HttpBodyText, TextTypesAreReadLossilyOthersMustBeUtf8) {
    struct Case {
        std::string type;
        std::string body;
        std::optional<std::string> text;  // nullopt: the read fails
    };
    const Case cases[] = {
        {"text/calendar; charset=utf-8", "Gr\xC3\xBCn", "Gr\xC3\xBCn"},
        {"text/calendar", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"Text/Plain", "\xFF", "\xEF\xBF\xBD"},
        {"application/json", "{\"a\":\"\xC3\xA4\"}", "{\"a\":\"\xC3\xA4\"}"},
        {"application/octet-stream", "caf\xE9", std::nullopt},
        {"", "\xC0\x80", std::nullopt},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.body);
        http::Response response;
        response.status = 200;
        response.content_type = c.type;
        response.body = c.body;
        auto got = http::body_text(response);
        if (c.text) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), "response body is not valid UTF-8");
        }
    }
}

}  // namespace
}  // namespace dravenor
