/*
 * Checks the vault's key derivation, salt generation, sealing and opening, JSON envelope form and
 * streaming seal_text. A key is a fixed-size byte array that test_key fills with one value, and
 * hex renders it for comparison with a known answer. A Sealed envelope holds the IV and the
 * ciphertext as Base64 text. open must reject any damaged or mismatched envelope with one generic
 * text, and report a Base64 error with its symbol and offset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.hpp"
#include "vault.hpp"

using namespace dravenor;

namespace {

vault::Bytes bytes_of(std::string_view s) { return vault::Bytes(s.begin(), s.end()); }

vault::Key test_key(std::uint8_t fill) {
    vault::Key key;
    key.fill(fill);
    return key;
}

std::string hex(const vault::Key& key) {
    // Each byte becomes two hex digits, high nibble first, so a 32-byte key yields 64 characters.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// Known answer computed with Debian's argon2 command:
//   echo -n "correct horse" | argon2 saltsalt12345678 -id -v 13 -t 3 -m 16 -p 1 -l 32 -r
TEST(Vault, DerivationMatchesReferenceImplementation) {
    auto key = vault::derive_master_key("correct horse", bytes_of("saltsalt12345678"));
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(hex(*key), "e9dcacd0eb341988e43fde04e0e10d3563fc8ab29e720803fc5edbcec06eb2cb");

    auto leading_space = vault::derive_master_key(" correct horse", bytes_of("saltsalt12345678"));
    ASSERT_TRUE(leading_space.ok());
    // The passphrase is not trimmed: a leading space yields a different key.
    EXPECT_NE(*leading_space, *key);
}

TEST(Vault, DerivationSaltLength) {
    auto short_salt = vault::derive_master_key("pw", bytes_of("1234567"));
    // 7 salt bytes are rejected, while 8 are accepted even with an empty passphrase.
    ASSERT_FALSE(short_salt.ok());
    EXPECT_EQ(short_salt.error(), "salt is too short");

    auto empty_pass = vault::derive_master_key("", bytes_of("12345678"));
    EXPECT_TRUE(empty_pass.ok());
}

TEST(Vault, NewSaltIsSixteenFreshBytes) {
    auto a = vault::new_salt();
    auto b = vault::new_salt();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 16u);
    // Two consecutive salts must differ, which is evidence the bytes come from a random source.
    EXPECT_NE(*a, *b);
}

TEST(Vault, SealSizesAndRoundTrip) {
    auto key = test_key(7);
    for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
        SCOPED_TRACE(n);
        std::string plain(n, 'x');
        auto sealed = vault::seal(key, plain);
        ASSERT_TRUE(sealed.ok());
        // 16 Base64 characters encode a 12-byte IV.
        EXPECT_EQ(sealed->iv.size(), 16u);
        // The ciphertext is Base64 of the plaintext plus a 16-byte tag: for n = 17 that is 33
        // bytes, so 4 * 11 = 44 characters.
        EXPECT_EQ(sealed->ct.size(), 4 * ((n + 16 + 2) / 3));
        auto opened = vault::open(key, *sealed);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
    auto empty = vault::seal(key, "");
    ASSERT_TRUE(empty.ok());
    // An empty plaintext still yields the 16-byte tag, and 4 * ceil(16 / 3) = 24 characters.
    EXPECT_EQ(empty->ct.size(), 24u);
}

TEST(Vault, TwoSealsDiffer) {
    auto key = test_key(1);
    auto a = vault::seal(key, "same");
    auto b = vault::seal(key, "same");
    ASSERT_TRUE(a.ok() && b.ok());
    // Each seal draws a fresh IV, so the same text sealed twice gives different envelopes that
    // both open.
    EXPECT_NE(a->iv, b->iv);
    EXPECT_NE(a->ct, b->ct);
    EXPECT_EQ(*vault::open(key, *a), "same");
    EXPECT_EQ(*vault::open(key, *b), "same");
}

TEST(Vault, OpenFailures) {
    auto key = test_key(3);
    auto sealed = vault::seal(key, "geheim");
    ASSERT_TRUE(sealed.ok());
    const std::string wrong = vault::open_failed_text;

    // The flip swaps one Base64 character so that the character always changes.
    auto flip = [](std::string s, std::size_t i) {
        s[i] = s[i] == 'A' ? 'B' : 'A';
        return s;
    };
    // These IVs are well-formed Base64 but not 12 bytes long, and must fail with the same generic
    // text.
    auto iv_of = [](std::size_t n) { return base64::encode(std::string(n, '\1')); };

    struct Case {
        const char* name;
        vault::Sealed envelope;
        vault::Key key;
        std::string error;
    };
    // "geheim" plus the tag is 22 bytes, or 32 characters; index 24 falls on byte 18, inside the
    // tag bytes 6 to 21. Base64 errors give the offending byte value (42 for '*', 10 for LF) and
    // its offset, and the IV is checked first.
    const Case cases[] = {
        {"other key", *sealed, test_key(4), wrong},
        {"damaged ct", {sealed->iv, flip(sealed->ct, 0)}, key, wrong},
        {"damaged tag", {sealed->iv, flip(sealed->ct, sealed->ct.size() - 8)}, key, wrong},
        {"damaged iv", {flip(sealed->iv, 0), sealed->ct}, key, wrong},
        {"iv of 11 bytes", {iv_of(11), sealed->ct}, key, wrong},
        {"iv of 13 bytes", {iv_of(13), sealed->ct}, key, wrong},
        {"empty iv", {"", sealed->ct}, key, wrong},
        {"ct shorter than a tag", {sealed->iv, base64::encode(std::string(15, 'x'))}, key, wrong},
        {"bad iv symbol", {"*" + sealed->iv.substr(1), sealed->ct}, key, "Invalid symbol 42, offset 0."},
        {"both bad: iv reported", {"*" + sealed->iv.substr(1), "!" + sealed->ct.substr(1)}, key,
         "Invalid symbol 42, offset 0."},
        {"line break in ct", {sealed->iv, sealed->ct.substr(0, 4) + "\n" + sealed->ct.substr(4)}, key,
         "Invalid symbol 10, offset 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = vault::open(c.key, c.envelope);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.error);
    }
}

// The store writes its envelopes without a JSON value; the bytes must stay what they were.
TEST(Vault, EnvelopeTextIsTheRecordsText) {
    auto key = test_key(9);
    std::vector<vault::Sealed> envelopes = {{"", ""}, {"AAAA", "BB=="}, {"i\"v", "c\\t\n\x01\xff"}, {"ä", "/+="}};
    for (std::size_t size : {0, 1, 2, 3, 100, 4096, 1 << 20}) {
        auto sealed = vault::seal(key, std::string(size, 'x'));
        ASSERT_TRUE(sealed.ok());
        envelopes.push_back(*sealed);
    }
    for (const auto& envelope : envelopes) {
        SCOPED_TRACE(envelope.iv + " " + envelope.ct.substr(0, 20));
        // envelope_text must produce the same bytes as json::to_text for quotes, backslashes,
        // control bytes, non-ASCII text and envelopes up to 1 MiB.
        EXPECT_EQ(vault::envelope_text(envelope), json::to_text(envelope));
    }
}

TEST(Vault, EnvelopeJson) {
    vault::Sealed s{"AAAAAAAAAAAAAAAA", "BBBB"};
    EXPECT_EQ(json::to_text(s), R"({"iv":"AAAAAAAAAAAAAAAA","ct":"BBBB"})");

    // Unknown fields, even nested ones, are skipped, and field order does not matter.
    auto extra = json::from_text<vault::Sealed>(R"({"x":{"y":[1]},"ct":"c","iv":"i"})");
    ASSERT_TRUE(extra.ok()) << extra.error();
    EXPECT_EQ(extra->iv, "i");
    EXPECT_EQ(extra->ct, "c");

    // The array form is read positionally, IV first and then ciphertext.
    auto as_array = json::from_text<vault::Sealed>(R"(["i","c"])");
    ASSERT_TRUE(as_array.ok());
    EXPECT_EQ(as_array->ct, "c");

    auto no_ct = json::from_text<vault::Sealed>(R"({"iv":"i"})");
    ASSERT_FALSE(no_ct.ok());
    // Errors name the field and give a 1-based line and column.
    EXPECT_EQ(no_ct.error(), "missing field `ct` at line 1 column 10");

    auto neither = json::from_text<vault::Sealed>("{}");
    EXPECT_EQ(neither.error(), "missing field `iv` at line 1 column 2");

    auto twice = json::from_text<vault::Sealed>(R"({"iv":"i","iv":"j","ct":"c"})");
    EXPECT_EQ(twice.error(), "duplicate field `iv` at line 1 column 14");

    auto number = json::from_text<vault::Sealed>(R"({"iv":5,"ct":"c"})");
    EXPECT_EQ(number.error(), "invalid type: integer `5`, expected a string at line 1 column 7");

    auto not_object = json::from_text<vault::Sealed>("true");
    EXPECT_EQ(not_object.error(), "invalid type: boolean `true`, expected struct Sealed at line 1 column 4");
}

// The envelope sealed in pieces is an envelope like any other: the same JSON form, opened by
// open, whatever the plaintext's length against the pieces' size (768 KiB) and Base64's 3 bytes.
TEST(Vault, SealTextInPiecesOpensAsAnEnvelope) {
    // 768 KiB is a multiple of 3, so each piece encodes to Base64 with no padding, and its 1024
    // KiB of text stays under the 1100 KiB limit checked below. The sizes straddle the piece
    // boundary and the 3-byte group.
    constexpr std::size_t piece = 3 * 256 * 1024;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, piece - 1, piece,
                             piece + 1, 2 * piece + 2}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        // The pattern i * 7 + i / 251 avoids a short repeat and includes zero bytes.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + i / 251);
        std::string text;
        std::size_t largest = 0;
        auto sealed = vault::seal_text(test_key(3), plain, [&](std::string_view piece_text) {
            largest = std::max(largest, piece_text.size());
            text += piece_text;
            return Status::success();
        });
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_LE(largest, std::size_t{1100} * 1024);
        auto envelope = json::from_text<vault::Sealed>(text);
        ASSERT_TRUE(envelope) << envelope.error();
        // The concatenated pieces parse as an envelope and serialise back to the same text, so
        // they form one ordinary envelope.
        EXPECT_EQ(json::to_text(*envelope), text);
        auto opened = vault::open(test_key(3), *envelope);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
        EXPECT_FALSE(vault::open(test_key(4), *envelope));
    }
}

TEST(Vault, SealTextStopsAtTheFirstWriteError) {
    int calls = 0;
    // A 3 MiB input spans several pieces, so a failure on the second write leaves pieces
    // unwritten.
    auto sealed = vault::seal_text(test_key(3), std::string(3 << 20, 'x'), [&](std::string_view) {
        ++calls;
        return calls == 2 ? Status(fail("No space left on device (os error 28)")) : Status::success();
    });
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), "No space left on device (os error 28)");
    // Exactly two calls show seal_text stops at the first failing write and returns its error
    // unchanged.
    EXPECT_EQ(calls, 2);
}
