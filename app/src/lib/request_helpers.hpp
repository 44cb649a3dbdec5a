#pragma once
// Reading the router's inputs: the query string of a GET path and the members of a request
// body. None of these fail; malformed input gives the empty default.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib {

using QueryMap = std::map<std::string, std::string>;

// Splits on "&" and the first "=", decodes both sides; a later key replaces an earlier one.
QueryMap parse_query(std::string_view query);

// Percent-decoding with "+" as a space; a "%" without two hex digits stays; invalid UTF-8
// becomes U+FFFD.
std::string pct_decode(std::string_view text);

// The value of the key, or "".
std::string query_param(const QueryMap& query, std::string_view name);

// The member as text when it is a JSON string, else "".
std::string sstr(const nlohmann::json& body, std::string_view key);

// A port from a JSON integer 0..65535 or a text of digits with an optional leading "+".
std::optional<std::uint16_t> portval(const nlohmann::json& value);

// A comma list (text) or an array of texts, trimmed, empty entries dropped.
std::vector<std::string> str_list(const nlohmann::json* value);

}  // namespace app_lib
