#pragma once
// The one application state: the session slot guarded by the application's only lock, and the
// path of the account store file. The accessors copy what a request needs out of the session so
// that no network traffic ever runs under the lock.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

struct AppInner {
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
