/*
 * Tests the POP3 client at three levels: the wire parsers on fixed strings, whole sessions against
 * a shared real server peer that each test reseeds, and scripted servers that replay exact
 * exchanges the real server cannot produce. Most tests build an account with pop3_account, TLS
 * options that trust the test CA, and a fixed vault key. They then call test_connection, fetch_new
 * or sync_to_store and check the result, the encrypted local store, or what the scripted server
 * received. A scripted session is login_steps plus per-test steps, and server.finish() returning
 * an empty string is the check that the script ran to its end. Later tests call the session's
 * lower-level reading calls directly to check caps on memory, size and time.
 */
#include "pop3_client.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "localstore.hpp"
#include "memory.hpp"
#include "peers/peers.hpp"

namespace dravenor::pop3_client {
namespace {

namespace peers = test_peers;
namespace script = test_peers::script;
using Server = test_peers::ScriptedServer;
using test_peers::Step;

// Built once per process by the static initialiser. If the test CA cannot be loaded, the anchors
// stay empty instead of aborting, so later TLS tests fail on verification rather than here.
const tls::TrustAnchors& test_anchors() {
    static tls::TrustAnchors anchors = [] {
        auto ca = peers::test_ca();
        return ca ? ca.value()->anchors : tls::TrustAnchors{};
    }();
    return anchors;
}

// The same timeout bounds both reads and writes. The default of 5000 ms leaves slow machines room,
// while tests of silent or slow servers pass a shorter value to fail quickly.
tls::Options test_options(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    tls::Options options;
    options.anchors = &test_anchors();
    options.read_timeout = timeout;
    options.write_timeout = timeout;
    return options;
}

// The id "acc_1" matches the literal that scripted tests pass to localstore::account_dir. The POP3
// entry always asks for TLS. The IMAP entry matters only when a test resets the POP3 entry.
accounts::Account pop3_account(std::uint16_t port, std::string host = "127.0.0.1") {
    accounts::Account account;
    account.id = "acc_1";
    account.protocol = "pop3";
    account.imap = {"imap.example.invalid", 993, true};
    account.pop3 = accounts::HostPort{std::move(host), port, true};
    account.auth = {"alice", std::string(peers::alice_password)};
    return account;
}

// Every sync and every later read in a test must use the same key, so the key is filled with one
// fixed byte value instead of random bytes.
vault::Key test_key() {
    vault::Key key;
    key.fill(7);
    return key;
}

// The store must hand these bytes back unchanged. The dot-led body lines check that byte-stuffing
// survives the round trip through the server, and the encoded Subject and the offset Date check
// how heads are summarised.
const std::string message_one =
    "From: Alice Example <alice@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
    "Date: Tue, 15 Dec 2026 10:30:00 +0100\r\n"
    "Message-ID: <one@example.org>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    ".a line that starts with a dot\r\n"
    "..and one with two\r\n";

const std::string message_two =
    "From: <carol@example.org>\r\n"
    "Subject: Second\r\n"
    "Date: Wed, 16 Dec 2026 08:00:00 +0000\r\n"
    "Message-ID: <two@example.org>\r\n"
    "\r\n"
    "Body two\r\n";

// The greeting and login every scripted session starts with.
std::vector<Step> login_steps() {
    // The scripted server compares these lines exactly, so the PASS line must match the password
    // that pop3_account takes from peers::alice_password.
    return {script::line("+OK ready"), script::expect("USER alice"), script::line("+OK"),
            script::expect("PASS alice-pw"), script::line("+OK logged in")};
}

// The login steps come first because every scripted session must authenticate before the steps
// under test.
std::vector<Step> with_login(std::vector<Step> rest) {
    auto steps = login_steps();
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

// --- the wire format -------------------------------------------------------------------------

TEST(Pop3Wire, ListingLines) {
    // A null number means the line must be rejected. The uid is compared only for accepted lines.
    struct Case {
        const char* line;
        std::optional<std::uint32_t> number;
        const char* uid;
    };
    // Extra words after the uid are ignored, and a leading '+' and a tab separator are accepted.
    // 4294967295 is the largest uint32 and is accepted, while 4294967296 overflows and is
    // rejected, as are a sign without digits, letters, a missing uid and an empty line.
    const Case cases[] = {
        {"1 abc\r\n", 1, "abc"},
        {"2 uid-2 ignored more\r\n", 2, "uid-2"},
        {"+3\tuid3\r\n", 3, "uid3"},
        {"4294967295 max\r\n", 4294967295u, "max"},
        {"4294967296 too-big\r\n", std::nullopt, ""},
        {"-1 negative\r\n", std::nullopt, ""},
        {"+ lone-plus\r\n", std::nullopt, ""},
        {"x1 letters\r\n", std::nullopt, ""},
        {"single\r\n", std::nullopt, ""},
        {"\r\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto entry = wire::parse_listing_line(c.line);
        // The presence must match before the fields are read, otherwise dereferencing the expected
        // number of a rejected case would be undefined.
        ASSERT_EQ(entry.has_value(), c.number.has_value());
        if (entry) {
            EXPECT_EQ(entry->number, *c.number);
            EXPECT_EQ(entry->uid, c.uid);
        }
    }
}

TEST(Pop3Wire, ListingEndAndStatusLines) {
    // The end of a listing is a single dot followed by optional whitespace, with or without a line
    // end. A leading space, a stuffed "..", a dot followed by text, and an empty line do not end
    // it.
    for (const char* line : {".\r\n", ".\n", ".   \r\n", "."}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(wire::is_listing_end(line));
    }
    for (const char* line : {" .\r\n", "..\r\n", ".x\r\n", "\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(wire::is_listing_end(line));
    }
    // Only the exact upper-case prefix "+OK" counts, so "+OKAY" passes. A refusal carries "POP3: "
    // plus the line with its line end removed: for example, "-ERR [AUTH] no\r\n" becomes "POP3:
    // -ERR [AUTH] no".
    EXPECT_TRUE(expect_ok("+OK\r\n").ok());
    EXPECT_TRUE(expect_ok("+OKAY then").ok());
    const std::pair<const char*, const char*> refused[] = {
        {"+ok fine\r\n", "POP3: +ok fine"},
        {"-ERR [AUTH] no\r\n", "POP3: -ERR [AUTH] no"},
        {"+O", "POP3: +O"},
        {"\r\n", "POP3: "},
    };
    for (auto [line, text] : refused) {
        SCOPED_TRACE(line);
        Status status = expect_ok(line);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), text);
    }
    // Two-byte and four-byte sequences are accepted. Each string in the following list is expected
    // to fail validation.
    EXPECT_TRUE(wire::is_valid_utf8("Grüße \xF0\x9F\x93\xAB"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(wire::is_valid_utf8(bad));
    }
}

// --- against the real Dovecot ----------------------------------------------------------------

class Pop3Dovecot : public ::testing::Test {
protected:
    // The server peer is shared across tests, so each test clears alice's maildrop and saves the
    // two messages again. The maildrop then always holds exactly these two, in this order. The
    // base directory is a fresh temporary directory for each test.
    void SetUp() override {
        auto shared = peers::Dovecot::shared();
        ASSERT_TRUE(shared) << shared.error();
        dovecot = shared.value();
        ASSERT_TRUE(dovecot->clear("alice").ok());
        ASSERT_TRUE(dovecot->save("alice", "INBOX", message_one).ok());
        ASSERT_TRUE(dovecot->save("alice", "INBOX", message_two).ok());
        ASSERT_TRUE(base.ok());
        account = pop3_account(dovecot->pop3s_port);
    }

    // If the count fails, 999 is returned so that any expectation of 0, 1 or 2 messages visibly
    // fails instead of passing.
    std::size_t on_server() {
        auto count = dovecot->count("alice", "INBOX");
        return count ? count.value() : 999;
    }

    std::string account_dir() { return localstore::account_dir(base.path(), account.id).value(); }

    peers::Dovecot* dovecot = nullptr;
    peers::TempDir base;
    accounts::Account account;
};

// test_connection logs in and reports the maildrop size from STAT, which is 2 after SetUp.
TEST_F(Pop3Dovecot, TestConnectionCountsTheMaildrop) {
    auto tested = test_connection(account, test_options());
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_TRUE(tested->ok);
    EXPECT_EQ(tested->count, 2u);
}

TEST_F(Pop3Dovecot, LoginFailures) {
    // A wrong password surfaces as the server's own -ERR line with the "POP3: " prefix.
    account.auth.pass = "wrong";
    auto refused = test_connection(account, test_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "POP3: -ERR [AUTH] Authentication failed.");

    // The test CA is trusted only when passed as trust anchor.
    account.auth.pass = std::string(peers::alice_password);
    // With no options the client uses its built-in anchors, which do not include the test CA, so
    // the self-signed chain is rejected.
    auto builtin = test_connection(account);
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error(), "IO error: certificate verify failed: self-signed certificate in certificate chain");
}

TEST_F(Pop3Dovecot, SyncLeavingMailOnTheServer) {
    // The first sync stores both messages and leaves both on the server.
    account.pop3LeaveOnServer = true;
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced.value(), 2u);
    EXPECT_EQ(on_server(), 2u);

    // heads[0] is message_two, the later one. From shows the display name when there is one and
    // otherwise the bare address. The Subject is decoded from its encoded-word. Dates become ISO
    // 8601 with the offset, where +0000 becomes Z.
    auto heads = localstore::list_heads(test_key(), account_dir());
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[1].from, "Alice Example");
    EXPECT_EQ(heads[1].subject, "Grüße");
    EXPECT_EQ(heads[1].date, "2026-12-15T10:30:00+01:00");
    EXPECT_EQ(heads[0].from, "carol@example.org");
    EXPECT_EQ(heads[0].date, "2026-12-16T08:00:00Z");
    EXPECT_EQ(localstore::read_raw(test_key(), account_dir(), heads[1].num).value(), message_one);
    EXPECT_EQ(localstore::read_raw(test_key(), account_dir(), heads[0].num).value(), message_two);

    // Nothing new: nothing fetched, nothing stored twice.
    auto again = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value(), 0u);
    EXPECT_EQ(localstore::list_heads(test_key(), account_dir()).size(), 2u);
    EXPECT_EQ(on_server(), 2u);
}

TEST_F(Pop3Dovecot, SyncDeletingFromTheServer) {
    // In deleting mode the server ends empty while the store keeps both messages.
    account.pop3LeaveOnServer = false;
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced.value(), 2u);
    EXPECT_EQ(on_server(), 0u);
    EXPECT_EQ(localstore::list_heads(test_key(), account_dir()).size(), 2u);
}

TEST_F(Pop3Dovecot, FailedStoreKeepsTheMailOnTheServer) {
    // An index that exists but cannot be read (here a directory) makes every store fail after
    // the first RETR; the connection is then dropped, so nothing is deleted.
    std::filesystem::create_directories(account_dir() + "/index.json");
    account.pop3LeaveOnServer = false;
    // The error is the operating system's text for a directory opened as a file. A server count of
    // 2 proves no DELE was sent.
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "Is a directory (os error 21)");
    EXPECT_EQ(on_server(), 2u);
}

TEST_F(Pop3Dovecot, FetchNewSkipsKnownUidsAndKeepsServerOrder) {
    // With no known uids, every message comes back in server order. The second call names the
    // first uid as known, so with AfterFetch::remove only the second is retrieved and deleted.
    auto all = fetch_new(account, {}, AfterFetch::keep, test_options());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all.value()[0].raw, message_one);
    EXPECT_EQ(all.value()[1].raw, message_two);

    auto rest = fetch_new(account, {all.value()[0].uid}, AfterFetch::remove, test_options());
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(rest.value()[0].uid, all.value()[1].uid);
    EXPECT_EQ(on_server(), 1u);  // the known message is neither retrieved nor deleted
}

// Writes count messages straight into alice's maildir (much faster than one save each); the
// subject of message i is "Nachricht <i>".
void seed_maildir(const peers::Dovecot& dovecot, int count) {
    // Files go directly into Maildir/new with bare LF line ends. expect_complete_store later looks
    // for "\r\n" after the subject, so the stored copies carry CRLF. The file name embeds i, which
    // keeps the names distinct: message 5 becomes "1700000000.M5P1.seed".
    std::string dir = dovecot.dir + "/mail/alice/Maildir/new/";
    std::filesystem::create_directories(dir);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "1700000000.M" + std::to_string(i) + "P1.seed";
        {
            // The stream sits in its own block so that it is closed and flushed before chown
            // touches the file.
            std::ofstream out(path, std::ios::binary);
            out << "From: Sender <sender@example.org>\nSubject: Nachricht " << i << "\nMessage-ID: <" << i
                << "@seed.example>\n\nText " << i << "\n";
        }
        // Each file is given to the nobody user and group. The assertion stops seeding at the
        // first file whose ownership cannot be changed.
        ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
}

// Checks that the store holds each of the count seeded messages exactly once, every head with
// a file that opens and holds that message, and no file that no head names.
void expect_complete_store(const vault::Key& key, const std::string& dir, int count) {
    // The sets expose duplicates. Equal sizes for uids, numbers and heads mean no uid or file
    // number appears twice, and count distinct subjects mean every seeded message is present,
    // because each message has its own subject.
    auto heads = localstore::list_heads(key, dir);
    std::set<std::string> uids;
    std::set<std::string> subjects;
    std::set<std::uint64_t> numbers;
    for (const auto& head : heads) {
        uids.insert(head.uid);
        subjects.insert(head.subject);
        numbers.insert(head.num);
        auto raw = localstore::read_raw(key, dir, head.num);
        ASSERT_TRUE(raw) << head.num << ": " << raw.error();
        // The head's subject must appear as a whole header line in the decrypted file, which ties
        // each head to the right file content.
        EXPECT_NE(raw->find("Subject: " + head.subject + "\r\n"), std::string::npos) << head.num;
    }
    EXPECT_EQ(heads.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(uids.size(), heads.size());
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(numbers.size(), heads.size());
    // Every file except the index must name a head: its name minus a four-character suffix is a
    // head number. No leftover ".tmp-" files may remain from an interrupted write.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name == "index.json") continue;
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        auto stem = name.substr(0, name.size() - 4);
        EXPECT_TRUE(name.size() > 4 && numbers.count(std::stoull(stem)) == 1) << name;
    }
}

TEST_F(Pop3Dovecot, SyncKilledAtRandomPointsLosesAndDuplicatesNothing) {
    // One calibrating round, then rounds of several kills each before a sync may complete.
    constexpr int messages = 2000;
    constexpr int rounds = 7;
    constexpr int kills_per_round = 4;
    std::random_device seed_source;
    // The seed is written into every failure trace, so a run that loses or duplicates a message
    // can be repeated with the same kill times.
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // This value is set by round 0 and gives the upper bound for the kill delays in the later
    // rounds.
    std::chrono::steady_clock::duration full{};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(dovecot->clear("alice").ok());
        // Removing the account's store tree makes each round start from an empty local store
        // against a freshly seeded maildrop.
        std::filesystem::remove_all(base.path() + "/pop3");
        seed_maildir(*dovecot, messages);
        // Even rounds leave mail on the server and odd rounds delete it. The deleting rounds check
        // that no message leaves the server before it is stored, because all 2000 must still be
        // present at the end.
        account.pop3LeaveOnServer = round % 2 == 0;
        if (round == 0) {
            // One sync without a kill tells how long the whole run takes.
            auto start = std::chrono::steady_clock::now();
            auto synced = sync_to_store(account, test_key(), base.path(), test_options());
            full = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(synced) << synced.error();
            EXPECT_EQ(synced.value(), static_cast<std::uint64_t>(messages));
            expect_complete_store(test_key(), account_dir(), messages);
            continue;
        }
        for (int kill = 0; kill < kills_per_round; ++kill) {
            // Each killed sync runs in a child process, so SIGKILL stops it at an arbitrary point
            // with no cleanup. The child calls _exit so it skips atexit handlers and the test
            // framework's teardown in its copy of the process.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                (void)sync_to_store(account, test_key(), base.path(), test_options());
                ::_exit(0);
            }
            // Within the first part of a run, where the batches are written.
            std::uniform_int_distribution<long> delay(
                0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 6 / 10);
            // For example, if the calibrating run took 2 s, each kill falls at a uniform time
            // between 0 and 1,200,000 microseconds after the fork.
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(child, SIGKILL);
            int status = 0;
            // Reaping the child before the next fork means no two killed syncs overlap and no
            // zombie is left behind.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        // After the kills, one uninterrupted sync must complete the store, and a further sync must
        // find nothing new.
        auto synced = sync_to_store(account, test_key(), base.path(), test_options());
        ASSERT_TRUE(synced) << synced.error();
        expect_complete_store(test_key(), account_dir(), messages);
        auto again = sync_to_store(account, test_key(), base.path(), test_options());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again.value(), 0u);
    }
}

TEST_F(Pop3Dovecot, TwoSyncsOfOneAccountFetchEachMessageOnce) {
    ASSERT_TRUE(dovecot->clear("alice").ok());
    seed_maildir(*dovecot, 300);
    account.pop3LeaveOnServer = true;
    // Both results start as failures, so a thread that never assigned its result would fail the
    // assertions below.
    Result<std::uint64_t> first = fail(""), second = fail("");
    std::thread one([&] { first = sync_to_store(account, test_key(), base.path(), test_options()); });
    std::thread two([&] { second = sync_to_store(account, test_key(), base.path(), test_options()); });
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // The two concurrent syncs must share the 300 messages between them: their counts add up to
    // 300 and the store holds each one once.
    EXPECT_EQ(first.value() + second.value(), 300u);
    expect_complete_store(test_key(), account_dir(), 300);
}

TEST_F(Pop3Dovecot, LocallyDeletedMailStaysDeletedUntilTheServerDropsIt) {
    // Fetched while the account left mail on the server, then switched to deleting mode and
    // deleted here: the server still holds it, and no later sync may bring it back.
    account.pop3LeaveOnServer = true;
    ASSERT_TRUE(sync_to_store(account, test_key(), base.path(), test_options()).ok());
    auto heads = localstore::list_heads(test_key(), account_dir());
    ASSERT_EQ(heads.size(), 2u);
    account.pop3LeaveOnServer = false;
    // heads[1] is message_one. Removing it locally while the server still lists its uid must
    // record that uid as removed.
    ASSERT_TRUE(localstore::remove(test_key(), account_dir(), heads[1].num).ok());
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced.value(), 0u);
    EXPECT_EQ(localstore::list_heads(test_key(), account_dir()).size(), 1u);
    // The removed uid is kept in the index's removed_uids list. That list is what stops the next
    // sync from retrieving the message again.
    EXPECT_EQ(localstore::load_index(test_key(), account_dir()).removed_uids,
              (std::vector<std::string>{heads[1].uid}));

    // Once the server no longer lists it, the store forgets the uid, so the list stays small.
    ASSERT_TRUE(dovecot->clear("alice").ok());
    // With the server now empty, the sync drops the uid from removed_uids and leaves the one
    // remaining head alone.
    ASSERT_TRUE(sync_to_store(account, test_key(), base.path(), test_options()).ok());
    EXPECT_TRUE(localstore::load_index(test_key(), account_dir()).removed_uids.empty());
    EXPECT_EQ(localstore::list_heads(test_key(), account_dir()).size(), 1u);
}

// --- refused before any traffic --------------------------------------------------------------

TEST(Pop3Client, RefusedBeforeConnecting) {
    // Nothing listens on this port: each error below must come before a connection attempt.
    accounts::Account account = pop3_account(peers::free_port());
    // A plain-text POP3 entry is refused with a fixed text before any connection attempt.
    account.pop3->secure = false;
    auto plain = test_connection(account, test_options());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "POP3 bitte über TLS (Port 995) verwenden.");

    // The length-taking constructor keeps the embedded NUL, which a plain string literal would cut
    // off. Every form of CR, LF or NUL in the user name gets the same refusal.
    for (const std::string& bad : {std::string("alice\r\nDELE 1"), std::string("alice\n"), std::string("al\0ice", 6)}) {
        accounts::Account injected = pop3_account(peers::free_port());
        injected.auth.user = bad;
        auto refused = test_connection(injected, test_options());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Benutzername und Passwort dürfen keine Zeilenumbrüche oder NUL-Zeichen enthalten.");
    }
    accounts::Account injected = pop3_account(peers::free_port());
    injected.auth.pass = "pw\rQUIT";
    // The base "/nonexistent" shows that the password check comes before any access to the local
    // store.
    auto refused = sync_to_store(injected, test_key(), "/nonexistent", test_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Benutzername und Passwort dürfen keine Zeilenumbrüche oder NUL-Zeichen enthalten.");

    accounts::Account escaping = pop3_account(peers::free_port());
    // An account id that climbs out of the base directory is refused with the store's own text.
    escaping.id = "../elsewhere";
    auto outside = sync_to_store(escaping, test_key(), "/nonexistent", test_options());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), localstore::bad_account_id_text);

    accounts::Account closed = pop3_account(peers::free_port());
    // A valid account on a port with no listener reaches the connect step and fails with
    // ECONNREFUSED.
    auto no_server = test_connection(closed, test_options());
    ASSERT_FALSE(no_server);
    EXPECT_EQ(no_server.error(), "Connection refused (os error 111)");
}

TEST(Pop3Client, CertificateForAnotherAddressIsRefused) {
    // The server listens on 127.0.0.2. The test certificate does not name that address, so
    // verification fails even with the test CA trusted.
    Server server(login_steps(), Server::Mode::implicit_tls, "127.0.0.2");
    auto refused = test_connection(pop3_account(server.port(), "127.0.0.2"), test_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "IO error: certificate verify failed: IP address mismatch");
}

// --- scripted servers for what Dovecot cannot show -------------------------------------------

TEST(Pop3Scripted, GreetingMustStartWithUpperCaseOk) {
    {
        // A greeting of "+OKAY welcome" is accepted, and the first number of the STAT reply, 7,
        // becomes the count.
        Server server({script::line("+OKAY welcome"), script::expect("USER alice"), script::line("+OK"),
                       script::expect("PASS alice-pw"), script::line("+OK"), script::expect("STAT"),
                       script::line("+OK 7 1234"), script::expect("QUIT"), script::line("+OK bye")});
        auto tested = test_connection(pop3_account(server.port()), test_options());
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_EQ(tested->count, 7u);
        EXPECT_EQ(server.finish(), "");
    }
    {
        // A lower-case greeting is refused before the client sends anything, not even USER or
        // QUIT, so the server receives no lines.
        Server server({script::line("+ok welcome"), script::wait_close()});
        auto tested = test_connection(pop3_account(server.port()), test_options());
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error(), "POP3: +ok welcome");
        EXPECT_EQ(server.finish(), "");
        EXPECT_TRUE(server.received().empty());
    }
}

TEST(Pop3Scripted, StatWithoutACountGivesZero) {
    for (const char* answer : {"+OK", "+OK many", "+OK -1 0"}) {
        SCOPED_TRACE(answer);
        // No answer to QUIT at all: it is ignored.
        Server server(with_login({script::expect("STAT"), script::line(answer), script::expect("QUIT")}));
        auto tested = test_connection(pop3_account(server.port()), test_options());
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_EQ(tested->count, 0u);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(Pop3Scripted, ListingRetrievalAndByteStuffing) {
    // Malformed lines such as "x1", "lonely" and "-3" are skipped, and "+4" is accepted. uid-a
    // appears as 1 and 5, so only message 1 is retrieved. The RETR and DELE numbers are the listed
    // numbers, not positions.
    Server server(with_login({
        script::expect("UIDL"),
        script::line("+OK listing follows"),
        script::line("1 uid-a"),
        script::line("2 uid-b extra words"),
        script::line("x1 not-a-number"),
        script::line("lonely"),
        script::line("-3 negative"),
        script::line("+4 uid-d"),
        script::line("5 uid-a"),  // listed twice: fetched and deleted once
        script::line(".   "),
        script::expect("RETR 1"),
        script::line("+OK"),
        script::send("Subject: a\r\n\r\n..two dots\r\n.one dot\r\nlone lf\n.\r\n"),
        script::expect("DELE 1"),
        script::line("-ERR refused, stays"),
        script::expect("RETR 2"),
        script::line("+OK"),
        script::send("Subject: b\r\n\r\n\xFF not UTF-8 is fine in a message\r\n.\n"),
        script::expect("DELE 2"),
        script::line("+OK"),
        script::expect("RETR 4"),
        script::line("+OK"),
        script::send(".\r\n"),
        script::expect("DELE 4"),
        script::line("+OK"),
        script::expect("QUIT"),
        script::line("+OK bye"),
    }));
    // A refused DELE does not stop the run. Unstuffing removes one leading dot, so "..two dots"
    // becomes ".two dots" and ".one dot" becomes "one dot". A lone LF becomes CRLF, ".\n" also
    // ends a message, non-UTF-8 body bytes pass through, and a bare ".\r\n" gives an empty
    // message.
    auto fetched = fetch_new(pop3_account(server.port()), {}, AfterFetch::remove, test_options());
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 3u);
    EXPECT_EQ(fetched.value()[0].uid, "uid-a");
    EXPECT_EQ(fetched.value()[0].raw, "Subject: a\r\n\r\n.two dots\r\none dot\r\nlone lf\r\n");
    EXPECT_EQ(fetched.value()[1].uid, "uid-b");
    EXPECT_EQ(fetched.value()[1].raw, "Subject: b\r\n\r\n\xFF not UTF-8 is fine in a message\r\n");
    EXPECT_EQ(fetched.value()[2].uid, "uid-d");
    EXPECT_EQ(fetched.value()[2].raw, "");
    EXPECT_EQ(server.finish(), "");
}

TEST(Pop3Scripted, NothingNewSendsOnlyUidlAndQuit) {
    // The store already holds uid "known", so the script allows only UIDL and QUIT. Any RETR would
    // break the script and make finish() report it.
    Server server(with_login({script::expect("UIDL"), script::line("+OK"), script::line("1 known"), script::line("."),
                              script::expect("QUIT"), script::line("+OK")}));
    peers::TempDir base;
    auto dir = localstore::account_dir(base.path(), "acc_1").value();
    ASSERT_TRUE(localstore::add_message(test_key(), dir, "known", "Subject: x\r\n\r\n", "", "x", "").ok());
    auto synced = sync_to_store(pop3_account(server.port()), test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced.value(), 0u);
    EXPECT_EQ(server.finish(), "");
}

TEST(Pop3Scripted, StoreFailureDropsTheConnectionBeforeDele) {
    Server server(with_login({script::expect("UIDL"), script::line("+OK"), script::line("1 new"), script::line("."),
                              script::expect("RETR 1"), script::line("+OK"), script::send("Subject: x\r\n\r\nbody\r\n.\r\n"),
                              script::wait_close()}));
    peers::TempDir base;
    // A file where the "pop3" directory belongs: the store cannot write.
    { std::ofstream(base.path() + "/pop3") << "in the way"; }
    accounts::Account account = pop3_account(server.port());
    account.pop3LeaveOnServer = false;
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_FALSE(synced);
    // The error is the operating system's ENOTDIR text. The last line the server received is RETR
    // 1, so the connection was dropped without a DELE or a QUIT.
    EXPECT_EQ(synced.error(), "Not a directory (os error 20)");
    EXPECT_EQ(server.finish(), "");
    auto lines = server.received();
    EXPECT_EQ(lines.back(), "RETR 1");  // no DELE, no QUIT
}

TEST(Pop3Scripted, BrokenSessionsFail) {
    struct Case {
        const char* name;
        std::vector<Step> after_login;
        std::chrono::milliseconds timeout;
        const char* error;
    };
    // The line is 70000 bytes, beyond the 65536-byte line limit named in the expected error.
    const std::string long_line(70000, 'x');
    const Case cases[] = {
        {"negative UIDL", {script::expect("UIDL"), script::line("-ERR not supported"), script::wait_close()},
         std::chrono::milliseconds(5000), "POP3: -ERR not supported"},
        {"close in mid-message",
         {script::expect("UIDL"), script::line("+OK"), script::line("1 a"), script::line("."), script::expect("RETR 1"),
          script::line("+OK"), script::send("Subject: cut\r\n\r\nhalf a li"), script::close()},
         std::chrono::milliseconds(5000), "POP3-Verbindung unerwartet geschlossen"},
        {"close in the listing", {script::expect("UIDL"), script::line("+OK"), script::line("1 a"), script::close()},
         std::chrono::milliseconds(5000), "POP3-Verbindung unerwartet geschlossen"},
        {"status line not UTF-8", {script::expect("UIDL"), script::send("+OK \xC3\x28\r\n"), script::wait_close()},
         std::chrono::milliseconds(5000), "stream did not contain valid UTF-8"},
        {"listing line too long", {script::expect("UIDL"), script::line("+OK"), script::line("1 " + long_line), script::wait_close()},
         std::chrono::milliseconds(5000), "Zeile zu lang (über 65536 Bytes)"},
        {"silent server", {script::expect("UIDL"), script::wait_close()}, std::chrono::milliseconds(200),
         "Resource temporarily unavailable (os error 11)"},
    };
    // Every broken session fails with its own text and ends without a QUIT reaching the server.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(with_login(c.after_login));
        auto fetched = fetch_new(pop3_account(server.port()), {}, AfterFetch::remove, test_options(c.timeout));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), c.error);
        EXPECT_EQ(server.finish(), "");
        auto lines = server.received();
        EXPECT_NE(lines.back(), "QUIT");
    }
}

TEST(Pop3Scripted, SilentDuringTheGreetingOrTheHandshake) {
    {
        Server server({script::wait_close()});
        // The server's default mode completes TLS and then never greets, so the read times out
        // with EAGAIN after 200 ms.
        auto tested = test_connection(pop3_account(server.port()), test_options(std::chrono::milliseconds(200)));
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error(), "Resource temporarily unavailable (os error 11)");
    }
    {
        // In plain mode the server never answers the client's TLS handshake, so the failure comes
        // from the handshake itself.
        Server server({script::wait_close()}, Server::Mode::plain);
        auto tested = test_connection(pop3_account(server.port()), test_options(std::chrono::milliseconds(200)));
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error(), "WouldBlock hit during handshake");
    }
}

TEST(Pop3Scripted, AccountWithoutPop3EntryUsesTheImapHostOnPort995) {
    // 127.0.0.3 keeps clear of anything on 127.0.0.1:995; the test certificate does not name it,
    // so the refusal shows that TLS was spoken there although the IMAP entry says no TLS.
    Server server({script::wait_close()}, Server::Mode::implicit_tls, "127.0.0.3", 995);
    ASSERT_EQ(server.port(), 995) << "127.0.0.3:995 must be free, and binding it needs root";
    // Port 1 is irrelevant here, because the POP3 entry is removed and the client must fall back
    // to the IMAP host on port 995 with TLS.
    accounts::Account account = pop3_account(1);
    account.pop3.reset();
    account.imap = {"127.0.0.3", 143, false};
    auto tested = test_connection(account, test_options());
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error(), "IO error: certificate verify failed: IP address mismatch");
}

}  // namespace
}  // namespace dravenor::pop3_client

namespace dravenor::pop3_client {
namespace {

// A listing that never ends holds only what it keeps: a uid repeated over and over costs one
// entry, and new uids are capped by the memory they take, not by the wire bytes.
TEST(Pop3Scripted, EndlessListingHoldsOnlyWhatItKeeps) {
    std::string repeated;
    // 3,000,000 copies of the same five-byte line, 15,000,000 bytes in all, that never reach an
    // end marker. The fetch can only end through the 300 ms read timeout.
    for (int i = 0; i < 3'000'000; ++i) repeated += "1 a\r\n";
    Server server(with_login({script::expect("UIDL"), script::line("+OK"), script::send(std::move(repeated)),
                              script::wait_close()}));
    Result<std::vector<Fetched>> fetched = fail("");
    // The peak growth must stay under 32 MiB however many times the one uid repeats.
    long grown_mib = test_peers::peak_growth_kib([&] {
        fetched = fetch_new(pop3_account(server.port()), {}, AfterFetch::keep, test_options(std::chrono::milliseconds(300)));
    }) / 1024;
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_LT(grown_mib, 32) << "a listing of 3,000,000 lines of one uid";
    EXPECT_EQ(server.finish(), "");

    std::string distinct;
    // 100,000 distinct uids, fed straight to read_listing with a 1 MiB cap on what it keeps.
    for (int i = 1; i <= 100'000; ++i) distinct += std::to_string(i) + " u" + std::to_string(i) + "\r\n";
    Server many(with_login({script::expect("UIDL"), script::line("+OK"), script::send(std::move(distinct)),
                            script::wait_close()}));
    // The calls connect_login, write_cmd and read_line bring the session to the first listing
    // line, so that read_listing can be called directly.
    auto connected = connect_login(pop3_account(many.port()), test_options());
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(write_cmd(**connected, "UIDL").ok());
    ASSERT_TRUE(read_line(**connected).ok());
    std::size_t listed = 0;
    // The first callback marks only "u1". The second counts each uid handed over. Between 1000 and
    // 100,000 uids must be handed over before the cap stops the listing, so the cap cuts the
    // listing partway through.
    auto listing = read_listing(
        **connected, [](const std::string& uid) { return uid == "u1"; }, [&](const std::string&) { ++listed; },
        1024 * 1024);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "UIDL-Antwort zu groß (über 1048576 Bytes)");
    EXPECT_GT(listed, 1000u);
    EXPECT_LT(listed, 100'000u);
    // Resetting the connection closes it before finish(), so the scripted server sees its peer go
    // away.
    connected->reset();
    (void)many.finish();
}

// 1100 bytes every 0.75 time-outs: just over the low-speed floor in every window, for as long
// as the server likes; made of lines of the given form when one_line is false.
Step just_over_the_floor(std::chrono::milliseconds time_out, const std::string& line_start, bool one_line) {
    std::string bytes;
    for (int i = 0; i < 12; ++i) {
        // Twelve chunks with distinct letters. In line form each filler is shortened by the prefix
        // and CRLF, so every line is exactly 1100 bytes: with "1 " the filler is 1096 bytes, and 2
        // + 1096 + 2 = 1100.
        std::string filler(1100 - (one_line ? 0 : line_start.size() + 2), 'a' + i);
        bytes += one_line ? filler : line_start + filler + "\r\n";
    }
    // In one-line form the twelve fillers are joined into a single line of 13,200 bytes plus
    // prefix and CRLF, so no line end arrives until the very last chunk.
    if (one_line) bytes = line_start + bytes + "\r\n";
    // For a 300 ms timeout this sends 1100 bytes every 225 ms. The whole reply takes about 2.7 s
    // to send, yet no read window is ever idle.
    return script::paced(bytes, 1100, time_out * 3 / 4);
}

TEST(Pop3Scripted, ExchangesWithoutAMessageEndAtTheirDeadline) {
    const std::chrono::milliseconds time_out(300);
    tls::Options quick = test_options(time_out);
    quick.low_speed_time = time_out;
    // The 600 ms in this text is twice the 300 ms timeout. The client's own error must match this
    // text exactly.
    const std::string deadline = "Server zu langsam: Antwort nach 600 ms nicht vollständig";
    // Three megabytes of one known uid at about 3 MB/s: far past the deadline in all, and past the
    // large-answer mark well before it.
    std::string huge_listing;
    while (huge_listing.size() < 3 * 1024 * 1024) huge_listing += "1 dup\r\n";
    // An empty error string means the exchange must succeed.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string error;  // "" for success
    };
    std::vector<Case> cases;
    // The greeting, the PASS reply and the UIDL listing are each dripped just over the floor and
    // must end at the deadline. They end in under 1.5 s although the server would keep sending for
    // about 2.7 s.
    cases.push_back({"greeting", {just_over_the_floor(time_out, "+OK ", true)}, deadline});
    cases.push_back({"PASS", {script::line("+OK ready"), script::expect("USER alice"), script::line("+OK"),
                              script::expect("PASS alice-pw"), just_over_the_floor(time_out, "+OK ", true)},
                     deadline});
    cases.push_back({"UIDL", with_login({script::expect("UIDL"), script::line("+OK"),
                                         just_over_the_floor(time_out, "1 ", false)}),
                     deadline});
    // About 3.2 MB/s for 3 MiB takes about 1 s, beyond the 600 ms deadline, yet it succeeds. Every
    // line lists the known uid "dup", so nothing is retrieved.
    cases.push_back({"UIDL of a huge maildrop",
                     with_login({script::expect("UIDL"), script::line("+OK"),
                                 script::paced(huge_listing, 64 * 1024, std::chrono::milliseconds(20)), script::line("."),
                                 script::expect("QUIT"), script::line("+OK bye")}),
                     ""});
    // The 106-byte QUIT reply at one byte per 50 ms would take about 5.3 s. The run must still
    // succeed in under 1.8 s, so a slow QUIT reply neither fails the sync nor holds it up.
    cases.push_back({"QUIT dripped", with_login({script::expect("UIDL"), script::line("+OK"), script::line("."),
                                                 script::expect("QUIT"),
                                                 script::paced("+OK " + std::string(100, 'b') + "\r\n", 1,
                                                               std::chrono::milliseconds(50))}),
                     ""});
    cases.push_back({"QUIT just over the floor", with_login({script::expect("UIDL"), script::line("+OK"), script::line("."),
                                                             script::expect("QUIT"),
                                                             just_over_the_floor(time_out, "+OK ", true)}),
                     ""});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(std::move(c.steps));
        auto start = std::chrono::steady_clock::now();
        // "dup" is passed as known, so no case reaches RETR.
        auto fetched = fetch_new(pop3_account(server.port()), {"dup"}, AfterFetch::keep, quick);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            ASSERT_TRUE(fetched) << fetched.error();
            EXPECT_TRUE(fetched->empty());
            EXPECT_LT(took, time_out * 6);
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error(), c.error);
            EXPECT_LT(took, time_out * 5);
        }
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(Pop3Scripted, RetrievalOnASlowLineCompletes) {
    // 300 KiB in 0.75 s, behind a 200 ms time-out: never slow within a window, yet far longer than
    // a command's answer may take.
    const std::chrono::milliseconds time_out(200);
    tls::Options quick = test_options(time_out);
    quick.low_speed_time = time_out;
    std::string message = "Subject: langsam\r\n\r\n";
    while (message.size() < 300 * 1024) message += std::string(78, 'm') + "\r\n";
    // The message of about 300 KiB arrives in 4096-byte steps every 10 ms, which is about 0.75 s
    // in all and longer than the 200 ms timeout. Each window still gets data, and the retrieval
    // must complete byte for byte.
    Server server(with_login({script::expect("UIDL"), script::line("+OK"), script::line("1 slow"), script::line("."),
                              script::expect("RETR 1"), script::line("+OK"),
                              script::paced(message + ".\r\n", 4096, std::chrono::milliseconds(10)),
                              script::expect("QUIT"), script::line("+OK")}));
    auto fetched = fetch_new(pop3_account(server.port()), {}, AfterFetch::keep, quick);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_TRUE(fetched->front().raw == message);
    EXPECT_EQ(server.finish(), "");
}

TEST(Pop3Scripted, DeletingSyncSendsDeleOnlyAfterTheBatchIsStored) {
    // The script places both RETRs before any DELE, so a DELE sent before the batch was stored
    // would break the script.
    Server server(with_login({
        script::expect("UIDL"), script::line("+OK"), script::line("1 a"), script::line("2 b"), script::line("."),
        script::expect("RETR 1"), script::line("+OK"), script::send("Subject: a\r\n\r\n.\r\n"),
        script::expect("RETR 2"), script::line("+OK"), script::send("Subject: b\r\n\r\n.\r\n"),
        script::expect("DELE 1"), script::line("+OK"), script::expect("DELE 2"), script::line("+OK"),
        script::expect("QUIT"), script::line("+OK"),
    }));
    peers::TempDir base;
    accounts::Account account = pop3_account(server.port());
    account.pop3LeaveOnServer = false;
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(synced.value(), 2u);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(localstore::list_heads(test_key(), localstore::account_dir(base.path(), "acc_1").value()).size(), 2u);
}

// A sync holds at most the message being retrieved and the one being stored: reading, undoing the
// byte-stuffing, queueing, summarising and sealing add no copies of their own.
TEST(Pop3Scripted, SyncOfLargeMessagesPeaksAtTwiceTheLargest) {
    // Heap retention is limited so that freed blocks do not inflate the resident size that is
    // measured.
    memory::limit_heap_retention();
    // 524,288 lines of 64 bytes each once unstuffed, which is 32 MiB of body per message.
    constexpr std::size_t line_count = 32 * 1024 * 1024 / 64;
    // Every line byte-stuffed, 64 bytes once unstuffed.
    const std::string stuffed = ".." + std::string(61, 'x') + "\r\n";
    const std::string head = "From: Alice <alice@example.org>\r\nSubject: Gro\xC3\x9F\r\n\r\n";
    // size is the unstuffed length. The RETR reply announces size + line_count, the wire length
    // with one extra dot per line, for example 65 bytes per line against 64 stored.
    const std::size_t size = head.size() + line_count * (stuffed.size() - 1);
    for (int count : {1, 3}) {
        SCOPED_TRACE(std::to_string(count) + " messages of " + std::to_string(size) + " bytes");
        std::vector<Step> steps = {script::expect("UIDL"), script::line("+OK")};
        for (int i = 1; i <= count; ++i) steps.push_back(script::line(std::to_string(i) + " big-" + std::to_string(i)));
        steps.push_back(script::line("."));
        for (int i = 1; i <= count; ++i) {
            steps.push_back(script::expect("RETR " + std::to_string(i)));
            steps.push_back(script::line("+OK " + std::to_string(size + line_count) + " octets"));
            steps.push_back(script::send(head));
            steps.push_back(script::repeat(stuffed, line_count));
            steps.push_back(script::send(".\r\n"));
        }
        steps.push_back(script::expect("QUIT"));
        steps.push_back(script::line("+OK"));
        Server server(with_login(steps));
        peers::TempDir base;
        accounts::Account account = pop3_account(server.port());
        account.pop3LeaveOnServer = true;
        Result<std::uint64_t> synced = fail("nicht gelaufen");
        ::malloc_trim(0);
        // Freed memory is returned to the system just before measuring, so that earlier work does
        // not distort the growth.
        long growth = peers::peak_growth_kib(
            [&] { synced = sync_to_store(account, test_key(), base.path(), test_options()); });
        ASSERT_TRUE(synced) << synced.error();
        EXPECT_EQ(synced.value(), static_cast<std::uint64_t>(count));
        EXPECT_EQ(server.finish(), "");
        if (peers::resident_sizes_tell) {
            ASSERT_GE(growth, 0) << "resident size unreadable";
            // Growth must stay below twice one message plus 16 MiB, even for three messages, so
            // memory use does not grow with the number of messages. The check runs only where
            // resident sizes can be read.
            EXPECT_LT(growth, static_cast<long>(2 * size / 1024) + 16 * 1024) << "KiB";
        }

        auto dir = localstore::account_dir(base.path(), "acc_1").value();
        auto heads = localstore::list_heads(test_key(), dir);
        ASSERT_EQ(heads.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(heads.front().subject, "Gro\xC3\x9F");
        // Only the single-message run checks the content: length, head, first unstuffed line and
        // last unstuffed line.
        if (count > 1) continue;
        // The message as retrieved, sealed in pieces into its file.
        auto raw = localstore::read_raw(test_key(), dir, heads.front().num);
        ASSERT_TRUE(raw) << raw.error();
        ASSERT_EQ(raw->size(), size);
        EXPECT_EQ(raw->substr(0, head.size() + 64), head + stuffed.substr(1));
        EXPECT_EQ(raw->substr(size - 64), stuffed.substr(1));
    }
}

// Without its index the store cannot tell which file holds what: the sync stores the new
// message above the files present and deletes none of them.
TEST(Pop3Scripted, SyncWithoutAnIndexKeepsEveryMessageFile) {
    Server server(with_login({script::expect("UIDL"), script::line("+OK"), script::line("1 new"), script::line("."),
                              script::expect("RETR 1"), script::line("+OK"), script::send("Subject: new\r\n\r\n.\r\n"),
                              script::expect("QUIT"), script::line("+OK")}));
    peers::TempDir base;
    auto dir = localstore::account_dir(base.path(), "acc_1").value();
    for (const char* uid : {"a", "b"}) {
        ASSERT_TRUE(localstore::add_message(test_key(), dir, uid, std::string("Subject: ") + uid + "\r\n\r\n", "", uid, "").ok());
    }
    // Removing the index leaves files 0 and 1 readable but unindexed.
    std::filesystem::remove(dir + "/index.json");
    accounts::Account account = pop3_account(server.port());
    account.pop3LeaveOnServer = true;
    auto synced = sync_to_store(account, test_key(), base.path(), test_options());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(server.finish(), "");
    // The old files are untouched and still decrypt, while the new message takes number 2, above
    // them, and is the only head.
    EXPECT_EQ(*localstore::read_raw(test_key(), dir, 0), "Subject: a\r\n\r\n");
    EXPECT_EQ(*localstore::read_raw(test_key(), dir, 1), "Subject: b\r\n\r\n");
    auto heads = localstore::list_heads(test_key(), dir);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].num, 2u);
}

// A server that never ends a retrieval must not be able to fill the memory: the message is
// refused once it passes the cap, whether it comes in many lines or in one without a line end.
TEST(Pop3Scripted, RetrievalLargerThanTheCapFails) {
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"many lines", std::string(40, 'x') + "\r\n" + std::string(40, 'y') + "\r\n" + std::string(40, 'z') + "\r\n.\r\n"},
        {"one line", std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(with_login({script::expect("RETR 1"), script::line("+OK"), script::send(c.data), script::wait_close()}));
        auto connected = connect_login(pop3_account(server.port()), test_options());
        ASSERT_TRUE(connected) << connected.error();
        ASSERT_TRUE(write_cmd(**connected, "RETR 1").ok());
        auto answer = read_line(**connected);
        ASSERT_TRUE(answer) << answer.error();
        // The cap of 100 bytes is passed directly, so both cases fail with the size error instead
        // of waiting for more data.
        auto message = read_message(**connected, 100);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), "Nachricht zu groß (über 100 Bytes)");
        connected->reset();
        EXPECT_EQ(server.finish(), "");
    }
}

}  // namespace
}  // namespace dravenor::pop3_client
