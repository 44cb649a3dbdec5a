#include "mime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace dravenor;

TEST(Charsets, LabelsReadAsTheEncodingStandardMapsThem) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The common mislabels: windows-1252 bytes under a Latin-1 or ASCII label.
        {"ISO-8859-1", "\x93" "a\x94 \x80 \x96 \xFC", "\xE2\x80\x9C" "a\xE2\x80\x9D \xE2\x82\xAC \xE2\x80\x93 \xC3\xBC"},
        {" us-ascii ", "\x85", "\xE2\x80\xA6"},
        {"latin1", "\x81\x9F", "\xC2\x81\xC5\xB8"},
        // No label, or one the standard does not know: UTF-8 when valid, else windows-1252.
        {"", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"", "Gr\xFC\xDF" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"x-unbekannt", "\x80", "\xE2\x82\xAC"},
        // One the standard does not know but iconv does.
        {"cp850", "\x81", "\xC3\xBC"},
        {"UTF8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"iso-8859-9", "\xFD", "\xC4\xB1"},  // read as windows-1254
        {"gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
        {"ks_c_5601-1987", "\xB0\xA1", "\xEA\xB0\x80"},
        {"utf-16", std::string("a\0", 2), "a"},
        {"koi8-r", "\xC1\xC2", "\xD0\xB0\xD0\xB1"},
        // The web reads these as one U+FFFD; mail in them is real.
        {"iso-2022-kr", "\x1B$)C\x0E" "0!\x0F", "\xEA\xB0\x80"},
        {"replacement", "anything", "\xEF\xBF\xBD"},
        // A byte-order mark wins over the label and is removed.
        {"windows-1252", "\xEF\xBB\xBF" "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"utf-16le", std::string("\xFE\xFF\0a", 4), "a"},
        {"", std::string("\xFF\xFE" "a\0", 4), "a"},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        {"windows-1250", "\x8A\xFF", "\xC5\xA0\xCB\x99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mime::decode_text(c.bytes, c.label), c.text);
    }
    EXPECT_EQ(mime::encoding_for_label("  Latin1\t"), "windows-1252");
    EXPECT_EQ(mime::encoding_for_label("unicode-1-1-utf-8"), "utf-8");
    EXPECT_EQ(mime::encoding_for_label("utf-7"), "");
}

TEST(Charsets, MetaPrescanOfHtml) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<meta charset=\"windows-1252\">", "windows-1252"},
        {"<html><HEAD><META CHARSET=ISO-8859-15>", "iso-8859-15"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset='koi8-r'\">", "koi8-r"},
        {"<meta content=\"text/html; charset=big5\" http-equiv=content-type>", "big5"},
        // content without the pragma, a commented-out meta, an unknown label: nothing.
        {"<meta content=\"text/html; charset=big5\">", ""},
        {"<!-- <meta charset=big5> --><p>", ""},
        {"<meta charset=\"nonsense\">", ""},
        // A quoted ">" does not end the tag before it; a UTF-16 label means UTF-8 here.
        {"<div title=\">\"><meta charset=utf-16le>", "utf-8"},
        {std::string(1024, ' ') + "<meta charset=big5>", ""},
        {"", ""},
    };
    for (const auto& [html, label] : cases) {
        SCOPED_TRACE(html.substr(0, 60));
        EXPECT_EQ(mime::html_meta_charset(html), label);
    }
}

namespace {

// Every raw message the tests keep as files: the MIME fixtures and the message seeds of the
// fuzz target that renders messages.
std::vector<std::pair<std::string, std::string>> stored_messages() {
    std::vector<std::pair<std::string, std::string>> messages;
    for (const std::string& dir : {std::string(DRAVENOR_TEST_DATA) + "/mime",
                                  std::string(DRAVENOR_SOURCE_DIR) + "/tests/fuzz/corpus/message_render"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            messages.emplace_back(entry.path().filename().string(), text.str());
        }
    }
    return messages;
}

// Header sections that stress the header parser, each with a body that would change a full
// parse if the body were read for the summary.
std::vector<std::pair<std::string, std::string>> edge_messages() {
    const std::string body = "\r\nFrom: Falsch <falsch@example.org>\r\nSubject: aus dem Text\r\n\r\nText\r\n";
    const std::string multipart_body =
        "--b\r\nFrom: Teil <teil@example.org>\r\nSubject: Teil\r\nContent-Type: message/rfc822\r\n\r\n"
        "From: Innen <innen@example.org>\r\nSubject: innen\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nx\r\n--b--\r\n";
    return {
        {"crlf", "From: Anna Beispiel <anna@example.org>\r\nSubject: Hallo\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n" + body},
        {"lf only", "From: anna@example.org\nSubject: Hallo\nDate: Tue, 15 Dec 2026 10:00:00 -0500\n\nFrom: x@y\n"},
        {"mixed line ends", "From: anna@example.org\nSubject: Hallo\r\n\nSubject: zwei\n"},
        {"encoded and folded", "From: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
                               " und =?utf-8?q?mehr_Text?=\r\n\tweiter\r\nDate: 1 Jan 2024 12:00 GMT\r\n" + body},
        {"group first", "From: Freunde: Anna <a@example.org>, b@example.org;\r\nSubject: Gruppe\r\n" + body},
        {"empty group then mailbox", "From: Leer:;, Bert <b@example.org>\r\n" + body},
        {"two From headers", "From: Erste <1@example.org>\r\nFrom: Zweite <2@example.org>\r\nSubject: a\r\nSubject: b\r\n" + body},
        {"address without name", "From: <nur@example.org>\r\nSubject:\r\n" + body},
        {"raw 8-bit headers", "From: J\xF6rg <j@example.org>\r\nSubject: Gr\xFC\xDF" "e\r\n" + body},
        {"raw UTF-8 headers", "From: J\xC3\xB6rg <j@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\n" + body},
        {"garbage date", "From: a@example.org\r\nDate: irgendwann\r\n" + body},
        {"date with odd zone", "From: a@example.org\r\nDate: Sun, 31 Dec 2023 23:59:60 +1345\r\n" + body},
        {"headers only", "From: a@example.org\r\nSubject: ohne Text\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100"},
        {"headers only with line end", "From: a@example.org\r\nSubject: ohne Text\r\n"},
        {"empty line first", "\r\nFrom: a@example.org\r\nSubject: im Text\r\n"},
        {"lf empty line first", "\nFrom: a@example.org\n"},
        {"empty", ""},
        {"no header at all", "nur Text ohne Kopf\r\n\r\nFrom: a@example.org\r\n"},
        {"white space line is folding", "From: a@example.org\r\nSubject: eins\r\n \r\n zwei\r\n" + body},
        {"continuation of nothing", " Subject: x\r\nFrom: a@example.org\r\n" + body},
        {"NUL in a header", std::string("From: a@exa\0mple.org\r\nSubject: N\0UL\r\n", 39) + body},
        {"lone CR", "From: a@example.org\rSubject: cr\r\r\nDate: 1 Jan 2024 00:00 +0000\r\n" + body},
        {"multipart", "From: Aussen <aussen@example.org>\r\nSubject: aussen\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                          multipart_body},
        {"multipart with date only inside", "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + multipart_body},
        {"message/rfc822 top", "Content-Type: message/rfc822\r\n\r\nFrom: Innen <i@example.org>\r\nSubject: innen\r\n\r\nx\r\n"},
        {"long header line", "From: a@example.org\r\nSubject: " + std::string(100000, 'w') + "\r\n" + body},
    };
}

}  // namespace

// The list's summary comes from the header section alone; it must be what a parse of the whole
// message gives, on every stored message and on the edges of the header syntax.
TEST(Summary, HeaderSectionGivesWhatTheWholeMessageGives) {
    auto messages = stored_messages();
    ASSERT_GE(messages.size(), 20u);
    auto edges = edge_messages();
    messages.insert(messages.end(), edges.begin(), edges.end());
    std::size_t with_from = 0, with_subject = 0, with_date = 0;
    for (const auto& [name, raw] : messages) {
        SCOPED_TRACE(name);
        mime::Summary fast = mime::summarize(raw);
        mime::Summary whole = mime::summarize_whole(raw);
        EXPECT_EQ(fast.from, whole.from);
        EXPECT_EQ(fast.subject, whole.subject);
        EXPECT_EQ(fast.date, whole.date);
        with_from += !whole.from.empty();
        with_subject += !whole.subject.empty();
        with_date += !whole.date.empty();
    }
    // The comparison means something only where the texts are there to compare.
    EXPECT_GE(with_from, 30u);
    EXPECT_GE(with_subject, 25u);
    EXPECT_GE(with_date, 10u);
}

TEST(Summary, HeaderSectionEndsAtTheFirstEmptyLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A: 1\r\nB: 2\r\n\r\nText\r\n\r\n", "A: 1\r\nB: 2\r\n\r\n"},
        {"A: 1\nB: 2\n\nText\n", "A: 1\nB: 2\n\n"},
        {"A: 1\n\r\nText", "A: 1\n\r\n"},
        {"A: 1\r\n \r\nB: 2", "A: 1\r\n \r\nB: 2"},
        {"\r\nA: 1\r\n", "\r\n"},
        {"\nA: 1\n", "\n"},
        {"A: 1\r\nB: 2", "A: 1\r\nB: 2"},
        {"", ""},
    };
    for (const auto& [raw, section] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(mime::header_section(raw), section);
    }
}

TEST(Summary, ReadsNamesDecodedTextsAndDates) {
    struct Case {
        std::string raw;
        mime::Summary summary;
    };
    const std::vector<Case> cases = {
        {"From: Anna Beispiel <anna@example.org>\r\nSubject: Hallo\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\nx",
         {"Anna Beispiel", "Hallo", "2026-12-15T10:00:00+01:00"}},
        {"From: <nur@example.org>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\nDate: 1 Jan 2024 12:00 +0000\r\n\r\n",
         {"nur@example.org", "Grüße", "2024-01-01T12:00:00Z"}},
        {"Subject: ohne Absender\r\n\r\nFrom: a@example.org\r\n", {"", "ohne Absender", ""}},
        // The list shows what the reader shows: an iso-8859-1 word with windows-1252 bytes.
        {"Subject: =?iso-8859-1?q?Preis_=80_=96_nur_heute?=\r\n\r\n", {"", "Preis € – nur heute", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        mime::Summary summary = mime::summarize(c.raw);
        EXPECT_EQ(summary.from, c.summary.from);
        EXPECT_EQ(summary.subject, c.summary.subject);
        EXPECT_EQ(summary.date, c.summary.date);
    }
}
