// Every IMAP operation against a real Dovecot (special-use folders Drafts, Sent, Trash, Junk,
// Archive). Alice's folders are left as the server made them; Bob's get the folders of the name
// rules.

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap_client.hpp"
#include "peers/peers.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;
namespace peers = dravenor::test_peers;
using testing::ElementsAre;
using testing::MatchesRegex;

namespace {

// Fixture for the tests against the Dovecot peer. SetUp fills server, options and alice, and the
// helpers below read them, so a test body runs only once all three are set.
class ImapDovecot : public testing::Test {
protected:
    // The order of steps matters: server must be set before account() reads its host and port. A
    // failed ASSERT in SetUp makes gtest skip the test body.
    void SetUp() override {
        auto dovecot = peers::Dovecot::shared();
        ASSERT_TRUE(dovecot) << dovecot.error();
        // Keeps a raw pointer taken from the Result. The ASSERT above has already stopped SetUp if
        // shared() failed.
        server = *dovecot;
        auto ca = peers::test_ca();
        ASSERT_TRUE(ca) << ca.error();
        // ca.value() is used through ->, so the address taken lies inside the object it refers to,
        // not inside the local ca. Without these anchors the server's chain fails verification, as
        // TrustAndSessionErrors shows with default options.
        options.anchors = &ca.value()->anchors;
        options.read_timeout = std::chrono::milliseconds(5000);
        options.write_timeout = std::chrono::milliseconds(5000);
        // Built only after server is set, since account() copies server->host and
        // server->imaps_port.
        alice = account("alice", std::string(peers::alice_password));
        // Empties alice's mailboxes so each test sees only what it seeds. Exact counts such as
        // count("INBOX") == 3 depend on this. Bob's account is never cleared, which is why
        // ListsFoldersWithTheirRoles ignores failed CREATEs.
        ASSERT_TRUE(server->clear("alice").ok());
    }

    // Builds an account on the fixture server's IMAPS port with the secure flag set. The user name
    // serves as both account id and login name.
    accounts::Account account(const std::string& user, const std::string& pass) const {
        accounts::Account a;
        a.id = user;
        a.imap = accounts::HostPort{server->host, server->imaps_port, true};
        a.auth = accounts::Auth{user, pass};
        return a;
    }

    static std::string message(int n, const std::string& extra_body = "") {
        return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
               "@example.org>\r\nTo: alice@example.org\r\nSubject: Nachricht " + std::to_string(n) +
               "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\nText " + std::to_string(n) + " " + extra_body +
               "\r\n";
    }

    // Stores messages over one IMAP session (faster than one doveadm run each).
    void seed(const std::string& mailbox, const std::vector<std::string>& raws) {
        // An ASSERT in this void helper returns only from seed, not from the calling test. A
        // failed append therefore shows up later as a wrong count or a missing row.
        auto s = session(alice, options);
        ASSERT_TRUE(s) << s.error();
        for (const auto& raw : raws) {
            // append_command can fail before anything is sent, so it is checked before execute
            // uses it.
            auto append = append_command(mailbox, raw);
            ASSERT_TRUE(append);
            auto reply = execute(*s, *append);
            ASSERT_TRUE(reply) << reply.error();
        }
        // The LOGOUT result is not looked at; every append above has already been answered.
        logout(*s);
    }

    // Counts through the server peer rather than the IMAP client, so the client's effects are
    // checked by a separate path. A failure is recorded as a non-fatal expectation and reads as 0.
    std::size_t count(const std::string& mailbox) {
        auto n = server->count("alice", mailbox);
        EXPECT_TRUE(n) << n.error();
        return n ? *n : 0;
    }

    // Keeps the UIDs in the rows' order, so comparing the result also checks the newest-first
    // order of a listing.
    std::vector<std::uint32_t> uids(const std::vector<MsgHead>& rows) {
        std::vector<std::uint32_t> out;
        for (const auto& r : rows) out.push_back(r.uid);
        return out;
    }

    // Raw pointer from peers::Dovecot::shared(); it is nullptr until SetUp has set it.
    peers::Dovecot* server = nullptr;
    tls::Options options;
    accounts::Account alice;
};

}  // namespace

// Bob's account gets folders whose role can come only from their names, next to the special-use
// folders the server gives each account.
TEST_F(ImapDovecot, ListsFoldersWithTheirRoles) {
    auto bob = account("bob", std::string(peers::bob_password));
    {
        auto s = session(bob, options);
        ASSERT_TRUE(s) << s.error();
        // Each name exercises one naming rule. Creating "Archiv/2026" with "/" as delimiter also
        // makes its parent "Archiv" appear in the listing, and the expected map below includes it.
        for (const char* name : {"Gesendete Objekte", "Spam", "Presentations", "Deleted Messages", "Archiv/2026"}) {
            auto create = create_command(name);
            ASSERT_TRUE(create);
            (void)execute(*s, *create);  // already there on a second run
        }
        logout(*s);
    }
    // list_mailboxes opens a session of its own, after the creating session has logged out.
    auto listed = list_mailboxes(bob, options);
    ASSERT_TRUE(listed) << listed.error();
    // Keyed by path, so the comparison ignores the order of the LIST answer.
    std::map<std::string, std::string> roles;
    for (const auto& m : *listed) {
        roles[m.path] = m.special;
        // Every mailbox on this server reports "/" as its hierarchy delimiter.
        EXPECT_EQ(m.delimiter, "/");
    }
    // The first six roles come from the server's special-use attributes and the rest from names
    // alone. "Presentations" counts as sent and "Deleted Messages" gets no role, matching the name
    // rows of ImapRoles. Comparing the whole map also means bob may have no other mailbox.
    std::map<std::string, std::string> expected = {
        {"INBOX", "inbox"},       {"Drafts", "drafts"},          {"Sent", "sent"},
        {"Trash", "trash"},       {"Junk", "junk"},              {"Archive", "archive"},
        {"Gesendete Objekte", "sent"}, {"Spam", "junk"},         {"Presentations", "sent"},
        {"Deleted Messages", ""}, {"Archiv", "archive"},         {"Archiv/2026", "archive"}};
    EXPECT_EQ(roles, expected);
}

TEST_F(ImapDovecot, ListsTheNewestMessagesHighestFirst) {
    std::vector<std::string> raws;
    // Sixty messages against a page of 40, so twenty of them must be left out.
    for (int n = 1; n <= 60; ++n) raws.push_back(message(n));
    seed("INBOX", raws);

    // With 60 messages and a limit of 40, the rows are messages 60 down to 21, since 60 − 40 + 1 =
    // 21.
    auto rows = list_messages(alice, "INBOX", 40, options);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 40u);
    // A difference of 39 across 40 rows means consecutive UIDs. It is checked as a difference so
    // the test holds whatever UID the first seeded message received.
    EXPECT_EQ(rows->front().uid - rows->back().uid, 39u);
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_GT((*rows)[i - 1].uid, (*rows)[i].uid);
    // In a listing, from is the display name alone, from_email the address, and date the header
    // text as written. fetch_message instead returns "Name <address>" and an ISO 8601 date.
    EXPECT_EQ(rows->front().subject, "Nachricht 60");
    EXPECT_EQ(rows->front().from, "Sender 60");
    EXPECT_EQ(rows->front().from_email, "s60@example.org");
    EXPECT_EQ(rows->front().date, "Tue, 15 Dec 2026 10:00:00 +0100");
    // The listing asks only for UID, FLAGS and ENVELOPE and must leave \Seen unset.
    EXPECT_FALSE(rows->front().seen);
    EXPECT_EQ(rows->back().subject, "Nachricht 21");

    // A limit above the message count returns all 60. A limit of 0 returns nothing, without an
    // error, although the folder is full.
    auto all = list_messages(alice, "INBOX", 500, options);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 60u);
    auto none = list_messages(alice, "INBOX", 0, options);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // An existing but empty folder yields an empty list, not an error.
    auto empty = list_messages(alice, "Junk", 40, options);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // A missing folder fails with the server's NO text behind the client's "No Response: " prefix.
    // The regex allows anything after the name.
    auto missing = list_messages(alice, "Nope", 40, options);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), MatchesRegex("No Response: Mailbox doesn't exist: Nope.*"));
}

TEST_F(ImapDovecot, SearchesWithQuotesBackslashesAndLineBreaks) {
    // Message 1 holds "alpha beta" and message 2 a path with single backslashes (the C++ escapes
    // are doubled). Message 3 holds only its own "Text 3" line.
    seed("INBOX", {message(1, "alpha beta"), message(2, "path C:\\temp\\x"), message(3, "nothing")});
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> subjects;
    };
    // A double quote in the query turns into a space, so "alpha\"beta" matches "alpha beta". Each
    // backslash arrives as one, and hits come newest first. A CR LF travels as a literal and
    // matches nothing, since no body has "Text", a line break and "1". A CR LF followed by a
    // tagged DELETE is searched as text and never run.
    const Case cases[] = {
        {"quote becomes a space", "alpha\"beta", {"Nachricht 1"}},
        {"backslash arrives as one", "C:\\temp\\x", {"Nachricht 2"}},
        {"all", "Text", {"Nachricht 3", "Nachricht 2", "Nachricht 1"}},
        {"no hit", "zebra", {}},
        {"line break as literal", "Text\r\n1", {}},
        {"injection stays text", "x\r\na9 DELETE INBOX", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 50 is above three messages, so only the query decides the hits.
        auto rows = search(alice, "INBOX", c.query, 50, options);
        ASSERT_TRUE(rows) << rows.error();
        std::vector<std::string> subjects;
        for (const auto& r : *rows) subjects.push_back(r.subject);
        EXPECT_EQ(subjects, c.subjects);
    }
    // INBOX still holds its three messages, so the DELETE text in the last case never acted as a
    // command.
    EXPECT_EQ(count("INBOX"), 3u);
    // The limit also caps search hits: three messages match "Text", but only two are returned.
    auto limited = search(alice, "INBOX", "Text", 2, options);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->size(), 2u);
}

// Opening through fetch_message sets \Seen, unlike fetch_raw in the next test.
TEST_F(ImapDovecot, OpeningAMessageMarksItRead) {
    seed("INBOX", {message(1, "hallo"), message(2)});
    auto rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows && rows->size() == 2);
    // Rows are newest first, so back() is message 1.
    std::uint32_t uid = rows->back().uid;

    // fetch_message reports from as "Name <address>" and converts the date to ISO 8601 with its
    // offset. The listing keeps both as the header wrote them.
    auto opened = fetch_message(alice, "INBOX", uid, options);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->uid, uid);
    EXPECT_EQ(opened->subject, "Nachricht 1");
    EXPECT_EQ(opened->from, "Sender 1 <s1@example.org>");
    EXPECT_EQ(opened->date, "2026-12-15T10:00:00+01:00");
    EXPECT_THAT(opened->body, testing::HasSubstr("Text 1 hallo"));
    // Only the opened message lost its unseen state: two messages, one still unseen.
    EXPECT_EQ(unseen_count(alice, "INBOX", options).value(), 1u);
    rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->back().seen);
    EXPECT_FALSE(rows->front().seen);

    // No message has uid + 100 among the two seeded. The failure text is the client's own, not the
    // server's.
    auto missing = fetch_message(alice, "INBOX", uid + 100, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Nachricht nicht gefunden");
}

TEST_F(ImapDovecot, FetchRawLeavesTheMessageUnread) {
    seed("INBOX", {message(1)});
    auto rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows && rows->size() == 1);
    std::uint32_t uid = rows->front().uid;

    auto raw = fetch_raw(alice, "INBOX", uid, options);
    ASSERT_TRUE(raw) << raw.error();
    // Byte-for-byte equality with message(1): headers, line ends and trailing space come back
    // untouched.
    EXPECT_EQ(*raw, message(1));
    // Still one unseen, so the raw fetch did not set \Seen.
    EXPECT_EQ(unseen_count(alice, "INBOX", options).value(), 1u);

    auto missing = fetch_raw(alice, "INBOX", uid + 100, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Nachricht nicht gefunden");
}

TEST_F(ImapDovecot, FlagsKeywordsAndUnseenCount) {
    seed("INBOX", {message(1), message(2), message(3)});
    auto rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows && rows->size() == 3);
    // Newest first: back() is message 1 and index 1 is message 2.
    std::uint32_t first = rows->back().uid;
    std::uint32_t second = (*rows)[1].uid;
    EXPECT_EQ(unseen_count(alice, "INBOX", options).value(), 3u);

    ASSERT_TRUE(flag_seen(alice, "INBOX", first, true, options).ok());
    ASSERT_TRUE(flag_flagged(alice, "INBOX", second, true, options).ok());
    // "Wichtig 2" is stored as "Wichtig2", because the keyword filter drops the space (see
    // ImapRecords.KeywordFilter).
    ASSERT_TRUE(set_keyword(alice, "INBOX", second, "Wichtig 2", true, options).ok());
    ASSERT_TRUE(set_keyword(alice, "INBOX", second, "Work", true, options).ok());
    // \Flagged and keywords leave the unseen count alone. Only \Seen on the first message takes it
    // from 3 to 2.
    EXPECT_EQ(unseen_count(alice, "INBOX", options).value(), 2u);

    rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->back().seen);
    EXPECT_FALSE(rows->back().flagged);
    EXPECT_TRUE((*rows)[1].flagged);
    // Both keywords come back on message 2, the first one under its filtered name.
    EXPECT_THAT((*rows)[1].keywords, ElementsAre("Wichtig2", "Work"));

    ASSERT_TRUE(flag_seen(alice, "INBOX", first, false, options).ok());
    ASSERT_TRUE(flag_flagged(alice, "INBOX", second, false, options).ok());
    // Clearing uses the filtered name "Wichtig2". It removes the keyword that was set earlier as
    // "Wichtig 2".
    ASSERT_TRUE(set_keyword(alice, "INBOX", second, "Wichtig2", false, options).ok());
    rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_FALSE(rows->back().seen);
    EXPECT_FALSE((*rows)[1].flagged);
    EXPECT_THAT((*rows)[1].keywords, ElementsAre("Work"));
    // All three are unseen again once \Seen is removed.
    EXPECT_EQ(unseen_count(alice, "INBOX", options).value(), 3u);

    // Nothing left after filtering: refused before any connection (the port is closed).
    accounts::Account unreachable = alice;
    unreachable.imap.port = peers::free_port();
    Status refused = set_keyword(unreachable, "INBOX", first, "!!", true, options);
    ASSERT_FALSE(refused);
    // This differs from the "Connection refused" error an unreachable port otherwise gives (see
    // TrustAndSessionErrors). That difference shows the keyword check ran before any connection
    // was tried.
    EXPECT_EQ(refused.error(), "Ungültiges Schlagwort");
}

TEST_F(ImapDovecot, MovesToFoldersAndRoles) {
    seed("INBOX", {message(1), message(2), message(3), message(4)});
    auto rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows && rows->size() == 4);
    // Indexes the newest-first rows: 0 is message 4, 1 is message 3, 2 is message 2, 3 is message
    // 1.
    auto uid = [&](int i) { return (*rows)[static_cast<std::size_t>(i)].uid; };

    ASSERT_TRUE(move_message(alice, "INBOX", uid(0), "Archive", options).ok());
    // Archive was empty after SetUp, so one move gives a count of 1.
    EXPECT_EQ(count("Archive"), 1u);

    // The role's first letter chooses the message: junk moves index 1, archive index 2, trash
    // index 3. Counts are compared before and after because Archive already holds the message
    // moved above.
    for (auto [role, folder] : {std::pair{"junk", "Junk"}, std::pair{"archive", "Archive"}, std::pair{"trash", "Trash"}}) {
        SCOPED_TRACE(role);
        auto before = count(folder);
        auto target = move_to_special(alice, "INBOX", uid(role[0] == 'j' ? 1 : role[0] == 'a' ? 2 : 3), role, options);
        ASSERT_TRUE(target) << target.error();
        // The returned name is the folder resolved for the role. On alice's account these are the
        // server's own special-use folders.
        EXPECT_EQ(*target, folder);
        EXPECT_EQ(count(folder), before + 1);
    }
    // Four messages left INBOX: one by name and three by role.
    EXPECT_EQ(count("INBOX"), 0u);

    // "inbox" is in the role table but is refused as a move target, and the error names the role.
    auto unknown = move_to_special(alice, "INBOX", 1, "inbox", options);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unbekannte Rolle: inbox");

    // A missing target folder fails with the server's NO text, just as a missing source folder
    // does when listing.
    Status nowhere = move_message(alice, "Junk", 1, "Nope", options);
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error(), MatchesRegex("No Response: Mailbox doesn't exist: Nope.*"));
}

TEST_F(ImapDovecot, AppendsToTheFolderOfARole) {
    // append_to_role resolves the role's folder, stores the message there and returns the folder's
    // name.
    auto target = append_to_role(alice, "drafts", message(7), options);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Drafts");
    EXPECT_EQ(count("Drafts"), 1u);
    auto rows = list_messages(alice, "Drafts", 10, options);
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().subject, "Nachricht 7");
    // The message is stored without \Seen.
    EXPECT_FALSE(rows->front().seen);

    // An unknown role stores into the sent folder.
    target = append_to_role(alice, "whatever", message(8), options);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Sent");
    EXPECT_EQ(count("Sent"), 1u);
}

TEST_F(ImapDovecot, DeleteRemovesOnlyItsOwnMessage) {
    seed("INBOX", {message(1), message(2), message(3)});
    auto rows = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(rows && rows->size() == 3);
    // Another client marked message 1 deleted but has not expunged it.
    ASSERT_TRUE(server->flags_add("alice", "INBOX", "\\Deleted", {"uid", std::to_string(rows->back().uid)}).ok());

    // Message 1 carries \Deleted, so a plain EXPUNGE would remove it too. This server offers
    // UIDPLUS (see TestConnectionListsCapabilities), which lets the delete limit the expunge to
    // message 3's UID.
    ASSERT_TRUE(delete_message(alice, "INBOX", rows->front().uid, options).ok());
    auto left = list_messages(alice, "INBOX", 10, options);
    ASSERT_TRUE(left) << left.error();
    // Messages 2 and 1 remain, newest first, including the one marked by the other client.
    EXPECT_EQ(uids(*left), (std::vector<std::uint32_t>{(*rows)[1].uid, rows->back().uid}));
}

TEST_F(ImapDovecot, TestConnectionListsCapabilities) {
    // The capabilities come back in the client's text forms (see ImapRecords.CapabilityTexts), not
    // as raw atoms.
    auto result = test_connection(alice, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_THAT(result->capabilities, testing::Contains("Imap4rev1"));
    EXPECT_THAT(result->capabilities, testing::Contains("Atom(\"MOVE\")"));
    EXPECT_THAT(result->capabilities, testing::Contains("Atom(\"UIDPLUS\")"));
}

TEST_F(ImapDovecot, TrustAndSessionErrors) {
    // Default options carry no anchors for the test CA, so verifying the server's chain fails.
    tls::Options builtin;
    auto refused = list_mailboxes(alice, builtin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "IO error: certificate verify failed: self-signed certificate in certificate chain");

    accounts::Account plain = alice;
    // Turning off the secure flag is refused with the client's own message, not with a server or
    // socket error.
    plain.imap.secure = false;
    auto insecure = list_mailboxes(plain, options);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error(), "Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");

    accounts::Account closed = alice;
    // Nothing listens on this port, so the error text comes from the operating system.
    closed.imap.port = peers::free_port();
    auto nobody = unseen_count(closed, "INBOX", options);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), "Connection refused (os error 111)");

    accounts::Account broken = alice;
    // A password with CR LF and a second LOGIN line is rejected as input, and the error names the
    // '\r'.
    broken.auth.pass = "pw\r\na2 LOGIN alice alice-pw";
    auto injected = list_mailboxes(broken, options);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error(), "Invalid character in input: '\\r'");
}

// A folder of real size on a Dovecot of its own, seeded straight into its maildir: its SEARCH
// answer (about 110 KB in one line) is far beyond the line cap that holds for other lines.
TEST(ImapDovecotLarge, FolderOf20000MessagesIsListedSearchedAndCounted) {
    // start() gives a server separate from the fixture's shared one, so these 20000 messages stay
    // out of the other tests.
    auto dovecot = peers::Dovecot::start();
    ASSERT_TRUE(dovecot) << dovecot.error();
    const std::size_t total = 20000;
    // write_maildir takes a builder for each message and a predicate per index. With n % 4 != 0,
    // one message in four stays unseen, which the last check reads as 20000 / 4 = 5000.
    auto seeded = (*dovecot)->write_maildir(
        "alice", "INBOX", total,
        [](std::size_t n) {
            std::string number = std::to_string(n);
            return "From: s" + number + "@example.org\r\nSubject: Nachricht " + number +
                   "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\nText " + number +
                   (n % 1000 == 0 ? " Stichwort" : "") + "\r\n";
        },
        [](std::size_t n) { return n % 4 != 0; });
    ASSERT_TRUE(seeded) << seeded.error();
    auto ca = peers::test_ca();
    ASSERT_TRUE(ca) << ca.error();
    tls::Options options;
    options.anchors = &ca.value()->anchors;
    // Built by hand, since this test has no fixture. Only the connection and login fields are set.
    accounts::Account alice;
    alice.imap = accounts::HostPort{(*dovecot)->host, (*dovecot)->imaps_port, true};
    alice.auth = accounts::Auth{"alice", std::string(peers::alice_password)};

    auto listed = list_messages(alice, "INBOX", 40, options);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 40u);
    // UIDs follow the seeding order, so the newest has UID 20000. The last of 40 rows is then
    // 20000 − 39 = 19961.
    EXPECT_EQ(listed->front().uid, total);
    EXPECT_EQ(listed->front().subject, "Nachricht 20000");
    EXPECT_EQ(listed->back().subject, "Nachricht 19961");

    auto found = search(alice, "INBOX", "Stichwort", 50, options);
    ASSERT_TRUE(found) << found.error();
    // Twenty hits fit under the limit of 50 and come newest first, from 20000 down to 1000.
    ASSERT_EQ(found->size(), 20u);
    EXPECT_EQ(found->front().subject, "Nachricht 20000");
    EXPECT_EQ(found->back().subject, "Nachricht 1000");

    auto unseen = unseen_count(alice, "INBOX", options);
    ASSERT_TRUE(unseen) << unseen.error();
    // The UNSEEN search answers with 5000 UIDs, and each one is counted.
    EXPECT_EQ(*unseen, total / 4);
}
