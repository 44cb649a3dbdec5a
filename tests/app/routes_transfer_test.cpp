// The transfer routes: attachments as data URIs and saved files, POP3 sync, drafts and sending,
// against a real Dovecot (IMAP, POP3) and a real aiosmtpd submission peer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "imap_client.hpp"
#include "localstore.hpp"
#include "peers/peers.hpp"
#include "router.hpp"
#include "routes_transfer.hpp"
#include "state.hpp"
#include "vault.hpp"

namespace tp = dravenor::test_peers;
namespace fs = std::filesystem;
using dravenor::accounts::Account;
using nlohmann::json;

namespace {

// One aiosmtpd process (tests/peers/smtp_server.py) for the tests of this process.
class SmtpPeer {
public:
    // A function-local static builds the peer once, on the first call, so every test in this
    // process shares one server and one spool. If start-up fails, the failed instance stays too:
    // `error` remains set and later calls never retry.
    static SmtpPeer& shared() {
        static SmtpPeer peer;
        return peer;
    }

    // Empty only when the peer started. Otherwise it holds the text from the CA or from process
    // start, and `TransferPeers::SetUp` skips on it.
    std::string error;
    // Directory the peer writes into: `n.json` (envelope) and `n.eml` (raw bytes) for accepted
    // message n, plus `ports.json`.
    std::string spool;
    // Read from `ports.json` once the process has started; stays 0 whenever the constructor
    // returns early.
    std::uint16_t tls_port = 0;

    // Envelope and raw bytes of accepted message n (counted from 1), once the peer has written them.
    std::optional<std::pair<json, std::string>> message(int n) {
        // Polls for the `.json` file up to 500 times at 10 ms, so it waits about five seconds in
        // all. After that it gives `nullopt`, and tests check that instead of hanging.
        std::string base = spool + "/" + std::to_string(n);
        for (int i = 0; i < 500 && !fs::exists(base + ".json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(base + ".json")) return std::nullopt;
        return std::make_pair(json::parse(tp::read_text_file(base + ".json")), tp::read_text_file(base + ".eml"));
    }

    // Counts accepted messages by their `.json` files, leaving out `ports.json`. Tests take this
    // count before sending and then ask for message `before + 1`, `before + 2`, so numbering must
    // continue from the current count.
    int count() {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(spool))
            if (entry.path().extension() == ".json" && entry.path().stem() != "ports") ++n;
        return n;
    }

private:
    // The CA comes first because the peer is started with its chain and key files. Each failure
    // stores its text and returns early, leaving `process_` null and `tls_port` at 0.
    SmtpPeer() {
        auto ca = tp::test_ca();
        if (!ca) {
            error = ca.error();
            return;
        }
        // The spool lives under the process directory, so test processes running side by side do
        // not share message numbers.
        spool = tp::process_dir().path() + "/smtp-spool";
        fs::create_directories(spool);
        // Arguments are the chain file, key file, spool directory and the one login the peer
        // accepts; `imap_account()` authenticates as that user.
        auto started = tp::ReadyProcess::start({"/usr/bin/python3", tp::peers_dir() + "/smtp_server.py",
                                                (*ca)->chain_file, (*ca)->key_file, spool, "alice:alice-pw"});
        if (!started) {
            error = started.error();
            return;
        }
        process_ = std::move(*started);
        // Only the `"tls"` entry of `ports.json` is used; `imap_account()` and `pop3_account()`
        // point their SMTP settings at it.
        tls_port = json::parse(tp::read_text_file(spool + "/ports.json"))["tls"].get<std::uint16_t>();
    }

    // Owns the running peer for the lifetime of the static instance.
    std::unique_ptr<tp::ReadyProcess> process_;
};

// A message with four attachments: no Content-Type, an image, a path-like name, no name.
const std::string attachments_message =
    "From: Bea <bea@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: Anhaenge\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Siehe Anhang.\r\n"
    "--XX\r\n"
    "Content-Disposition: attachment; filename=\"roh.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC/w==\r\n"
    "--XX\r\n"
    "Content-Type: image/png; name=\"bild.png\"\r\n"
    "Content-Disposition: attachment\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--XX\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"../Bericht.pdf\"\r\n"
    "\r\n"
    "%PDF-1.4\r\n"
    "--XX\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "ohne Namen\r\n"
    "--XX--\r\n";

// A message without MIME parts, so it has no attachments. Stored as local number 0, it gives the
// "Anhang nicht gefunden" case.
const std::string plain_message =
    "From: bea@example.org\r\nTo: alice@example.org\r\nSubject: Hallo\r\n\r\nNur Text.\r\n";

// Sets HOME for one test and puts the old value back afterwards.
class HomeScope {
public:
    // Remembers the old HOME before changing it. `nullptr` unsets the variable, which is how tests
    // reach the no-home fallback.
    explicit HomeScope(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value == nullptr) {
            ::unsetenv("HOME");
        } else {
            ::setenv("HOME", value, 1);
        }
    }
    // Puts the saved value back, or unsets HOME again if it was unset before, so later tests see
    // the original environment.
    ~HomeScope() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    // Empty when HOME was not set at construction.
    std::optional<std::string> old_;
};

// Each test gets a fresh temporary directory for the accounts file and local stores, the test CA's
// trust anchors, and a fresh random master key.
class Transfer : public ::testing::Test {
protected:
    // An ASSERT here leaves only `SetUp` itself. That is why `TransferPeers` checks
    // `HasFatalFailure` before going on.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        auto ca = tp::test_ca();
        ASSERT_TRUE(ca.ok()) << ca.error();
        app_.accounts_path = dir_.path() + "/accounts.json";
        // Points into the CA object returned by `tp::test_ca()`, which must outlive `app_`.
        app_.anchors = &(*ca)->anchors;
        // The same key is given to the session in `unlock` and used by `local_pop3` to write the
        // store. The routes can only read local messages when both use this one key.
        ASSERT_TRUE(dravenor::vault::random_bytes(key_.data(), key_.size()).ok());
    }

    // Opens a session holding these accounts under the test's random key (no passphrase needed).
    void unlock(std::vector<Account> accounts) {
        // Builds the session directly with the test key instead of deriving one from a passphrase.
        // Tests call `unlock` again to swap in changed accounts, such as one with an unreachable
        // port.
        auto session = std::make_unique<app_lib::Session>();
        session->store.accounts = std::move(accounts);
        session->master_key = key_;
        app_lib::install_session(app_, std::move(session));
    }

    // Calls the router in-process with method POST; no HTTP is involved, and the `Answer` carries
    // either JSON or an error text.
    app_lib::Answer post(const std::string& path, json body) { return app_lib::route(app_, "POST", path, std::move(body)); }

    // A POP3 account whose local store already holds the given messages (numbers 0, 1, ...).
    Account local_pop3(const std::vector<std::string>& raws) {
        // The id "pop1" matches `pop3_account()`, so both local and server-backed tests address
        // the store the same way.
        Account account;
        account.id = "pop1";
        account.address = "alice@example.org";
        account.protocol = "pop3";
        auto dir = dravenor::localstore::account_dir(dir_.path(), account.id);
        EXPECT_TRUE(dir.ok());
        // Stores raws[i] under the store uid "uid" + i, in order, so route uid i names raws[i].
        // EXPECT is used because an ASSERT cannot return from a function that returns a value.
        for (std::size_t i = 0; i < raws.size(); ++i)
            EXPECT_TRUE(dravenor::localstore::add_message(key_, *dir, "uid" + std::to_string(i), raws[i], "", "", "").ok());
        return account;
    }

    // Root for the accounts file and the per-account local stores.
    tp::TempDir dir_;
    app_lib::AppInner app_;
    // Zero-initialised, then filled with random bytes in `SetUp`.
    dravenor::vault::Key key_{};
};

// Accounts on the shared Dovecot (user alice) and the SMTP peer.
class TransferPeers : public Transfer {
protected:
    // Skips instead of failing when Dovecot or the SMTP peer cannot run. It then clears alice's
    // mailboxes, so counts such as Sent and Drafts start at zero in every test.
    void SetUp() override {
        Transfer::SetUp();
        if (HasFatalFailure()) return;
        auto dovecot = tp::Dovecot::shared();
        if (!dovecot) GTEST_SKIP() << "Dovecot: " << dovecot.error();
        if (!smtp().error.empty()) GTEST_SKIP() << "SMTP peer: " << smtp().error;
        // The pointer refers to the shared instance, which all tests of the process reuse.
        dovecot_ = *dovecot;
        ASSERT_TRUE(dovecot_->clear("alice").ok());
    }

    SmtpPeer& smtp() { return SmtpPeer::shared(); }

    // IMAP goes to Dovecot's IMAPS port and SMTP to the peer's TLS port. The login is the one the
    // SMTP peer was started with.
    Account imap_account() {
        Account account;
        account.id = "imap1";
        account.label = "Alice";
        account.address = "alice@example.org";
        // Host, port and a flag set to true, the same for all three endpoints.
        account.imap = {dovecot_->host, dovecot_->imaps_port, true};
        account.smtp = {"127.0.0.1", smtp().tls_port, true};
        account.auth = {"alice", std::string(tp::alice_password)};
        return account;
    }

    Account pop3_account() {
        // Copies the IMAP settings, SMTP included, so a POP3 account can send through the same
        // peer; only the id, protocol and POP3 endpoint change.
        Account account = imap_account();
        account.id = "pop1";
        account.protocol = "pop3";
        account.pop3 = dravenor::accounts::HostPort{dovecot_->host, dovecot_->pop3s_port, true};
        return account;
    }

    // The raw bytes of the newest message in a folder of alice, fetched over IMAP.
    std::string newest(const std::string& mailbox) {
        // Lists up to 10 heads and treats the front one as the newest, so this relies on the order
        // `list_messages` returns.
        auto heads = dravenor::imap_client::list_messages(imap_account(), mailbox, 10, {.anchors = app_.anchors});
        EXPECT_TRUE(heads.ok()) << heads.error();
        // Returns an empty string on any failure, so callers comparing raw messages fail the
        // comparison instead of crashing.
        if (!heads.ok() || heads->empty()) return "";
        auto raw = dravenor::imap_client::fetch_raw(imap_account(), mailbox, heads->front().uid, {.anchors = app_.anchors});
        EXPECT_TRUE(raw.ok()) << raw.error();
        return raw.ok() ? *raw : "";
    }

    tp::Dovecot* dovecot_ = nullptr;
};

}  // namespace

// --- pure pieces ------------------------------------------------------------------------------

TEST(AttachmentEntries, KeepWhatDecodesAndDropTheRest) {
    // Eleven entries, of which four survive. Entries are dropped for a missing or non-text name,
    // base64 that is not a text, padding lost, white space, unused bits set, and a non-object
    // entry. Empty name, type and base64 are still kept.
    json body = {{"attachments",
                  json::array({
                      {{"name", "a.txt"}, {"contentType", "text/plain"}, {"base64", "SGk="}},
                      {{"contentType", "text/plain"}, {"base64", "SGk="}},                // no name
                      {{"name", 7}, {"base64", "SGk="}},                                 // name not a text
                      {{"name", "b.txt"}, {"base64", "data:text/plain;base64,SGk="}},    // data URL
                      {{"name", "c.txt"}, {"base64", "SGk"}},                            // padding lost
                      {{"name", ""}, {"contentType", ""}, {"base64", ""}},               // empties count
                      {{"name", "d.txt"}, {"base64", "SG k="}},                          // white space
                      {{"name", "e.txt"}, {"contentType", 5}, {"base64", "a,b,SGk="}},   // last comma
                      {{"name", "f.txt"}, {"base64", json::array({"SGk="})}},            // base64 not a text
                      {{"name", "g.txt"}, {"base64", "SGl="}},                           // unused bits set
                      "kein Objekt",
                  })}};
    // Output keeps input order among the survivors. A data URL or comma list keeps only the text
    // after the last comma, and the type falls back to `application/octet-stream`. The
    // `text/plain` inside the data URL is not used.
    auto out = app_lib::decode_attachments(body);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "a.txt");
    EXPECT_EQ(out[0].content_type, "text/plain");
    EXPECT_EQ(out[0].data, "Hi");
    EXPECT_EQ(out[1].name, "b.txt");
    EXPECT_EQ(out[1].content_type, "application/octet-stream");
    EXPECT_EQ(out[1].data, "Hi");
    EXPECT_EQ(out[2].name, "");
    EXPECT_EQ(out[2].content_type, "");
    EXPECT_EQ(out[2].data, "");
    EXPECT_EQ(out[3].name, "e.txt");
    EXPECT_EQ(out[3].content_type, "application/octet-stream");
    EXPECT_EQ(out[3].data, "Hi");

    // Anything without an `attachments` array (null, an empty object, a string, an object) yields
    // no entries.
    for (const json& other : {json(), json::object(), json{{"attachments", "SGk="}}, json{{"attachments", json::object()}}})
        EXPECT_TRUE(app_lib::decode_attachments(other).empty()) << other.dump();
}

// Slash, backslash, colon, question mark, tab and newline each become `_`. An empty or all-blank
// name becomes `anhang`, but spaces around other text stay. Letters and digits beyond ASCII stay;
// each invalid byte and the emoji each become one `_`.
TEST(SavedFileNames, SanitisedCharacterByCharacter) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // `..` passes unchanged here. The numbering and saving steps below take care of it.
    const Case cases[] = {
        {"../Bericht.pdf", ".._Bericht.pdf"},
        {"Q1/Bericht.pdf", "Q1_Bericht.pdf"},
        {"Bericht März.pdf", "Bericht März.pdf"},
        {"a:b?c.txt", "a_b_c.txt"},
        {"a\\b\tc\n", "a_b_c_"},
        {"   ", "anhang"},
        {"", "anhang"},
        {" x ", " x "},
        {"Anhang", "Anhang"},
        {"Ωμέγα_²-٣.txt", "Ωμέγα_²-٣.txt"},  // letters and numbers beyond ASCII
        {"日本語.doc", "日本語.doc"},
        {"bad\xff\xfe.txt", "bad__.txt"},  // bytes that are no UTF-8
        {"😀.png", "_.png"},
        {"..", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app_lib::safe_file_name(c.name), c.expected);
    }
}

// The number goes before the last dot. A name whose only dot is its first character counts as
// having no extension. "." and ".." become `anhang (1)`.
TEST(SavedFileNames, NumberedAlternatives) {
    struct Case {
        const char* name;
        const char* first;
    };
    // Worked case: `...` has its last dot at index 2, so the stem is `..` and the extension is
    // `.`, giving `.. (1).`. Likewise `..profil` splits into `.` and `.profil`.
    const Case cases[] = {
        {"bericht.pdf", "bericht (1).pdf"}, {"archiv.tar.gz", "archiv.tar (1).gz"}, {".profil", ".profil (1)"},
        {"notiz", "notiz (1)"},             {"notiz.", "notiz (1)."},               {"..", "anhang (1)"},
        {".", "anhang (1)"},                {"...", ".. (1)."},                     {"..profil", ". (1).profil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app_lib::numbered_file_name(c.name, 1), c.first);
    }
    EXPECT_EQ(app_lib::numbered_file_name("bericht.pdf", 12), "bericht (12).pdf");
}

// Falls back to the working directory (".") when HOME is unset or not valid UTF-8; otherwise the
// value comes back unchanged.
TEST(SavedFileNames, HomeFallback) {
    EXPECT_EQ(app_lib::home_fallback(nullptr), ".");
    EXPECT_EQ(app_lib::home_fallback("/home/anna"), "/home/anna");
    EXPECT_EQ(app_lib::home_fallback("/home/j\xf6rg"), ".");  // Latin-1, not UTF-8
    EXPECT_EQ(app_lib::home_fallback("/home/jörg"), "/home/jörg");
}

// Repeated saves under one name never overwrite. The first content stays under the plain name, and
// later ones go to (1), (2) in turn.
TEST(SaveToFreeName, NeverOverwritesAndSkipsWhatExists) {
    tp::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string& folder = dir.path();
    for (int i = 0; i < 3; ++i) {
        auto path = app_lib::save_to_free_name(folder, "bericht.pdf", "v" + std::to_string(i));
        ASSERT_TRUE(path.ok()) << path.error();
    }
    EXPECT_EQ(tp::read_text_file(folder + "/bericht.pdf"), "v0");
    EXPECT_EQ(tp::read_text_file(folder + "/bericht (1).pdf"), "v1");
    EXPECT_EQ(tp::read_text_file(folder + "/bericht (2).pdf"), "v2");

    // A folder and a dangling link take a name too: writing through the link would create a
    // file wherever it points.
    fs::create_directory(folder + "/notiz");
    // Occupying `notiz (1)` with a link to a missing target shows that a dangling link counts as
    // taken. The check that `nirgends` was not created shows the write did not follow the link.
    fs::create_symlink(folder + "/nirgends", folder + "/notiz (1)");
    auto path = app_lib::save_to_free_name(folder, "notiz", "x");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, folder + "/notiz (2)");
    EXPECT_FALSE(fs::exists(folder + "/nirgends"));

    // The plain name `..` already exists (the parent directory), so the search moves to number 1.
    // `numbered_file_name("..", 1)` gives `anhang (1)`.
    auto dots = app_lib::save_to_free_name(folder, "..", "y");
    ASSERT_TRUE(dots.ok()) << dots.error();
    EXPECT_EQ(*dots, folder + "/anhang (1)");

    // Empty content still creates a zero-length regular file and reports its path.
    auto empty = app_lib::save_to_free_name(folder, "leer.txt", "");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(fs::is_regular_file(*empty));
    EXPECT_EQ(fs::file_size(*empty), 0u);
}

// The folder gets the plain name plus numbers 1 to `max_file_number - 1`, 9999 files in all. The
// next save takes number 10000, and the one after that must fail without trying 10001.
TEST(SaveToFreeName, TheSearchEndsAfterTenThousandNumbers) {
    tp::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string& folder = dir.path();
    std::ofstream(folder + "/bericht.pdf") << "v";
    for (std::uint64_t n = 1; n < app_lib::max_file_number; ++n)
        std::ofstream(folder + "/" + app_lib::numbered_file_name("bericht.pdf", n)) << "v";
    // The last number is still tried...
    auto last = app_lib::save_to_free_name(folder, "bericht.pdf", "neu");
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(*last, folder + "/bericht (10000).pdf");
    // ...and then the search gives up instead of running on.
    auto none = app_lib::save_to_free_name(folder, "bericht.pdf", "noch neuer");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Kein freier Dateiname für „bericht.pdf“ (Nummern 1 bis 10000 vergeben)");
    EXPECT_FALSE(fs::exists(folder + "/bericht (10001).pdf"));
}

// Failures report the system's error text with its number in parentheses, not a message of the
// route's own.
TEST(SaveToFreeName, WriteErrorsAreTheSystemsTexts) {
    tp::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto missing = app_lib::save_to_free_name(dir.path() + "/fehlt", "a.txt", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto too_long = app_lib::save_to_free_name(dir.path(), std::string(300, 'a'), "x");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "File name too long (os error 36)");

    // Root may write anywhere, so the refusal shows only for other users.
    if (::geteuid() != 0) {
        fs::create_directory(dir.path() + "/zu");
        ::chmod((dir.path() + "/zu").c_str(), 0500);
        auto denied = app_lib::save_to_free_name(dir.path() + "/zu", "a.txt", "x");
        ASSERT_FALSE(denied.ok());
        EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    }
}

// Eight threads spin on an atomic flag, so their saves start together and race for the same free
// name. Distinct paths and each file's full 100000 bytes of its own letter show that no two
// writers shared a file.
TEST(SaveToFreeName, ConcurrentSavesOfOneNameGetDistinctFiles) {
    tp::TempDir dir;
    ASSERT_TRUE(dir.ok());
    constexpr int writers = 8;
    std::vector<std::string> paths(writers);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            auto path = app_lib::save_to_free_name(dir.path(), "bericht.pdf", std::string(100000, char('a' + i)));
            // A failure is stored as text, so it also shows up as a wrong path or content in the
            // checks below.
            paths[i] = path.ok() ? *path : "error: " + path.error();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writers));
    for (int i = 0; i < writers; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(tp::read_text_file(paths[i]), std::string(100000, char('a' + i)));
    }
}

// --- attachment requests on the local POP3 store ------------------------------------------------

TEST_F(Transfer, SessionAndAccountAndUidChecks) {
    // Before any unlock, every one of the five routes answers "locked", whatever the body holds.
    json body = {{"id", "pop1"}, {"uid", 0}};
    for (const char* path : {"/api/attachment/data", "/api/attachment/save", "/api/pop3/sync", "/api/draft/save",
                             "/api/send"}) {
        SCOPED_TRACE(path);
        auto locked = post(path, body);
        ASSERT_FALSE(locked.ok());
        EXPECT_EQ(locked.error(), "locked");
    }
    unlock({local_pop3({attachments_message})});
    for (const char* path : {"/api/attachment/data", "/api/attachment/save", "/api/pop3/sync", "/api/draft/save",
                             "/api/send"}) {
        SCOPED_TRACE(path);
        // With a session, an unknown account id is reported before the uid is examined, even
        // though "x" is no valid uid.
        auto unknown = post(path, {{"id", "nobody"}, {"uid", "x"}});
        ASSERT_FALSE(unknown.ok());
        EXPECT_EQ(unknown.error(), "Konto unbekannt");
    }
    // The uid must be a JSON integer from 0 to 2^32-1. Absence, a string, a negative value, a
    // fraction, a float that is whole (0.0), 2^32 and a boolean all give "uid fehlt".
    for (const json& uid : {json(), json("0"), json(-1), json(1.5), json(0.0), json(4294967296ull), json(true)}) {
        SCOPED_TRACE(uid.dump());
        json request = {{"id", "pop1"}, {"index", 0}};
        if (!uid.is_null()) request["uid"] = uid;
        for (const char* path : {"/api/attachment/data", "/api/attachment/save"}) {
            auto answer = post(path, request);
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), "uid fehlt");
        }
    }
    // The largest uid passes the check and reaches the store.
    auto largest = post("/api/attachment/data", {{"id", "pop1"}, {"uid", 4294967295ull}});
    // 2^32-1 is accepted and looked up, so the failure comes from the store instead.
    ASSERT_FALSE(largest.ok());
    EXPECT_EQ(largest.error(), "Lokale Nachricht nicht gefunden");
}

TEST_F(Transfer, DataUriFromTheLocalStore) {
    // Local numbers are 0 for the plain message, 1 for the four attachments and 2 for bytes that
    // are no mail.
    unlock({local_pop3({plain_message, attachments_message, "\xff\xfe kein Mail"})});

    struct Case {
        json index;
        const char* data_uri;
    };
    // A missing index, or one that is negative, a string or a float, falls back to the first
    // attachment. That one has no Content-Type, so the data URI says `application/octet-stream`.
    const Case cases[] = {
        {json(), "data:application/octet-stream;base64,AAEC/w=="},  // no Content-Type
        {json(-1), "data:application/octet-stream;base64,AAEC/w=="},
        {json("2"), "data:application/octet-stream;base64,AAEC/w=="},
        {json(1.0), "data:application/octet-stream;base64,AAEC/w=="},
        {json(1), "data:image/png;base64,iVBORw0KGgo="},
        {json(2), "data:application/pdf;base64,JVBERi0xLjQ="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index.dump());
        json body = {{"id", "pop1"}, {"uid", 1}};
        if (!c.index.is_null()) body["index"] = c.index;
        auto answer = post("/api/attachment/data", body);
        ASSERT_TRUE(answer.ok()) << answer.error();
        // Comparing the dumps checks that the answer holds `dataUri` and nothing else.
        EXPECT_EQ(answer->dump(), json({{"dataUri", c.data_uri}}).dump());
    }

    // The message has four attachments, numbered 0 to 3, so index 4 is past the end.
    auto beyond = post("/api/attachment/data", {{"id", "pop1"}, {"uid", 1}, {"index", 4}});
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), "Anhang nicht gefunden");
    // The plain message has no attachments, so even the default index 0 gives the same error as an
    // index past the end.
    auto none = post("/api/attachment/data", {{"id", "pop1"}, {"uid", 0}});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Anhang nicht gefunden");
    // No message 9 is stored, which gives a different text from a missing attachment.
    auto missing = post("/api/attachment/data", {{"id", "pop1"}, {"uid", 9}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Lokale Nachricht nicht gefunden");
}

// Saving goes to `$HOME/Downloads`, which is created when missing. Each answer reports the cleaned
// name while `path` shows the numbered file actually written.
TEST_F(Transfer, SaveIntoDownloadsUnderFreeNames) {
    tp::TempDir home;
    ASSERT_TRUE(home.ok());
    HomeScope scope(home.path().c_str());
    unlock({local_pop3({attachments_message})});
    const std::string downloads = home.path() + "/Downloads";

    auto save = [&](int index) { return post("/api/attachment/save", {{"id", "pop1"}, {"uid", 0}, {"index", index}}); };
    // Three saves of the attachment named `../Bericht.pdf` give `.._Bericht.pdf`, then (1), then
    // (2), with the same body each time.
    for (const char* expected : {"/.._Bericht.pdf", "/.._Bericht (1).pdf", "/.._Bericht (2).pdf"}) {
        auto answer = save(2);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->dump(), json({{"name", ".._Bericht.pdf"}, {"ok", true}, {"path", downloads + expected}}).dump());
        EXPECT_EQ(tp::read_text_file(downloads + expected), "%PDF-1.4");
    }
    auto unnamed = save(3);
    ASSERT_TRUE(unnamed.ok()) << unnamed.error();
    // The attachment without any name is saved as `Anhang`, not as the lower-case fallback of
    // `safe_file_name`.
    EXPECT_EQ((*unnamed)["name"], "Anhang");
    EXPECT_EQ(tp::read_text_file(downloads + "/Anhang"), "ohne Namen");
    auto binary = save(0);
    ASSERT_TRUE(binary.ok()) << binary.error();
    // Base64 content is decoded before writing, so the bytes on disk are the decoded ones,
    // including zero and 0xff.
    EXPECT_EQ(tp::read_text_file(downloads + "/roh.bin"), std::string("\x00\x01\x02\xff", 4));
    // Five files in all: three PDFs, `Anhang` and `roh.bin`.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 5);
}

// The working directory is changed for the test and restored by `CwdScope`'s destructor, even when
// an assertion ends the test early.
TEST_F(Transfer, SaveWithoutUsableHomeGoesBelowTheWorkingDirectory) {
    tp::TempDir work;
    ASSERT_TRUE(work.ok());
    struct CwdScope {
        fs::path old = fs::current_path();
        ~CwdScope() { fs::current_path(old); }
    } cwd;
    fs::current_path(work.path());
    unlock({local_pop3({attachments_message})});
    // Both an unset HOME and a Latin-1 HOME fall back to ".", so `Downloads` is made under the
    // working directory. The second pass finds `bild.png` taken and writes `bild (1).png`, while
    // `name` still reports `bild.png`.
    for (const char* home : {static_cast<const char*>(nullptr), "/home/j\xf6rg"}) {
        HomeScope scope(home);
        auto answer = post("/api/attachment/save", {{"id", "pop1"}, {"uid", 0}, {"index", 1}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ((*answer)["name"], "bild.png");
        EXPECT_TRUE(fs::is_regular_file(work.path() + "/Downloads/bild.png"));
    }
    EXPECT_TRUE(fs::is_regular_file(work.path() + "/Downloads/bild (1).png"));
}

TEST_F(Transfer, SaveFailsWithTheSystemsTextWhenDownloadsCannotBeMade) {
    tp::TempDir home;
    ASSERT_TRUE(home.ok());
    // A file where the Downloads folder should be.
    { std::ofstream(home.path() + "/Downloads") << "kein Ordner"; }
    HomeScope scope(home.path().c_str());
    unlock({local_pop3({attachments_message})});
    // No index is given, so the first attachment is meant, but the save fails on the folder and
    // the system text comes back. The file in the way stays untouched.
    auto answer = post("/api/attachment/save", {{"id", "pop1"}, {"uid", 0}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
    EXPECT_EQ(tp::read_text_file(home.path() + "/Downloads"), "kein Ordner");
}

TEST_F(Transfer, ProtocolChecksComeBeforeAnyTraffic) {
    // The IMAP port is 1, so any attempt to connect would fail with a connection error instead of
    // the protocol texts checked here.
    Account imap;
    imap.id = "imap1";
    imap.address = "alice@example.org";
    imap.imap = {"127.0.0.1", 1, true};
    unlock({imap, local_pop3({})});
    auto sync = post("/api/pop3/sync", {{"id", "imap1"}});
    ASSERT_FALSE(sync.ok());
    EXPECT_EQ(sync.error(), "Synchronisieren gilt nur für POP3-Konten");
    auto draft = post("/api/draft/save", {{"id", "pop1"}, {"to", "bob@example.com"}});
    ASSERT_FALSE(draft.ok());
    EXPECT_EQ(draft.error(), "Entwürfe gibt es nur bei IMAP-Konten");
    // The draft is built before the server is reached, so its errors need no server.
    auto empty = post("/api/draft/save", {{"id", "imap1"}, {"to", "kein Empfänger"}, {"cc", " , "}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "missing destination address, invalid envelope");
}

// --- against the real peers ---------------------------------------------------------------------

TEST_F(TransferPeers, Pop3SyncFillsTheStoreAndAttachmentsComeFromIt) {
    // An empty server mailbox syncs cleanly and reports zero new messages.
    unlock({pop3_account()});
    auto nothing = post("/api/pop3/sync", {{"id", "pop1"}});
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    EXPECT_EQ(nothing->dump(), R"({"new":0,"ok":true})");

    ASSERT_TRUE(dovecot_->save("alice", "INBOX", plain_message).ok());
    ASSERT_TRUE(dovecot_->save("alice", "INBOX", attachments_message).ok());
    // Messages are fetched in the order saved, so local number 0 is the plain one and 1 the one
    // with attachments. The server's INBOX is empty afterwards.
    auto two = post("/api/pop3/sync", {{"id", "pop1"}});
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_EQ(two->dump(), R"({"new":2,"ok":true})");
    EXPECT_EQ(dovecot_->count("alice", "INBOX").value(), 0u);  // not left on the server

    auto image = post("/api/attachment/data", {{"id", "pop1"}, {"uid", 1}, {"index", 1}});
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ((*image)["dataUri"], "data:image/png;base64,iVBORw0KGgo=");

    // A server that is not there: the client's text comes through unchanged.
    Account gone = pop3_account();
    // `free_port` gives a port with no listener, so the connection is refused and the client's
    // text is returned unchanged.
    gone.pop3->port = tp::free_port();
    unlock({gone});
    auto refused = post("/api/pop3/sync", {{"id", "pop1"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
}

TEST_F(TransferPeers, AttachmentOfAnImapMessage) {
    unlock({imap_account()});
    ASSERT_TRUE(dovecot_->save("alice", "Archive", attachments_message).ok());
    // The uid comes from the server's listing, since Dovecot assigns it.
    auto heads = dravenor::imap_client::list_messages(imap_account(), "Archive", 10, {.anchors = app_.anchors});
    ASSERT_TRUE(heads.ok()) << heads.error();
    ASSERT_EQ(heads->size(), 1u);
    std::uint32_t uid = heads->front().uid;

    auto pdf = post("/api/attachment/data", {{"id", "imap1"}, {"mailbox", "Archive"}, {"uid", uid}, {"index", 2}});
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ((*pdf)["dataUri"], "data:application/pdf;base64,JVBERi0xLjQ=");

    // Without a mailbox the message is looked for in INBOX, which is empty.
    auto inbox = post("/api/attachment/data", {{"id", "imap1"}, {"mailbox", ""}, {"uid", uid}});
    ASSERT_FALSE(inbox.ok());
    EXPECT_EQ(inbox.error(), "Nachricht nicht gefunden");
}

TEST_F(TransferPeers, DraftLandsInTheDraftsFolder) {
    unlock({imap_account()});
    // Blank entries in the cc list are dropped. Bcc goes into the envelope only and does not
    // appear in the stored draft.
    auto saved = post("/api/draft/save", {{"id", "imap1"},
                                          {"to", "Bob <bob@example.com>"},
                                          {"cc", "carl@example.com, ,dora@example.net"},
                                          {"bcc", "geheim@example.net"},
                                          {"subject", "Entwurf"},
                                          {"body", "Noch nicht fertig."}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->dump(), R"({"folder":"Drafts","ok":true})");
    std::string raw = newest("Drafts");
    EXPECT_NE(raw.find("Cc: carl@example.com, dora@example.net\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Subject: Entwurf\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("geheim"), std::string::npos);

    // A second save appends another draft instead of replacing the first.
    auto again = post("/api/draft/save", {{"id", "imap1"}, {"to", "bob@example.com"}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(dovecot_->count("alice", "Drafts").value(), 2u);

    // With the IMAP port unreachable, saving fails with the connection text and Drafts keeps its
    // two messages.
    Account gone = imap_account();
    gone.imap.port = tp::free_port();
    unlock({gone});
    auto refused = post("/api/draft/save", {{"id", "imap1"}, {"to", "bob@example.com"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
    EXPECT_EQ(dovecot_->count("alice", "Drafts").value(), 2u);
}

TEST_F(TransferPeers, SendSubmitsAndKeepsACopyInSent) {
    unlock({imap_account(), pop3_account()});
    int before = smtp().count();
    // `encrypt` is the string "true", not the boolean, so the message is sent in clear and the
    // empty key does not matter. Of the attachments, only `a.txt` survives; the nameless one and
    // the one with lost padding are dropped.
    auto sent = post("/api/send", {{"id", "imap1"},
                                   {"to", "Bob <bob@example.com>"},
                                   {"cc", json::array({"carl@example.com", " "})},
                                   {"bcc", "dora@example.net"},
                                   {"subject", "Bericht"},
                                   {"body", "Anbei."},
                                   {"encrypt", "true"},
                                   {"recipientPublicKeyArmored", ""},
                                   {"attachments", json::array({
                                                       {{"name", "a.txt"}, {"base64", "data:text/plain;base64,SGk="}},
                                                       {{"base64", "SGk="}},
                                                       {{"name", "b.txt"}, {"base64", "SGk"}},
                                                   })}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->dump(), R"({"encrypted":false,"ok":true})");

    auto received = smtp().message(before + 1);
    ASSERT_TRUE(received);
    const auto& [envelope, raw] = *received;
    // The envelope gets to, cc and bcc addresses. The display name is stripped and the blank cc
    // entry dropped.
    EXPECT_EQ(envelope["rcpt_tos"], json({"bob@example.com", "carl@example.com", "dora@example.net"}));
    EXPECT_NE(raw.find("filename=\"a.txt\""), std::string::npos) << raw;
    // The data URL's `text/plain` is not used, so `a.txt` goes out as `application/octet-stream`.
    EXPECT_NE(raw.find("Content-Type: application/octet-stream"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("b.txt"), std::string::npos);
    EXPECT_EQ(raw.find("-----BEGIN PGP"), std::string::npos);
    // The sent folder holds the very message.
    ASSERT_EQ(dovecot_->count("alice", "Sent").value(), 1u);
    std::string copy = newest("Sent");
    EXPECT_FALSE(copy.empty());
    // The copy in Sent is byte for byte what the SMTP peer received.
    EXPECT_EQ(copy, raw);
    // So does it for a text without attachments, whose last line end the wire adds.
    auto plain = post("/api/send", {{"id", "imap1"}, {"to", "bob@example.com"}, {"body", "Nur Text"}});
    ASSERT_TRUE(plain.ok()) << plain.error();
    auto plain_received = smtp().message(before + 2);
    ASSERT_TRUE(plain_received);
    ASSERT_EQ(dovecot_->count("alice", "Sent").value(), 2u);
    EXPECT_EQ(newest("Sent"), plain_received->second);

    // A POP3 account sends through its SMTP server too, without a copy anywhere.
    auto pop3 = post("/api/send", {{"id", "pop1"}, {"to", "bob@example.com"}, {"body", "Hallo"}});
    ASSERT_TRUE(pop3.ok()) << pop3.error();
    EXPECT_EQ(pop3->dump(), R"({"encrypted":false,"ok":true})");
    ASSERT_TRUE(smtp().message(before + 3));
    EXPECT_EQ(dovecot_->count("alice", "Sent").value(), 2u);
}

TEST_F(TransferPeers, SentCopyAtADrippingServerDoesNotHoldTheSend) {
    // One byte every 5 ms: 60 bytes of payload in the 300 ms window, but 60 TLS records of about
    // 23 bytes each on the wire.
    tp::ScriptedServer dripping({tp::script::paced("* OK " + std::string(2000, 'g') + "\r\n", 1,
                                                   std::chrono::milliseconds(5))});
    Account account = imap_account();
    account.imap.port = dripping.port();
    unlock({account});
    // The low-speed window: the IMAP side gives up on the Sent copy after 300 ms, and the send
    // still reports success because submission already happened.
    app_.mail_timeout = std::chrono::milliseconds(300);
    int before = smtp().count();
    auto start = std::chrono::steady_clock::now();
    auto sent = post("/api/send", {{"id", "imap1"}, {"to", "bob@example.com"}, {"body", "Hallo"}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->dump(), R"({"encrypted":false,"ok":true})");
    // The low-speed window and the submission, not the ten seconds of the drip.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(smtp().message(before + 1));
    // An empty result from `finish` means the scripted server met no unexpected step.
    EXPECT_EQ(dripping.finish(), "");
}

TEST_F(TransferPeers, SendEncryptsOnlyForTheJsonValueTrue) {
    unlock({imap_account()});
    std::string key = tp::read_text_file(std::string(DRAVENOR_TEST_DATA) + "/pgp/recipient.pub.asc");
    ASSERT_FALSE(key.empty());
    int before = smtp().count();
    // `encrypt` must be the JSON boolean true and a key must be present. The received message then
    // holds an armored PGP message and none of the clear body.
    auto sent = post("/api/send", {{"id", "imap1"},
                                   {"to", "empfang@example.org"},
                                   {"subject", "Geheim"},
                                   {"body", "Nur für dich."},
                                   {"encrypt", true},
                                   {"recipientPublicKeyArmored", key}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->dump(), R"({"encrypted":true,"ok":true})");
    auto received = smtp().message(before + 1);
    ASSERT_TRUE(received);
    EXPECT_NE(received->second.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
    EXPECT_EQ(received->second.find("Nur f"), std::string::npos);

    // 1 is not true: the key is there, but the message goes out in clear.
    auto clear = post("/api/send", {{"id", "imap1"}, {"to", "empfang@example.org"}, {"body", "Offen."},
                                    {"encrypt", 1}, {"recipientPublicKeyArmored", key}});
    ASSERT_TRUE(clear.ok()) << clear.error();
    EXPECT_EQ(clear->dump(), R"({"encrypted":false,"ok":true})");
    auto second = smtp().message(before + 2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->second.find("Offen."), std::string::npos);
}

TEST_F(TransferPeers, SendErrorsPassThroughAndNothingIsSent) {
    unlock({imap_account()});
    int before = smtp().count();
    struct Case {
        json body;
        std::string error;
    };
    const Case cases[] = {
        {{{"id", "imap1"}, {"body", "x"}}, "Ungültige Empfängeradresse: "},
        {{{"id", "imap1"}, {"to", "a@x.org, b@y.org"}}, "Ungültige Empfängeradresse: a@x.org, b@y.org"},
        {{{"id", "imap1"}, {"to", "bob@example.com"}, {"encrypt", true}, {"recipientPublicKeyArmored", ""}},
         "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden"},
        {{{"id", "imap1"}, {"to", "reject@example.com"}}, "permanent error (550): 5.1.1 Mailbox unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto answer = post("/api/send", c.body);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
    }
    // No case reached the peer's spool, and Sent stays empty, so the Sent copy is made only after
    // a successful submission.
    EXPECT_EQ(smtp().count(), before);
    EXPECT_EQ(dovecot_->count("alice", "Sent").value(), 0u);
}
