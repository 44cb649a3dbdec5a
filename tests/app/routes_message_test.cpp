// The message action routes through the router: POP3 accounts on the local store, IMAP accounts
// against a private Dovecot.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.hpp"
#include "imap_client.hpp"
#include "localstore.hpp"
#include "peers/peers.hpp"
#include "router.hpp"
#include "state.hpp"

using namespace dravenor;
namespace peers = dravenor::test_peers;
using Json = nlohmann::json;
using testing::ElementsAre;
using testing::MatchesRegex;

namespace {

const std::vector<std::string> all_actions{"/api/message/flag",    "/api/message/star",   "/api/message/move",
                                           "/api/message/junk",    "/api/message/archive", "/api/message/delete",
                                           "/api/message/label"};

std::string raw_message(const std::string& subject) {
    return "From: s@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\nText\r\n";
}

class MessageRoutes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new app_lib::AppInner();
        app->accounts_path = dir.path() + "/accounts.json";
        auto ca = peers::test_ca();
        ASSERT_TRUE(ca) << ca.error();
        app->anchors = &ca.value()->anchors;
        auto unlocked = app_lib::route(*app, "POST", "/api/unlock", Json{{"passphrase", "geheim"}});
        ASSERT_TRUE(unlocked) << unlocked.error();
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
    }

    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir.path() + "/pop3", ignored);
        pop3.id = "p1";
        pop3.label = "Lokal";
        pop3.protocol = "pop3";
        pop3.imap = accounts::HostPort{"127.0.0.1", peers::free_port(), true};
        pop3.pop3 = accounts::HostPort{"127.0.0.1", peers::free_port(), true};
    }
    void TearDown() override { set_accounts({}); }

    static void set_accounts(std::vector<accounts::Account> list) {
        std::lock_guard lock(app->session_mutex);
        ASSERT_TRUE(app->session);
        app->session->store.accounts = std::move(list);
    }

    std::string store_dir() const {
        auto made = localstore::account_dir(app_lib::store_base(app->accounts_path), pop3.id);
        EXPECT_TRUE(made) << made.error();
        return made ? *made : std::string();
    }

    vault::Key key() const {
        auto k = app_lib::session_key(*app);
        EXPECT_TRUE(k) << k.error();
        return k ? *k : vault::Key{};
    }

    // Stores messages u0, u1, ... with the numbers 0, 1, ...
    void seed_pop3(int count) {
        for (int i = 0; i < count; ++i) {
            auto n = std::to_string(i);
            auto added = localstore::add_message(key(), store_dir(), "u" + n, raw_message("B" + n), "A", "B" + n, "");
            ASSERT_TRUE(added) << added.error();
        }
    }

    // The head with this number, or a head with an empty uid when there is none.
    localstore::StoredHead head(std::uint64_t num) const {
        for (const auto& h : localstore::list_heads(key(), store_dir())) {
            if (h.num == num) return h;
        }
        return {};
    }

    static app_lib::Answer post(const std::string& path, Json body) { return app_lib::route(*app, "POST", path, body); }

    static void expect_ok(const std::string& path, Json body, const Json& answer = Json{{"ok", true}}) {
        SCOPED_TRACE(path + " " + body.dump());
        auto done = post(path, std::move(body));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, answer);
    }

    static void expect_error(const std::string& path, Json body, const std::string& text) {
        SCOPED_TRACE(path + " " + body.dump());
        auto done = post(path, std::move(body));
        ASSERT_FALSE(done) << done->dump();
        EXPECT_EQ(done.error(), text);
    }

    static inline peers::TempDir dir;
    static inline app_lib::AppInner* app = nullptr;
    accounts::Account pop3;
};

TEST(MessageRoutesLocked, EveryActionFailsWithLockedWhateverTheBody) {
    peers::TempDir dir;
    app_lib::AppInner app;
    app.accounts_path = dir.path() + "/accounts.json";
    for (const auto& path : all_actions) {
        for (const auto& body : {Json(), Json::array(), Json{{"id", "p1"}, {"uid", 1}}, Json{{"uid", "x"}}}) {
            SCOPED_TRACE(path + " " + body.dump());
            auto answer = app_lib::route(app, "POST", path, body);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), "locked");
        }
    }
}

TEST_F(MessageRoutes, ABodyWithoutAKnownIdIsAnUnknownAccount) {
    set_accounts({pop3});
    for (const auto& path : all_actions) {
        for (const auto& body :
             {Json(), Json::array(), Json("p1"), Json{{"uid", 1}}, Json{{"id", 1}, {"uid", 1}}, Json{{"id", "p2"}}}) {
            expect_error(path, body, "Konto unbekannt");
        }
    }
}

TEST_F(MessageRoutes, Pop3RefusesFolderAndKeywordActionsBeforeReadingTheUid) {
    set_accounts({pop3});
    struct Case {
        const char* path;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{"/api/message/move", "Verschieben ist bei POP3-Konten nicht verfügbar"},
                                           {"/api/message/junk", "Junk-Ordner gibt es nur bei IMAP-Konten"},
                                           {"/api/message/archive", "Archivieren ist bei POP3-Konten nicht verfügbar"},
                                           {"/api/message/label", "Schlagwörter gibt es aktuell nur bei IMAP-Konten"}}) {
        expect_error(c.path, Json{{"id", "p1"}}, c.text);
        expect_error(c.path, Json{{"id", "p1"}, {"uid", 0}, {"target", "Archiv"}, {"label", "x"}}, c.text);
    }
}

TEST_F(MessageRoutes, UidMustBeAJsonIntegerOf32Bits) {
    set_accounts({pop3});
    seed_pop3(1);
    for (const auto& path : {"/api/message/flag", "/api/message/star", "/api/message/delete"}) {
        for (const auto& uid : {Json(), Json("12"), Json(12.5), Json(12.0), Json(-1), Json(4294967296ull), Json(true),
                                Json::array({1}), Json{{"n", 1}}}) {
            expect_error(path, Json{{"id", "p1"}, {"uid", uid}}, "uid fehlt");
        }
        expect_error(path, Json{{"id", "p1"}}, "uid fehlt");
    }
    // The largest uid is valid: no message has it, and the store says nothing against that.
    expect_ok("/api/message/flag", Json{{"id", "p1"}, {"uid", 4294967295ull}});
    EXPECT_EQ(head(0).uid, "u0");
}

TEST_F(MessageRoutes, Pop3FlagAndStarChangeTheLocalMarks) {
    set_accounts({pop3});
    seed_pop3(2);
    expect_ok("/api/message/flag", Json{{"id", "p1"}, {"uid", 1}});
    EXPECT_TRUE(head(1).seen);
    EXPECT_FALSE(head(0).seen);
    expect_ok("/api/message/flag", Json{{"id", "p1"}, {"uid", 1}, {"seen", false}});
    EXPECT_FALSE(head(1).seen);
    // Only the JSON value false means unread.
    for (const auto& seen : {Json("false"), Json(0), Json(), Json(true)}) {
        expect_ok("/api/message/flag", Json{{"id", "p1"}, {"uid", 1}, {"seen", false}});
        expect_ok("/api/message/flag", Json{{"id", "p1"}, {"uid", 1}, {"seen", seen}});
        EXPECT_TRUE(head(1).seen) << seen.dump();
    }

    expect_ok("/api/message/star", Json{{"id", "p1"}, {"uid", 0}});
    EXPECT_TRUE(head(0).flagged);
    expect_ok("/api/message/star", Json{{"id", "p1"}, {"uid", 0}, {"flagged", false}});
    EXPECT_FALSE(head(0).flagged);
    expect_ok("/api/message/star", Json{{"id", "p1"}, {"uid", 0}, {"flagged", "false"}});
    EXPECT_TRUE(head(0).flagged);
    EXPECT_FALSE(head(1).flagged);
}

TEST_F(MessageRoutes, Pop3DeleteRemovesForGoodAndRemembersTheUid) {
    for (bool leave_on_server : {false, true}) {
        SCOPED_TRACE(leave_on_server ? "left on the server" : "deleted on the server");
        SetUp();
        pop3.pop3LeaveOnServer = leave_on_server;
        set_accounts({pop3});
        seed_pop3(3);
        expect_ok("/api/message/delete", Json{{"id", "p1"}, {"uid", 1}, {"permanent", false}});
        expect_ok("/api/message/delete", Json{{"id", "p1"}, {"uid", 2}, {"permanent", true}});
        auto heads = localstore::list_heads(key(), store_dir());
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].uid, "u0");
        EXPECT_FALSE(std::filesystem::exists(store_dir() + "/1.msg"));
        auto read = localstore::read_raw(key(), store_dir(), 1);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Lokale Nachricht nicht gefunden");
        // A sync must not fetch again what the server may still hold, in either mode (a
        // deleting sync that never reached QUIT leaves its messages there too).
        auto known = localstore::seen_uids(key(), store_dir());
        EXPECT_EQ(known.count("u1"), 1u);
        EXPECT_EQ(known.count("u2"), 1u);
    }
}

TEST_F(MessageRoutes, Pop3ActionsNeedAnIdThatNamesAStoreDirectory) {
    // An id that would leave the store's directory fails with the store's text, after the
    // account and the uid were found, and nothing is written outside.
    pop3.id = "../p1";
    set_accounts({pop3});
    expect_error("/api/message/flag", Json{{"id", "../p1"}, {"uid", 0}}, localstore::bad_account_id_text);
    expect_error("/api/message/delete", Json{{"id", "../p1"}, {"uid", 0}}, localstore::bad_account_id_text);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/p1"));
}

// IMAP accounts on the private Dovecot; alice's mail is emptied before each test.
class MessageRoutesImap : public MessageRoutes {
protected:
    void SetUp() override {
        MessageRoutes::SetUp();
        auto dovecot = peers::Dovecot::shared();
        ASSERT_TRUE(dovecot) << dovecot.error();
        server = *dovecot;
        ASSERT_TRUE(server->clear("alice").ok());
        alice.id = "alice";
        alice.label = "Alice";
        alice.imap = accounts::HostPort{server->host, server->imaps_port, true};
        alice.auth = accounts::Auth{"alice", std::string(peers::alice_password)};
        set_accounts({alice});
    }

    tls::Options options() const { return tls::Options{.anchors = app->anchors}; }

    // Appends messages and answers their UIDs, oldest first.
    std::vector<std::uint32_t> seed(const std::string& mailbox, int count) {
        std::vector<std::uint32_t> uids;
        auto s = imap_client::session(alice, options());
        EXPECT_TRUE(s) << s.error();
        if (!s) return uids;
        for (int i = 0; i < count; ++i) {
            auto append = imap_client::append_command(mailbox, raw_message("M" + std::to_string(i)));
            EXPECT_TRUE(append);
            auto reply = imap_client::execute(*s, *append);
            EXPECT_TRUE(reply) << reply.error();
        }
        imap_client::logout(*s);
        for (const auto& row : rows(mailbox)) uids.insert(uids.begin(), row.uid);
        return uids;
    }

    std::vector<imap_client::MsgHead> rows(const std::string& mailbox) {
        auto listed = imap_client::list_messages(alice, mailbox, 100, options());
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<imap_client::MsgHead>();
    }

    imap_client::MsgHead row(const std::string& mailbox, std::uint32_t uid) {
        for (const auto& r : rows(mailbox)) {
            if (r.uid == uid) return r;
        }
        ADD_FAILURE() << "no message " << uid << " in " << mailbox;
        return {};
    }

    std::size_t count(const std::string& mailbox) {
        auto n = server->count("alice", mailbox);
        EXPECT_TRUE(n) << n.error();
        return n ? *n : 0;
    }

    Json body(std::uint32_t uid, Json more = Json::object()) {
        Json out{{"id", "alice"}, {"mailbox", "INBOX"}, {"uid", uid}};
        out.update(more);
        return out;
    }

    peers::Dovecot* server = nullptr;
    accounts::Account alice;
};

TEST_F(MessageRoutesImap, FlagStarAndLabelStoreFlagsOnTheServer) {
    auto uid = seed("INBOX", 1).at(0);
    expect_ok("/api/message/flag", body(uid));
    EXPECT_TRUE(row("INBOX", uid).seen);
    expect_ok("/api/message/flag", body(uid, {{"seen", false}}));
    EXPECT_FALSE(row("INBOX", uid).seen);

    expect_ok("/api/message/star", body(uid));
    EXPECT_TRUE(row("INBOX", uid).flagged);
    expect_ok("/api/message/star", body(uid, {{"flagged", false}}));
    EXPECT_FALSE(row("INBOX", uid).flagged);

    expect_ok("/api/message/label", body(uid, {{"label", "Wichtig 2"}}));
    expect_ok("/api/message/label", body(uid, {{"label", "Privat"}, {"on", true}}));
    EXPECT_THAT(row("INBOX", uid).keywords, ElementsAre("Wichtig2", "Privat"));
    expect_ok("/api/message/label", body(uid, {{"label", "Wichtig2"}, {"on", false}}));
    EXPECT_THAT(row("INBOX", uid).keywords, ElementsAre("Privat"));
    expect_error("/api/message/label", body(uid, {{"label", "!!"}}), "Ungültiges Schlagwort");
    expect_error("/api/message/label", body(uid), "Ungültiges Schlagwort");
}

TEST_F(MessageRoutesImap, MoveJunkAndArchiveGoToTheirFolders) {
    auto uids = seed("INBOX", 3);
    expect_ok("/api/message/move", body(uids[0], {{"target", "Sent"}}));
    expect_ok("/api/message/junk", body(uids[1]), Json{{"ok", true}, {"target", "Junk"}});
    expect_ok("/api/message/archive", body(uids[2]), Json{{"ok", true}, {"target", "Archive"}});
    EXPECT_EQ(count("INBOX"), 0u);
    EXPECT_EQ(count("Sent"), 1u);
    EXPECT_EQ(count("Junk"), 1u);
    EXPECT_EQ(count("Archive"), 1u);
}

TEST_F(MessageRoutesImap, DeleteIsForGoodOnlyForTheValueTrue) {
    auto uids = seed("INBOX", 4);
    for (std::size_t i = 0; i < 3; ++i) {
        Json more = Json::object();
        if (i == 1) more = {{"permanent", false}};
        if (i == 2) more = {{"permanent", 1}};
        expect_ok("/api/message/delete", body(uids[i], more));
    }
    EXPECT_EQ(count("Trash"), 3u);
    expect_ok("/api/message/delete", body(uids[3], {{"permanent", true}}));
    EXPECT_EQ(count("INBOX"), 0u);
    EXPECT_EQ(count("Trash"), 3u);
}

TEST_F(MessageRoutesImap, TheFolderIsPassedOnAsSent) {
    auto uid = seed("INBOX", 1).at(0);
    // No "INBOX" default here: an empty folder goes to the server, which refuses it.
    for (const auto& path : {"/api/message/flag", "/api/message/move", "/api/message/delete"}) {
        SCOPED_TRACE(path);
        auto answer = post(path, Json{{"id", "alice"}, {"uid", uid}, {"target", "Sent"}, {"permanent", true}});
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error(), MatchesRegex("(No|Bad) Response: .*"));
    }
    auto missing = post("/api/message/star", body(uid, {{"mailbox", "Gibtsnicht"}}));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), MatchesRegex("No Response: Mailbox doesn't exist: Gibtsnicht.*"));
    EXPECT_EQ(count("INBOX"), 1u);
    EXPECT_FALSE(row("INBOX", uid).seen);
}

TEST_F(MessageRoutesImap, AServerThatIsDownGivesTheConnectionError) {
    alice.imap.port = peers::free_port();
    set_accounts({alice});
    for (const auto& path : all_actions) {
        SCOPED_TRACE(path);
        auto answer = post(path, body(1, {{"label", "x"}, {"target", "Sent"}}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Connection refused (os error 111)");
    }
}

}  // namespace
