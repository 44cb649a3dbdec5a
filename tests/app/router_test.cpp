// The router frame and the session routes, called directly on a temporary directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/peers.hpp"

#include "accounts.hpp"
#include "bridge.hpp"
#include "pool.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "state.hpp"

namespace {

using nlohmann::json;
namespace peers = dravenor::test_peers;
namespace fs = std::filesystem;

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / ("dravenor-router-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        app.accounts_path = (directory / "accounts.json").string();
    }
    void TearDown() override { fs::remove_all(directory); }

    // The answer as compact text, or the error text behind "error: ".
    std::string call(const std::string& method, const std::string& path, json body = nullptr) {
        auto answer = app_lib::route(app, method, path, std::move(body));
        if (!answer) return "error: " + answer.error();
        return app_lib::answer_text(*answer);
    }

    void seed_store(const std::string& passphrase, const std::string& account_id = "") {
        auto store = dravenor::accounts::load_store(app.accounts_path, passphrase);
        ASSERT_TRUE(store.ok()) << store.error();
        if (!account_id.empty()) {
            dravenor::accounts::Account account;
            account.id = account_id;
            account.label = "Arbeit";
            account.address = "a@example.org";
            account.auth = {"a", "geheim"};
            account.logo = "data:image/png;base64,AA==";
            store->accounts.push_back(account);
        }
        auto saved = dravenor::accounts::save_store(app.accounts_path, passphrase, *store);
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    fs::path directory;
    app_lib::AppInner app;
};

TEST_F(RouterTest, MatchesMethodAndPathExactly) {
    struct Case {
        const char* method;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"GET", "/api/status", R"({"hasStore":false,"unlocked":false})"},
        {"GET", "/api/status?x=1&y", R"({"hasStore":false,"unlocked":false})"},
        {"GET", "/api/status?", R"({"hasStore":false,"unlocked":false})"},
        {"GET", "/api/status/", "error: Unbekannte Route: GET /api/status/"},
        {"get", "/api/status", "error: Unbekannte Route: get /api/status"},
        {"PUT", "/api/status?a=b", "error: Unbekannte Route: PUT /api/status"},
        {"DELETE", "/api/unlock", "error: Unbekannte Route: DELETE /api/unlock"},
        {"GET", "/api//status", "error: Unbekannte Route: GET /api//status"},
        {"GET", "/api/%73tatus", "error: Unbekannte Route: GET /api/%73tatus"},
        {"GET", "/API/status", "error: Unbekannte Route: GET /API/status"},
        {"GET", "", "error: Unbekannte Route: GET "},
        {"GET", "?/api/status", "error: Unbekannte Route: GET "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(call(c.method, c.path), c.expected);
    }
}

TEST_F(RouterTest, TableHasEveryPairOnceAndLockedRoutesSayLocked) {
    auto table = app_lib::route_table();
    ASSERT_EQ(table.size(), 36u);
    std::set<std::string> pairs;
    std::set<std::string> paths;
    for (const auto& entry : table) {
        pairs.insert(std::string(entry.method) + " " + entry.path);
        paths.insert(entry.path);
    }
    EXPECT_EQ(pairs.size(), 36u);
    EXPECT_EQ(paths.size(), 30u);

    const std::set<std::string> work_while_locked = {"GET /api/status", "POST /api/unlock", "POST /api/lock",
                                                     "POST /api/reset", "POST /api/quelt/login"};
    // These check their body before the session; their own tests cover that order.
    const std::set<std::string> body_checked_first = {"POST /api/calendars", "POST /api/quelt/connect"};
    for (const auto& pair : pairs) {
        if (work_while_locked.count(pair) || body_checked_first.count(pair)) continue;
        SCOPED_TRACE(pair);
        auto blank = pair.find(' ');
        EXPECT_EQ(call(pair.substr(0, blank), pair.substr(blank + 1) + "?id=x", json{{"id", "x"}}), "error: locked");
    }
    ASSERT_EQ(call("POST", "/api/unlock", json{{"passphrase", "p"}}), R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(call("GET", "/api/inbox?id=x"), "error: Konto unbekannt");
}

TEST_F(RouterTest, UnlockWithoutStoreTakesAnyPassphraseAndWritesNothing) {
    EXPECT_EQ(call("POST", "/api/unlock", json{{"passphrase", "   "}}), R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":false,"unlocked":true})");
    EXPECT_FALSE(fs::exists(app.accounts_path));
    ASSERT_NE(app.session, nullptr);
    EXPECT_EQ(app.session->passphrase, "   ");
}

TEST_F(RouterTest, UnlockRefusesAMissingPassphrase) {
    const json bodies[] = {nullptr, json::object(), json{{"passphrase", 1234}}, json{{"passphrase", ""}},
                           json{{"passphrase", nullptr}}, json::array({"p"}), json("p")};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(call("POST", "/api/unlock", body), "error: Passphrase fehlt");
    }
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":false,"unlocked":false})");
}

TEST_F(RouterTest, UnlockOpensTheStoreAndAWrongPassphraseKeepsTheSession) {
    seed_store("richtig", "acc1");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":true,"unlocked":false})");
    EXPECT_EQ(call("POST", "/api/unlock", json{{"passphrase", "falsch"}}),
              "error: Entschlüsselung fehlgeschlagen (falsche Passphrase?)");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":true,"unlocked":false})");

    auto opened = call("POST", "/api/unlock", json{{"passphrase", "richtig"}});
    auto expected_view = app_lib::answer_text(json{{"accounts", json::array({dravenor::accounts::public_view(
                                                                    *dravenor::accounts::get_account(
                                                                        app.session->store, "acc1"))})},
                                                   {"unlocked", true}});
    EXPECT_EQ(opened, expected_view);
    EXPECT_EQ(opened.find("geheim"), std::string::npos) << "the password never reaches the page";
    EXPECT_EQ(opened.rfind(R"({"accounts":[)", 0), 0u) << "keys sorted";

    auto* before = app.session.get();
    EXPECT_EQ(call("POST", "/api/unlock", json{{"passphrase", "falsch"}}),
              "error: Entschlüsselung fehlgeschlagen (falsche Passphrase?)");
    EXPECT_EQ(app.session.get(), before);
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":true,"unlocked":true})");

    // A damaged file fails with the reader's text and leaves the session alone.
    std::ofstream(app.accounts_path) << "{";
    auto damaged = call("POST", "/api/unlock", json{{"passphrase", "richtig"}});
    EXPECT_EQ(damaged.rfind("error: ", 0), 0u) << damaged;
    EXPECT_EQ(app.session.get(), before);
}

TEST_F(RouterTest, SessionAccessorsCopyOrSayLocked) {
    seed_store("richtig", "acc1");
    EXPECT_EQ(app_lib::account_for(app, "acc1").error(), "locked");
    EXPECT_EQ(app_lib::session_key(app).error(), "locked");
    EXPECT_EQ(app_lib::account_logo(app, "acc1").error(), "locked");

    ASSERT_EQ(call("POST", "/api/unlock", json{{"passphrase", "richtig"}}).rfind("error", 0), std::string::npos);
    auto account = app_lib::account_for(app, "acc1");
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(account->auth.pass, "geheim");
    EXPECT_EQ(app_lib::account_for(app, "nope").error(), "Konto unbekannt");
    EXPECT_EQ(*app_lib::account_logo(app, "acc1"), std::optional<std::string>("data:image/png;base64,AA=="));
    EXPECT_EQ(*app_lib::account_logo(app, "nope"), std::nullopt);

    auto key = app_lib::session_key(app);
    auto derived = dravenor::vault::derive_master_key("richtig", app.session->store.salt);
    ASSERT_TRUE(key.ok() && derived.ok());
    EXPECT_EQ(*key, *derived);
}

TEST_F(RouterTest, LockAndResetWorkInEveryState) {
    EXPECT_EQ(call("POST", "/api/lock"), R"({"unlocked":false})");
    seed_store("richtig");
    EXPECT_EQ(call("POST", "/api/unlock", json{{"passphrase", "richtig"}}), R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(call("POST", "/api/lock"), R"({"unlocked":false})");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":true,"unlocked":false})");

    // Reset while locked still deletes the store file; a second reset is no error.
    fs::create_directories(directory / "pop3" / "acc1");
    EXPECT_EQ(call("POST", "/api/reset"), R"({"ok":true})");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":false,"unlocked":false})");
    EXPECT_EQ(call("POST", "/api/reset"), R"({"ok":true})");
    EXPECT_TRUE(fs::exists(directory / "pop3" / "acc1")) << "the local message store stays";

    EXPECT_EQ(call("POST", "/api/unlock", json{{"passphrase", "x"}}), R"({"accounts":[],"unlocked":true})");
    EXPECT_EQ(call("POST", "/api/reset"), R"({"ok":true})");
    EXPECT_EQ(call("GET", "/api/status"), R"({"hasStore":false,"unlocked":false})");
}

// An unlocked session with these accounts, without a store file.
void open_session(app_lib::AppInner& app, std::vector<dravenor::accounts::Account> accounts) {
    auto session = std::make_unique<app_lib::Session>();
    session->store.accounts = std::move(accounts);
    app_lib::install_session(app, std::move(session));
}

dravenor::accounts::Account imap_account(const std::string& id, std::uint16_t port) {
    dravenor::accounts::Account account;
    account.id = id;
    account.address = id + "@example.org";
    account.imap = {"127.0.0.1", port, true};
    account.smtp = {"127.0.0.1", port, true};
    account.auth = {"alice", "alice-pw"};
    return account;
}

TEST_F(RouterTest, ErrorTextsLeaveAsUtf8) {
    auto ca = peers::test_ca();
    ASSERT_TRUE(ca) << ca.error();
    app.anchors = &ca.value()->anchors;
    peers::ScriptedServer server({peers::script::line("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready"),
                                  peers::script::expect_any(),
                                  peers::script::line("a1 NO Anmeldung f\xfcr M\xfcller"), peers::script::expect_any()});
    open_session(app, {imap_account("s", server.port())});
    struct Case {
        const char* method;
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {"GET", "/api/mailboxes?id=s", "error: No Response: Anmeldung f\uFFFDr M\uFFFDller"},
        {"GET", "/api/f\xfcr\xe2\x82", "error: Unbekannte Route: GET /api/f\uFFFDr\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call(c.method, c.path), c.expected);
    }
}

// Counts, through the router's watch, the calls that join a run under way.
struct Joins {
    std::mutex mutex;
    std::condition_variable changed;
    int joined = 0;

    void watch(app_lib::AppInner& app) {
        app.route_watch = [this](char sign, std::string_view) {
            if (sign != '=') return;
            std::lock_guard lock(mutex);
            ++joined;
            changed.notify_all();
        };
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return joined >= count; });
    }
};

TEST_F(RouterTest, APollAndAFolderListRunOnceAtATimeInTheApp) {
    for (const char* path : {"/api/newmail", "/api/mailboxes?id=s"}) {
        SCOPED_TRACE(path);
        std::optional<peers::SilentServer> server(std::in_place);
        open_session(app, {imap_account("s", server->port())});
        // Long enough never to end on its own: the hang-up below ends the run.
        app.mail_timeout = std::chrono::milliseconds(30000);
        Joins joins;
        joins.watch(app);
        std::string first, second;
        std::thread leader([&] { first = call("GET", path); });
        while (server->accepted() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The page's guard starts afresh after a lock and unlock; this is the poll of the new page.
        std::thread follower([&] { second = call("GET", path); });
        bool joined = joins.wait_for(1);
        int connections = server->accepted();
        server.reset();
        leader.join();
        follower.join();
        app.route_watch = nullptr;
        EXPECT_TRUE(joined) << "the second call did not wait for the first";
        EXPECT_EQ(connections, 1);
        EXPECT_EQ(second, first);
        // Once the run is over, the next call runs on its own.
        peers::SilentServer next;
        open_session(app, {imap_account("s", next.port())});
        app.mail_timeout = std::chrono::milliseconds(200);
        (void)call("GET", path);
        EXPECT_EQ(next.accepted(), 1);
        app.mail_timeout = std::chrono::milliseconds(0);
    }
}

TEST(StoreBase, IsTheParentOrTheWorkingDirectory) {
    EXPECT_EQ(app_lib::store_base("/home/u/.local/share/ch.brevant.dravenor.app/accounts.json"),
              "/home/u/.local/share/ch.brevant.dravenor.app");
    EXPECT_EQ(app_lib::store_base("accounts.json"), ".");
    EXPECT_EQ(app_lib::store_base("./accounts.json"), ".");
}

TEST(Bridge, ReadsTheCommandArguments) {
    auto call = app_lib::read_api_call(json{{"method", "GET"}, {"path", "/api/status"}});
    ASSERT_TRUE(call.ok());
    EXPECT_TRUE(call->body.is_null());
    call = app_lib::read_api_call(json{{"method", "POST"}, {"path", "/p"}, {"body", nullptr}});
    ASSERT_TRUE(call.ok());
    EXPECT_TRUE(call->body.is_null());
    call = app_lib::read_api_call(json{{"method", "POST"}, {"path", "/p"}, {"body", json::object()}});
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->body, json::object());

    EXPECT_EQ(app_lib::read_api_call(json{{"method", "GET"}}).error(),
              "Ungültige Argumente für api_call: „path“ fehlt oder ist kein Text");
    EXPECT_EQ(app_lib::read_api_call(json{{"method", 1}, {"path", "/p"}}).error(),
              "Ungültige Argumente für api_call: „method“ fehlt oder ist kein Text");
    EXPECT_EQ(app_lib::read_api_call(json("x")).error(),
              "Ungültige Argumente für api_call: „method“ fehlt oder ist kein Text");
    EXPECT_EQ(*app_lib::read_logo_id(json{{"id", "a"}}), "a");
    EXPECT_EQ(app_lib::read_logo_id(json{{"id", nullptr}}).error(),
              "Ungültige Argumente für account_logo: „id“ fehlt oder ist kein Text");
}

TEST(Bridge, KeepsTheViewOnTheAppsOwnPage) {
    using app_lib::Navigation;
    struct Case {
        const char* uri;
        Navigation expected;
    };
    const Case cases[] = {
        {"dravenor://app/index.html", Navigation::Allow},
        {"dravenor://app/", Navigation::Allow},
        {"dravenor://app", Navigation::Allow},
        {"dravenor://app.evil/index.html", Navigation::Refuse},
        {"dravenor://app@evil/index.html", Navigation::Refuse},
        {"dravenor://other/index.html", Navigation::Refuse},
        {"about:blank", Navigation::Refuse},
        {"about:srcdoc", Navigation::Allow},
        {"https://example.org/", Navigation::Desktop},
        {"HTTP://example.org/", Navigation::Desktop},
        {"mailto:a@example.org", Navigation::Desktop},
        {"file:///etc/passwd", Navigation::Refuse},
        {"data:text/html,<p>x</p>", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(app_lib::classify_navigation(c.uri), c.expected);
    }
    EXPECT_FALSE(app_lib::is_app_uri("about:blank"));
}

TEST(BlockingPool, AHungJobDoesNotHoldUpOthers) {
    app_lib::BlockingPool pool(std::chrono::milliseconds(50));
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool quick_done = false;
    std::atomic<int> finished = 0;
    // Each job touches the test's locals last through `finished`, so they outlive every use.
    pool.submit([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
        }
        ++finished;
    });
    pool.submit([&] {
        {
            std::lock_guard lock(mutex);
            quick_done = true;
            changed.notify_all();
        }
        ++finished;
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return quick_done; });
    release = true;
    changed.notify_all();
    lock.unlock();
    while (finished < 2) std::this_thread::yield();
}

}  // namespace
