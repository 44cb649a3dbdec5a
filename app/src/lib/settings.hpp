#pragma once
// The program's one setting: where the identity service lives. There is no configuration file;
// the shell reads the setting once at start-up and keeps it in AppInner::quelt_url.

#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

// The built-in base URL; it names a reserved host, so nothing is sent anywhere until the
// environment names a real service.
inline constexpr const char* default_quelt_url = "https://identity.dravenor.invalid/api/identity";

// The environment variable that may override the built-in base URL.
inline constexpr const char* quelt_url_variable = "DRAVENOR_QUELT_URL";

// The base URL that an override gives: the override itself when it is an https URL of a host
// (a DNS name, an IPv4 address or a bracketed IPv6 address, optionally with a port) whose path
// is exactly "/api/identity", else the built-in default. Never fails.
std::string quelt_url_from(std::optional<std::string_view> override_value);

// The identity service's base URL for this process: quelt_url_from the environment variable
// DRAVENOR_QUELT_URL. Called once by the shell at start-up.
std::string quelt_base_url();

}  // namespace app_lib
