// The identity-service routes: login from the keychain and upload of the store.
//
// Neither holds the session lock while it talks to the service. The login takes it only to keep
// the store file it replaces, write the restored store and put the new session in place, all at
// once, so that no save of another request can come between them.

#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts.hpp"
#include "files.hpp"
#include "http.hpp"
#include "json_record.hpp"
#include "localstore.hpp"
#include "quelt.hpp"
#include "request_helpers.hpp"
#include "routes.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace app_lib {
namespace {

using dravenor::fail;
namespace accounts = dravenor::accounts;
namespace json = dravenor::json;
namespace quelt = dravenor::quelt;
namespace vault = dravenor::vault;

// The program's member of the keychain: the whole store apart from its salt, passwords and
// private keys included, so that another machine can be set up from it.
nlohmann::json upload_payload(const accounts::Store& store) {
    return nlohmann::json{{"accounts", json::to_value(store.accounts)},
                          {"calendars", json::to_value(store.calendars)},
                          {"contacts", json::to_value(store.contacts)}};
}

// Overwrites the secrets of a payload copy before it is freed.
void wipe_payload(nlohmann::json& payload) {
    auto accounts_it = payload.find("accounts");
    if (accounts_it == payload.end() || !accounts_it->is_array()) return;
    for (auto& account : *accounts_it) {
        if (!account.is_object()) continue;
        if (auto auth = account.find("auth"); auth != account.end() && auth->is_object()) {
            if (auto pass = auth->find("pass"); pass != auth->end() && pass->is_string()) {
                vault::wipe(pass->get_ref<std::string&>());
            }
        }
        if (auto pgp = account.find("pgp"); pgp != account.end() && pgp->is_object()) {
            if (auto key = pgp->find("privateKeyArmored"); key != pgp->end() && key->is_string()) {
                vault::wipe(key->get_ref<std::string&>());
            }
        }
    }
}

// One list of the restored payload; a member that is absent, not a list or not readable as a
// whole gives an empty list, so that one damaged part never costs the others.
template <class T>
std::vector<T> restored_list(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return {};
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_array()) return {};
    auto list = json::from_value<std::vector<T>>(*it);
    if (!list) return {};
    return std::move(*list);
}

// Takes the text of a body member and overwrites the body's copy, so that the request keeps no
// copy of a secret once the caller owns it.
std::string take_secret(nlohmann::json& body, const char* key) {
    if (!body.is_object()) return "";
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return "";
    auto& text = it->get_ref<std::string&>();
    std::string secret = text;
    vault::wipe(text);
    return secret;
}

// Holds a secret text and overwrites it when it goes out of scope, on every return path.
struct WipedText {
    std::string text;
    ~WipedText() { vault::wipe(text); }
};

// A directory moved from its first path to its second.
using MovedDirectory = std::optional<std::pair<std::string, std::string>>;

// Moves the directory of the local POP3 mail to "pop3<suffix>", once the store writes under way
// have ended; every sync still running under the old key stops before it writes or deletes
// more. Gives the move, or nothing when there is no local mail; fails with the operating
// system's text.
dravenor::Result<MovedDirectory> set_aside_local_mail(const std::string& base, const std::string& suffix) {
    auto from = (std::filesystem::path(base) / "pop3").string();
    auto to = from + suffix;
    auto moved = dravenor::localstore::move_store(base, to);
    if (!moved) return moved.take_error();
    if (!*moved) return MovedDirectory{};
    return MovedDirectory{std::pair{from, to}};
}

// The lists of a store as the store file seals them, to tell whether a login changes them.
std::string lists_text(const accounts::Store& store) {
    return json::to_text(accounts::Payload{store.accounts, store.calendars, store.contacts});
}

}  // namespace

Answer post_quelt_connect(AppInner& app, Request& request) {
    std::string email = sstr(request.body, "email");
    if (dravenor::text::trim(email).empty()) return fail("Tessmark-E-Mail fehlt");

    WipedText passphrase;
    nlohmann::json payload;
    {
        std::lock_guard lock(app.session_mutex);
        if (!app.session) return fail(locked_text);
        passphrase.text = app.session->passphrase;
        payload = upload_payload(app.session->store);
    }

    // The identity's passphrase is always the master passphrase of the open session.
    auto account_id = quelt::connect(app.quelt_url, email, passphrase.text, payload, {.anchors = app.anchors});
    wipe_payload(payload);
    if (!account_id) return account_id.take_error();
    return nlohmann::json{{"accountId", std::move(*account_id)}, {"ok", true}};
}

Answer post_quelt_login(AppInner& app, Request& request) {
    std::string email = sstr(request.body, "email");
    WipedText passphrase{take_secret(request.body, "passphrase")};
    // Only the e-mail is trimmed for the check; a passphrase of blanks is a passphrase.
    if (dravenor::text::trim(email).empty() || passphrase.text.empty()) return fail("E-Mail und Passphrase nötig");

    auto payload = quelt::login(app.quelt_url, email, passphrase.text, {.anchors = app.anchors});
    if (!payload) return payload.take_error();

    // A store file that opens with the login passphrase keeps its salt, so the master key, and
    // with it the local POP3 mail, stays as it was. Any other store file, and one of the same
    // passphrase whose lists the login changes, is kept beside the new one, so its accounts (and
    // with its passphrase its mail) can still be recovered.
    auto checked = accounts::read_store_file(app.accounts_path);
    if (!checked) return checked.take_error();
    auto session = std::make_unique<Session>();
    bool keeps_key = false;
    // What the checked file holds, when it opens: a login that would write the same keeps no copy.
    WipedText checked_lists;
    if (*checked) {
        if (auto opened = accounts::open_store(**checked, passphrase.text)) {
            checked_lists.text = lists_text(opened->store);
            session->store.salt = std::move(opened->store.salt);
            session->master_key = opened->key;
            vault::wipe(opened->key.data(), opened->key.size());
            keeps_key = true;
        }
    }
    if (!keeps_key) {
        auto salt = vault::new_salt();
        if (!salt) return salt.take_error();
        session->store.salt = std::move(*salt);
        auto key = vault::derive_master_key(passphrase.text, session->store.salt);
        if (!key) return key.take_error();
        session->master_key = *key;
        vault::wipe(key->data(), key->size());
    }
    session->store.accounts = restored_list<accounts::Account>(*payload, "accounts");
    session->store.calendars = restored_list<accounts::Calendar>(*payload, "calendars");
    session->store.contacts = restored_list<accounts::Contact>(*payload, "contacts");
    wipe_payload(*payload);
    session->passphrase = passphrase.text;

    nlohmann::json views = nlohmann::json::array();
    for (const auto& account : session->store.accounts) views.push_back(accounts::public_view(account));

    // The session that was open is dropped only after the lock is released.
    std::unique_ptr<Session> previous;
    {
        std::lock_guard lock(app.session_mutex);
        // The file as it is now: a save of the open session may have changed it since the check,
        // and then that content is kept too.
        auto current = accounts::read_store_file(app.accounts_path);
        if (!current) return current.take_error();
        MovedDirectory moved_mail;
        bool changes_file = !keeps_key || *current != *checked;
        if (!changes_file) {
            WipedText restored{lists_text(session->store)};
            changes_file = restored.text != checked_lists.text;
        }
        if (*current && changes_file) {
            auto kept = accounts::keep_replaced_store(app.accounts_path, **current);
            if (!kept) return kept.take_error();
            if (!keeps_key) {
                // The local POP3 mail is sealed under the kept store's key: it goes beside that
                // copy under the same suffix, or a sync under the new key would write over it.
                auto moved = set_aside_local_mail(store_base(app.accounts_path), kept->substr(app.accounts_path.size()));
                if (!moved) return moved.take_error();
                moved_mail = *moved;
            }
        }
        // This replaces the local store file; when the write fails the open session stays as it
        // was, with its local mail back in place.
        auto saved = accounts::save_store_under_key(app.accounts_path, session->master_key, session->store);
        if (!saved) {
            if (moved_mail) {
                std::error_code ignored;
                std::filesystem::rename(moved_mail->second, moved_mail->first, ignored);
            }
            return saved.take_error();
        }
        previous = std::exchange(app.session, std::move(session));
    }
    return nlohmann::json{{"accounts", std::move(views)}, {"unlocked", true}};
}

}  // namespace app_lib
