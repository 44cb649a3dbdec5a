#pragma once
// The one application state: the session slot guarded by the application's only lock, and the
// path of the account store file. The accessors copy what a request needs out of the session so
// that no network traffic ever runs under the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "result.hpp"
#include "tls.hpp"
#include "vault.hpp"

namespace app_lib {

inline constexpr const char* locked_text = "locked";
inline constexpr const char* unknown_account_text = "Konto unbekannt";

// The unlocked session. Its secrets are wiped when it is destroyed; it is never copied or moved,
// so no stray copy of the passphrase or the key outlives it.
struct Session {
    std::string passphrase;
    dravenor::accounts::Store store;
    // Derived from the passphrase and the store's salt; seals the store file and the local mail.
    dravenor::vault::Key master_key{};

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
};

// Work of which at most one runs in the whole app at a time, per key: a caller that finds its key
// running waits for that run and gets its answer instead of starting another. The page's own
// guard against overlapping polls starts afresh with every page load (a lock and unlock reloads
// it), so the poll and the folder lists are held to one run here, where the work happens.
class SharedRuns {
public:
    using Answer = dravenor::Result<nlohmann::json>;

    enum class Role { Ran, Joined };

    // Runs work under key, or waits for the run of key under way and answers with its answer.
    // joining is called, before the wait, when this call joins a run. Should work
    // throw, the run and its joiners answer "Anfrage abgebrochen".
    Answer run(const std::string& key, const std::function<Answer()>& work,
               const std::function<void()>& joining = {});

private:
    struct Run {
        std::optional<Answer> answer;
    };
    // Last in the app's lock order: held only to look up, add or settle a run, never while any
    // work runs or another lock is taken.
    std::mutex mutex_;
    std::condition_variable settled_;
    std::map<std::string, std::shared_ptr<Run>> running_;
};

// Lock order of the app: session_mutex, then SharedRuns' own mutex (a leaf). No work that
// reaches the network runs under either.
struct AppInner {
    // First in the lock order written in localstore.hpp: held while the identity login moves
    // the local store, never taken by a thread that holds a store lock.
    std::mutex session_mutex;
    std::unique_ptr<Session> session;  // empty while locked
    std::string accounts_path;
    // Trust anchors of every TLS connection the routes open; nullptr means the built-in roots.
    // Only tests and the test-only build set it.
    const dravenor::tls::TrustAnchors* anchors = nullptr;
    // Shortens every bound of the mail connections the routes open (connect, each read and
    // write, the low-speed window); zero keeps each protocol's own. Only tests and benchmarks
    // set it.
    std::chrono::milliseconds mail_timeout{0};
    // The memory budget that every mail command the routes run counts against, together with all
    // the others at once (the unified inbox and the poll ask every account in parallel);
    // nullptr: the process's one budget. Only tests set another.
    dravenor::memory::Budget* mail_budget = nullptr;
    // Base URL of the identity service (an https URL whose path is "/api/identity").
    std::string quelt_url;
    // The poll and the folder lists of each account: one run at a time in the whole app.
    SharedRuns shared_runs;
    // Told of every route call: '+' when its work starts, '-' when it ends, '=' when it joins a
    // run already under way instead (and then nothing more). Only the test-only build and tests
    // set it; it must not block.
    std::function<void(char sign, std::string_view call)> route_watch;
};

// Puts a new session in place of whatever was open; the old one is wiped after the lock is
// released.
void install_session(AppInner& app, std::unique_ptr<Session> session);

// Ends the session, if any, and wipes its secrets.
void drop_session(AppInner& app);

// The logo text (a data: URI) of the account with this id; none when no account has that id or
// it has no logo. Fails with "locked" without a session.
dravenor::Result<std::optional<std::string>> account_logo(AppInner& app, std::string_view id);

// A copy of the master key; fails with "locked" without a session.
dravenor::Result<dravenor::vault::Key> session_key(AppInner& app);

// A full copy of the account with this id; fails with "locked" or "Konto unbekannt".
dravenor::Result<dravenor::accounts::Account> account_for(AppInner& app, std::string_view id);

// An account with what its local message store needs (a copy of the master key and the
// directory of the store file), read in one hold of the session lock, so that the key always
// belongs to the store the account came from. The key is wiped with the object.
struct AccountAccess {
    dravenor::accounts::Account account;
    dravenor::vault::Key key{};
    std::string base;
    // localstore::store_generation of the account's directory, read with the key: a move of the
    // store after this read makes a sync with it refuse to start (0 for an id that names no
    // directory).
    std::uint64_t store_generation = 0;

    AccountAccess() = default;
    AccountAccess(const AccountAccess&) = delete;
    AccountAccess& operator=(const AccountAccess&) = delete;
    ~AccountAccess();
};

// Fails like account_for.
dravenor::Result<std::unique_ptr<AccountAccess>> account_access(AppInner& app, std::string_view id);

// The options of every mail connection the routes open: the app's trust anchors, its mail budget
// and, when set, the shortened time-outs.
dravenor::tls::Options mail_options(const AppInner& app);

// The directory that holds the store file, "." when the path names none.
std::string store_base(const std::string& accounts_path);

}  // namespace app_lib
