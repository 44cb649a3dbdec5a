#include "settings.hpp"

#include <cstdlib>

namespace app_lib {
namespace {

constexpr std::string_view scheme = "https://";
constexpr std::string_view identity_path = "/api/identity";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters, digits, "-" and "." only: no user name or password (which would travel with every
// request), no white space, no percent escapes that could name another host once decoded.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
        if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    return true;
}

bool is_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool is_authority(std::string_view authority) {
    std::string_view host = authority;
    auto bracket = authority.rfind(']');
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        if (!is_port(authority.substr(colon + 1))) return false;
        host = authority.substr(0, colon);
    }
    return is_host_name(host) || is_ipv6_literal(host);
}

bool is_identity_url(std::string_view url) {
    if (!url.starts_with(scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // The path must be the whole remainder: a query or fragment would end up inside the
    // endpoint URLs that the client builds by appending "/salt", "/get" and "/put".
    return is_authority(rest.substr(0, slash)) && rest.substr(slash) == identity_path;
}

}  // namespace

std::string quelt_url_from(std::optional<std::string_view> override_value) {
    if (override_value && is_identity_url(*override_value)) return std::string(*override_value);
    return default_quelt_url;
}

std::string quelt_base_url() {
    const char* value = std::getenv(quelt_url_variable);
    if (!value) return quelt_url_from(std::nullopt);
    return quelt_url_from(std::string_view(value));
}

}  // namespace app_lib
