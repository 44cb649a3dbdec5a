/*
 * Decodes GET query strings and reads request-body members for the router, giving an empty or
 * absent value instead of failing. parse_query splits the text into pieces and passes each side
 * through pct_decode, which builds raw bytes and then makes them valid UTF-8 with utf8_lossy.
 * portval and str_list each accept either a JSON value of the natural type or a text form.
 */
#include "request_helpers.hpp"

#include "text.hpp"

namespace app_lib {
namespace {

// A result of -1 marks a non-hex character, which makes pct_decode keep the "%" literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string pct_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: "%4" at the end stays as it is, and "%zz" keeps
        // the "%" and goes on with "z".
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For example, "%C3%A9" adds bytes 0xC3 and 0xA9 one at a time; they are checked
                // as UTF-8 only at the end.
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Only a literal "+" becomes a space; "%2B" has already been decoded above to "+".
        bytes += c == '+' ? ' ' : c;
    }
    return dravenor::text::utf8_lossy(bytes);
}

QueryMap parse_query(std::string_view query) {
    QueryMap out;
    std::size_t start = 0;
    // Using <= visits the piece after a trailing "&". Empty pieces, as in "a&&b", are skipped, and
    // a piece without "=" gets the value "".
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string key = pct_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? "" : pct_decode(piece.substr(eq + 1));
            out[std::move(key)] = std::move(value);
        }
        start = amp + 1;
    }
    return out;
}

std::string query_param(const QueryMap& query, std::string_view name) {
    auto it = query.find(std::string(name));
    return it == query.end() ? "" : it->second;
}

std::string sstr(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return "";
    auto it = body.find(std::string(key));
    if (it == body.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::optional<std::uint16_t> portval(const nlohmann::json& value) {
    // A negative integer or one above 65535 gives none; a floating-point number fails the string
    // test below.
    if (value.is_number_unsigned() || value.is_number_integer()) {
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return std::nullopt;
        auto v = value.get<std::uint64_t>();
        if (v > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    // One optional "+" is allowed, then digits only, so "" and "+" give none. The check after each
    // digit stops "70000" at its fifth digit and keeps v within 32 bits.
    std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// For example, " a, ,b," gives ["a","b"]. Non-string array items are skipped, and null or any
// other JSON type gives an empty list.
std::vector<std::string> str_list(const nlohmann::json* value) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    auto keep = [&](std::string_view piece) {
        std::string trimmed = dravenor::text::trim(piece);
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
    };
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        std::size_t start = 0;
        while (true) {
            std::size_t comma = s.find(',', start);
            keep(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (value->is_array()) {
        for (const auto& item : *value)
            if (item.is_string()) keep(item.get_ref<const std::string&>());
    }
    return out;
}

}  // namespace app_lib
