// Base64: encoding then decoding gives the bytes back, and whatever the strict decoder accepts
// encodes back to exactly the same text (one spelling per value). A refusal names a byte that
// really stands at the offset it gives, and blames an "=" only when that "=" is no padding: a
// symbol follows it, or it is one "=" too many at the end. Anything else after the padding
// (a line break, say) is the byte to blame.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "fuzz_support.hpp"

namespace {

bool is_symbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::optional<unsigned long> number(std::string_view digits) {
    unsigned long value = 0;
    auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (code != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// "<prefix><byte>, offset <n>." with the byte at that offset of the text.
bool names_byte_at_offset(std::string_view error, std::string_view prefix, std::string_view text, bool symbol) {
    if (!error.starts_with(prefix) || !error.ends_with(".")) return false;
    std::string_view rest = error.substr(prefix.size(), error.size() - prefix.size() - 1);
    std::size_t comma = rest.find(", offset ");
    if (comma == std::string_view::npos) return false;
    auto byte = number(rest.substr(0, comma));
    auto offset = number(rest.substr(comma + 9));
    if (!byte || !offset || *offset >= text.size() || static_cast<unsigned char>(text[*offset]) != *byte) return false;
    if (is_symbol(static_cast<unsigned char>(*byte)) != symbol) return false;
    if (*byte != '=') return true;
    std::string_view after = text.substr(*offset);
    bool symbol_follows = false;
    for (char c : after) symbol_follows = symbol_follows || is_symbol(static_cast<unsigned char>(c));
    return symbol_follows || after.find_first_not_of('=') == std::string_view::npos;
}

// "Invalid input length: <n>" with n no more than the text's length.
bool names_length(std::string_view error, std::string_view text) {
    constexpr std::string_view prefix = "Invalid input length: ";
    if (!error.starts_with(prefix)) return false;
    auto length = number(error.substr(prefix.size()));
    return length && *length <= text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dravenor;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string encoded = base64::encode(data, size);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    auto back = base64::decode(encoded);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == base64::Bytes(data, data + size));

    auto decoded = base64::decode(input);
    if (decoded) {
        FUZZ_CHECK(base64::encode(*decoded) == input);
        return 0;
    }
    const std::string& error = decoded.error();
    FUZZ_CHECK(names_byte_at_offset(error, "Invalid symbol ", input, false) ||
               names_byte_at_offset(error, "Invalid last symbol ", input, true) ||
               names_length(error, input) ||
               error == "Invalid padding");
    return 0;
}
