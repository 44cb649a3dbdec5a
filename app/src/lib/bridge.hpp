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
    Allow,    // the app's own page, or an empty frame of it
    Desktop,  // http, https or mailto: handed to the desktop's default handler
    Refuse,   // everything else
};

// Where a navigation to this address goes. Empty frames ("about:blank", "about:srcdoc") are
// allowed for the page's own frames; the bridge still answers only the app's own page.
Navigation classify_navigation(std::string_view uri);

}  // namespace app_lib
