#include <gtest/gtest.h>

#include "request_helpers.hpp"

using namespace app_lib;

TEST(RequestHelpers, ParseQuery) {
    struct Case {
        const char* query;
        QueryMap expected;
    };
    const Case cases[] = {
        {"id=a%20b&id=c", {{"id", "c"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"k", {{"k", ""}}},
        {"=v", {{"", "v"}}},
        {"", {}},
        {"&&", {}},
        {"&x=1&", {{"x", "1"}}},
        {"q=a+b%2Bc", {{"q", "a b+c"}}},
        {"a%3Db=c", {{"a=b", "c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(parse_query(c.query), c.expected);
    }
    EXPECT_EQ(query_param(parse_query("a=1"), "a"), "1");
    EXPECT_EQ(query_param(parse_query("a=1"), "b"), "");
}

TEST(RequestHelpers, PercentDecoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"%41", "A"},        {"x%41", "xA"},      {"%zz", "%zz"},     {"%4", "%4"},
        {"%", "%"},          {"%+5", "% 5"},      {"%€", "%€"},       {"%C3%A9", "é"},
        {"%e2%82%ac", "€"},  {"%FF", "\xEF\xBF\xBD"}, {"%2B", "+"},   {"%25", "%"},
        {"%2541", "%41"},    {"a+b", "a b"},      {"%c3", "\xEF\xBF\xBD"},
    };
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(pct_decode(in), out);
    }
}

TEST(RequestHelpers, Sstr) {
    auto body = nlohmann::json::parse(R"({"t":"x","n":5,"z":null,"a":[],"o":{}})");
    EXPECT_EQ(sstr(body, "t"), "x");
    for (const char* key : {"n", "z", "a", "o", "missing"}) EXPECT_EQ(sstr(body, key), "") << key;
    EXPECT_EQ(sstr(nlohmann::json::array({"t"}), "t"), "");
}

TEST(RequestHelpers, Portval) {
    struct Case {
        const char* json;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {R"("993")", 993},  {R"("+993")", 993}, {R"("0993")", 993}, {R"(" 993")", std::nullopt},
        {R"("70000")", std::nullopt}, {R"("")", std::nullopt}, {R"("+")", std::nullopt},
        {R"("-1")", std::nullopt}, {R"("99a")", std::nullopt}, {"587", 587}, {"0", 0},
        {"65535", 65535}, {"65536", std::nullopt}, {"70000", std::nullopt}, {"993.0", std::nullopt},
        {"993.5", std::nullopt}, {"1e2", std::nullopt}, {"-1", std::nullopt}, {"null", std::nullopt},
        {"true", std::nullopt}, {"[993]", std::nullopt}, {R"({"p":1})", std::nullopt},
        {R"("99999999999999999999")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(portval(nlohmann::json::parse(c.json)), c.expected);
    }
}

TEST(RequestHelpers, StrList) {
    using List = std::vector<std::string>;
    auto list = [](const char* json) {
        auto v = nlohmann::json::parse(json);
        return str_list(&v);
    };
    EXPECT_EQ(list(R"("anna, ben,, ")"), (List{"anna", "ben"}));
    EXPECT_EQ(list(R"(["a", 3, " ", " b "])"), (List{"a", "b"}));
    EXPECT_EQ(list(R"(["a,b"])"), (List{"a,b"}));
    EXPECT_EQ(list("\"\\u00a0x\\u2003\""), (List{"x"}));
    EXPECT_EQ(list("null"), List{});
    EXPECT_EQ(list("5"), List{});
    EXPECT_EQ(list(R"({"a":"b"})"), List{});
    EXPECT_EQ(str_list(nullptr), List{});
}
