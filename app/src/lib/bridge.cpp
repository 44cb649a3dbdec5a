#include "bridge.hpp"

#include <algorithm>
#include <cctype>

namespace app_lib {
namespace {

std::string argument_error(std::string_view command, std::string_view key) {
    return "Ungültige Argumente für " + std::string(command) + ": „" + std::string(key) +
           "“ fehlt oder ist kein Text";
}

std::string lower_scheme(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return "";
    std::string scheme(uri.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

}  // namespace

dravenor::Result<ApiCall> read_api_call(nlohmann::json args) {
    if (!args.is_object()) return dravenor::fail(argument_error("api_call", "method"));
    ApiCall call;
    for (auto [key, out] : {std::pair{"method", &call.method}, std::pair{"path", &call.path}}) {
        auto found = args.find(key);
        if (found == args.end() || !found->is_string()) return dravenor::fail(argument_error("api_call", key));
        *out = found->get<std::string>();
    }
    auto body = args.find("body");
    if (body != args.end()) call.body = std::move(*body);
    return call;
}

dravenor::Result<std::string> read_logo_id(const nlohmann::json& args) {
    auto found = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || found == args.end() || !found->is_string()) {
        return dravenor::fail(argument_error("account_logo", "id"));
    }
    return found->get<std::string>();
}

std::string unknown_command_text(std::string_view command) {
    return "Unbekannter Befehl: " + std::string(command);
}

bool is_app_uri(std::string_view uri) {
    std::string_view origin = app_origin;
    if (uri.substr(0, origin.size()) != origin) return false;
    // The host must end here: "dravenor://app.evil/" or "dravenor://app@x/" is not the page.
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

Navigation classify_navigation(std::string_view uri) {
    if (is_app_uri(uri)) return Navigation::Allow;
    // The reader's frames are srcdoc frames, and only a frame can show one. An empty page, which
    // WebKit cannot tell apart for the window and for a frame here, would blank the window for
    // good; a frame refused it keeps the empty document it starts with.
    if (uri == "about:srcdoc") return Navigation::Allow;
    auto scheme = lower_scheme(uri);
    if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::Desktop;
    return Navigation::Refuse;
}

}  // namespace app_lib
