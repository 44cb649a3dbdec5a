#pragma once
// The single entry point of every request of the page: splits off the query, matches method and
// path exactly against the route table and runs the branch of that pair.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "request_helpers.hpp"
#include "result.hpp"
#include "state.hpp"

namespace app_lib {

// One request as the branches see it. The body is null when the page sent none.
struct Request {
    std::string method;
    std::string path;  // the path part, without the query
    QueryMap query;
    nlohmann::json body;
};

using Answer = dravenor::Result<nlohmann::json>;
using RouteHandler = Answer (*)(AppInner& app, Request& request);

struct RouteEntry {
    const char* method;
    const char* path;
    RouteHandler handler;
};

// The complete table of method and path pairs that the router answers.
std::span<const RouteEntry> route_table();

// Answers one request with a JSON object, or fails with the branch's error text; a pair that is
// not in the table fails with "Unbekannte Route: " + method + " " + path part. An error text is
// valid UTF-8 (each invalid sequence becomes U+FFFD). GET "/api/newmail", and GET
// "/api/mailboxes" per account id, run at most once at a time in the app: a call that finds one
// under way gets that call's answer. Never throws.
Answer route(AppInner& app, std::string_view method, std::string_view path, nlohmann::json body);

// The compact text of an answer, keys sorted, invalid UTF-8 replaced.
std::string answer_text(const nlohmann::json& answer);

}  // namespace app_lib
