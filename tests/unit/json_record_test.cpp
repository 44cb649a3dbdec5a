/*
 * Checks how account, contact, calendar and credential records are read from and written to JSON.
 * Reading from text or from an nlohmann value fills defaults for absent keys, skips unknown keys
 * at any depth, accepts an array form filled by position, and reports each fault with its cause
 * and, for text, its line and column. Writing produces text in field order, or a value whose dump
 * sorts the keys. Whole error strings are compared, so the wording and the positions are fixed.
 */
#include <gtest/gtest.h>

#include "accounts.hpp"
#include "json_record.hpp"

using namespace dravenor;
using accounts::Account;
using accounts::Calendar;
using accounts::Contact;

namespace {

const char* minimal_account = R"({"id":"a1","label":"Work","address":"me@example.org",
  "imap":{"host":"imap.example.org","port":993,"secure":true},
  "smtp":{"host":"smtp.example.org","port":465,"secure":true},
  "auth":{"user":"me","pass":"pw"}})";

// Reduces a result to its error text. A read that unexpectedly succeeds comes back as "(no
// error)", so it shows up as a mismatch instead of a bad access.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (r.ok()) return "(no error)";
    return r.error();
}

}  // namespace

TEST(JsonRecord, MinimalAccountTakesDefaultsAndWritesAllKeys) {
    auto account = json::from_text<Account>(minimal_account);
    ASSERT_TRUE(account.ok()) << account.error();
    EXPECT_FALSE(account->pgp.has_value());
    EXPECT_FALSE(account->logo.has_value());
    EXPECT_FALSE(account->pop3.has_value());
    EXPECT_EQ(account->signature, "");
    EXPECT_EQ(account->protocol, "imap");
    EXPECT_FALSE(account->pop3LeaveOnServer);

    // to_text writes every field in declaration order. That includes null for each absent optional
    // and the defaults filled in while reading.
    EXPECT_EQ(json::to_text(*account),
              R"({"id":"a1","label":"Work","address":"me@example.org",)"
              R"("imap":{"host":"imap.example.org","port":993,"secure":true},)"
              R"("smtp":{"host":"smtp.example.org","port":465,"secure":true},)"
              R"("auth":{"user":"me","pass":"pw"},"pgp":null,"signature":"","logo":null,)"
              R"("protocol":"imap","pop3":null,"pop3LeaveOnServer":false})");

    // As a value the keys come out sorted.
    EXPECT_EQ(json::dump(json::to_value(*account)).substr(0, 40), R"({"address":"me@example.org","auth":{"pas)");
}

TEST(JsonRecord, DefaultsOfSmallRecords) {
    auto auth = json::from_text<accounts::Auth>(R"({"user":"u"})");
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(auth->pass, "");
    auto contact = json::from_text<Contact>(R"({"id":"c","email":"e@x"})");
    ASSERT_TRUE(contact.ok());
    EXPECT_EQ(contact->name, "");
    auto calendar = json::from_text<Calendar>(R"({"id":"k","name":"n","url":"https://x/c.ics"})");
    ASSERT_TRUE(calendar.ok());
    EXPECT_EQ(calendar->color, "");
    EXPECT_EQ(json::dump(json::to_value(*calendar)), R"({"color":"","id":"k","name":"n","url":"https://x/c.ics"})");
    EXPECT_EQ(json::dump(json::to_value(*contact)), R"({"email":"e@x","id":"c","name":""})");
}

TEST(JsonRecord, ReadingErrors) {
    struct Case {
        const char* name;
        std::string error;
        const char* expected;
    };
    std::string base = minimal_account;
    // Replaces the first occurrence of from in the minimal account. from must occur in it.
    auto replace = [&](std::string from, std::string to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Case cases[] = {
        {"first missing required key", read_error<Account>(R"({"id":"x","address":"a"})"),
         "missing field `label` at line 1 column 24"},
        {"key with other case is unknown", read_error<Account>(replace("\"label\"", "\"Label\"")),
         "missing field `label` at line 4 column 35"},
        {"nested missing key", read_error<accounts::HostPort>(R"({"host":"h","secure":true})"),
         "missing field `port` at line 1 column 26"},
        {"port too large", read_error<accounts::HostPort>(R"({"host":"h","port":70000,"secure":true})"),
         "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {"port negative", read_error<accounts::HostPort>(R"({"host":"h","port":-1,"secure":true})"),
         "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {"port fraction", read_error<accounts::HostPort>(R"({"host":"h","port":993.5,"secure":true})"),
         "invalid type: floating point `993.5`, expected u16 at line 1 column 24"},
        {"null protocol", read_error<Account>(replace("\"auth\"", "\"protocol\":null,\"auth\"")),
         "invalid type: null, expected a string at line 4 column 17"},
        {"null signature", read_error<Account>(replace("\"auth\"", "\"signature\":null,\"auth\"")),
         "invalid type: null, expected a string at line 4 column 18"},
        {"string values are never quoted", read_error<accounts::Auth>(R"({"user":"u","pass":["secret"]})"),
         "invalid type: sequence, expected a string at line 1 column 29"},
        {"a password where a record belongs", read_error<Account>(replace("{\"user\":\"me\",\"pass\":\"pw\"}", "\"hunter2\"")),
         "invalid type: string, expected struct Auth at line 4 column 18"},
        {"duplicate key", read_error<Contact>(R"({"id":"c","email":"a","email":"b"})"),
         "duplicate field `email` at line 1 column 29"},
        {"array too short for account", read_error<Account>(R"(["a","b"])"),
         "invalid length 2, expected struct Account with 12 elements at line 1 column 9"},
        {"array of one text as contact", read_error<Contact>(R"(["a"])"),
         "invalid length 2, expected struct Contact with 3 elements at line 1 column 5"},
        {"array too long", read_error<accounts::Auth>(R"(["a","b","c"])"),
         "invalid length 3, expected struct Auth with 2 elements at line 1 column 13"},
        {"empty text", read_error<Contact>(""), "EOF while parsing a value at line 1 column 0"},
        {"trailing characters", read_error<Contact>(R"({"id":"c","email":"e"} x)"),
         "trailing characters at line 1 column 24"},
        {"not a record", read_error<Calendar>("42"), "invalid type: integer `42`, expected struct Calendar at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, c.expected);
    }
}

TEST(JsonRecord, UnknownKeysSkippedWhateverTheirValue) {
    // Unknown members are skipped whole, with everything nested in them, wherever they stand
    // between known ones.
    auto contact = json::from_text<Contact>(R"({"x":{"deep":[1,{"y":null}]},"id":"c","z":[[]],"email":"e"})");
    ASSERT_TRUE(contact.ok()) << contact.error();
    // Written back in field order, with the absent name defaulted to empty.
    EXPECT_EQ(json::to_text(*contact), R"({"id":"c","name":"","email":"e"})");
}

TEST(JsonRecord, NullOnlyForOptionalFields) {
    std::string text = minimal_account;
    // The keys go in just before the closing brace. Null is accepted here because these fields are
    // optional, unlike protocol or signature in the error cases.
    text.insert(text.size() - 1, R"(,"pgp":null,"logo":null,"pop3":null)");
    auto account = json::from_text<Account>(text);
    ASSERT_TRUE(account.ok()) << account.error();
    EXPECT_FALSE(account->pgp.has_value());
}

TEST(JsonRecord, ArrayFormFillsDefaults) {
    // Array elements fill the fields by position: id, name, email. The one-element Auth takes
    // pass's default.
    auto contact = json::from_text<Contact>(R"(["c","Name","e@x"])");
    ASSERT_TRUE(contact.ok());
    EXPECT_EQ(contact->name, "Name");
    auto auth = json::from_text<accounts::Auth>(R"(["u"])");
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(auth->pass, "");
}

TEST(JsonRecord, FromValueHasNoPosition) {
    nlohmann::json value = {{"id", "c"}};
    auto contact = json::from_value<Contact>(value);
    ASSERT_FALSE(contact.ok());
    // A value carries no text position, so the message ends without line and column.
    EXPECT_EQ(contact.error(), "missing field `email`");
    nlohmann::json port = {{"host", "h"}, {"port", 993.0}, {"secure", true}};
    // 993.0 stays a floating point number in the value and is refused just like 993.5.
    EXPECT_EQ(json::from_value<accounts::HostPort>(port).error(), "invalid type: floating point `993.0`, expected u16");
}

TEST(JsonRecord, TextEscapesAndUnicode) {
    auto contact = json::from_text<Contact>(R"({"id":"c","name":"Jörg \"J\" \u00e9\ud83d\ude00\n","email":"e"})");
    ASSERT_TRUE(contact.ok()) << contact.error();
    EXPECT_EQ(contact->name, "Jörg \"J\" é😀\n");
    // Writing escapes only the quote and the newline. Non-ASCII characters go out as their UTF-8
    // bytes.
    EXPECT_EQ(json::to_text(*contact), "{\"id\":\"c\",\"name\":\"Jörg \\\"J\\\" é😀\\n\",\"email\":\"e\"}");

    // The opening {"id":" takes seven columns, so the bad byte sits at column 8.
    EXPECT_EQ(read_error<Contact>("{\"id\":\"\xff\",\"email\":\"e\"}"), "invalid unicode code point at line 1 column 8");
    EXPECT_EQ(read_error<Contact>(R"({"id":"\ud800","email":"e"})"), "unexpected end of hex escape at line 1 column 13");
}

// Long strings are read a word at a time; whatever the byte's place in its word, a fault is
// found at the same byte and the text reads back whole.
TEST(JsonRecord, LongStringsReadWholeAndFaultsKeepTheirPosition) {
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789+/=ABCDEFGH";
    // Seventeen offsets move the fault through consecutive positions. Its place inside a word
    // therefore changes from one pass to the next.
    for (std::size_t at = 0; at < 17; ++at) {
        SCOPED_TRACE(at);
        std::string before = plain.substr(0, at);
        std::string prefix = "{\"id\":\"c\",\"email\":\"e\",\"name\":\"" + before;
        // The fault's column is the byte right after the prefix, counted from 1.
        std::string column = std::to_string(prefix.size() + 1);
        struct Case {
            std::string inside;
            std::string expected;
        };
        // Each invalid byte sequence is reported at its first byte. The invalid escape is reported
        // one column later, at the character after the backslash.
        const Case cases[] = {
            {"\x01", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column},
            {"\xff", "invalid unicode code point at line 1 column " + column},
            {"\xc0\xaf", "invalid unicode code point at line 1 column " + column},
            {"\xed\xa0\x80", "invalid unicode code point at line 1 column " + column},
            {"\\x", "invalid escape at line 1 column " + std::to_string(prefix.size() + 2)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.expected);
            EXPECT_EQ(read_error<Contact>(prefix + c.inside + plain + "\"}"), c.expected);
        }
        std::string text = before + "\xc3\xa4" + plain + "\xf0\x9f\x98\x80" + "\\\"" + plain;
        // Taking before off the prefix and starting text with it puts before back at the start of
        // the name. The multi-byte characters and the escaped quote then land at a different place
        // in a word on each pass.
        auto contact = json::from_text<Contact>(prefix.substr(0, prefix.size() - before.size()) + text + "\"}");
        ASSERT_TRUE(contact.ok()) << contact.error();
        EXPECT_EQ(contact->name, before + "\xc3\xa4" + plain + "\xf0\x9f\x98\x80" + "\"" + plain);
    }
}

// Members in another order than the fields, read from a parsed value and from a kept one.
TEST(JsonRecord, MembersInAnyOrderFromOwnedAndKeptNodes) {
    const std::string text = R"({"email":"e@example.org","x":1,"name":"Eine lange Beschreibung","id":"c"})";
    auto owned = json::from_text<Contact>(text);
    ASSERT_TRUE(owned.ok()) << owned.error();
    // parse keeps the document as a node tree. read_value fills a record from such a node, and its
    // result is falsy when reading succeeds.
    auto node = json::parse(text);
    ASSERT_TRUE(node.ok());
    const json::Node& kept = *node;
    Contact from_kept;
    EXPECT_FALSE(json::read_value(kept, from_kept));
    for (const Contact* contact : {&owned.value(), &from_kept}) {
        EXPECT_EQ(contact->id, "c");
        EXPECT_EQ(contact->name, "Eine lange Beschreibung");
        EXPECT_EQ(contact->email, "e@example.org");
    }
    // find_member looks a member up by key in the kept node, whatever its position among the
    // members.
    EXPECT_EQ(json::find_member(kept, "name")->text, "Eine lange Beschreibung");
}
