// Actions on one message: read state, flag, move, junk, archive, delete, labels.
//
// For an IMAP account each action is one operation of the IMAP client on the folder exactly as
// the page sent it; for a POP3 account the read mark, the flag and deletion work on the local
// message store, and the folder and keyword actions are refused before anything else is read.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "accounts.hpp"
#include "imap_client.hpp"
#include "localstore.hpp"
#include "routes.hpp"
#include "vault.hpp"

namespace app_lib {
namespace {

using dravenor::fail;
using dravenor::Result;
using dravenor::Status;
namespace accounts = dravenor::accounts;
namespace imap_client = dravenor::imap_client;
namespace localstore = dravenor::localstore;
namespace vault = dravenor::vault;

constexpr const char* missing_uid_text = "uid fehlt";
constexpr const char* move_refused_text = "Verschieben ist bei POP3-Konten nicht verfügbar";
constexpr const char* junk_refused_text = "Junk-Ordner gibt es nur bei IMAP-Konten";
constexpr const char* archive_refused_text = "Archivieren ist bei POP3-Konten nicht verfügbar";
constexpr const char* label_refused_text = "Schlagwörter gibt es aktuell nur bei IMAP-Konten";

const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// The body's "uid": a JSON integer from 0 to 4294967295 (no text, no fraction), else none.
std::optional<std::uint32_t> body_uid(const nlohmann::json& body) {
    const auto* value = member(body, "uid");
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    return std::nullopt;
}

// A switch of the body that is on unless it is exactly the JSON value false.
bool on_unless_false(const nlohmann::json& body, const char* key) {
    const auto* value = member(body, key);
    return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

// A switch of the body that is on only when it is exactly the JSON value true.
bool only_when_true(const nlohmann::json& body, const char* key) {
    const auto* value = member(body, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

Answer done(Status status) {
    if (!status) return status.take_error();
    return nlohmann::json{{"ok", true}};
}

// The first three checks of every action: account, the POP3 refusal (for actions that have one)
// and the uid. The account, the master key and the store's directory come from one hold of the
// session lock.
struct Target {
    std::unique_ptr<AccountAccess> access;
    const accounts::Account& account() const { return access->account; }
    std::uint32_t uid = 0;
};

Result<Target> find_target(AppInner& app, const Request& request, const char* pop3_refusal) {
    auto access = account_access(app, sstr(request.body, "id"));
    if (!access) return access.take_error();
    if (pop3_refusal != nullptr && accounts::is_pop3((*access)->account)) return fail(pop3_refusal);
    auto uid = body_uid(request.body);
    if (!uid) return fail(missing_uid_text);
    return Target{std::move(*access), *uid};
}

// Runs one change on the account's part of the local store. Fails with the store's text for an
// id that is no directory name, or with the change's own text.
template <class Change>
Status on_local_store(const Target& target, Change change) {
    auto dir = localstore::account_dir(target.access->base, target.account().id);
    if (!dir) return dir.take_error();
    return change(target.access->key, *dir);
}

// Junk and archive: the message goes to the folder of the role, which is answered.
Answer move_to_role(AppInner& app, Request& request, const char* pop3_refusal, std::string_view role) {
    auto target = find_target(app, request, pop3_refusal);
    if (!target) return target.take_error();
    auto folder = imap_client::move_to_special(target->account(), sstr(request.body, "mailbox"), target->uid, role,
                                               mail_options(app));
    if (!folder) return folder.take_error();
    return nlohmann::json{{"ok", true}, {"target", *folder}};
}

}  // namespace

Answer post_message_flag(AppInner& app, Request& request) {
    auto target = find_target(app, request, nullptr);
    if (!target) return target.take_error();
    bool seen = on_unless_false(request.body, "seen");
    if (accounts::is_pop3(target->account())) {
        return done(on_local_store(*target, [&](const vault::Key& key, const std::string& dir) {
            return localstore::set_seen(key, dir, target->uid, seen);
        }));
    }
    return done(imap_client::flag_seen(target->account(), sstr(request.body, "mailbox"), target->uid, seen,
                                       mail_options(app)));
}

Answer post_message_star(AppInner& app, Request& request) {
    auto target = find_target(app, request, nullptr);
    if (!target) return target.take_error();
    bool flagged = on_unless_false(request.body, "flagged");
    if (accounts::is_pop3(target->account())) {
        return done(on_local_store(*target, [&](const vault::Key& key, const std::string& dir) {
            return localstore::set_flagged(key, dir, target->uid, flagged);
        }));
    }
    return done(imap_client::flag_flagged(target->account(), sstr(request.body, "mailbox"), target->uid, flagged,
                                          mail_options(app)));
}

Answer post_message_move(AppInner& app, Request& request) {
    auto target = find_target(app, request, move_refused_text);
    if (!target) return target.take_error();
    return done(imap_client::move_message(target->account(), sstr(request.body, "mailbox"), target->uid,
                                          sstr(request.body, "target"), mail_options(app)));
}

Answer post_message_junk(AppInner& app, Request& request) {
    return move_to_role(app, request, junk_refused_text, "junk");
}

Answer post_message_archive(AppInner& app, Request& request) {
    return move_to_role(app, request, archive_refused_text, "archive");
}

Answer post_message_delete(AppInner& app, Request& request) {
    auto target = find_target(app, request, nullptr);
    if (!target) return target.take_error();
    if (accounts::is_pop3(target->account())) {
        // The store remembers the uid, so a copy the server still holds is not fetched again.
        return done(on_local_store(*target, [&](const vault::Key& key, const std::string& dir) {
            return localstore::remove(key, dir, target->uid);
        }));
    }
    auto mailbox = sstr(request.body, "mailbox");
    if (only_when_true(request.body, "permanent")) {
        return done(imap_client::delete_message(target->account(), mailbox, target->uid, mail_options(app)));
    }
    auto trash = imap_client::move_to_special(target->account(), mailbox, target->uid, "trash", mail_options(app));
    if (!trash) return trash.take_error();
    return nlohmann::json{{"ok", true}};
}

Answer post_message_label(AppInner& app, Request& request) {
    auto target = find_target(app, request, label_refused_text);
    if (!target) return target.take_error();
    return done(imap_client::set_keyword(target->account(), sstr(request.body, "mailbox"), target->uid,
                                         sstr(request.body, "label"), on_unless_false(request.body, "on"),
                                         mail_options(app)));
}

}  // namespace app_lib
