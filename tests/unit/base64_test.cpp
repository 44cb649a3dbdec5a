#include <gtest/gtest.h>

#include "base64.hpp"

using namespace dravenor;

namespace {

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
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Base64, StrictDecodingErrors) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"*AAA", "Invalid symbol 42, offset 0."},
        {"!AAAAAAAAAAAAAAAAAAAAA==", "Invalid symbol 33, offset 0."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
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
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        base64::Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        auto decoded = base64::decode(base64::encode(part));
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(*decoded, part);
    }
}
