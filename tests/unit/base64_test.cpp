/*
 * Checks the base64 codec from four sides: the RFC 4648 vectors must round-trip, malformed inputs
 * must fail with exact messages, prefixes of all 256 byte values must round-trip, and every text
 * of up to 8 bytes over a five-byte alphabet must decode exactly as plain_rules_decode does.
 * plain_rules_decode applies the decoder's checks in a fixed order: stray bytes and stray "=",
 * then length, then padding, then leftover bits. Its error text is therefore the expected one for
 * each of the 488,281 generated inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base64.hpp"

using namespace dravenor;

namespace {

// Turns decoded bytes into a string so results compare directly with the char literals of the
// vectors.
std::string as_text(const base64::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// RFC 4648 section 10 test vectors.
TEST(Base64, RfcVectorsRoundTrip) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64::encode(std::string_view(plain)), encoded);
        auto decoded = base64::decode(encoded);
        // ASSERT rather than EXPECT: a failed decode must stop the loop before *decoded is read.
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Base64, StrictDecodingErrors) {
    struct Case {
        const char* input;
        const char* error;
    };
    // Order of faults, worked: in "Zg=*" the last symbol is g at offset 1, so the "=" at 2 is
    // padding and "*" at 3 is reported; in "Zg=*A" the A at 4 makes the "=" at 2 stray, and that
    // earlier offset is reported.
    const Case cases[] = {
        {"*AAA", "Invalid symbol 42, offset 0."},
        {"!AAAAAAAAAAAAAAAAAAAAA==", "Invalid symbol 33, offset 0."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        // An "=" is padding unless a symbol follows it; a stray byte after the padding is the fault.
        {"Zg==\n", "Invalid symbol 10, offset 4."},
        {"Zg=*", "Invalid symbol 42, offset 3."},
        {"Zg=*A", "Invalid symbol 61, offset 2."},
        {"AAAA===", "Invalid symbol 61, offset 4."},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto decoded = base64::decode(c.input);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    base64::Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Lengths 0, 37, ..., 222: seven prefixes whose lengths cover all three remainders modulo 3
    // (0, 1 and 2 for 0, 37 and 74).
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        base64::Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        auto decoded = base64::decode(base64::encode(part));
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(*decoded, part);
    }
}

namespace {

// The decoder's rules spelled out one after another, without regard for speed.
Result<base64::Bytes> plain_rules_decode(std::string_view text) {
    const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // "=" is not among the 64 symbols, so it yields npos as well; the cast makes npos negative,
    // and that is how the checks below recognise non-symbols.
    auto value = [&](char c) { return static_cast<int>(symbols.find(c)); };
    // Offset of the last real symbol; any "=" before it counts as a stray byte, not as padding.
    std::size_t last_symbol = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (value(text[i]) >= 0) last_symbol = i;
    // The first fault: a byte that is neither a symbol nor "=", or an "=" that a symbol follows.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool stray_pad = c == '=' && last_symbol != std::string_view::npos && last_symbol > i;
        if ((value(c) < 0 && c != '=') || stray_pad)
            return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                        std::to_string(i) + ".");
    }
    // Everything from the first "=" on is padding: a symbol after it would already have failed as
    // a stray "=", and any other byte as an invalid symbol.
    std::size_t data = text.find('=') == std::string_view::npos ? text.size() : text.find('=');
    std::size_t padding = text.size() - data;
    // A remainder of 1 leaves 6 bits, less than one byte; for example, "Zm9vY" has data 5.
    if (data % 4 == 1) return fail("Invalid input length: " + std::to_string(data));
    // Expected padding: 2 mod 4 needs "==", 3 mod 4 needs "=", and a full quartet needs none.
    // "Zm8==" has 2 where 1 is due.
    if (padding != (4 - data % 4) % 4) {
        // Too much padding after whole quartets names the first extra "=" as a symbol ("AAAA==="
        // fails at offset 4); with no data at all it stays a padding error.
        if (padding > 2 && data % 4 == 0 && data > 0) return fail("Invalid symbol 61, offset " + std::to_string(data) + ".");
        return fail("Invalid padding");
    }
    base64::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Each symbol adds 6 bits, and a byte is emitted once 8 are held, so four symbols give three
    // bytes and bring bits back to 0; higher bits simply shift out of the 32-bit acc.
    for (std::size_t i = 0; i < data; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The leftover bits must be zero. In "Zh==", h is 33 (100001): 12 bits give one byte and leave
    // 0001, so h at offset 1 is refused. With no data, bits is 0 and the mask is 0, so text[data -
    // 1] is never read.
    if (acc & ((1u << bits) - 1))
        return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data - 1])) + ", offset " +
                    std::to_string(data - 1) + ".");
    return out;
}

}  // namespace

// Every text of up to 8 bytes over symbols with and without low bits, "=" and a line break.
TEST(Base64, DecoderFollowsTheRulesOnEveryShortText) {
    // A is 0, B is 1 and E is 4. As the last of three symbols, 2 bits are left over and E passes
    // where B fails; as the last of two, 4 bits are left and both fail.
    const char alphabet[] = {'A', 'B', 'E', '=', '\n'};
    std::string text;
    std::size_t checked = 0;
    for (std::size_t length = 0; length <= 8; ++length) {
        // digits is a little-endian base-5 counter that indexes the alphabet.
        std::vector<std::size_t> digits(length, 0);
        while (true) {
            text.clear();
            for (auto d : digits) text += alphabet[d];
            auto got = base64::decode(text);
            auto want = plain_rules_decode(text);
            ASSERT_EQ(got.ok(), want.ok()) << text;
            if (got.ok()) {
                ASSERT_EQ(*got, *want) << text;
            } else {
                ASSERT_EQ(got.error(), want.error()) << text;
            }
            ++checked;
            std::size_t i = 0;
            while (i < length && ++digits[i] == sizeof alphabet) digits[i++] = 0;
            // The carry runs past the last digit only after the all-last text, which ends this
            // length; for length 0 the empty text is checked once.
            if (i == length) break;
        }
    }
    // 5^0 + 5^1 + ... + 5^8 = (5^9 - 1) / 4 = 488,281 texts.
    EXPECT_EQ(checked, 488281u);
}
