// The query string of a GET path: any text splits into valid UTF-8 keys and values, and a value
// written with percent-escapes for every byte (as a page's encodeURIComponent would, in either
// case of hex digits) reads back as the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "request_helpers.hpp"

namespace {

std::string escape_every_byte(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    for (const auto& [key, value] : app_lib::parse_query(input)) {
        FUZZ_CHECK(fuzz::is_utf8(key));
        FUZZ_CHECK(fuzz::is_utf8(value));
    }
    std::string decoded = app_lib::pct_decode(input);
    FUZZ_CHECK(fuzz::is_utf8(decoded));
    FUZZ_CHECK(decoded.size() <= 3 * input.size());

    std::string text = dravenor::text::utf8_lossy(input);
    for (bool upper : {false, true}) {
        std::string escaped = escape_every_byte(input, upper);
        FUZZ_CHECK(app_lib::pct_decode(escaped) == text);
        auto query = app_lib::parse_query("a=1&key=" + escaped + "&z");
        FUZZ_CHECK(app_lib::query_param(query, "key") == text);
        FUZZ_CHECK(app_lib::query_param(query, "a") == "1");
        FUZZ_CHECK(query.count("z") == 1 && query.at("z").empty());
    }
    return 0;
}
