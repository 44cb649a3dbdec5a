#pragma once
// The page's side of the shell, apart from GTK: reading the arguments of the two commands, and
// deciding which addresses the view may show and which go to the desktop instead.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace app_lib {

// The scheme and host under which the embedded page is served: "dravenor://app/index.html".
inline constexpr const char* app_scheme = "dravenor";
inline constexpr const char* app_origin = "dravenor://app";
inline constexpr const char* app_start_uri = "dravenor://app/index.html";

// The content policy the page is served with. Scripts come only from app.js (no inline code, no
// eval); the page connects nowhere, embeds no objects and no frames but its own srcdoc frames
// (which need no source), and submits no forms. The reader's srcdoc frame inherits this policy,
// so images may come over http and https, which the reader asks for only when the user wants a
// mail's remote images. Styles are inline, in the page and in mails.
inline constexpr const char* page_policy =
    "default-src 'none'; script-src dravenor://app/app.js; style-src 'unsafe-inline'; "
    "img-src dravenor://app data: http: https:; connect-src 'none'; object-src 'none'; frame-src 'none'; "
    "font-src 'none'; media-src 'none'; form-action 'none'; base-uri 'none'";

struct ApiCall {
    std::string method;
    std::string path;
    nlohmann::json body;  // null when absent or null
};

// Reads the arguments of "api_call"; fails with the argument error when "method" or "path" is
// missing or not a text, or the arguments are not an object.
dravenor::Result<ApiCall> read_api_call(nlohmann::json args);

// Reads the argument "id" of "account_logo"; fails with the argument error when it is missing
// or not a text.
dravenor::Result<std::string> read_logo_id(const nlohmann::json& args);

// The shell's answer to a command name it does not know.
std::string unknown_command_text(std::string_view command);

// True when the address belongs to the embedded page (scheme and host match exactly).
bool is_app_uri(std::string_view uri);

enum class Navigation {
    Allow,    // the app's own page, or a srcdoc frame of it
    Desktop,  // http, https or mailto: handed to the desktop's default handler
    Refuse,   // everything else
};

// Where a navigation to this address goes. "about:srcdoc" is allowed for the page's own frames
// (the bridge still answers only the app's own page); "about:blank" is refused, in the window
// and in frames alike, since the two cannot be told apart when the decision is made.
Navigation classify_navigation(std::string_view uri);

}  // namespace app_lib
