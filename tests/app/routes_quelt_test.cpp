// The identity-service routes through app_lib::route against the HTTPS peer's in-memory identity
// service; every AppInner stands for one machine with its own store file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts.hpp"
#include "files.hpp"
#include "json_record.hpp"
#include "localstore.hpp"
#include "peers/https_peer.hpp"
#include "peers/peers.hpp"
#include "quelt.hpp"
#include "router.hpp"
#include "state.hpp"
#include "vault.hpp"

namespace accounts = dravenor::accounts;
namespace localstore = dravenor::localstore;
namespace http = dravenor::http;
namespace quelt = dravenor::quelt;
namespace test = dravenor::test;
namespace test_peers = dravenor::test_peers;
namespace tls = dravenor::tls;
namespace vault = dravenor::vault;
using nlohmann::json;

namespace {

http::Request get_request(const std::string& url) {
    http::Request request;
    request.url = url;
    return request;
}

accounts::Store salted_store() {
    accounts::Store store;
    store.salt = vault::Bytes(16, 1);
    return store;
}

constexpr const char* local_pass = "local-pass";
constexpr const char* identity_pass = "identity-pass";

class Peer {
public:
    Peer() : peer_(test::HttpsPeer::Scheme::Https) { anchors_.pem = peer_.ca_pem(); }

    bool ready() const { return peer_.ready(); }
    std::string base_url() const { return peer_.base() + "/api/identity"; }
    const tls::TrustAnchors* anchors() const { return &anchors_; }

    // The paths of the requests seen so far.
    std::vector<std::string> paths() const {
        auto got = http::send(get_request(peer_.base() + "/admin/log"), {.anchors = &anchors_});
        std::vector<std::string> out;
        if (!got) return out;
        for (const auto& entry : json::parse(got->body, nullptr, false)) out.push_back(entry["path"]);
        return out;
    }

    // Stores a payload for an identity the way another installation would.
    void upload(const std::string& email, const std::string& pass, const json& payload) {
        auto id = quelt::connect(base_url(), email, pass, payload, {.anchors = &anchors_});
        ASSERT_TRUE(id.ok()) << id.error();
    }

private:
    test::HttpsPeer peer_;
    tls::TrustAnchors anchors_;
};

// One machine: its own store file, pointed at the peer.
struct Machine {
    test_peers::TempDir dir;
    app_lib::AppInner app;

    explicit Machine(const Peer& peer) {
        app.accounts_path = dir.path() + "/accounts.json";
        app.quelt_url = peer.base_url();
        app.anchors = peer.anchors();
    }

    app_lib::Answer call(const char* method, const char* path, json body = nullptr) {
        return app_lib::route(app, method, path, std::move(body));
    }
    json ok(const char* method, const char* path, json body = nullptr) {
        auto answer = call(method, path, std::move(body));
        EXPECT_TRUE(answer.ok()) << method << " " << path << ": " << answer.error();
        return answer.ok() ? *answer : json();
    }
    std::string error(const char* method, const char* path, json body = nullptr) {
        auto answer = call(method, path, std::move(body));
        EXPECT_FALSE(answer.ok()) << method << " " << path << " answered " << app_lib::answer_text(*answer);
        return answer.ok() ? "" : answer.error();
    }

    // Opens a session on a store without the cost of an unlock (no key derivation).
    void open_session(accounts::Store store, const char* pass = local_pass) {
        auto session = std::make_unique<app_lib::Session>();
        session->passphrase = pass;
        session->store = std::move(store);
        app_lib::install_session(app, std::move(session));
    }
};

accounts::Store sample_store() {
    accounts::Store store;
    auto salt = vault::new_salt();
    if (salt) store.salt = *salt;
    accounts::Account mail;
    mail.id = "acc1";
    mail.label = "Privat";
    mail.address = "me@example.org";
    mail.imap = {"imap.example.org", 993, true};
    mail.smtp = {"smtp.example.org", 587, false};
    mail.auth = {"me", "mail-password"};
    mail.pgp = accounts::Pgp{"-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----"};
    mail.logo = "data:image/png;base64,AAAA";
    accounts::Account pop = mail;
    pop.id = "acc2";
    pop.pgp.reset();
    pop.logo.reset();
    pop.protocol = "pop3";
    pop.pop3 = accounts::HostPort{"pop.example.org", 995, true};
    pop.pop3LeaveOnServer = true;
    store.accounts = {mail, pop};
    store.calendars = {{"cal1", "Familie", "https://cal.example.org/ical/t.ics", "#2f9e57"}};
    store.contacts = {{"con1", "Anna", "anna@example.org"}};
    return store;
}

// The program's member of the keychain for a store, as the upload route builds it.
json payload_of(const accounts::Store& store) {
    return {{"accounts", dravenor::json::to_value(store.accounts)},
            {"calendars", dravenor::json::to_value(store.calendars)},
            {"contacts", dravenor::json::to_value(store.contacts)}};
}

// The names of the copies that logins kept of replaced store files.
std::vector<std::string> replaced_copies(const Machine& m) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(m.dir.path())) {
        if (entry.path().filename().string().starts_with("accounts.json.replaced-")) out.push_back(entry.path());
    }
    return out;
}

// The identity "me@example.org" holding the sample store under identity_pass, and the machine's
// own store file, the sample accounts with one contact "old", sealed under pass.
accounts::Store identity_and_local_store(Peer& peer, Machine& m, const char* pass) {
    peer.upload("me@example.org", identity_pass, payload_of(sample_store()));
    auto local = sample_store();
    local.contacts = {{"old", "Alt", "old@example.org"}};
    auto saved = accounts::save_store(m.app.accounts_path, pass, local);
    EXPECT_TRUE(saved.ok()) << saved.error();
    return local;
}

// Stores one POP3 message of "acc2" under the master key of the given passphrase and salt, as a
// sync before the login would have; gives that key.
vault::Key local_pop3_mail(Machine& m, const char* pass, const vault::Bytes& salt) {
    auto key = vault::derive_master_key(pass, salt);
    auto dir = localstore::account_dir(m.dir.path(), "acc2");
    EXPECT_TRUE(key.ok() && dir.ok());
    if (!key.ok() || !dir.ok()) return {};
    auto added = localstore::add_message(*key, *dir, "u1", "From: anna@example.org\r\nSubject: Lokal\r\n\r\nHallo\r\n",
                                         "anna@example.org", "Lokal", "");
    EXPECT_TRUE(added.ok()) << added.error();
    return *key;
}

}  // namespace

TEST(QueltRoutes, ChecksComeBeforeTheSessionAndTheService) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    Machine m(peer);
    struct Case {
        const char* path;
        json body;
        const char* error;
    };
    const Case cases[] = {
        {"/api/quelt/connect", nullptr, "Tessmark-E-Mail fehlt"},
        {"/api/quelt/connect", {{"email", " \t\u00a0"}}, "Tessmark-E-Mail fehlt"},
        {"/api/quelt/connect", {{"email", 5}}, "Tessmark-E-Mail fehlt"},
        {"/api/quelt/connect", {{"email", "me@example.org"}}, "locked"},
        {"/api/quelt/login", nullptr, "E-Mail und Passphrase nötig"},
        {"/api/quelt/login", {{"email", "me@example.org"}}, "E-Mail und Passphrase nötig"},
        {"/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", ""}}, "E-Mail und Passphrase nötig"},
        {"/api/quelt/login", {{"email", "  "}, {"passphrase", "x"}}, "E-Mail und Passphrase nötig"},
        {"/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", 12}}, "E-Mail und Passphrase nötig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
        EXPECT_EQ(m.error("POST", c.path, c.body), c.error);
    }
    EXPECT_TRUE(peer.paths().empty());

    // A passphrase of one blank is not empty: the service is asked.
    EXPECT_EQ(m.error("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", " "}}),
              "Keine Tessmark-Identität für diese Adresse gefunden");
    EXPECT_EQ(peer.paths(), std::vector<std::string>{"/api/identity/salt"});
    EXPECT_FALSE(std::filesystem::exists(m.app.accounts_path));
}

TEST(QueltRoutes, UploadAndRestoreOnAnotherMachine) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    Machine first(peer);
    first.open_session(sample_store(), identity_pass);
    json views = json::array();
    for (const auto& account : sample_store().accounts) views.push_back(accounts::public_view(account));

    EXPECT_EQ(first.ok("POST", "/api/quelt/connect", {{"email", "  Me@Example.ORG "}}),
              json::parse(R"({"accountId":"me@example.org","ok":true})"));
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/api/identity/salt", "/api/identity/put"}));
    EXPECT_FALSE(std::filesystem::exists(first.app.accounts_path)) << "the upload changes nothing locally";

    // The uploaded member is exactly the store's three lists in their complete form.
    auto stored = quelt::login(peer.base_url(), "me@example.org", identity_pass, {.anchors = peer.anchors()});
    ASSERT_TRUE(stored.ok()) << stored.error();
    auto store = sample_store();
    EXPECT_EQ(*stored, (json{{"accounts", dravenor::json::to_value(store.accounts)},
                             {"calendars", dravenor::json::to_value(store.calendars)},
                             {"contacts", dravenor::json::to_value(store.contacts)}}));
    EXPECT_EQ((*stored)["accounts"][0].size(), 12u);

    // The second machine had a store of its own under another passphrase.
    Machine second(peer);
    accounts::Store own;
    own.salt = *vault::new_salt();
    own.contacts = {{"old", "Alt", "old@example.org"}};
    ASSERT_TRUE(accounts::save_store(second.app.accounts_path, local_pass, own).ok());
    second.open_session(own, local_pass);

    EXPECT_EQ(second.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}}),
              (json{{"accounts", views}, {"unlocked", true}}));
    {
        std::lock_guard lock(second.app.session_mutex);
        ASSERT_TRUE(second.app.session);
        const auto& restored = second.app.session->store;
        ASSERT_EQ(restored.accounts.size(), 2u);
        EXPECT_EQ(restored.accounts[0].auth.pass, "mail-password");
        ASSERT_TRUE(restored.accounts[0].pgp.has_value());
        EXPECT_EQ(restored.accounts[0].pgp->privateKeyArmored, "-----BEGIN PGP PRIVATE KEY BLOCK-----");
        EXPECT_EQ(restored.salt.size(), 16u);
        EXPECT_NE(restored.salt, store.salt);
        EXPECT_EQ(second.app.session->passphrase, identity_pass);
    }
    EXPECT_EQ(second.ok("GET", "/api/contacts"), json::parse(R"({"contacts":[{"email":"anna@example.org","id":"con1","name":"Anna"}]})"));

    // The file is now sealed under the identity passphrase only.
    second.ok("POST", "/api/lock");
    EXPECT_EQ(second.error("POST", "/api/unlock", {{"passphrase", local_pass}}), vault::open_failed_text);
    EXPECT_EQ(second.ok("POST", "/api/unlock", {{"passphrase", identity_pass}}),
              (json{{"accounts", views}, {"unlocked", true}}));

    // A later upload from the first machine replaces the member; a wrong passphrase is refused.
    Machine third(peer);
    EXPECT_EQ(third.error("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", "wrong"}}),
              "Passphrase passt nicht zur Tessmark-Identität");
    EXPECT_FALSE(std::filesystem::exists(third.app.accounts_path));
    third.open_session(accounts::Store{}, "wrong");
    EXPECT_EQ(third.error("POST", "/api/quelt/connect", {{"email", "me@example.org"}}),
              "Passphrase passt nicht zur Tessmark-Identität");
    EXPECT_EQ(peer.paths().back(), "/api/identity/get") << "nothing is uploaded after a refusal";
}

TEST(QueltRoutes, DamagedOrMissingListsRestoreAsEmpty) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    auto bad_account = json::parse(R"({"id":"x","label":"l","imap":{"host":"h","port":1,"secure":true},)"
                                   R"("smtp":{"host":"h","port":1,"secure":true},"auth":{"user":"u"}})");
    auto good = dravenor::json::to_value(sample_store().accounts[0]);
    json payload{{"accounts", {good, bad_account}},
                 {"calendars", dravenor::json::to_value(sample_store().calendars)},
                 {"contacts", "not a list"}};
    peer.upload("damaged@example.org", " ", payload);
    peer.upload("empty@example.org", identity_pass, json::object());
    peer.upload("array@example.org", identity_pass, json::array({1, 2}));

    Machine m(peer);
    EXPECT_EQ(m.ok("POST", "/api/quelt/login", {{"email", "damaged@example.org"}, {"passphrase", " "}}),
              json::parse(R"({"accounts":[],"unlocked":true})"));
    auto restored = accounts::load_store(m.app.accounts_path, " ");
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_TRUE(restored->accounts.empty());
    ASSERT_EQ(restored->calendars.size(), 1u);
    EXPECT_EQ(restored->calendars[0].name, "Familie");
    EXPECT_TRUE(restored->contacts.empty());

    for (const char* email : {"empty@example.org", "array@example.org"}) {
        SCOPED_TRACE(email);
        std::filesystem::remove(m.app.accounts_path);
        EXPECT_EQ(m.ok("POST", "/api/quelt/login", {{"email", email}, {"passphrase", identity_pass}}),
                  json::parse(R"({"accounts":[],"unlocked":true})"));
        auto empty = accounts::load_store(m.app.accounts_path, identity_pass);
        ASSERT_TRUE(empty.ok()) << empty.error();
        EXPECT_TRUE(empty->accounts.empty() && empty->calendars.empty() && empty->contacts.empty());
    }
}

TEST(QueltRoutes, FailedSaveKeepsTheOpenSession) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    peer.upload("me@example.org", identity_pass, json::object());
    Machine m(peer);
    m.open_session(sample_store());
    // A directory in place of the store file makes the write fail.
    std::filesystem::create_directories(std::filesystem::path(m.app.accounts_path) / "inside");
    auto expected = accounts::save_store(m.app.accounts_path, identity_pass, salted_store());
    ASSERT_FALSE(expected.ok());

    EXPECT_EQ(m.error("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}}),
              expected.error());
    EXPECT_EQ(m.ok("GET", "/api/contacts")["contacts"].size(), 1u);
    std::lock_guard lock(m.app.session_mutex);
    EXPECT_EQ(m.app.session->passphrase, local_pass);
}

TEST(QueltRoutes, LoginOverAStoreOfTheSamePassphraseKeepsTheLocalMail) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    Machine m(peer);
    auto local = identity_and_local_store(peer, m, identity_pass);
    local_pop3_mail(m, identity_pass, local.salt);

    m.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
    auto inbox = m.ok("GET", "/api/inbox?id=acc2");
    ASSERT_EQ(inbox["messages"].size(), 1u) << inbox;
    EXPECT_EQ(inbox["messages"][0]["subject"], "Lokal");
    auto uid = inbox["messages"][0]["uid"].get<std::uint64_t>();
    auto message = m.ok("GET", ("/api/message?id=acc2&uid=" + std::to_string(uid)).c_str());
    EXPECT_EQ(message["message"]["subject"], "Lokal");

    // The file now holds the restored lists under the same salt. The local contact it replaced is
    // kept in a copy beside it; the local mail stays where it is.
    auto restored = accounts::load_store(m.app.accounts_path, identity_pass);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->salt, local.salt);
    EXPECT_EQ(json(dravenor::json::to_value(restored->contacts)), dravenor::json::to_value(sample_store().contacts));
    auto copies = replaced_copies(m);
    ASSERT_EQ(copies.size(), 1u);
    auto kept = accounts::load_store(copies[0], identity_pass);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->contacts[0].id, "old");
    EXPECT_FALSE(std::filesystem::exists(copies[0].substr(0, copies[0].find("accounts.json")) + "pop3" +
                                         copies[0].substr(m.app.accounts_path.size())));

    // A second login writes what the file already holds: no further copy.
    m.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
    EXPECT_EQ(replaced_copies(m).size(), 1u);
}

TEST(QueltRoutes, LoginWithTheSamePassphraseKeepsWhatChangedSinceConnect) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    Machine m(peer);
    m.ok("POST", "/api/unlock", {{"passphrase", identity_pass}});
    m.ok("POST", "/api/contacts", {{"name", "A"}, {"email", "a@example.org"}});
    m.ok("POST", "/api/quelt/connect", {{"email", "me@example.org"}});
    m.ok("POST", "/api/contacts", {{"name", "B"}, {"email", "b@example.org"}});

    m.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
    auto contacts = m.ok("GET", "/api/contacts")["contacts"];
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0]["name"], "A");
    auto copies = replaced_copies(m);
    ASSERT_EQ(copies.size(), 1u);
    auto kept = accounts::load_store(copies[0], identity_pass);
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_EQ(kept->contacts.size(), 2u);
    EXPECT_EQ(kept->contacts[1].name, "B");
}

TEST(QueltRoutes, LoginOverAnotherStoreKeepsItBeside) {
    Peer peer;
    ASSERT_TRUE(peer.ready());
    Machine m(peer);
    auto own = identity_and_local_store(peer, m, local_pass);
    auto key = local_pop3_mail(m, local_pass, own.salt);
    int os_error = 0;
    std::string before = *dravenor::files::read_file(m.app.accounts_path, os_error);

    m.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
    auto copies = replaced_copies(m);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(*dravenor::files::read_file(copies[0], os_error), before);
    auto old = accounts::load_store(copies[0], local_pass);
    ASSERT_TRUE(old.ok()) << old.error();
    EXPECT_EQ(old->salt, own.salt);
    EXPECT_EQ(old->contacts[0].id, "old");
    // The local mail went beside the copy under the same suffix, where the old key still opens
    // it, and the inbox under the new key starts empty instead of writing over it.
    auto suffix = copies[0].substr(m.app.accounts_path.size());
    auto kept_mail = (std::filesystem::path(m.dir.path()) / ("pop3" + suffix) / "acc2").string();
    auto heads = localstore::list_heads(key, kept_mail);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].subject, "Lokal");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m.dir.path()) / "pop3"));
    EXPECT_TRUE(m.ok("GET", "/api/inbox?id=acc2")["messages"].empty());
    auto restored = accounts::load_store(m.app.accounts_path, identity_pass);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_NE(restored->salt, own.salt);

    // A second login finds a store of its own passphrase: nothing more is kept.
    m.ok("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
    EXPECT_EQ(replaced_copies(m).size(), 1u);
}

namespace {

// Whether the condition comes true within a generous bound (so a fault fails instead of hanging).
template <class Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The raw bytes stored for a uid in an account directory, when its index names it and the key
// opens both.
std::optional<std::string> stored_raw(const vault::Key& key, const std::string& dir, const std::string& uid) {
    for (const auto& head : localstore::list_heads(key, dir)) {
        if (head.uid != uid) continue;
        auto raw = localstore::read_raw(key, dir, head.num);
        if (raw) return *raw;
    }
    return std::nullopt;
}

}  // namespace

// A POP3 sync in delete mode runs while an identity login lands between two of its messages (the
// scripted server waits there until the first batch is committed and the login has answered).
// Afterwards every message is on the server or in exactly one store, under a key that opens it.
TEST(QueltRoutes, LoginDuringADeletingSyncLosesNoMail) {
    namespace script = test_peers::script;
    const std::map<std::string, std::string> messages = {{"a", "Subject: a\r\n\r\nbody a\r\n"},
                                                         {"b", "Subject: b\r\n\r\nbody b\r\n"}};
    auto ca = test_peers::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    for (bool same_passphrase : {false, true}) {
        SCOPED_TRACE(same_passphrase ? "same passphrase" : "another passphrase");
        Peer peer;
        ASSERT_TRUE(peer.ready());
        Machine m(peer);
        tls::TrustAnchors anchors{peer.anchors()->pem + ca.value()->anchors.pem};
        m.app.anchors = &anchors;
        // Wide enough for the pause: the commit of the first batch and the login with its key derivation.
        m.app.mail_timeout = std::chrono::milliseconds(20000);
        const std::string local_dir = m.dir.path() + "/pop3/acc2";

        vault::Key old_key{};  // the key of the local store, set before the sync starts
        std::vector<test_peers::Step> steps = {
            script::line("+OK ready"), script::expect("USER alice"), script::line("+OK"),
            script::expect("PASS alice-pw"), script::line("+OK logged in"), script::expect("UIDL"), script::line("+OK"),
            script::line("1 a"), script::line("2 b"), script::line("."), script::expect("RETR 1"), script::line("+OK"),
            script::send(messages.at("a") + ".\r\n"),
            script::call([&] {
                // The first message is committed: the index names it.
                EXPECT_TRUE(eventually([&] { return !localstore::list_heads(old_key, local_dir).empty(); }));
                auto answer = m.call("POST", "/api/quelt/login", {{"email", "me@example.org"}, {"passphrase", identity_pass}});
                EXPECT_TRUE(answer.ok()) << answer.error();
            }),
            script::expect("RETR 2"), script::line("+OK"), script::send(messages.at("b") + ".\r\n")};
        if (same_passphrase) {
            for (const char* line : {"DELE 1", "DELE 2", "QUIT"}) {
                steps.push_back(script::expect(line));
                steps.push_back(script::line("+OK"));
            }
        } else {
            steps.push_back(script::wait_close());
        }
        test_peers::ScriptedServer server(std::move(steps));

        accounts::Store store;
        store.salt = *vault::new_salt();
        accounts::Account pop;
        pop.id = "acc2";
        pop.label = "POP";
        pop.protocol = "pop3";
        pop.imap = {"imap.example.invalid", 993, true};
        pop.smtp = {"smtp.example.invalid", 465, true};
        pop.pop3 = accounts::HostPort{"127.0.0.1", server.port(), true};
        pop.pop3LeaveOnServer = false;
        pop.auth = {"alice", std::string(test_peers::alice_password)};
        store.accounts = {pop};
        peer.upload("me@example.org", identity_pass, payload_of(store));
        const char* local = same_passphrase ? identity_pass : local_pass;
        auto derived = vault::derive_master_key(local, store.salt);
        ASSERT_TRUE(derived.ok());
        old_key = *derived;
        ASSERT_TRUE(accounts::save_store_under_key(m.app.accounts_path, old_key, store).ok());
        m.ok("POST", "/api/unlock", {{"passphrase", local}});

        auto synced = m.call("POST", "/api/pop3/sync", {{"id", "acc2"}});
        EXPECT_EQ(server.finish(), "");
        auto received = server.received();
        bool quit = std::find(received.begin(), received.end(), "QUIT") != received.end();
        auto new_key = app_lib::session_key(m.app);
        ASSERT_TRUE(new_key.ok());

        // The stores there are now: the current one, and any set aside with the old key.
        std::vector<std::pair<std::string, vault::Key>> stores = {{local_dir, *new_key}};
        for (const auto& entry : std::filesystem::directory_iterator(m.dir.path())) {
            auto name = entry.path().filename().string();
            if (name.starts_with("pop3.replaced-")) stores.emplace_back(entry.path().string() + "/acc2", old_key);
        }
        for (const auto& [uid, raw] : messages) {
            SCOPED_TRACE(uid);
            std::string dele = std::string("DELE ") + (uid == "a" ? "1" : "2");
            bool on_server = !quit || std::find(received.begin(), received.end(), dele) == received.end();
            int copies = 0;
            for (const auto& [dir, key] : stores) {
                auto kept = stored_raw(key, dir, uid);
                if (!kept) continue;
                EXPECT_EQ(*kept, raw);
                ++copies;
            }
            EXPECT_LE(copies, 1);
            EXPECT_TRUE(on_server || copies == 1);
        }

        if (same_passphrase) {
            ASSERT_TRUE(synced.ok()) << synced.error();
            EXPECT_EQ(*synced, json::parse(R"({"new":2,"ok":true})"));
            EXPECT_EQ(stores.size(), 1u);
            EXPECT_TRUE(stored_raw(*new_key, local_dir, "a") && stored_raw(*new_key, local_dir, "b"));
        } else {
            ASSERT_FALSE(synced.ok());
            EXPECT_EQ(synced.error(), localstore::moved_text);
            EXPECT_EQ(received.back(), "RETR 2") << "no DELE, no QUIT";
            ASSERT_EQ(stores.size(), 2u);
            EXPECT_TRUE(stored_raw(old_key, stores[1].first, "a"));
            EXPECT_FALSE(std::filesystem::exists(m.dir.path() + "/pop3")) << "nothing grew back under the old key";
        }
    }
}
