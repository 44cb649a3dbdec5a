// Framing and parsing of IMAP responses, on transcripts captured from Dovecot 2.3 and on the
// edge cases that break parsers.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap_client.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;

namespace {

// The reading contract of tls::LineReader over a fixed text.
struct TextLines {
    // Holds the whole input. pos is the offset of the next unread byte and never passes
    // data.size(), which parse_all relies on to stop.
    std::string data;
    std::size_t pos = 0;

    // Appends bytes up to and including the next newline, but never lets line grow past
    // max_length. Returns true only if the part reached stop. Example: data "abcd\n", empty line,
    // max_length 3: stop is 5, take is min(5, 3) = 3, line becomes "abc" and the result is false,
    // which tells the caller the cap was hit.
    Result<bool> read_line_part(std::string& line, std::size_t max_length) {
        std::size_t end = data.find('\n', pos);
        std::size_t stop = end == std::string::npos ? data.size() : end + 1;
        // The inner min keeps the subtraction from wrapping when line is already at or past
        // max_length. take is then 0.
        std::size_t take = std::min(stop - pos, max_length - std::min(max_length, line.size()));
        line.append(data, pos, take);
        pos += take;
        // Without a newline, stop is data.size(), so trailing bytes count as a finished part. At
        // the very end an empty part also returns true, and read_response must tell these
        // closed-stream cases apart.
        return pos == stop;
    }
    // Literal bytes come through here. It yields exactly n bytes, or fails with pos unchanged and
    // the error text the "closed in literal" case expects.
    Result<std::string> read_exact(std::size_t n) {
        // Written as size minus pos so that a huge n, such as an absurd literal count, cannot
        // overflow pos + n.
        if (data.size() - pos < n) return fail("Verbindung unerwartet geschlossen");
        std::string out = data.substr(pos, n);
        pos += n;
        return out;
    }
};

// Binary mode keeps the capture's CR LF pairs and 8-bit bytes as they are. A file that cannot be
// opened gives an empty string, and the size assertions then fail.
std::string read_data(const std::string& name) {
    std::ifstream in(std::string(DRAVENOR_TEST_DATA) + "/imap/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Frames each response with read_response, then parses it with parse_response, until the input is
// used up. A failure in either step is recorded and ends the loop, so the result holds only the
// responses before the fault.
std::vector<Response> parse_all(const std::string& transcript) {
    TextLines lines{transcript};
    std::vector<Response> out;
    while (lines.pos < lines.data.size()) {
        auto bytes = read_response(lines);
        EXPECT_TRUE(bytes.ok()) << bytes.error();
        if (!bytes) break;
        auto r = parse_response(*bytes);
        EXPECT_TRUE(r.ok()) << r.error() << " in " << *bytes;
        if (!r) break;
        out.push_back(std::move(*r));
    }
    return out;
}

// On a parse failure the error is recorded and a default Response is returned, so later
// expectations fail on values.
Response parse_ok(std::string_view bytes) {
    auto r = parse_response(bytes);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Response{};
}

}  // namespace

TEST(ImapWire, DovecotTranscriptParsesWhole) {
    auto responses = parse_all(read_data("dovecot-server.txt"));
    // An ASSERT, because every index below, down to size() - 3, depends on this count.
    ASSERT_EQ(responses.size(), 38u);

    // Greeting and the LOGIN answer carry capabilities in a response code.
    EXPECT_EQ(responses[0].kind, ResponseKind::Status);
    EXPECT_EQ(responses[0].status, "OK");
    EXPECT_EQ(responses[0].text, "Dovecot (Debian) ready.");
    EXPECT_THAT(responses[0].capabilities, testing::Contains("AUTH=PLAIN"));
    EXPECT_EQ(responses[1].kind, ResponseKind::Tagged);
    EXPECT_EQ(responses[1].tag, "a1");
    EXPECT_THAT(responses[1].capabilities, testing::Contains("UIDPLUS"));

    std::vector<std::string> names;
    for (const auto& r : responses) {
        if (r.kind == ResponseKind::List) names.push_back(r.list.name);
    }
    EXPECT_THAT(names, testing::ElementsAre("Archiv", "Archiv/2026", "Gesendete Objekte", "Drafts", "Sent", "Trash",
                                            "INBOX"));
    EXPECT_THAT(responses[2].list.attributes, testing::ElementsAre("\\Noselect", "\\HasChildren"));
    EXPECT_EQ(responses[2].list.delimiter, "/");

    // The pointers stay valid because responses is not changed after parsing.
    std::vector<const FetchData*> fetches;
    for (const auto& r : responses) {
        if (r.kind == ResponseKind::Fetch) fetches.push_back(&r.fetch);
    }
    ASSERT_EQ(fetches.size(), 5u);
    // The subject and the sender's name came as literals inside the envelope.
    ASSERT_TRUE(fetches[0]->envelope);
    EXPECT_EQ(fetches[0]->envelope->subject, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= \"quoted\" \\ back");
    EXPECT_EQ(fetches[0]->envelope->from.at(0).name, "M\xFCller, Anna");
    EXPECT_EQ(fetches[0]->envelope->to.size(), 2u);
    EXPECT_EQ(fetches[0]->envelope->message_id, "<1@example.org>");
    EXPECT_FALSE(fetches[2]->envelope->date);
    EXPECT_TRUE(fetches[2]->envelope->from.empty());
    ASSERT_TRUE(fetches[3]->body);
    EXPECT_EQ(fetches[3]->body->size(), 218u);
    EXPECT_EQ(fetches[3]->uid, 1u);
    EXPECT_EQ(fetches[4]->uid, 2u);
    // This fetch has no FLAGS item, so flags stays unset, which differs from an empty flag list.
    EXPECT_FALSE(fetches[4]->flags);
    EXPECT_EQ(fetches[4]->body->substr(0, 23), "From: plain@example.org");

    std::vector<std::vector<std::uint32_t>> searches;
    for (const auto& r : responses) {
        if (r.kind == ResponseKind::Search) searches.push_back(r.numbers);
    }
    EXPECT_THAT(searches, testing::ElementsAre(testing::ElementsAre(1, 2, 3), testing::ElementsAre(1),
                                               testing::ElementsAre(2, 3)));

    // Counting from the end keeps these checks independent of how many responses come before the
    // refusal. The status text is kept verbatim, timing included.
    const Response& refused = responses[responses.size() - 3];
    EXPECT_EQ(refused.status, "NO");
    EXPECT_EQ(refused.text, "Mailbox doesn't exist: Nope (0.001 + 0.000 secs).");
    EXPECT_EQ(responses[responses.size() - 2].status, "BYE");
}

TEST(ImapWire, HeadsFromCapturedFetches) {
    auto responses = parse_all(read_data("dovecot-server.txt"));
    std::vector<MsgHead> heads;
    for (const auto& r : responses) {
        // Only fetches that carry an envelope become heads: three of the five.
        if (r.kind == ResponseKind::Fetch && r.fetch.envelope) heads.push_back(head_from_fetch(r.fetch));
    }
    ASSERT_EQ(heads.size(), 3u);
    // The 8-bit byte of the name is not UTF-8 and becomes U+FFFD; encoded words stay as sent.
    EXPECT_EQ(heads[0].from, "M\xEF\xBF\xBDller, Anna");
    EXPECT_EQ(heads[0].from_email, "anna@example.org");
    EXPECT_EQ(heads[0].subject, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= \"quoted\" \\ back");
    EXPECT_EQ(heads[0].date, "Tue, 15 Dec 2026 10:00:00 +0100");
    // seen and flagged come from the system flags. keywords keep the remaining flags in the order
    // sent.
    EXPECT_TRUE(heads[0].seen);
    EXPECT_FALSE(heads[0].flagged);
    EXPECT_THAT(heads[0].keywords, testing::ElementsAre("$Forwarded", "Work"));
    EXPECT_EQ(heads[1].from, "plain@example.org");
    EXPECT_EQ(heads[1].from_email, "plain@example.org");
    EXPECT_EQ(heads[1].subject, "line two");
    EXPECT_FALSE(heads[1].seen);
    EXPECT_TRUE(heads[1].keywords.empty());
    EXPECT_EQ(heads[2].uid, 3u);
    // NIL envelope fields end up as empty strings in the head.
    EXPECT_EQ(heads[2].from, "");
    EXPECT_EQ(heads[2].from_email, "");
    EXPECT_EQ(heads[2].date, "");
    EXPECT_TRUE(heads[2].flagged);
}

TEST(ImapWire, ParsesTheShapesServersSend) {
    // FETCH items in any order, a subject with escapes, BODY[] sent as NIL, sections and
    // BODYSTRUCTURE skipped.
    Response r = parse_ok(
        "* 12 FETCH (ENVELOPE (\"d\" \"say \\\"hi\\\" \\\\o/\" ((\"\" NIL \"x\" \"h\")) NIL NIL NIL NIL NIL NIL NIL) "
        "RFC822.SIZE 44 FLAGS (\\Seen \\* $Label1) BODY[HEADER.FIELDS (FROM \"X-]\")] {3}\r\nabc "
        "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 3 1)) UID 77 BODY[] NIL)\r\n");
    // Three steps must each keep their place: the quoted "X-]" in the section must not close the
    // bracket, the {3} literal is skipped by its count, and BODYSTRUCTURE's nested lists are
    // skipped whole. Only then are UID 77 and the final NIL BODY[] read.
    EXPECT_EQ(r.kind, ResponseKind::Fetch);
    EXPECT_EQ(r.fetch.number, 12u);
    EXPECT_EQ(r.fetch.uid, 77u);
    EXPECT_EQ(r.fetch.envelope->subject, "say \"hi\" \\o/");
    // The flags stay as sent, \* included. head_from_fetch turns only $Label1 into a keyword.
    EXPECT_THAT(*r.fetch.flags, testing::ElementsAre("\\Seen", "\\*", "$Label1"));
    EXPECT_FALSE(r.fetch.body);
    MsgHead head = head_from_fetch(r.fetch);
    EXPECT_EQ(head.from, "x@h");  // an empty display name counts as absent
    EXPECT_THAT(head.keywords, testing::ElementsAre("$Label1"));

    // A partial body is not the message.
    r = parse_ok("* 1 FETCH (UID 5 BODY[]<0> {2}\r\nab)\r\n");
    // BODY[]<0> is a partial fetch from offset 0. Its bytes are consumed but not kept as the body.
    EXPECT_FALSE(r.fetch.body);

    // A LIST name as a literal, a NIL delimiter, an escaped backslash delimiter.
    r = parse_ok("* LIST (\\HasNoChildren) NIL {9}\r\nA \"b\" \\ c\r\n");
    // The {9} counts A, space, quote, b, quote, space, backslash, space and c. Inside a literal,
    // quotes and backslashes are ordinary bytes.
    EXPECT_EQ(r.list.name, "A \"b\" \\ c");
    EXPECT_FALSE(r.list.delimiter);
    // Lower-case list is accepted. In the quoted forms, each doubled backslash on the wire is one
    // backslash.
    r = parse_ok("* list (\\Junk \\Archive) \"\\\\\" \"Spam\\\\2\"\r\n");
    EXPECT_EQ(r.list.delimiter, "\\");
    EXPECT_EQ(r.list.name, "Spam\\2");

    // The parenthesised MODSEQ group after the numbers is not read as numbers.
    r = parse_ok("* SEARCH 4 8 (MODSEQ 917)\r\n");
    EXPECT_THAT(r.numbers, testing::ElementsAre(4, 8));
    r = parse_ok("* SEARCH\r\n");
    EXPECT_TRUE(r.numbers.empty());

    r = parse_ok("* BYE [UNAVAILABLE] Server shutting down\r\n");
    EXPECT_EQ(r.status, "BYE");
    EXPECT_EQ(r.code, "UNAVAILABLE");
    EXPECT_EQ(r.text, "Server shutting down");

    r = parse_ok("+ Ready for literal data\r\n");
    EXPECT_EQ(r.kind, ResponseKind::Continuation);
    r = parse_ok("* 3 EXPUNGE\r\n");
    EXPECT_EQ(r.kind, ResponseKind::Other);
    r = parse_ok("* ID (\"name\" {7}\r\nDovecot)\r\n");
    EXPECT_EQ(r.kind, ResponseKind::Other);
    // The tag keeps its case, while the status word is returned in upper case.
    r = parse_ok("A0042 bad Unknown command\r\n");
    EXPECT_EQ(r.tag, "A0042");
    EXPECT_EQ(r.status, "BAD");
    EXPECT_EQ(r.text, "Unknown command");
}

TEST(ImapWire, ParseErrorsSayWhatAndWhere) {
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    };
    // Offsets count from 0. In "a1 MAYBE" the tag fills bytes 0 and 1 and MAYBE fills bytes 3 to
    // 7, so the status fails at byte 8. In the short literal, {10} ends at byte 21 and CR LF at
    // byte 23, so byte 24 is where the ten bytes should begin. The overflowing UID starts at byte
    // 15, and the open quote runs into the CR at byte 20.
    const Case cases[] = {
        {"empty", "", "Unlesbare Serverantwort: Tag erwartet bei Byte 0"},
        {"bad status", "a1 MAYBE\r\n", "Unlesbare Serverantwort: OK, NO oder BAD erwartet bei Byte 8"},
        {"short literal", "* 1 FETCH (BODY[] {10}\r\nabc)\r\n",
         "Unlesbare Serverantwort: 10 Bytes des Literals erwartet bei Byte 24"},
        {"open quote", "* LIST () \"/\" \"INBOX\r\n", "Unlesbare Serverantwort: Ende der Zeichenkette erwartet bei Byte 20"},
        {"uid overflow", "* 1 FETCH (UID 4294967296)\r\n", "Unlesbare Serverantwort: Zahl bis 4294967295 erwartet bei Byte 15"},
        {"truncated list", "* 1 FETCH (FLAGS (\\Seen\r\n", "Unlesbare Serverantwort: Atom erwartet bei Byte 23"},
        {"unclosed items", "* 1 FETCH (UID 4\r\n", "Unlesbare Serverantwort: \")\" erwartet bei Byte 16"},
        {"short envelope", "* 1 FETCH (ENVELOPE (NIL NIL))\r\n", "Unlesbare Serverantwort: Leerzeichen erwartet bei Byte 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_response(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // Deep nesting is refused, not recursed into without bound.
    std::string deep = "* 1 FETCH (X " + std::string(5000, '(') + ")\r\n";
    // The prefix "* 1 FETCH (X " is 13 bytes long, so byte 114 lies 101 bytes into the run of
    // parentheses, where the parser stops.
    auto r = parse_response(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Unlesbare Serverantwort: flachere Verschachtelung erwartet bei Byte 114");
}

TEST(ImapWire, FramingReadsLiteralsWholeAndEnforcesCaps) {
    // The {6} literal holds x, ), CR, LF, CR, LF. Only the ) and CR LF after it end the response.
    TextLines lines{"* 1 FETCH (BODY[] {6}\r\nx)\r\n\r\n)\r\na1 OK done\r\n"};
    auto first = read_response(lines);
    ASSERT_TRUE(first.ok()) << first.error();
    // The literal holds what looks like the end of the response; only its count decides.
    EXPECT_EQ(*first, "* 1 FETCH (BODY[] {6}\r\nx)\r\n\r\n)\r\n");
    EXPECT_EQ(parse_ok(*first).fetch.body, "x)\r\n\r\n");
    EXPECT_EQ(read_response(lines).value(), "a1 OK done\r\n");

    // SEARCH data is one line however large the folder: the line cap does not apply to it.
    std::string uids;
    for (int uid = 1; uid <= 300; ++uid) uids += " " + std::to_string(uid);
    TextLines search{"* search" + uids + "\r\n"};
    // Limits{64, 4096} set a 64-byte line cap and a 4096-byte response cap, as the error texts
    // below show. This line is 1,102 bytes: 1,092 for the 300 numbers with their spaces, plus "*
    // search" and CR LF.
    auto found = read_response(search, Limits{64, 4096});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(parse_ok(*found).numbers.size(), 300u);

    struct Case {
        const char* name;
        std::string input;
        Limits limits;
        const char* error;
    };
    // Limits{} allow 65,536-byte lines and 268,435,456-byte responses. The huge and absurd
    // literals fail on their announced counts alone. In "literals add up" no part is large, but
    // the first line and literal total 15 bytes and the second pair brings the sum to 27, above
    // 25. The last two cases keep the line cap after a literal, and for a word that merely begins
    // with SEARCH.
    const Case cases[] = {
        {"closed", "", Limits{}, "Connection Lost"},
        {"closed mid-line", "* OK hal", Limits{}, "Connection Lost"},
        {"closed in literal", "* 1 FETCH (BODY[] {9}\r\nabc", Limits{}, "Verbindung unerwartet geschlossen"},
        {"long line", std::string(70000, 'x') + "\r\n", Limits{}, "Zeile zu lang (über 65536 Bytes)"},
        {"huge literal", "* 1 FETCH (BODY[] {300000000}\r\n", Limits{}, "Antwort zu groß (über 268435456 Bytes)"},
        {"absurd literal", "* 1 FETCH (BODY[] {99999999999999999999}\r\n", Limits{},
         "Literal zu groß (99999999999999999999 Bytes)"},
        {"literals add up", "* X {6}\r\nabcdef {6}\r\nabcdef\r\n", Limits{64, 25}, "Antwort zu groß (über 25 Bytes)"},
        {"search over the response cap", "* SEARCH" + uids + "\r\n", Limits{64, 500}, "Antwort zu groß (über 500 Bytes)"},
        {"long line after a literal", "* X {1}\r\na" + uids + "\r\n", Limits{64, 4096}, "Zeile zu lang (über 64 Bytes)"},
        {"search-like name", "* SEARCHES" + uids + "\r\n", Limits{64, 4096}, "Zeile zu lang (über 64 Bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextLines in{c.input};
        auto r = read_response(in, c.limits);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

// Large responses are charged to the budget before their bytes arrive; short lines are not.
TEST(ImapWire, FramingChargesLargeResponsesBeforeReadingThem) {
    std::string uids;
    // This line is 168,904 bytes: 168,894 for the numbers with their spaces, plus "* SEARCH" and
    // CR LF. That is above the default line cap, within 4 MiB and above 100,000.
    for (int uid = 1; uid <= 30000; ++uid) uids += " " + std::to_string(uid);
    // The 200,000-byte literal alone is below the 300,000-byte budget. So that case fails only
    // because more than the final text is charged while the literal is read.
    std::string body(200000, 'b');
    struct Case {
        const char* name;
        std::string input;
        std::size_t limit;
        const char* error;  // nullptr: read whole
    };
    // The announced 100,000,000-byte literal is followed by no data, so its error can only come
    // from the count, before any literal byte is read.
    const Case cases[] = {
        {"short line, tiny budget", "* OK [UIDVALIDITY 3] fine\r\n", 1, nullptr},
        {"short literal, tiny budget", "* 1 FETCH (BODY[] {3}\r\nabc)\r\n", 1, nullptr},
        {"literal within the budget", "* 1 FETCH (BODY[] {200000}\r\n" + body + ")\r\n", 1 << 20, nullptr},
        {"literal beyond the budget", "* 1 FETCH (BODY[] {200000}\r\n" + body + ")\r\n", 300000,
         "Antwort zu groß (über 300000 Bytes)"},
        {"announced literal beyond the budget", "* 1 FETCH (BODY[] {100000000}\r\n", 1 << 20,
         "Antwort zu groß (über 1048576 Bytes)"},
        {"long SEARCH data within the budget", "* SEARCH" + uids + "\r\n", 4 << 20, nullptr},
        {"long SEARCH data beyond the budget", "* SEARCH" + uids + "\r\n", 100000, "Antwort zu groß (über 100000 Bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory::Budget budget(c.limit);
        // The charge draws on this budget. read_response adds to it as the text grows, and held()
        // is checked after a whole read.
        memory::Charge charge(budget);
        TextLines in{c.input};
        auto r = read_response(in, Limits{}, &charge);
        if (c.error != nullptr) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.input);
        // What the text holds is charged, and no more than twice (while a literal moves in).
        EXPECT_GE(charge.held() + 64 * 1024, r->capacity());
        EXPECT_LE(charge.held(), 2 * r->capacity() + 64 * 1024);
    }
}

TEST(ImapWire, AnEnvelopeKeepsTheFirstThousandAddressesOfAList) {
    std::string to;
    for (int i = 0; i < 1500; ++i) to += "(NIL NIL \"r" + std::to_string(i) + "\" \"example.org\")";
    // Spread over literals, so that the line cap does not bound the list.
    auto r = parse_ok("* 1 FETCH (UID 9 ENVELOPE (NIL \"s\" ((\"Ann\" NIL {3}\r\nann \"example.org\")) NIL NIL (" + to +
                      ") NIL NIL NIL NIL))\r\n");
    ASSERT_TRUE(r.fetch.envelope);
    // The list is cut at max_kept_addresses and the first entries are kept in order, so the last
    // kept mailbox is r999. The rest is still read through, because parsing succeeds.
    EXPECT_EQ(r.fetch.envelope->to.size(), max_kept_addresses);
    EXPECT_EQ(r.fetch.envelope->to.back().mailbox, "r999");
    // The sender's mailbox came as a {3} literal and its host as a quoted string, and from_email
    // joins the two with @.
    EXPECT_EQ(head_from_fetch(r.fetch).from_email, "ann@example.org");
}
