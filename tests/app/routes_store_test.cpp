// The store routes through app_lib::route, on an AppInner over a temporary directory, with the
// HTTPS peer for feeds and the event endpoint and a private Dovecot for the connection test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <atomic>
#include <thread>

#include "accounts.hpp"
#include "http.hpp"
#include "peers/https_peer.hpp"
#include "peers/peers.hpp"
#include "pop3_client.hpp"
#include "router.hpp"
#include "state.hpp"

namespace accounts = dravenor::accounts;
namespace http = dravenor::http;
namespace test = dravenor::test;
namespace test_peers = dravenor::test_peers;
namespace tls = dravenor::tls;
namespace vault = dravenor::vault;
namespace pop3_client = dravenor::pop3_client;
using nlohmann::json;

namespace {

// Builds a request that sets only the URL and leaves every other field at its default; log() uses
// it to read the peer's admin log.
http::Request get_request(const std::string& url) {
    http::Request request;
    request.url = url;
    return request;
}

// Used both by unlock() and by saved(); saved() decrypts the file under this value, so a test that
// unlocked with another passphrase could not read its store back.
constexpr const char* passphrase = "store-routes-pass";

// Each test gets its own temporary directory, so no store file carries over between tests; dir is
// declared before app, so it is built first and destroyed last.
struct TestApp {
    test_peers::TempDir dir;
    app_lib::AppInner app;

    // The store file lives inside the temporary directory and does not exist until a route saves,
    // which is what the hasStore checks in the tests rely on.
    TestApp() { app.accounts_path = dir.path() + "/accounts.json"; }

    // A null body stands for a request with no body; routes then treat every field as missing.
    app_lib::Answer call(const char* method, const char* path, json body = nullptr) {
        return app_lib::route(app, method, path, std::move(body));
    }

    // The answer of a request that must succeed.
    json ok(const char* method, const char* path, json body = nullptr) {
        // A failed answer is recorded as a test failure but yields an empty json, so the test goes
        // on and reports its later checks too.
        auto answer = call(method, path, std::move(body));
        EXPECT_TRUE(answer.ok()) << method << " " << path << ": " << answer.error();
        return answer.ok() ? *answer : json();
    }

    std::string error(const char* method, const char* path, json body = nullptr) {
        auto answer = call(method, path, std::move(body));
        // On an unexpected success the answer text is printed and an empty string returned, so the
        // caller's comparison against the expected message also fails.
        EXPECT_FALSE(answer.ok()) << method << " " << path << " answered " << app_lib::answer_text(*answer);
        return answer.ok() ? "" : answer.error();
    }

    // Routes that need a session answer "locked" until this has run.
    void unlock(const char* pass = passphrase) { ok("POST", "/api/unlock", {{"passphrase", pass}}); }

    bool has_store() { return ok("GET", "/api/status")["hasStore"].get<bool>(); }

    // What the file holds, read back under the passphrase.
    accounts::Store saved() {
        // Reads the file with its own load rather than through the session, so it shows what
        // reached the disk, not what the app holds in memory.
        auto store = accounts::load_store(app.accounts_path, passphrase);
        EXPECT_TRUE(store.ok()) << store.error();
        return store.ok() ? std::move(*store) : accounts::Store{};
    }
};

// The smallest form these tests use that passes the account checks; with no protocol given it is
// tested later as an IMAP account, and its password is what an edit with an empty password must
// keep.
json imap_form(const char* address) {
    return {{"address", address},
            {"imap", {{"host", "imap.example.org"}}},
            {"smtp", {{"host", "smtp.example.org"}}},
            {"auth", {{"user", "me"}, {"pass", "secret-pw"}}}};
}

// "YYYYMMDDTHHMMSSZ" of an instant.
std::string ical_time(std::chrono::system_clock::time_point t) {
    // Converts to UTC with gmtime_r, so the trailing Z is accurate; the result is 16 characters (8
    // date, T, 6 time, Z), well within the 32-byte buffer.
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// The HTTPS peer with a feed of two events, tomorrow and the day after, under /files/.
class CalendarPeer {
public:
    // Event times are taken from now, one and two days ahead; only the first event has a DTEND,
    // one hour after its start, so the agenda test can check a one-hour span and a null end.
    CalendarPeer() {
        auto now = std::chrono::system_clock::now();
        auto day = std::chrono::hours(24);
        std::ofstream(files_.path() + "/family.ics")
            << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
            << "BEGIN:VEVENT\r\nSUMMARY:Zahnarzt\r\nLOCATION:Bern\r\nDTSTART:" << ical_time(now + day)
            << "\r\nDTEND:" << ical_time(now + day + std::chrono::hours(1)) << "\r\nEND:VEVENT\r\n"
            << "BEGIN:VEVENT\r\nSUMMARY:Training\r\nDTSTART:" << ical_time(now + 2 * day) << "\r\nEND:VEVENT\r\n"
            << "END:VCALENDAR\r\n";
        // A file without VCALENDAR, for the check that refuses a body that is no iCal feed.
        std::ofstream(files_.path() + "/notes.txt") << "just text\n";
        // The peer is started only after both files are written, so every request sees them; its
        // CA is kept so clients given anchors() accept its certificate.
        peer_ = std::make_unique<test::HttpsPeer>(test::HttpsPeer::Scheme::Https, files_.path());
        anchors_.pem = peer_->ca_pem();
    }

    bool ready() const { return peer_->ready(); }
    // Ends the peer; connections it holds open are closed.
    void stop() { peer_.reset(); }
    // Waits until the peer has seen a request for the path (gives up after about 10 s).
    void wait_for(const std::string& path) const {
        // 1000 tries of 10 ms each is about 10 s; on timeout it returns without failing, and the
        // caller's later expectations report the problem.
        for (int tries = 0; tries < 1000; ++tries) {
            for (const auto& entry : log()) {
                if (entry["path"] == path) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string url(const std::string& path) const { return peer_->base() + path; }
    // The pointer refers into this object, so it is valid only while the CalendarPeer lives; tests
    // store it in app.anchors for the lifetime of the peer.
    const tls::TrustAnchors* anchors() const { return &anchors_; }

    // Sets a canned answer of the peer for a path (GET or POST).
    void respond(const std::string& path, int status, const std::string& body,
                 const std::string& type = "application/json") {
        // The canned answer is posted to the peer's admin endpoint as JSON; a later call for the
        // same path replaces the answer, which the tests use to make a working feed fail.
        json entry{{"path", path}, {"status", status}, {"body", body}, {"type", type}};
        http::Request request;
        request.method = http::Method::Post;
        request.url = url("/admin/respond");
        request.content_type = "application/json";
        request.body = entry.dump();
        auto sent = http::send(request, {.anchors = &anchors_});
        // ASSERT_TRUE in a void helper ends only this helper, not the calling test.
        ASSERT_TRUE(sent.ok()) << sent.error();
    }

    // The requests the peer has seen, oldest first.
    json log() const {
        // An unreachable peer gives an empty array; parse with exceptions off returns a discarded
        // value instead of throwing on a body that is not JSON.
        auto got = http::send(get_request(url("/admin/log")), {.anchors = &anchors_});
        if (!got) return json::array();
        return json::parse(got->body, nullptr, false);
    }

private:
    // Declared before peer_, so the served directory outlives the peer that reads from it.
    test_peers::TempDir files_;
    std::unique_ptr<test::HttpsPeer> peer_;
    tls::TrustAnchors anchors_;
};

}  // namespace

// Each route runs its own input checks before it looks at the session: a test request without a
// string id and a calendar with a non-https URL fail on their input, while account forms and
// contact emails are checked only after the session.
TEST(StoreRoutes, EveryRouteNeedsASessionAfterItsEarlierChecks) {
    CalendarPeer peer;
    ASSERT_TRUE(peer.ready());
    TestApp t;
    // Trusting the peer lets the feed fetch at the end of this test succeed, so the refusal it
    // gets can only come from the missing session.
    t.app.anchors = peer.anchors();
    struct Case {
        const char* method;
        const char* path;
        json body;
        const char* error;
    };
    const Case cases[] = {
        {"GET", "/api/accounts", nullptr, "locked"},
        {"POST", "/api/accounts", imap_form("me@example.org"), "locked"},
        {"POST", "/api/accounts", json::object(), "locked"},
        {"DELETE", "/api/accounts", {{"id", 5}}, "locked"},
        {"POST", "/api/accounts/test", nullptr, "id fehlt"},
        {"POST", "/api/accounts/test", {{"id", 5}}, "id fehlt"},
        {"POST", "/api/accounts/test", {{"id", "abc"}}, "locked"},
        {"GET", "/api/contacts", nullptr, "locked"},
        {"POST", "/api/contacts", {{"email", " "}}, "locked"},
        {"DELETE", "/api/contacts", nullptr, "locked"},
        {"GET", "/api/calendars", nullptr, "locked"},
        {"POST", "/api/calendars", {{"name", "x"}, {"url", "ftp://x"}}, "Name und gültige iCal-URL nötig"},
        {"DELETE", "/api/calendars", {{"id", "x"}}, "locked"},
        {"GET", "/api/agenda", nullptr, "locked"},
        {"POST", "/api/calendar/event", json::object(), "locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.dump());
        EXPECT_EQ(t.error(c.method, c.path, c.body), c.error);
    }

    // The feed is fetched before the session is looked at.
    EXPECT_EQ(t.error("POST", "/api/calendars", {{"name", "Familie"}, {"url", peer.url("/files/family.ics")}}),
              "locked");
    // Exactly one request reached the peer, the feed itself, so the fetch ran before the locked
    // refusal and no earlier case touched the peer.
    json log = peer.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/files/family.ics");
    // No refused request has created the store file.
    EXPECT_FALSE(t.has_store());
}

TEST(StoreRoutes, AccountsAreAddedEditedAndRemovedInPlace) {
    TestApp t;
    t.unlock();
    // A fresh store after unlocking holds no accounts.
    EXPECT_EQ(t.ok("GET", "/api/accounts"), json::parse(R"({"accounts":[]})"));

    // A form that fails its checks changes nothing and writes nothing.
    EXPECT_EQ(t.error("POST", "/api/accounts", {{"address", "a@example.org"}}), "IMAP-Host fehlt");
    // The file still does not exist, so the failed form triggered no save.
    EXPECT_FALSE(t.has_store());

    // The answer is the account's view: it carries the address and user but no auth object.
    json first = t.ok("POST", "/api/accounts", imap_form("first@example.org"))["account"];
    json second = t.ok("POST", "/api/accounts", imap_form("second@example.org"))["account"];
    EXPECT_EQ(first["address"], "first@example.org");
    EXPECT_EQ(first["user"], "me");
    EXPECT_EQ(first.count("auth"), 0u) << "the view carries no password";

    // Editing keeps the place in the list; an id of no account makes a new one with a new id.
    json edit = imap_form("first@example.org");
    // Giving the stored id turns the post into an edit; the empty password must not overwrite the
    // stored one.
    edit["id"] = first["id"];
    edit["label"] = "Arbeit";
    edit["auth"]["pass"] = "";
    EXPECT_EQ(t.ok("POST", "/api/accounts", edit)["account"]["label"], "Arbeit");
    json stranger = imap_form("third@example.org");
    // An id that names no account does not fail; the account is added under a freshly made id.
    stranger["id"] = "not-a-stored-id";
    json third = t.ok("POST", "/api/accounts", stranger)["account"];
    EXPECT_NE(third["id"], "not-a-stored-id");

    // The edited account stays first and the new one is appended last, so edits keep list order.
    json views = t.ok("GET", "/api/accounts")["accounts"];
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["id"], first["id"]);
    EXPECT_EQ(views[0]["label"], "Arbeit");
    EXPECT_EQ(views[1]["id"], second["id"]);
    EXPECT_EQ(views[2]["id"], third["id"]);
    auto saved = t.saved();
    ASSERT_EQ(saved.accounts.size(), 3u);
    EXPECT_EQ(saved.accounts[0].auth.pass, "secret-pw") << "an empty password keeps the stored one";

    // A numeric id and a missing body are both refused as a missing id, while an empty string id
    // is accepted and removes nothing, as the unchanged count of three shows.
    EXPECT_EQ(t.error("DELETE", "/api/accounts", {{"id", 5}}), "id fehlt");
    EXPECT_EQ(t.error("DELETE", "/api/accounts", nullptr), "id fehlt");
    EXPECT_EQ(t.ok("DELETE", "/api/accounts", {{"id", ""}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(t.ok("GET", "/api/accounts")["accounts"].size(), 3u);
    EXPECT_EQ(t.ok("DELETE", "/api/accounts", {{"id", second["id"]}}), json::parse(R"({"ok":true})"));

    saved = t.saved();
    ASSERT_EQ(saved.accounts.size(), 2u);
    EXPECT_EQ(saved.accounts[0].id, first["id"]);
    EXPECT_EQ(saved.accounts[1].id, third["id"]);
    // Once an account is removed, testing it by its old id fails on lookup, not on the id check.
    EXPECT_EQ(t.error("POST", "/api/accounts/test", {{"id", second["id"]}}), "Konto unbekannt");
}

TEST(StoreRoutes, ContactsAreAddedUpdatedAndRemoved) {
    TestApp t;
    t.unlock();
    EXPECT_EQ(t.ok("GET", "/api/contacts"), json::parse(R"({"contacts":[]})"));

    // Removing with no body still saves: the file comes into being.
    EXPECT_EQ(t.ok("DELETE", "/api/contacts"), json::parse(R"({"ok":true})"));
    // The delete found nothing to remove but still saved, which created the file.
    EXPECT_TRUE(t.has_store());

    // Empty text, ASCII whitespace, and the Unicode spaces U+00A0 and U+3000 all count as a
    // missing address, as does leaving the key out when blank is null.
    for (const char* blank : std::initializer_list<const char*>{"", " \t", "\u00a0\u3000", nullptr}) {
        SCOPED_TRACE(blank ? blank : "(absent)");
        json body{{"name", "Anna"}};
        if (blank) body["email"] = blank;
        EXPECT_EQ(t.error("POST", "/api/contacts", body), "E-Mail fehlt");
    }
    // A non-string email is refused the same way as a blank one.
    EXPECT_EQ(t.error("POST", "/api/contacts", {{"email", 5}}), "E-Mail fehlt");

    // The same address twice gives two contacts; the address is kept as sent.
    EXPECT_EQ(t.ok("POST", "/api/contacts", {{"name", "Anna"}, {"email", " anna@example.org "}}),
              json::parse(R"({"ok":true})"));
    // A second contact with the same address is added rather than merged; a missing name is stored
    // as an empty string.
    t.ok("POST", "/api/contacts", {{"email", " anna@example.org "}});
    json contacts = t.ok("GET", "/api/contacts")["contacts"];
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0]["email"], " anna@example.org ");
    EXPECT_EQ(contacts[0]["name"], "Anna");
    EXPECT_EQ(contacts[1]["name"], "");
    EXPECT_NE(contacts[0]["id"], contacts[1]["id"]);
    std::string first_id = contacts[0]["id"];
    // The contact view holds exactly these three keys; the address keeps its surrounding spaces.
    EXPECT_EQ(contacts[0], (json{{"email", " anna@example.org "}, {"id", first_id}, {"name", "Anna"}}));

    // An id names the contact to change; an id of no contact adds nothing.
    t.ok("POST", "/api/contacts", {{"id", first_id}, {"name", "Anna B."}, {"email", "anna@b.example"}});
    // An unknown id leaves the list unchanged rather than adding Ben as a new contact.
    t.ok("POST", "/api/contacts", {{"id", "nobody"}, {"name", "Ben"}, {"email", "ben@example.org"}});
    contacts = t.ok("GET", "/api/contacts")["contacts"];
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0]["name"], "Anna B.");
    EXPECT_EQ(contacts[0]["email"], "anna@b.example");

    // Deleting an unknown id succeeds and removes nothing.
    t.ok("DELETE", "/api/contacts", {{"id", "nobody"}});
    t.ok("DELETE", "/api/contacts", {{"id", first_id}});
    auto saved = t.saved();
    ASSERT_EQ(saved.contacts.size(), 1u);
    // The remaining contact is the second one, with its address still unmodified.
    EXPECT_EQ(saved.contacts[0].email, " anna@example.org ");
}

TEST(StoreRoutes, FailedSaveKeepsTheChangeInMemoryAndTheFileAsItWas) {
    TestApp t;
    t.unlock();
    t.ok("POST", "/api/contacts", {{"email", "kept@example.org"}});

    // A directory where the new file would be renamed to makes every save fail.
    std::filesystem::path file = t.app.accounts_path;
    // The store file is moved aside and a non-empty directory put at its path, so replacing the
    // file by rename fails on every save.
    std::filesystem::rename(file, t.dir.path() + "/moved.json");
    std::filesystem::create_directories(file / "inside");
    // The probe is saved to the same blocked path only to learn the exact error text the routes
    // are expected to pass on.
    accounts::Store probe;
    probe.salt = vault::Bytes(16, 1);
    auto expected = accounts::save_store(t.app.accounts_path, passphrase, probe);
    ASSERT_FALSE(expected.ok());

    // Both routes report the save error, yet the new contact was already added to the session, as
    // the following GET shows.
    EXPECT_EQ(t.error("POST", "/api/contacts", {{"email", "new@example.org"}}), expected.error());
    EXPECT_EQ(t.error("DELETE", "/api/contacts", {{"id", "none"}}), expected.error());
    json contacts = t.ok("GET", "/api/contacts")["contacts"];
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[1]["email"], "new@example.org");

    // Restoring the old file shows that the failed saves left it holding only the first contact.
    std::filesystem::remove_all(file);
    std::filesystem::rename(t.dir.path() + "/moved.json", file);
    EXPECT_EQ(t.saved().contacts.size(), 1u);
    // The next save that succeeds writes what the session holds.
    t.ok("DELETE", "/api/contacts", {{"id", "none"}});
    // The delete changed nothing in memory, but its successful save wrote both contacts the
    // session held.
    EXPECT_EQ(t.saved().contacts.size(), 2u);
}

TEST(StoreRoutes, CalendarsAreTestedSubscribedAndRemoved) {
    CalendarPeer peer;
    ASSERT_TRUE(peer.ready());
    TestApp t;
    t.app.anchors = peer.anchors();
    t.unlock();
    // With no calendars subscribed the agenda has neither events nor errors.
    EXPECT_EQ(t.ok("GET", "/api/agenda"), json::parse(R"({"errors":[],"events":[]})"));

    std::string feed = peer.url("/files/family.ics");
    struct Case {
        json body;
        std::string error;
    };
    // Refused in turn: an empty name, a missing name, an upper-case HTTPS scheme, a webcal URL, a
    // body without VCALENDAR, and an HTTP error status, whose text is passed on.
    const Case cases[] = {
        {{{"name", ""}, {"url", feed}}, "Name und gültige iCal-URL nötig"},
        {{{"url", feed}}, "Name und gültige iCal-URL nötig"},
        {{{"name", "Familie"}, {"url", "HTTPS://127.0.0.1/files/family.ics"}}, "Name und gültige iCal-URL nötig"},
        {{{"name", "Familie"}, {"url", "webcal://example.org/x.ics"}}, "Name und gültige iCal-URL nötig"},
        {{{"name", "Familie"}, {"url", peer.url("/files/notes.txt")}}, "Kein iCal-Feed (VCALENDAR fehlt)"},
        {{{"name", "Familie"}, {"url", peer.url("/status/404")}}, "http status: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(t.error("POST", "/api/calendars", c.body), c.error);
    }
    EXPECT_FALSE(t.has_store()) << "a refused subscription saves nothing";

    // A name of one blank is a name.
    json added = t.ok("POST", "/api/calendars", {{"name", " "}, {"url", feed}});
    // The subscription fetches the feed at once and reports how many events it holds, here the two
    // written by CalendarPeer.
    EXPECT_EQ(added["events"], 2);
    std::string id = added["calendar"]["id"];
    // The calendar view has exactly these four keys; a color is assigned when none is sent.
    EXPECT_EQ(added["calendar"], (json{{"color", "#2f9e57"}, {"id", id}, {"name", " "}, {"url", feed}}));
    // A feed that worked when subscribed and fails later is reported in the agenda.
    peer.respond("/feeds/later.ics", 200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar");
    std::string broken_id =
        t.ok("POST", "/api/calendars", {{"name", "Kaputt"}, {"url", peer.url("/feeds/later.ics")}})["calendar"]["id"];
    ASSERT_EQ(t.saved().calendars.size(), 2u);
    peer.respond("/feeds/later.ics", 503, "busy", "text/plain");

    // The agenda still answers: the failing calendar becomes an error line made of its name and
    // the fetch error, and only the working feed's events are listed.
    json agenda = t.ok("GET", "/api/agenda");
    EXPECT_EQ(agenda["errors"], json::parse(R"(["Kaputt: http status: 503"])"));
    ASSERT_EQ(agenda["events"].size(), 2u);
    json first = agenda["events"][0];
    // Zahnarzt starts a day before Training, so it comes first.
    EXPECT_EQ(first["title"], "Zahnarzt");
    EXPECT_EQ(first["location"], "Bern");
    EXPECT_EQ(first["calendar"], " ");
    EXPECT_EQ(first["color"], "#2f9e57");
    EXPECT_EQ(first["allDay"], false);
    // Times are in milliseconds: the one-hour DTEND gives 3,600,000 between start and end.
    EXPECT_EQ(first["end"].get<std::int64_t>() - first["start"].get<std::int64_t>(), 3'600'000);
    EXPECT_EQ(agenda["events"][1]["end"], nullptr);
    // nlohmann's default object sorts its keys, so this checks that an event has exactly these
    // seven keys.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"allDay", "calendar", "color", "end", "location", "start", "title"}));

    t.ok("DELETE", "/api/calendars", {{"id", broken_id}});
    // A delete with no body succeeds and removes nothing, leaving only the first calendar.
    t.ok("DELETE", "/api/calendars", nullptr);
    json calendars = t.ok("GET", "/api/calendars")["calendars"];
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0]["id"], id);
    EXPECT_EQ(t.saved().calendars.size(), 1u);

    // Without the test CA the peer's certificate is refused.
    t.app.anchors = nullptr;
    EXPECT_EQ(t.error("POST", "/api/calendars", {{"name", "Familie"}, {"url", feed}}),
              "SSL certificate problem: unable to get local issuer certificate");
}

// The writable calendar here is the one served under /ical/; the expected log path shows that its
// events go to the feed path with .ics replaced by /event.
TEST(StoreRoutes, EventsGoToTheWritableCalendarWithAnHourAsDefault) {
    CalendarPeer peer;
    ASSERT_TRUE(peer.ready());
    peer.respond("/ical/Tok.ics", 200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar");
    peer.respond("/ical/Tok/event", 200, R"({"ok":true})");
    TestApp t;
    t.app.anchors = peer.anchors();
    t.unlock();

    // With no calendar subscribed, an event is refused before its fields are looked at.
    EXPECT_EQ(t.error("POST", "/api/calendar/event", {{"title", "x"}, {"startMs", 1000}}),
              "Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link (📅 Kalender).");
    t.ok("POST", "/api/calendars", {{"name", "Nur lesen"}, {"url", peer.url("/files/family.ics")}});
    // The empty canned feed subscribes with zero events.
    EXPECT_EQ(t.ok("POST", "/api/calendars", {{"name", "Familie"}, {"url", peer.url("/ical/Tok.ics")}})["events"], 0);

    // Only an integer JSON number within int64 is a start: refused are a fraction, a string, null,
    // 1e3 (a floating-point value even though whole), and 9223372036854775808, one past the int64
    // maximum.
    for (json start : {json(1.5e12), json("1500000000000"), json(nullptr), json(1e3), json(9223372036854775808u)}) {
        SCOPED_TRACE(start.dump());
        EXPECT_EQ(t.error("POST", "/api/calendar/event", {{"title", "x"}, {"startMs", start}}), "Startzeit fehlt");
    }

    constexpr std::int64_t start = 1'700'000'000'000;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        json start;
        json end;  // absent when null
        std::int64_t sent_start;
        std::int64_t sent_end;
    };
    // An end that is missing, not after the start, a string or a floating-point number is replaced
    // by start plus one hour; a valid later end is kept, negative times are allowed, and for max -
    // 10 the hour would overflow, so the end is clamped to the int64 maximum.
    const Case cases[] = {
        {start, nullptr, start, start + 3'600'000},
        {start, start, start, start + 3'600'000},
        {start, start - 1, start, start + 3'600'000},
        {start, "1700000900000", start, start + 3'600'000},
        {start, 1.7000009e12, start, start + 3'600'000},
        {start, start + 60'000, start, start + 60'000},
        {-5'000, -1'000, -5'000, -1'000},
        {max - 10, nullptr, max - 10, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.dump() + " " + c.end.dump());
        json body{{"title", "Elternabend"}, {"note", "Aula"}, {"startMs", c.start}};
        // A null end in the table means the key is left out of the request.
        if (!c.end.is_null()) body["endMs"] = c.end;
        EXPECT_EQ(t.ok("POST", "/api/calendar/event", body), json::parse(R"({"calendar":"Familie","ok":true})"));
        json log = peer.log();
        ASSERT_FALSE(log.empty());
        json last = log.back();
        EXPECT_EQ(last["path"], "/ical/Tok/event");
        // The sent body is compared as its dump, so the exact keys matter: the fixed time zone is
        // added and the note passes through.
        EXPECT_EQ(last["body"].get<std::string>(),
                  json({{"endMs", c.sent_end}, {"note", "Aula"}, {"startMs", c.sent_start},
                        {"title", "Elternabend"}, {"tz", "Europe/Zurich"}}).dump());
    }

    // The service's own refusal comes through as it wrote it.
    peer.respond("/ical/Tok/event", 200, R"({"ok":false,"error":"Kalender voll"})");
    // A request with a start and no title reaches the service, whose error text becomes the
    // route's error.
    EXPECT_EQ(t.error("POST", "/api/calendar/event", {{"startMs", start}}), "Kalender voll");
}

TEST(StoreRoutes, ConnectionTestOfSavedAccounts) {
    auto dovecot = test_peers::Dovecot::shared();
    ASSERT_TRUE(dovecot.ok()) << dovecot.error();
    auto ca = test_peers::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    // The mailbox is emptied first so it holds exactly the two messages saved next, which the POP3
    // test counts.
    ASSERT_TRUE((*dovecot)->clear("alice").ok());
    ASSERT_TRUE((*dovecot)->save("alice", "INBOX", "From: a@example.org\r\nSubject: eins\r\n\r\nText\r\n").ok());
    ASSERT_TRUE((*dovecot)->save("alice", "INBOX", "From: a@example.org\r\nSubject: zwei\r\n\r\nText\r\n").ok());

    TestApp t;
    // The test CA lets the app trust the server's certificate until anchors are cleared at the
    // end.
    t.app.anchors = &(*ca)->anchors;
    t.unlock();
    std::string host = (*dovecot)->host;
    json imap = {{"address", "alice@example.org"},
                 {"imap", {{"host", host}, {"port", (*dovecot)->imaps_port}}},
                 {"smtp", {{"host", host}}},
                 {"auth", {{"user", "alice"}, {"pass", std::string(test_peers::alice_password)}}}};
    // The POP3 account copies the IMAP form and adds the protocol and the POP3 port.
    json pop3 = imap;
    pop3["protocol"] = "pop3";
    pop3["pop3"] = {{"port", (*dovecot)->pop3s_port}};
    std::string imap_id = t.ok("POST", "/api/accounts", imap)["account"]["id"];
    std::string pop3_id = t.ok("POST", "/api/accounts", pop3)["account"]["id"];

    // A POP3 test answers the number of messages in the mailbox.
    EXPECT_EQ(t.ok("POST", "/api/accounts/test", {{"id", pop3_id}}), json::parse(R"({"count":2,"ok":true})"));
    // An IMAP test answers the server's capabilities, and the answer has only these two keys.
    json tested = t.ok("POST", "/api/accounts/test", {{"id", imap_id}});
    EXPECT_EQ(tested["ok"], true);
    ASSERT_TRUE(tested["capabilities"].is_array());
    EXPECT_NE(std::find(tested["capabilities"].begin(), tested["capabilities"].end(), "Imap4rev1"),
              tested["capabilities"].end()) << tested.dump();
    EXPECT_EQ(tested.size(), 2u);

    // A failed test answers the client's text: without the test CA the server is refused.
    t.app.anchors = nullptr;
    // With no anchors the server's self-signed chain is refused, and the client's message is
    // passed on unchanged.
    EXPECT_EQ(t.error("POST", "/api/accounts/test", {{"id", pop3_id}}), "IO error: certificate verify failed: self-signed certificate in certificate chain");
}

TEST(StoreRoutes, FeedTrafficRunsWithoutTheLock) {
    // A feed that never answers holds its request; a request that needs the lock still runs.
    struct Case {
        const char* path;
        bool subscribe;
    };
    // One case fetches a subscribed feed for the agenda and the other fetches it while
    // subscribing; both fetches must run without holding the session lock.
    for (const Case c : {Case{"/api/agenda", false}, Case{"/api/calendars", true}}) {
        SCOPED_TRACE(c.path);
        CalendarPeer peer;
        ASSERT_TRUE(peer.ready());
        TestApp t;
        t.app.anchors = peer.anchors();
        t.unlock();
        std::string silent = peer.url("/silent");
        if (!c.subscribe) {
            // The silent calendar is put straight into the session under its mutex, so the agenda
            // has a feed to fetch without going through the subscription check, which would block
            // on it.
            std::lock_guard lock(t.app.session_mutex);
            t.app.session->store.calendars.push_back({"s", "Stumm", silent, ""});
        }

        // done is atomic because the main thread reads it while the worker runs; answer is read
        // only after join.
        std::atomic<bool> done = false;
        app_lib::Answer answer = json();
        std::thread slow([&] {
            if (c.subscribe) {
                answer = t.call("POST", c.path, {{"name", "Stumm"}, {"url", silent}});
            } else {
                answer = t.call("GET", c.path);
            }
            done = true;
        });
        // Waits until the slow request is actually held by the peer before taking the lock from
        // this thread.
        peer.wait_for("/silent");
        // Saving a contact needs the session lock, so its success while the feed hangs shows the
        // fetch does not hold that lock.
        EXPECT_EQ(t.ok("POST", "/api/contacts", {{"email", "during@example.org"}}), json::parse(R"({"ok":true})"));
        EXPECT_FALSE(done) << "the feed request ended before the contact was saved";
        // Stopping the peer closes the held connection, so the worker returns and join does not
        // hang.
        peer.stop();
        slow.join();
        // The failed subscription adds no calendar, while the agenda still answers and reports the
        // one unreachable feed as an error.
        if (c.subscribe) {
            EXPECT_FALSE(answer.ok());
            EXPECT_EQ(t.ok("GET", "/api/calendars")["calendars"].size(), 0u);
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ((*answer)["errors"].size(), 1u);
        }
    }
}
