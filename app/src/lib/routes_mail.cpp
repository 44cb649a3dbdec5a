// Mail listing routes: folders, message lists, search, the unified inbox, the new-mail poll and one message.
//
// An IMAP account is asked over the network, each call on a connection of its own; a POP3
// account is answered from the local message store, which the POP3 sync fills beforehand. The
// session lock is held only while copying out of the session, never during network traffic or a
// read of the local store.

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "accounts.hpp"
#include "imap_client.hpp"
#include "json_record.hpp"
#include "localstore.hpp"
#include "message_render.hpp"
#include "routes.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace app_lib {
namespace {

using dravenor::fail;
using dravenor::Result;
namespace accounts = dravenor::accounts;
namespace imap_client = dravenor::imap_client;
namespace localstore = dravenor::localstore;
namespace vault = dravenor::vault;

constexpr std::string_view default_folder = "INBOX";
constexpr unsigned default_list_size = 40;
constexpr std::uint64_t smallest_list_size = 10;
constexpr std::uint64_t largest_list_size = 500;
constexpr unsigned search_hits = 50;
constexpr std::size_t unified_per_account = 15;
constexpr const char* pop3_folder_name = "Posteingang";
constexpr const char* bad_uid_text = "uid ungültig";

// A copy of the master key that is wiped when the request is done with it.
struct KeyCopy {
    vault::Key key{};
    KeyCopy() = default;
    explicit KeyCopy(const vault::Key& from) : key(from) {}
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    ~KeyCopy() { vault::wipe(key.data(), key.size()); }
};

// An unsigned decimal number with an optional single leading "+" and nothing else; none for an
// empty text, any other character or a value beyond 64 bits.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The list size of GET "/api/inbox": 40 when unreadable, otherwise clamped to 10..500.
unsigned list_size(std::string_view limit) {
    auto value = read_decimal(limit);
    if (!value) return default_list_size;
    if (*value < smallest_list_size) return static_cast<unsigned>(smallest_list_size);
    if (*value > largest_list_size) return static_cast<unsigned>(largest_list_size);
    return static_cast<unsigned>(*value);
}

std::string folder_or_inbox(const std::string& mailbox) {
    return mailbox.empty() ? std::string(default_folder) : mailbox;
}

// Full Unicode lower-case mapping, independent of any locale setting.
std::string lower(std::string_view text) {
    auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

bool pop3_search_match(const localstore::StoredHead& head, const std::string& lowered_query) {
    return lower(head.from).find(lowered_query) != std::string::npos ||
           lower(head.subject).find(lowered_query) != std::string::npos;
}

nlohmann::json pop3_search_row(const localstore::StoredHead& head) {
    nlohmann::json row = nlohmann::json::object();
    row["uid"] = head.num;
    row["from"] = head.from;
    row["fromEmail"] = "";
    row["subject"] = head.subject;
    row["date"] = head.date;
    row["seen"] = head.seen;
    row["flagged"] = head.flagged;
    return row;
}

nlohmann::json pop3_inbox_row(const localstore::StoredHead& head) {
    auto row = pop3_search_row(head);
    row["answered"] = false;
    return row;
}

nlohmann::json unified_row(const accounts::Account& account, nlohmann::json row) {
    row["acct"] = account.id;
    row["acctLabel"] = account.label;
    row["mailbox"] = default_folder;
    return row;
}

nlohmann::json unified_row(const accounts::Account& account, const imap_client::MsgHead& head) {
    nlohmann::json row = nlohmann::json::object();
    row["uid"] = head.uid;
    row["from"] = head.from;
    row["fromEmail"] = head.from_email;
    row["subject"] = head.subject;
    row["date"] = head.date;
    row["seen"] = head.seen;
    row["flagged"] = head.flagged;
    return unified_row(account, std::move(row));
}

nlohmann::json message_rows(const std::vector<imap_client::MsgHead>& heads) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& head : heads) rows.push_back(dravenor::json::to_value(head));
    return nlohmann::json{{"messages", std::move(rows)}};
}

// The accounts (and the master key) as they are now; fails with "locked" without a session.
struct SessionCopy {
    std::vector<accounts::Account> accounts;
    KeyCopy key;
};

// Jobs on threads of their own, so that the slowest server, not the sum of all, decides how long
// a request over every account takes. The threads are joined before the object goes; a job
// whose thread cannot be started runs at once on the caller's thread. A job that throws (out of
// memory) is stopped there, leaving its result unset.
class Concurrent {
public:
    Concurrent() = default;
    Concurrent(const Concurrent&) = delete;
    Concurrent& operator=(const Concurrent&) = delete;
    ~Concurrent() { wait(); }

    void start(const std::function<void()>& job) {
        auto guarded = [job] {
            try {
                job();
            } catch (...) {
            }
        };
        try {
            threads_.emplace_back(guarded);
        } catch (const std::system_error&) {
            guarded();
        }
    }

    void wait() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

Result<std::unique_ptr<SessionCopy>> copy_session(AppInner& app) {
    auto copy = std::make_unique<SessionCopy>();
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    copy->accounts = app.session->store.accounts;
    copy->key.key = app.session->master_key;
    return copy;
}

}  // namespace

Answer get_mailboxes(AppInner& app, Request& request) {
    auto account = account_for(app, query_param(request.query, "id"));
    if (!account) return account.take_error();
    nlohmann::json entries = nlohmann::json::array();
    if (accounts::is_pop3(*account)) {
        entries.push_back(
            nlohmann::json{{"name", pop3_folder_name}, {"path", default_folder}, {"specialUse", "\\Inbox"}});
        return nlohmann::json{{"mailboxes", std::move(entries)}};
    }
    auto mailboxes = imap_client::list_mailboxes(*account, mail_options(app));
    if (!mailboxes) return mailboxes.take_error();
    for (const auto& mailbox : *mailboxes) entries.push_back(imap_client::mailbox_json(mailbox));
    return nlohmann::json{{"mailboxes", std::move(entries)}};
}

Answer get_inbox(AppInner& app, Request& request) {
    auto access = account_access(app, query_param(request.query, "id"));
    if (!access) return access.take_error();
    const auto* account = &(*access)->account;
    if (accounts::is_pop3(*account)) {
        auto dir = localstore::account_dir((*access)->base, account->id);
        if (!dir) return dir.take_error();
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& head : localstore::list_heads((*access)->key, *dir)) {
            rows.push_back(pop3_inbox_row(head));
        }
        return nlohmann::json{{"messages", std::move(rows)}};
    }
    auto folder = folder_or_inbox(query_param(request.query, "mailbox"));
    auto size = list_size(query_param(request.query, "limit"));
    auto heads = imap_client::list_messages(*account, folder, size, mail_options(app));
    if (!heads) return heads.take_error();
    return message_rows(*heads);
}

Answer get_search(AppInner& app, Request& request) {
    auto access = account_access(app, query_param(request.query, "id"));
    if (!access) return access.take_error();
    const auto* account = &(*access)->account;
    auto query = query_param(request.query, "q");
    if (dravenor::text::trim(query).empty()) return nlohmann::json{{"messages", nlohmann::json::array()}};
    if (accounts::is_pop3(*account)) {
        auto dir = localstore::account_dir((*access)->base, account->id);
        if (!dir) return dir.take_error();
        auto lowered = lower(query);
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& head : localstore::list_heads((*access)->key, *dir)) {
            if (pop3_search_match(head, lowered)) rows.push_back(pop3_search_row(head));
        }
        return nlohmann::json{{"messages", std::move(rows)}};
    }
    auto folder = folder_or_inbox(query_param(request.query, "mailbox"));
    auto heads = imap_client::search(*account, folder, query, search_hits, mail_options(app));
    if (!heads) return heads.take_error();
    return message_rows(*heads);
}

Answer get_unified(AppInner& app, Request&) {
    auto copy = copy_session(app);
    if (!copy) return copy.take_error();
    auto base = store_base(app.accounts_path);
    const auto& list = (*copy)->accounts;
    // Every IMAP account at once: a dead server costs one time-out, not one per account.
    std::vector<std::optional<Result<std::vector<imap_client::MsgHead>>>> imap_heads(list.size());
    Concurrent queries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (accounts::is_pop3(list[i])) continue;
        queries.start([&, i] {
            imap_heads[i] = imap_client::list_messages(list[i], default_folder, unified_per_account, mail_options(app));
        });
    }
    queries.wait();
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& account = list[i];
        if (accounts::is_pop3(account)) {
            // An id that cannot name a store directory has no stored mail to show.
            auto dir = localstore::account_dir(base, account.id);
            if (!dir) continue;
            auto heads = localstore::list_heads((*copy)->key.key, *dir);
            if (heads.size() > unified_per_account) heads.resize(unified_per_account);
            for (const auto& head : heads) rows.push_back(unified_row(account, pop3_search_row(head)));
            continue;
        }
        // One unreachable server must not empty the whole view: its account is left out.
        const auto& heads = imap_heads[i];
        if (!heads || !*heads) continue;
        for (const auto& head : **heads) rows.push_back(unified_row(account, head));
    }
    return nlohmann::json{{"messages", std::move(rows)}};
}

Answer get_newmail(AppInner& app, Request&) {
    auto copy = copy_session(app);
    if (!copy) return copy.take_error();
    const auto& list = (*copy)->accounts;
    // Every IMAP account at once, as in the unified inbox.
    std::vector<std::uint32_t> imap_counts(list.size(), 0);
    Concurrent queries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (accounts::is_pop3(list[i])) continue;
        queries.start([&, i] {
            // The poll is a hint; a server that does not answer counts as nothing new.
            auto unseen = imap_client::unseen_count(list[i], default_folder, mail_options(app));
            if (unseen) imap_counts[i] = *unseen;
        });
    }
    queries.wait();
    nlohmann::json per_account = nlohmann::json::object();
    // Wider than one count, so that many accounts cannot wrap the sum.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& account = list[i];
        std::uint32_t count = imap_counts[i];
        if (accounts::is_pop3(account)) {
            // The key of the session the accounts were copied from, never one unlocked since.
            auto dir = localstore::account_dir(store_base(app.accounts_path), account.id);
            if (dir) {
                for (const auto& head : localstore::list_heads((*copy)->key.key, *dir)) {
                    if (!head.seen) ++count;
                }
            }
        }
        per_account[account.id] = count;
        total += count;
    }
    return nlohmann::json{{"perAccount", std::move(per_account)}, {"unseen", total}};
}

Answer get_message(AppInner& app, Request& request) {
    auto access = account_access(app, query_param(request.query, "id"));
    if (!access) return access.take_error();
    const auto* account = &(*access)->account;
    auto uid = read_decimal(query_param(request.query, "uid"));
    if (!uid || *uid > std::numeric_limits<std::uint32_t>::max()) return fail(bad_uid_text);
    auto number = static_cast<std::uint32_t>(*uid);
    if (accounts::is_pop3(*account)) {
        auto dir = localstore::account_dir((*access)->base, account->id);
        if (!dir) return dir.take_error();
        auto raw = localstore::read_raw((*access)->key, *dir, number);
        if (!raw) return raw.take_error();
        auto message = imap_client::build_msg_full(*account, number, *raw);
        if (!message) return message.take_error();
        // Read only once it could be shown; a mark that cannot be saved does not hide the message.
        (void)localstore::set_seen((*access)->key, *dir, number, true);
        return nlohmann::json{{"message", imap_client::to_value(*message)}};
    }
    auto folder = folder_or_inbox(query_param(request.query, "mailbox"));
    auto message = imap_client::fetch_message(*account, folder, number, mail_options(app));
    if (!message) return message.take_error();
    return nlohmann::json{{"message", imap_client::to_value(*message)}};
}

}  // namespace app_lib
