// The session routes: status, unlock, lock and reset. They are the ones that work while locked.

#include <filesystem>
#include <system_error>

#include "accounts.hpp"
#include "localstore.hpp"
#include "routes.hpp"
#include "vault.hpp"

namespace app_lib {

using dravenor::fail;
namespace accounts = dravenor::accounts;
namespace vault = dravenor::vault;

Answer get_status(AppInner& app, Request&) {
    std::lock_guard lock(app.session_mutex);
    std::error_code error;
    // Any entry counts, a dangling link included; the content is not looked at.
    bool has_store = std::filesystem::exists(std::filesystem::symlink_status(app.accounts_path, error)) && !error;
    return nlohmann::json{{"hasStore", has_store}, {"unlocked", app.session != nullptr}};
}

Answer post_unlock(AppInner& app, Request& request) {
    auto session = std::make_unique<Session>();
    {
        auto* member = request.body.is_object() ? &request.body["passphrase"] : nullptr;
        if (!member || !member->is_string() || member->get_ref<const std::string&>().empty()) {
            return fail("Passphrase fehlt");
        }
        // Moved out of the body so that the request holds no copy once the session owns it.
        auto& text = member->get_ref<std::string&>();
        session->passphrase = text;
        vault::wipe(text);
    }

    // The key that opens the store file is the master key: one derivation serves both.
    auto unlocked = accounts::unlock_store(app.accounts_path, session->passphrase);
    if (!unlocked) return unlocked.take_error();
    session->store = std::move(unlocked->store);
    session->master_key = unlocked->key;
    vault::wipe(unlocked->key.data(), unlocked->key.size());

    auto views = nlohmann::json::array();
    for (const auto& account : session->store.accounts) views.push_back(accounts::public_view(account));
    install_session(app, std::move(session));
    return nlohmann::json{{"accounts", std::move(views)}, {"unlocked", true}};
}

Answer post_lock(AppInner& app, Request&) {
    drop_session(app);
    return nlohmann::json{{"unlocked", false}};
}

Answer post_reset(AppInner& app, Request&) {
    std::unique_ptr<Session> previous;
    {
        // The store file goes, and with it the salt of the local mail's key: a sync still
        // running under that key must stop before it deletes mail on its server.
        std::lock_guard lock(app.session_mutex);
        dravenor::localstore::retire_store(store_base(app.accounts_path));
        previous = std::move(app.session);
    }
    previous.reset();
    // Deleted after the lock is released; a missing file or a refused deletion is not an error
    // here, the page starts afresh either way.
    std::error_code ignored;
    std::filesystem::remove(app.accounts_path, ignored);
    return nlohmann::json{{"ok", true}};
}

}  // namespace app_lib
