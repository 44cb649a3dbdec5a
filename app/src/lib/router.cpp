#include "router.hpp"

#include <array>
#include <optional>
#include <exception>
#include <new>

#include "json_record.hpp"
#include "routes.hpp"
#include "text.hpp"

namespace app_lib {
namespace {

constexpr std::array<RouteEntry, 36> routes{{
    {"GET", "/api/status", get_status},
    {"POST", "/api/unlock", post_unlock},
    {"POST", "/api/lock", post_lock},
    {"POST", "/api/reset", post_reset},
    {"GET", "/api/accounts", get_accounts},
    {"POST", "/api/accounts", post_accounts},
    {"DELETE", "/api/accounts", delete_accounts},
    {"POST", "/api/accounts/test", post_accounts_test},
    {"GET", "/api/contacts", get_contacts},
    {"POST", "/api/contacts", post_contacts},
    {"DELETE", "/api/contacts", delete_contacts},
    {"GET", "/api/calendars", get_calendars},
    {"POST", "/api/calendars", post_calendars},
    {"DELETE", "/api/calendars", delete_calendars},
    {"GET", "/api/agenda", get_agenda},
    {"POST", "/api/calendar/event", post_calendar_event},
    {"POST", "/api/quelt/login", post_quelt_login},
    {"POST", "/api/quelt/connect", post_quelt_connect},
    {"GET", "/api/mailboxes", get_mailboxes},
    {"GET", "/api/inbox", get_inbox},
    {"GET", "/api/search", get_search},
    {"GET", "/api/unified", get_unified},
    {"GET", "/api/newmail", get_newmail},
    {"GET", "/api/message", get_message},
    {"POST", "/api/message/flag", post_message_flag},
    {"POST", "/api/message/star", post_message_star},
    {"POST", "/api/message/move", post_message_move},
    {"POST", "/api/message/junk", post_message_junk},
    {"POST", "/api/message/archive", post_message_archive},
    {"POST", "/api/message/delete", post_message_delete},
    {"POST", "/api/message/label", post_message_label},
    {"POST", "/api/attachment/data", post_attachment_data},
    {"POST", "/api/attachment/save", post_attachment_save},
    {"POST", "/api/pop3/sync", post_pop3_sync},
    {"POST", "/api/draft/save", post_draft_save},
    {"POST", "/api/send", post_send},
}};

Answer dispatch(AppInner& app, std::string_view method, std::string_view path, nlohmann::json body) {
    auto question = path.find('?');
    Request request;
    request.method = std::string(method);
    request.path = std::string(path.substr(0, question));
    request.query = parse_query(question == std::string_view::npos ? std::string_view() : path.substr(question + 1));
    request.body = std::move(body);
    for (const auto& entry : routes) {
        if (request.method == entry.method && request.path == entry.path) return entry.handler(app, request);
    }
    return dravenor::fail("Unbekannte Route: " + request.method + " " + request.path);
}

Answer guarded_dispatch(AppInner& app, std::string_view method, std::string_view path, nlohmann::json body) {
    // The branches catch what they expect; this is the last guard so that a library exception
    // becomes an answer for the page instead of ending the process.
    try {
        return dispatch(app, method, path, std::move(body));
    } catch (const std::bad_alloc&) {
        return dravenor::fail("Nicht genug Speicher");
    } catch (const std::exception& error) {
        return dravenor::fail(error.what());
    }
}

// Error texts come from servers (IMAP NO and BYE texts), files and libraries in whatever bytes
// they hold; the page's bridge carries only UTF-8, and an answer it cannot carry never arrives.
// Answers themselves are cleaned when they are written out (answer_text).
Answer valid_text(Answer answer) {
    if (answer.ok()) return answer;
    return dravenor::fail(dravenor::text::utf8_lossy(answer.error()));
}

// The key of a call of which only one may run at a time in the whole app, if it is one: the
// new-mail poll, and the folder list of each account.
std::optional<std::string> shared_run_key(std::string_view method, std::string_view path) {
    if (method != "GET") return std::nullopt;
    auto question = path.find('?');
    auto part = path.substr(0, question);
    if (part == "/api/newmail") return std::string(part);
    if (part != "/api/mailboxes") return std::nullopt;
    auto query = parse_query(question == std::string_view::npos ? std::string_view() : path.substr(question + 1));
    return std::string(part) + "?id=" + query_param(query, "id");
}

}  // namespace

std::span<const RouteEntry> route_table() { return routes; }

Answer route(AppInner& app, std::string_view method, std::string_view path, nlohmann::json body) {
    std::string call;
    if (app.route_watch) call = std::string(method) + " " + std::string(path.substr(0, path.find('?')));
    auto watch = [&](char sign) {
        if (app.route_watch) app.route_watch(sign, call);
    };
    auto run = [&]() -> Answer {
        watch('+');
        auto answer = valid_text(guarded_dispatch(app, method, path, std::move(body)));
        watch('-');
        return answer;
    };
    auto key = shared_run_key(method, path);
    if (!key) return run();
    return app.shared_runs.run(*key, run, [&] { watch('='); });
}

std::string answer_text(const nlohmann::json& answer) { return dravenor::json::dump(answer); }

}  // namespace app_lib
