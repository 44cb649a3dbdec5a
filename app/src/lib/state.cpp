/*
 * Keeps the session slot and hands requests copies of what they need from it. Every accessor takes
 * session_mutex, fails with "locked" when no session is open, and copies its data out before
 * returning. install_session swaps sessions under that lock, and the old one is destroyed after
 * the lock is released. SharedRuns lets callers with the same key share one run of work and its
 * answer.
 */
#include "state.hpp"

#include <filesystem>

#include "localstore.hpp"

namespace app_lib {

using dravenor::fail;
using dravenor::Result;

Session::~Session() {
    dravenor::vault::wipe(passphrase);
    dravenor::vault::wipe(master_key.data(), master_key.size());
}

void install_session(AppInner& app, std::unique_ptr<Session> session) {
    // Declared outside the locked block, so the old session is destroyed, and its secrets wiped,
    // only after the lock is released.
    std::unique_ptr<Session> previous;
    {
        std::lock_guard lock(app.session_mutex);
        previous = std::exchange(app.session, std::move(session));
    }
}

void drop_session(AppInner& app) { install_session(app, nullptr); }

Result<std::optional<std::string>> account_logo(AppInner& app, std::string_view id) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    const auto* account = dravenor::accounts::get_account(app.session->store, id);
    if (!account) return std::optional<std::string>();
    return account->logo;
}

Result<dravenor::vault::Key> session_key(AppInner& app) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    return app.session->master_key;
}

Result<dravenor::accounts::Account> account_for(AppInner& app, std::string_view id) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    const auto* account = dravenor::accounts::get_account(app.session->store, id);
    if (!account) return fail(unknown_account_text);
    return *account;
}

SharedRuns::Answer SharedRuns::run(const std::string& key, const std::function<Answer()>& work,
                                    const std::function<void()>& joining) {
    std::shared_ptr<Run> run;
    {
        std::unique_lock lock(mutex_);
        // A joiner drops the lock while joining runs, then waits for the answer. Its own
        // shared_ptr keeps the Run alive after the runner erases it from running_.
        if (auto found = running_.find(key); found != running_.end()) {
            run = found->second;
            lock.unlock();
            if (joining) joining();
            lock.lock();
            settled_.wait(lock, [&] { return run->answer.has_value(); });
            return *run->answer;
        }
        run = std::make_shared<Run>();
        running_.emplace(key, run);
    }
    // Whatever happens, the run settles: a run left in the table would hold every later caller.
    Answer answer = dravenor::fail("Anfrage abgebrochen");
    // Any exception is swallowed, so answer keeps the failure above and the run still settles.
    try {
        answer = work();
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        // The answer is stored before the key is erased and the waiters are woken, so every joiner
        // finds it set.
        run->answer = answer;
        running_.erase(key);
    }
    settled_.notify_all();
    return answer;
}

AccountAccess::~AccountAccess() { dravenor::vault::wipe(key.data(), key.size()); }

Result<std::unique_ptr<AccountAccess>> account_access(AppInner& app, std::string_view id) {
    // Allocated before the session lock is taken, so the allocation does not happen under it.
    auto access = std::make_unique<AccountAccess>();
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    const auto* account = dravenor::accounts::get_account(app.session->store, id);
    if (!account) return fail(unknown_account_text);
    access->account = *account;
    access->key = app.session->master_key;
    access->base = store_base(app.accounts_path);
    // When the id names no directory, store_generation stays 0.
    if (auto dir = dravenor::localstore::account_dir(access->base, account->id)) {
        access->store_generation = dravenor::localstore::store_generation(*dir);
    }
    return access;
}

dravenor::tls::Options mail_options(const AppInner& app) {
    dravenor::tls::Options options{.anchors = app.anchors, .budget = app.mail_budget};
    // A zero or negative mail_timeout leaves every bound at its default.
    if (app.mail_timeout.count() > 0) {
        options.connect_timeout = options.read_timeout = options.write_timeout = app.mail_timeout;
        options.low_speed_time = app.mail_timeout;
    }
    return options;
}

std::string store_base(const std::string& accounts_path) {
    auto parent = std::filesystem::path(accounts_path).parent_path();
    // "accounts.json" has an empty parent and gives "."; "/data/accounts.json" gives "/data".
    if (parent.empty()) return ".";
    return parent.string();
}

}  // namespace app_lib
