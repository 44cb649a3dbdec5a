// Account, contact and calendar-subscription routes, the agenda and event creation.
//
// The routes that change the store hold the session lock from the session check through the
// save, so two of them never interleave and the file always follows the order in which they ran.
// The routes that go to the network copy what they need and let go of the lock first.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_form.hpp"
#include "accounts.hpp"
#include "calendar.hpp"
#include "http.hpp"
#include "imap_client.hpp"
#include "json_record.hpp"
#include "localstore.hpp"
#include "pop3_client.hpp"
#include "request_helpers.hpp"
#include "routes.hpp"
#include "text.hpp"
#include "tls.hpp"

namespace app_lib {
namespace {

using dravenor::fail;
namespace accounts = dravenor::accounts;
namespace calendar = dravenor::calendar;
namespace json = dravenor::json;

constexpr const char* new_calendar_color = "#2f9e57";
constexpr std::uint64_t agenda_days = 45;
constexpr std::int64_t default_event_ms = 3'600'000;
constexpr const char* event_time_zone = "Europe/Zurich";

// The store as it now stands in the session, written to the file. The session's master key is
// the derivation of its passphrase and the store's salt, so sealing with it gives the file a
// fresh derivation would, without holding the lock for one. The caller holds the lock.
Answer save(AppInner& app, nlohmann::json answer) {
    auto saved = accounts::save_store_under_key(app.accounts_path, app.session->master_key, app.session->store);
    if (!saved) return saved.take_error();
    return answer;
}

const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// A JSON string member, or nullptr for an absent member or one of another type.
const std::string* string_member(const nlohmann::json& body, const char* key) {
    const auto* value = member(body, key);
    if (!value || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const nlohmann::json& body, const char* key) {
    const auto* value = member(body, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// An hour after the start, held at the largest instant instead of overflowing.
std::int64_t one_hour_after(std::int64_t start) {
    if (start > std::numeric_limits<std::int64_t>::max() - default_event_ms) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return start + default_event_ms;
}

nlohmann::json account_views(const std::vector<accounts::Account>& list) {
    auto views = nlohmann::json::array();
    for (const auto& account : list) views.push_back(accounts::public_view(account));
    return views;
}

dravenor::http::Options http_options(const AppInner& app) { return {.anchors = app.anchors}; }

// Removes every entry whose id is exactly this one; the others keep their order.
template <class T>
void remove_by_id(std::vector<T>& list, const std::string& id) {
    std::erase_if(list, [&](const T& entry) { return entry.id == id; });
}

}  // namespace

Answer get_accounts(AppInner& app, Request&) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    return nlohmann::json{{"accounts", account_views(app.session->store.accounts)}};
}

Answer post_accounts(AppInner& app, Request& request) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    auto& store = app.session->store;

    // The body's id only selects the account being edited; a new account always gets a new id.
    std::optional<accounts::Account> existing;
    if (const auto* id = string_member(request.body, "id")) {
        if (const auto* stored = accounts::get_account(store, *id)) existing = *stored;
    }
    auto account = build_account(request.body, existing ? &*existing : nullptr);
    if (!account) return account.take_error();

    auto view = accounts::public_view(*account);
    accounts::upsert_account(store, std::move(*account));
    return save(app, nlohmann::json{{"account", std::move(view)}});
}

Answer delete_accounts(AppInner& app, Request& request) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    const auto* id = string_member(request.body, "id");
    if (!id) return fail("id fehlt");
    // The account's local POP3 mail stays on disk; only the store forgets the account. A sync
    // of it still running stops before it deletes more on the server, since nothing would show
    // what it stores from now on.
    if (auto dir = dravenor::localstore::account_dir(store_base(app.accounts_path), *id)) {
        dravenor::localstore::retire_account(*dir);
    }
    accounts::remove_account(app.session->store, *id);
    return save(app, nlohmann::json{{"ok", true}});
}

Answer post_accounts_test(AppInner& app, Request& request) {
    const auto* id = string_member(request.body, "id");
    if (!id) return fail("id fehlt");
    // The saved account, not the form: the page saves first and then tests.
    auto account = account_for(app, *id);
    if (!account) return account.take_error();

    dravenor::tls::Options options{.anchors = app.anchors};
    if (accounts::is_pop3(*account)) {
        auto result = dravenor::pop3_client::test_connection(*account, options);
        if (!result) return result.take_error();
        return json::to_value(*result);
    }
    auto result = dravenor::imap_client::test_connection(*account, options);
    if (!result) return result.take_error();
    return json::to_value(*result);
}

Answer get_contacts(AppInner& app, Request&) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    return nlohmann::json{{"contacts", json::to_value(app.session->store.contacts)}};
}

Answer post_contacts(AppInner& app, Request& request) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    std::string email = sstr(request.body, "email");
    // Only the check trims; the address is stored as sent.
    if (dravenor::text::trim(email).empty()) return fail("E-Mail fehlt");
    std::string name = sstr(request.body, "name");
    std::string id = sstr(request.body, "id");

    auto& contacts = app.session->store.contacts;
    if (!id.empty()) {
        // An id that no contact has changes nothing; it never creates a contact.
        auto it = std::find_if(contacts.begin(), contacts.end(),
                               [&](const accounts::Contact& contact) { return contact.id == id; });
        if (it != contacts.end()) {
            it->name = std::move(name);
            it->email = std::move(email);
        }
    } else {
        auto new_id = accounts::new_account_id();
        if (!new_id) return new_id.take_error();
        contacts.push_back(accounts::Contact{.id = std::move(*new_id), .name = std::move(name), .email = std::move(email)});
    }
    return save(app, nlohmann::json{{"ok", true}});
}

Answer delete_contacts(AppInner& app, Request& request) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    remove_by_id(app.session->store.contacts, sstr(request.body, "id"));
    return save(app, nlohmann::json{{"ok", true}});
}

Answer get_calendars(AppInner& app, Request&) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    return nlohmann::json{{"calendars", json::to_value(app.session->store.calendars)}};
}

Answer post_calendars(AppInner& app, Request& request) {
    std::string name = sstr(request.body, "name");
    std::string url = sstr(request.body, "url");
    if (name.empty() || !(url.starts_with("http://") || url.starts_with("https://"))) {
        return fail("Name und gültige iCal-URL nötig");
    }
    // The feed is fetched before the lock is taken, so a slow feed holds up no other request.
    auto events = calendar::test_feed(url, http_options(app));
    if (!events) return events.take_error();

    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    auto id = accounts::new_account_id();
    if (!id) return id.take_error();
    accounts::Calendar subscription{
        .id = std::move(*id), .name = std::move(name), .url = std::move(url), .color = new_calendar_color};
    auto value = json::to_value(subscription);
    app.session->store.calendars.push_back(std::move(subscription));
    return save(app, nlohmann::json{{"calendar", std::move(value)}, {"events", *events}});
}

Answer delete_calendars(AppInner& app, Request& request) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    remove_by_id(app.session->store.calendars, sstr(request.body, "id"));
    return save(app, nlohmann::json{{"ok", true}});
}

namespace {

dravenor::Result<std::vector<accounts::Calendar>> copy_calendars(AppInner& app) {
    std::lock_guard lock(app.session_mutex);
    if (!app.session) return fail(locked_text);
    return app.session->store.calendars;
}

}  // namespace

Answer get_agenda(AppInner& app, Request&) {
    auto calendars = copy_calendars(app);
    if (!calendars) return calendars.take_error();
    return json::to_value(calendar::fetch_agenda(*calendars, agenda_days, http_options(app)));
}

Answer post_calendar_event(AppInner& app, Request& request) {
    auto calendars = copy_calendars(app);
    if (!calendars) return calendars.take_error();
    std::string title = sstr(request.body, "title");
    auto start = int64_member(request.body, "startMs");
    if (!start) return fail("Startzeit fehlt");
    std::int64_t end = int64_member(request.body, "endMs").value_or(one_hour_after(*start));
    if (end <= *start) end = one_hour_after(*start);
    std::string note = sstr(request.body, "note");

    auto name = calendar::create_calendar_event(*calendars, title, *start, end, note, event_time_zone,
                                                http_options(app));
    if (!name) return name.take_error();
    return nlohmann::json{{"calendar", std::move(*name)}, {"ok", true}};
}

}  // namespace app_lib
