// The mail listing routes through the router: POP3 accounts on the local store, IMAP accounts
// against a private Dovecot, and an IMAP account whose server is down.

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.hpp"
#include "imap_client.hpp"
#include "localstore.hpp"
#include "memory.hpp"
#include "peers/peers.hpp"
#include "pop3_client.hpp"
#include "router.hpp"
#include "state.hpp"

using namespace dravenor;
namespace peers = dravenor::test_peers;
using Json = nlohmann::json;
using testing::MatchesRegex;

namespace {

// Percent-encodes every byte that is not unreserved, so "+" and blanks arrive as typed.
std::string encode(std::string_view text) {
    // The loop takes each byte as unsigned char, so std::isalnum always gets a value in its
    // allowed range, and a multi-byte character such as "ü" is encoded one byte at a time.
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold "%" and two upper-case hex digits plus the terminating null. For
            // example, '+' (0x2B) becomes "%2B" and a blank becomes "%20". Without this, the query
            // parser would read a raw "+" or blank differently from how it was typed.
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// Builds a minimal CRLF message with a fixed recipient and date. The Message-ID is made from the
// subject. The body always gets a trailing CRLF, which is why rendered bodies come back as "Guten
// Tag\r\n".
std::string raw_message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + body +
           "\r\n";
}

// One AppInner serves every test in the suite and is unlocked once. Each test installs its own
// accounts with set_accounts, and TearDown empties the list again.
class MailRoutes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new app_lib::AppInner();
        // The accounts path lies inside the shared temp dir, and store_base derives the local
        // store location from it.
        app->accounts_path = dir.path() + "/accounts.json";
        auto ca = peers::test_ca();
        ASSERT_TRUE(ca) << ca.error();
        app->anchors = &ca.value()->anchors;
        // Unlocking creates the session that set_accounts and session_key rely on; without it
        // every route answers "locked", as the first test shows.
        auto unlocked = app_lib::route(*app, "POST", "/api/unlock", Json{{"passphrase", "geheim"}});
        ASSERT_TRUE(unlocked) << unlocked.error();
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
    }

    void SetUp() override {
        // Clears what an earlier test left under pop3 in the shared directory. The error_code
        // overload keeps a missing directory from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(dir.path() + "/pop3", ignored);
    }
    void TearDown() override { set_accounts({}); }

    static void set_accounts(std::vector<accounts::Account> list) {
        // The routes read accounts from the unlocked session, so the list is swapped under the
        // same mutex they use.
        std::lock_guard lock(app->session_mutex);
        ASSERT_TRUE(app->session);
        app->session->store.accounts = std::move(list);
    }

    static accounts::Account pop3_account(const std::string& id) {
        accounts::Account a;
        a.id = id;
        a.label = "Lokal " + id;
        // The protocol is the only thing that sends this account to the local store; neither port
        // ever has a listener.
        a.protocol = "pop3";
        // The listing never reaches a server, so it may as well be unreachable.
        a.imap = accounts::HostPort{"127.0.0.1", peers::free_port(), true};
        a.pop3 = accounts::HostPort{"127.0.0.1", peers::free_port(), true};
        return a;
    }

    static accounts::Account down_imap_account(const std::string& id) {
        accounts::Account a;
        a.id = id;
        a.label = "Aus " + id;
        // No protocol is set, and the free port has no listener, so IMAP connects are refused.
        // Other tests keep these fields and only swap the port for a scripted or silent server.
        a.imap = accounts::HostPort{"127.0.0.1", peers::free_port(), true};
        a.auth = accounts::Auth{"x", "y"};
        return a;
    }

    // Stores messages in the local store of a POP3 account, oldest first.
    static void seed_pop3(const std::string& id, const std::vector<std::vector<std::string>>& messages) {
        // Each entry is {uid, from, subject, raw}, but add_message takes uid, raw, from, subject,
        // so the indices are reordered. The tests below show that the first message added gets
        // local uid 0 and each later one the next number.
        auto key = app_lib::session_key(*app);
        ASSERT_TRUE(key) << key.error();
        // The directory comes from the same store base the routes use, so the routes see what is
        // seeded here.
        auto store_dir = localstore::account_dir(app_lib::store_base(app->accounts_path), id);
        ASSERT_TRUE(store_dir) << store_dir.error();
        for (const auto& m : messages) {
            // {uid, from, subject, raw}
            auto added = localstore::add_message(*key, *store_dir, m[0], m[3], m[1], m[2], "2026-12-15T10:00:00+01:00");
            ASSERT_TRUE(added) << added.error();
        }
    }

    // GET routes take no body, hence nullptr.
    static app_lib::Answer get(const std::string& path) { return app_lib::route(*app, "GET", path, nullptr); }

    static Json ok_get(const std::string& path) {
        // EXPECT rather than ASSERT lets the helper return an empty Json on failure, so the
        // caller's next .at() fails loudly instead of the helper aborting silently.
        auto answer = get(path);
        EXPECT_TRUE(answer) << path << ": " << answer.error();
        return answer ? *answer : Json();
    }

    static std::vector<std::string> subjects(const Json& answer) {
        std::vector<std::string> out;
        // Row order is kept, so comparisons against a vector also check the newest-first ordering.
        for (const auto& row : answer.at("messages")) out.push_back(row.at("subject").get<std::string>());
        return out;
    }

    // Both live for the whole process; app is created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static inline peers::TempDir dir;
    static inline app_lib::AppInner* app = nullptr;
};

// IMAP accounts on the private Dovecot; alice's mail is emptied before each test.
class MailRoutesImap : public MailRoutes {
protected:
    void SetUp() override {
        // Runs the base SetUp first so the local stores are cleared here too.
        MailRoutes::SetUp();
        auto dovecot = peers::Dovecot::shared();
        ASSERT_TRUE(dovecot) << dovecot.error();
        server = *dovecot;
        // Emptying alice's mail makes the UIDs and counts in each test depend only on what that
        // test seeds.
        ASSERT_TRUE(server->clear("alice").ok());
        alice.id = "alice";
        alice.label = "Alice";
        // The Dovecot's IMAPS port with TLS on; the anchors set up for the suite are passed along
        // with every session.
        alice.imap = accounts::HostPort{server->host, server->imaps_port, true};
        alice.auth = accounts::Auth{"alice", std::string(peers::alice_password)};
    }

    // Appends messages over one session and answers their UIDs in order.
    std::vector<std::uint32_t> seed(const std::string& mailbox, const std::vector<std::string>& raws) {
        // EXPECT rather than ASSERT because the function returns a value; on failure it answers an
        // empty or short vector, which the callers' size checks catch.
        std::vector<std::uint32_t> uids;
        auto s = imap_client::session(alice, tls::Options{.anchors = app->anchors});
        EXPECT_TRUE(s) << s.error();
        if (!s) return uids;
        for (const auto& raw : raws) {
            auto append = imap_client::append_command(mailbox, raw);
            EXPECT_TRUE(append);
            auto reply = imap_client::execute(*s, *append);
            EXPECT_TRUE(reply) << reply.error();
        }
        imap_client::logout(*s);
        // The listing comes back highest UID first, so walking it backwards yields ascending UIDs.
        // Since the mailbox was emptied in SetUp, these match the append order. A limit of 1000
        // covers every seed in this file.
        auto listed = imap_client::list_messages(alice, mailbox, 1000, tls::Options{.anchors = app->anchors});
        EXPECT_TRUE(listed) << listed.error();
        if (listed) {
            for (auto it = listed->rbegin(); it != listed->rend(); ++it) uids.push_back(it->uid);
        }
        return uids;
    }

    peers::Dovecot* server = nullptr;
    accounts::Account alice;
};

TEST(MailRoutesLocked, EveryListingFailsWithLocked) {
    peers::TempDir dir;
    // A fresh AppInner that is never unlocked: every route must refuse with "locked" before it
    // looks at the account id or any other parameter.
    app_lib::AppInner app;
    app.accounts_path = dir.path() + "/accounts.json";
    for (const char* path : {"/api/mailboxes?id=a", "/api/inbox?id=a", "/api/search?id=a&q=", "/api/unified",
                             "/api/newmail", "/api/message?id=a&uid=x"}) {
        SCOPED_TRACE(path);
        auto answer = app_lib::route(app, "GET", path, nullptr);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "locked");
    }
}

TEST_F(MailRoutes, UnknownAccountComesBeforeEveryOtherCheck) {
    // Each path either lacks an id or names the absent p2. An invalid uid or a blank query must
    // not be reported ahead of the unknown account.
    set_accounts({pop3_account("p1")});
    // A blank search and an unreadable uid are only looked at once the account is found.
    for (const char* path : {"/api/mailboxes", "/api/inbox?id=p2", "/api/search?id=p2&q=%20%20", "/api/message?id=p2",
                             "/api/message?uid=1"}) {
        SCOPED_TRACE(path);
        auto answer = get(path);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Konto unbekannt");
    }
}

TEST_F(MailRoutes, Pop3MailboxesAreTheOneInboxWithoutTouchingAnything) {
    set_accounts({pop3_account("p1")});
    // A POP3 account gets one fixed inbox with its German display name. The ports point nowhere,
    // so any server contact would fail the call.
    EXPECT_EQ(ok_get("/api/mailboxes?id=p1"),
              Json::parse(R"({"mailboxes":[{"name":"Posteingang","path":"INBOX","specialUse":"\\Inbox"}]})"));
}

TEST_F(MailRoutes, Pop3InboxListsEveryStoredMessageNewestFirst) {
    set_accounts({pop3_account("p1")});
    std::vector<std::vector<std::string>> messages;
    for (int i = 0; i < 12; ++i) {
        auto n = std::to_string(i);
        // Stored sender and subject differ from the raw headers, which shows that listings use the
        // metadata given at storage time.
        messages.push_back({"u" + n, "Absender " + n, "Betreff " + n, raw_message("a@b.example", "B" + n, "x")});
    }
    seed_pop3("p1", messages);
    // mailbox and limit mean nothing for a POP3 account.
    auto answer = ok_get("/api/inbox?id=p1&mailbox=Archiv&limit=10");
    ASSERT_EQ(answer.at("messages").size(), 12u);
    // The newest message, uid 11, comes first. fromEmail is empty because only a display sender
    // was stored.
    EXPECT_EQ(answer.at("messages")[0], Json::parse(R"({"answered":false,"date":"2026-12-15T10:00:00+01:00",
        "flagged":false,"from":"Absender 11","fromEmail":"","seen":false,"subject":"Betreff 11","uid":11})"));
    EXPECT_EQ(answer.at("messages")[11].at("uid"), 0);
    // Keys are serialized in sorted order, so "answered" leads the first row.
    EXPECT_EQ(app_lib::answer_text(answer).substr(0, 25), R"({"messages":[{"answered":)");
}

TEST_F(MailRoutes, Pop3SearchFoldsCaseAndLooksAtSenderAndSubjectOnly) {
    set_accounts({pop3_account("p1")});
    // The body of u2 contains "müller", but the expected results show that only sender and subject
    // are searched.
    seed_pop3("p1", {{"u0", "JÜRGEN MÜLLER <j@m.example>", "Termin", raw_message("j@m.example", "T", "x")},
                     {"u1", "Eva", "Über die ÄNDERUNG", raw_message("e@v.example", "U", "x")},
                     {"u2", "Otto", "Rechnung", raw_message("o@t.example", "R", "müller im Text")}});
    struct Case {
        const char* q;
        std::vector<std::string> subjects;
    };
    // "E" matches all three rows, newest first: "Otto"/"Rechnung", "Eva", "JÜRGEN". A leading
    // blank is kept: " die" still matches "Über die", while "  Termin" matches nothing. All-blank
    // and empty queries give no rows. The mailbox parameter is ignored.
    for (const auto& c : std::vector<Case>{{"müller", {"Termin"}},
                                           {"änderung", {"Über die ÄNDERUNG"}},
                                           {"E", {"Rechnung", "Über die ÄNDERUNG", "Termin"}},
                                           {" die", {"Über die ÄNDERUNG"}},
                                           {"  Termin", {}},
                                           {"   ", {}},
                                           {"", {}}}) {
        SCOPED_TRACE(c.q);
        auto answer = ok_get("/api/search?id=p1&mailbox=Sent&q=" + encode(c.q));
        EXPECT_EQ(subjects(answer), c.subjects);
    }
    // Search rows carry no "answered" key, unlike inbox rows.
    auto row = ok_get("/api/search?id=p1&q=otto").at("messages").at(0);
    EXPECT_EQ(row, Json::parse(R"({"date":"2026-12-15T10:00:00+01:00","flagged":false,"from":"Otto",
        "fromEmail":"","seen":false,"subject":"Rechnung","uid":2})"));
}

TEST_F(MailRoutes, Pop3MessageIsRenderedAndThenMarkedRead) {
    set_accounts({pop3_account("p1")});
    seed_pop3("p1", {{"u0", "Anna", "Hallo", raw_message("Anna <anna@example.org>", "Hallo", "Guten Tag")},
                     {"u1", "Bert", "Leer", ""}});
    // "%2B0" arrives as "+0"; one leading plus sign is accepted.
    auto answer = ok_get("/api/message?id=p1&uid=%2B0");
    const auto& message = answer.at("message");
    EXPECT_EQ(message.at("uid"), 0);
    EXPECT_EQ(message.at("from"), "Anna <anna@example.org>");
    EXPECT_EQ(message.at("subject"), "Hallo");
    EXPECT_EQ(message.at("body"), "Guten Tag\r\n");
    EXPECT_EQ(message.at("encrypted"), false);
    // With two messages, newest first, uid 0 is the second row.
    EXPECT_EQ(ok_get("/api/inbox?id=p1").at("messages")[1].at("seen"), true);

    // uid 5 is well-formed but absent, so the failure comes from the store lookup, not from
    // parsing.
    auto missing = get("/api/message?id=p1&uid=5");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Lokale Nachricht nicht gefunden");

    // A message that cannot be rendered is not marked read.
    auto broken = get("/api/message?id=p1&uid=1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Nachricht nicht lesbar");
    // The unrenderable uid 1 is the newest row and stays unseen.
    EXPECT_EQ(ok_get("/api/inbox?id=p1").at("messages")[0].at("seen"), false);
}

TEST_F(MailRoutes, Pop3MessageOpensWhileASyncOfTheAccountHangs) {
    auto account = pop3_account("p1");
    account.auth = accounts::Auth{"alice", "alice-pw"};
    // Leaving mail on the server makes the sync use UIDL and RETR without deleting anything.
    account.pop3LeaveOnServer = true;
    set_accounts({account});
    seed_pop3("p1", {{"u0", "Anna", "Hallo", raw_message("Anna <anna@example.org>", "Hallo", "Guten Tag")}});
    // The server hands over one new message and then says nothing while the second is asked for.
    peers::ScriptedServer server({
        peers::script::line("+OK ready"), peers::script::expect("USER alice"), peers::script::line("+OK"),
        peers::script::expect("PASS alice-pw"), peers::script::line("+OK"), peers::script::expect("UIDL"),
        peers::script::line("+OK"), peers::script::line("1 u1"), peers::script::line("2 u2"), peers::script::line("."),
        peers::script::expect("RETR 1"), peers::script::line("+OK"),
        peers::script::send(raw_message("Bert <b@example.org>", "Neu", "x") + ".\r\n"), peers::script::expect("RETR 2"),
        peers::script::wait_close()});
    // The port is changed only on this local copy, after set_accounts; the sync below uses this
    // copy, while the app's account keeps its unreachable port.
    account.pop3->port = server.port();
    auto key = app_lib::session_key(*app);
    ASSERT_TRUE(key) << key.error();
    tls::Options options{.anchors = app->anchors};
    // The read time-out is what finally ends the sync thread while the server stays silent after
    // RETR 2.
    options.read_timeout = std::chrono::milliseconds(3000);

    std::atomic<bool> sync_done{false};
    // A placeholder error, overwritten by the thread before join returns.
    Result<std::uint64_t> synced = fail("");
    // The sync runs on its own thread so the routes can be called while it blocks on the silent
    // read.
    std::thread sync([&] {
        synced = pop3_client::sync_to_store(account, *key, app_lib::store_base(app->accounts_path), options);
        sync_done = true;
    });
    while (server.received().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The store is not held across the silent read: the message opens, is marked read and
    // flagged while the sync still waits for its server.
    auto answer = get("/api/message?id=p1&uid=0");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("message").at("subject"), "Hallo");
    auto flagged = app_lib::route(*app, "POST", "/api/message/star", Json{{"id", "p1"}, {"uid", 0}});
    ASSERT_TRUE(flagged) << flagged.error();
    // The sync is still blocked, so both calls above finished without waiting for it.
    EXPECT_FALSE(sync_done);

    sync.join();
    ASSERT_FALSE(synced);
    // The time-out is expected to surface as this OS error text.
    EXPECT_EQ(synced.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(server.finish(), "");
    // What came before the silence is kept, and so are the marks set meanwhile.
    auto rows = ok_get("/api/inbox?id=p1").at("messages");
    ASSERT_EQ(rows.size(), 2u);
    // The message fetched by RETR 1 is stored and is now the newest row; its subject comes from
    // the raw header.
    EXPECT_EQ(rows[0].at("subject"), "Neu");
    EXPECT_EQ(rows[1].at("seen"), true);
    EXPECT_EQ(rows[1].at("flagged"), true);
}

TEST_F(MailRoutes, MessageUidMustBeAnUnsigned32BitNumber) {
    set_accounts({pop3_account("p1")});
    // Rejected inputs: empty, 2^32, negative, decimal, a lone "+", a doubled "+", a leading or
    // trailing blank, hex, and far too many digits.
    for (const char* uid :
         {"", "4294967296", "-1", "1.0", "%2B", "%2B%2B1", "%201", "1%20", "0x1", "99999999999999999999999"}) {
        SCOPED_TRACE(uid);
        auto answer = get(std::string("/api/message?id=p1&uid=") + uid);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "uid ungültig");
    }
    auto absent = get("/api/message?id=p1");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "uid ungültig");
    // The largest uid is readable; there is simply no such message.
    auto largest = get("/api/message?id=p1&uid=4294967295");
    ASSERT_FALSE(largest);
    EXPECT_EQ(largest.error(), "Lokale Nachricht nicht gefunden");
}

TEST_F(MailRoutes, UnifiedAndNewmailWithoutAccounts) {
    // TearDown of the previous test left no accounts, so both answers are empty. newmail still
    // carries a zero total.
    EXPECT_EQ(ok_get("/api/unified"), Json::parse(R"({"messages":[]})"));
    EXPECT_EQ(ok_get("/api/newmail"), Json::parse(R"({"perAccount":{},"unseen":0})"));
}

TEST_F(MailRoutes, UnifiedAndNewmailLeaveAServerThatIsDownOut) {
    set_accounts({down_imap_account("down"), pop3_account("p1")});
    std::vector<std::vector<std::string>> messages;
    for (int i = 0; i < 20; ++i) {
        auto n = std::to_string(i);
        messages.push_back({"u" + n, "Absender", "Betreff " + n, raw_message("a@b.example", "B" + n, "x")});
    }
    seed_pop3("p1", messages);
    auto key = app_lib::session_key(*app);
    ASSERT_TRUE(key);
    auto store_dir = localstore::account_dir(app_lib::store_base(app->accounts_path), "p1");
    ASSERT_TRUE(store_dir);
    // Marking uids 19 and 3 as seen leaves 18 of the 20 unseen.
    ASSERT_TRUE(localstore::set_seen(*key, *store_dir, 19, true));
    ASSERT_TRUE(localstore::set_seen(*key, *store_dir, 3, true));

    auto unified = ok_get("/api/unified");
    const auto& rows = unified.at("messages");
    // Only the 15 newest local messages, uids 19 down to 5, appear. The down account adds no rows
    // and no error.
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], Json::parse(R"({"acct":"p1","acctLabel":"Lokal p1","date":"2026-12-15T10:00:00+01:00",
        "flagged":false,"from":"Absender","fromEmail":"","mailbox":"INBOX","seen":true,"subject":"Betreff 19",
        "uid":19})"));
    EXPECT_EQ(rows[14].at("uid"), 5);

    // newmail counts every unseen stored message, not just the 15 shown: 20 - 2 = 18. The down
    // account reports 0.
    EXPECT_EQ(ok_get("/api/newmail"), Json::parse(R"({"perAccount":{"down":0,"p1":18},"unseen":18})"));
}

// The unified inbox and the poll ask every account at once: ten servers storming the answers the
// searches keep hold no more than the one budget between them, and each account is left out.
TEST_F(MailRoutes, TenStormingAccountsShareOneBudgetInUnifiedAndNewmail) {
    // Limits how much freed heap the allocator keeps, so resident growth reflects live memory.
    dravenor::memory::limit_heap_retention();
    // 16 MiB budget shared by all ten accounts.
    constexpr std::size_t limit = 16 << 20;
    std::string storm = "* SEARCH";
    for (int i = 0; i < 100; ++i) storm += " 1";
    // Each repetition is 8 + 200 + 2 + 12 = 222 bytes. 1 << 20 repetitions come to about 222 MiB
    // per server, so the budget must stop the reads long before the stream ends.
    storm += "\r\n* SEARCH 1\r\n";
    for (const char* path : {"/api/unified", "/api/newmail"}) {
        SCOPED_TRACE(path);
        namespace script = peers::script;
        std::vector<std::unique_ptr<peers::ScriptedServer>> servers;
        std::vector<accounts::Account> list;
        Json per_account = Json::object();
        for (int i = 0; i < 10; ++i) {
            // The script greets, answers the login as a1 and the select as a2, and then streams
            // search lines in answer to whatever is sent next.
            servers.push_back(std::make_unique<peers::ScriptedServer>(std::vector<peers::Step>{
                script::line("* OK ready"), script::expect_any(), script::line("a1 OK in"), script::expect_any(),
                script::line("a2 OK selected"), script::expect_any(), script::repeat(storm, 1 << 20)}));
            accounts::Account a = down_imap_account("storm" + std::to_string(i));
            a.imap.port = servers.back()->port();
            list.push_back(a);
            // Every storming account is expected to report 0 in newmail.
            per_account[a.id] = 0;
        }
        set_accounts(list);
        dravenor::memory::Budget budget(limit);
        // The budget is installed only around this call and cleared again before any assertion can
        // return early.
        app->mail_budget = &budget;
        app_lib::Answer answer = fail("nicht gelaufen");
        long growth = peers::peak_growth_kib([&] { answer = get(path); });
        app->mail_budget = nullptr;
        ASSERT_TRUE(answer) << answer.error();
        if (std::string(path) == "/api/unified") {
            EXPECT_EQ(*answer, Json::parse(R"({"messages":[]})"));
        } else {
            EXPECT_EQ(*answer, (Json{{"perAccount", per_account}, {"unseen", 0}}));
        }
        // The servers are cut off mid-stream, so their script results are ignored.
        for (auto& server : servers) (void)server->finish();
        // Every byte charged to the budget must be given back. A peak above half the limit shows
        // the storm really reached the budget.
        EXPECT_EQ(budget.in_use(), 0u);
        EXPECT_LE(budget.peak(), limit);
        EXPECT_GT(budget.peak(), limit / 2);
        if (!peers::resident_sizes_tell) continue;
        ASSERT_GE(growth, 0) << "resident size unreadable";
        // With a peak of 16 MiB: 16777216 * 12 / 10 / 1024 = 19660 KiB, plus 8192 KiB, allows
        // about 27852 KiB of resident growth.
        EXPECT_LT(growth, static_cast<long>(budget.peak() * 12 / 10 / 1024) + 8 * 1024) << "KiB";
    }
}

TEST_F(MailRoutes, ImapServerDownGivesTheConnectionError) {
    auto down = down_imap_account("down");
    set_accounts({down});
    for (const char* path : {"/api/mailboxes?id=down", "/api/inbox?id=down", "/api/search?id=down&q=x",
                             "/api/message?id=down&uid=1"}) {
        SCOPED_TRACE(path);
        // The free port has no listener, so each IMAP route forwards the connect error unchanged.
        auto answer = get(path);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Connection refused (os error 111)");
    }
    // A blank search is answered before any server is asked.
    EXPECT_EQ(ok_get("/api/search?id=down&q=%20%20"), Json::parse(R"({"messages":[]})"));
}

TEST_F(MailRoutesImap, MailboxesCarryTheirRoles) {
    set_accounts({alice});
    // A nested folder without a special role, created directly over IMAP.
    auto s = imap_client::session(alice, tls::Options{.anchors = app->anchors});
    ASSERT_TRUE(s) << s.error();
    auto create = imap_client::create_command("Projekte/2026");
    ASSERT_TRUE(create);
    (void)imap_client::execute(*s, *create);  // already there after an earlier run: fine
    imap_client::logout(*s);

    auto answer = ok_get("/api/mailboxes?id=alice");
    std::map<std::string, Json> by_path;
    for (const auto& entry : answer.at("mailboxes")) {
        // Names are expected to equal paths, so no display names are given to IMAP folders.
        EXPECT_EQ(entry.at("name"), entry.at("path"));
        by_path[entry.at("path").get<std::string>()] = entry.at("specialUse");
    }
    EXPECT_EQ(by_path["INBOX"], "\\Inbox");
    EXPECT_EQ(by_path["Sent"], "\\Sent");
    EXPECT_EQ(by_path["Drafts"], "\\Drafts");
    EXPECT_EQ(by_path["Trash"], "\\Trash");
    EXPECT_EQ(by_path["Junk"], "\\Junk");
    EXPECT_EQ(by_path["Archive"], "\\Archive");
    // operator[] inserts null for missing keys, so this count check keeps the null comparison
    // below from passing for an absent folder.
    ASSERT_EQ(by_path.count("Projekte/2026"), 1u);
    EXPECT_EQ(by_path["Projekte/2026"], nullptr);
}

TEST_F(MailRoutesImap, InboxListSizeIsClampedAndDefaultsTo40) {
    set_accounts({alice});
    std::vector<std::string> raws;
    for (int i = 0; i < 45; ++i) raws.push_back(raw_message("s@example.org", "M" + std::to_string(i), "x"));
    auto uids = seed("INBOX", raws);
    ASSERT_EQ(uids.size(), 45u);
    struct Case {
        const char* limit;  // nullptr: absent
        std::size_t rows;
    };
    // "5" is raised to 10 and "1000" yields all 45. Anything unparsable, including a leading
    // blank, a lone "+", an empty value or an overflowing number, falls back to the default of 40.
    // A single leading "+" is accepted.
    for (const auto& c : std::vector<Case>{{"5", 10},
                                           {"12", 12},
                                           {"+12", 12},
                                           {"1000", 45},
                                           {"abc", 40},
                                           {"-1", 40},
                                           {"", 40},
                                           {nullptr, 40},
                                           {"+", 40},
                                           {" 12", 40},
                                           {"123456789012345678901234567890", 40}}) {
        SCOPED_TRACE(c.limit ? c.limit : "(absent)");
        std::string path = "/api/inbox?id=alice";
        if (c.limit) path += "&limit=" + encode(c.limit);
        auto answer = ok_get(path);
        EXPECT_EQ(answer.at("messages").size(), c.rows);
    }
    // Rows are the client's MsgHead records, highest UID first, with the sender as "from_email".
    auto first = ok_get("/api/inbox?id=alice&limit=10").at("messages").at(0);
    EXPECT_EQ(first, Json::parse(R"({"answered":false,"date":"Tue, 15 Dec 2026 10:00:00 +0100","flagged":false,
        "from":"s@example.org","from_email":"s@example.org","keywords":[],"seen":false,"subject":"M44","uid":)" +
                                 std::to_string(uids.back()) + "}"));
}

TEST_F(MailRoutesImap, InboxReadsTheNamedFolderOrInbox) {
    set_accounts({alice});
    seed("INBOX", {raw_message("s@example.org", "Im Eingang", "x")});
    seed("Archive", {raw_message("s@example.org", "Abgelegt", "x")});
    EXPECT_EQ(subjects(ok_get("/api/inbox?id=alice")), std::vector<std::string>{"Im Eingang"});
    // An empty mailbox parameter falls back to INBOX, just like an absent one.
    EXPECT_EQ(subjects(ok_get("/api/inbox?id=alice&mailbox=")), std::vector<std::string>{"Im Eingang"});
    EXPECT_EQ(subjects(ok_get("/api/inbox?id=alice&mailbox=Archive")), std::vector<std::string>{"Abgelegt"});
    auto missing = get("/api/inbox?id=alice&mailbox=Gibtsnicht");
    ASSERT_FALSE(missing);
    // The server's own NO text is passed through as the error.
    EXPECT_THAT(missing.error(), MatchesRegex("No Response: Mailbox doesn't exist: Gibtsnicht.*"));
}

TEST_F(MailRoutesImap, SearchSendsTheTextUntrimmed) {
    set_accounts({alice});
    seed("INBOX", {raw_message("s@example.org", "Eins", "Kennwort Zebra"),
                   raw_message("s@example.org", "Zwei", "KennwortZebra"),
                   raw_message("s@example.org", "Drei", "nichts")});
    seed("Archive", {raw_message("s@example.org", "Vier", "Zebra")});
    // IMAP text search matches substrings, so "KennwortZebra" counts. The newer message comes
    // first.
    EXPECT_EQ(subjects(ok_get("/api/search?id=alice&q=Zebra")), (std::vector<std::string>{"Zwei", "Eins"}));
    // The leading blank is sent as typed, leaving only "Kennwort Zebra".
    EXPECT_EQ(subjects(ok_get("/api/search?id=alice&q=" + encode(" Zebra"))), std::vector<std::string>{"Eins"});
    EXPECT_EQ(subjects(ok_get("/api/search?id=alice&mailbox=Archive&q=Zebra")), std::vector<std::string>{"Vier"});
    auto row = ok_get("/api/search?id=alice&q=nichts").at("messages").at(0);
    EXPECT_EQ(row.at("from_email"), "s@example.org");
    EXPECT_EQ(row.at("keywords"), Json::array());
    // Blank and tab only: answered as an empty list.
    EXPECT_EQ(ok_get("/api/search?id=alice&q=%20%09"), Json::parse(R"({"messages":[]})"));
}

TEST_F(MailRoutesImap, UnifiedTakesThe15NewestOfEveryInbox) {
    auto down = down_imap_account("down");
    set_accounts({alice, down, pop3_account("p1")});
    std::vector<std::string> raws;
    for (int i = 0; i < 17; ++i) raws.push_back(raw_message("Sara <s@example.org>", "M" + std::to_string(i), "x"));
    auto uids = seed("INBOX", raws);
    seed("Archive", {raw_message("s@example.org", "Abgelegt", "x")});
    seed_pop3("p1", {{"u0", "Pop", "Lokal", raw_message("p@example.org", "L", "x")}});
    // The flags set on the newest message do not show up in the unified row below, which carries
    // no answered or keyword fields.
    ASSERT_TRUE(server->flags_add("alice", "INBOX", "\\Answered $Wichtig", {"uid", std::to_string(uids.back())}));

    auto rows = ok_get("/api/unified").at("messages");
    // 15 of alice's 17 inbox messages plus the one local message. The Archive folder and the down
    // account add nothing.
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0], Json::parse(R"({"acct":"alice","acctLabel":"Alice","date":"Tue, 15 Dec 2026 10:00:00 +0100",
        "flagged":false,"from":"Sara","fromEmail":"s@example.org","mailbox":"INBOX","seen":false,"subject":"M16",
        "uid":)" + std::to_string(uids.back()) + "}"));
    // M16 down to M2 makes 15 rows; M1 and M0 are left out.
    EXPECT_EQ(rows[14].at("subject"), "M2");
    EXPECT_EQ(rows[15].at("acct"), "p1");
}

TEST_F(MailRoutesImap, NewmailCountsUnseenInboxMessages) {
    auto down = down_imap_account("down");
    set_accounts({alice, down, pop3_account("p1")});
    auto uids = seed("INBOX", {raw_message("s@example.org", "A", "x"), raw_message("s@example.org", "B", "x"),
                               raw_message("s@example.org", "C", "x")});
    seed("Archive", {raw_message("s@example.org", "Abgelegt", "x")});
    // Marking the first of three as seen leaves alice with 2 unseen. Archive mail is not counted.
    ASSERT_TRUE(server->flags_add("alice", "INBOX", "\\Seen", {"uid", std::to_string(uids[0])}));
    seed_pop3("p1", {{"u0", "Pop", "Lokal", raw_message("p@example.org", "L", "x")}});
    EXPECT_EQ(ok_get("/api/newmail"), Json::parse(R"({"perAccount":{"alice":2,"down":0,"p1":1},"unseen":3})"));
}

TEST_F(MailRoutesImap, SilentServersCostOneTimeOutTogether) {
    // Seeded through alice's own session, which needs no account installed in the app.
    seed("INBOX", {raw_message("s@example.org", "Lebt", "x")});
    peers::SilentServer silent;
    auto silent_account = [&](const std::string& id) {
        auto a = down_imap_account(id);
        a.imap.port = silent.port();
        return a;
    };
    const auto timeout = std::chrono::milliseconds(2000);
    // The time-out applies to each mail account's exchange.
    app->mail_timeout = timeout;
    struct Reset {
        // Restores the time-out when the test leaves, even after a failed assertion.
        ~Reset() { app->mail_timeout = std::chrono::milliseconds(0); }
    } reset;
    auto timed = [](const std::string& path) {
        auto start = std::chrono::steady_clock::now();
        auto answer = ok_get(path);
        return std::make_pair(answer, std::chrono::steady_clock::now() - start);
    };
    for (const char* path : {"/api/unified", "/api/newmail"}) {
        SCOPED_TRACE(path);
        set_accounts({alice});
        auto [alone, live] = timed(path);
        // The live account sits between two silent ones, so its position in the list does not
        // decide the result.
        set_accounts({silent_account("s1"), alice, silent_account("s2")});
        auto [all, with_silent] = timed(path);
        // One after the other they would take the live account's time and two time-outs.
        EXPECT_LT(with_silent, live + timeout * 3 / 2);
        if (std::string(path) == "/api/unified") {
            EXPECT_EQ(subjects(all), std::vector<std::string>{"Lebt"});
            EXPECT_EQ(all, alone);
        } else {
            // The silent accounts report 0, and only alice's one unseen message is counted.
            EXPECT_EQ(all, Json::parse(R"({"perAccount":{"alice":1,"s1":0,"s2":0},"unseen":1})"));
        }
    }
}

TEST_F(MailRoutesImap, NewmailWithADribblingServerAnswersWithinTheDeadline) {
    seed("INBOX", {raw_message("s@example.org", "Lebt", "x")});
    // The 500 ms time-out is the unit for both the dribble pace and the deadline checked below.
    const auto timeout = std::chrono::milliseconds(500);
    // After the greeting, 1100 bytes of untagged lines every 0.75 time-outs and never the answer
    // to LOGIN: just over the low-speed floor in every window, for as long as the server likes.
    std::string lines;
    // Each line is 5 + 1093 + 2 = 1100 bytes, with the letters a to p, one per line. Sixteen lines
    // sent every 375 ms would last 6000 ms, which is twelve time-outs.
    for (int i = 0; i < 16; ++i) lines += "* OK " + std::string(1093, 'a' + i) + "\r\n";
    peers::ScriptedServer dribbling({peers::script::line("* OK ready"), peers::script::expect_any(),
                                     peers::script::paced(lines, 1100, timeout * 3 / 4)});
    auto dribbling_account = down_imap_account("d1");
    dribbling_account.imap.port = dribbling.port();
    app->mail_timeout = timeout;
    struct Reset {
        ~Reset() { app->mail_timeout = std::chrono::milliseconds(0); }
    } reset;
    set_accounts({alice});
    auto start = std::chrono::steady_clock::now();
    (void)ok_get("/api/newmail");
    auto live = std::chrono::steady_clock::now() - start;
    set_accounts({alice, dribbling_account});
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ok_get("/api/newmail"), Json::parse(R"({"perAccount":{"alice":1,"d1":0},"unseen":1})"));
    // The exchange's deadline of two time-outs, with room for a busy machine; not the twelve
    // time-outs the dribble would last.
    EXPECT_LT(std::chrono::steady_clock::now() - start, live + timeout * 4);
    EXPECT_EQ(dribbling.finish(), "");
}

TEST_F(MailRoutesImap, MessageOpensByUidAndMarksItRead) {
    set_accounts({alice});
    auto uids = seed("INBOX", {raw_message("Sara <s@example.org>", "Offen", "Inhalt")});
    seed("Archive", {raw_message("s@example.org", "Abgelegt", "Archivtext")});
    ASSERT_EQ(uids.size(), 1u);
    // "%2B" gives a leading "+" before the UID, which is accepted here as for POP3.
    auto answer = ok_get("/api/message?id=alice&uid=%2B" + std::to_string(uids[0]));
    const auto& message = answer.at("message");
    EXPECT_EQ(message.at("uid"), uids[0]);
    EXPECT_EQ(message.at("from"), "Sara <s@example.org>");
    EXPECT_EQ(message.at("body"), "Inhalt\r\n");
    // Keys sort alphabetically, so "attachments" leads the message object.
    EXPECT_EQ(app_lib::answer_text(answer).substr(0, 27), R"({"message":{"attachments":[)");
    // Only one message is in the INBOX, so row 0 is the one just opened.
    EXPECT_EQ(ok_get("/api/inbox?id=alice").at("messages")[0].at("seen"), true);

    auto archived = ok_get("/api/inbox?id=alice&mailbox=Archive").at("messages")[0].at("uid").get<std::uint32_t>();
    // Passing the mailbox opens a UID from that folder, not from the inbox.
    auto other = ok_get("/api/message?id=alice&mailbox=Archive&uid=" + std::to_string(archived));
    EXPECT_EQ(other.at("message").at("body"), "Archivtext\r\n");

    auto gone = get("/api/message?id=alice&uid=" + std::to_string(uids[0] + 100));
    ASSERT_FALSE(gone);
    // The IMAP miss has its own error text, distinct from the local store's "Lokale Nachricht
    // nicht gefunden".
    EXPECT_EQ(gone.error(), "Nachricht nicht gefunden");
}

}  // namespace
