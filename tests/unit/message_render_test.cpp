/*
 * Drives imap_client::build_msg_full on raw messages, mostly fixtures from the mime test
 * directory, and checks the MsgFull it yields: display strings for the headers, a plain body, a
 * sanitised html body and the list of attachments. attachment_from_raw is checked against that
 * list index by index, so both must number the parts the same way. Further tests cover the text
 * helpers, the JSON form from to_value, and PGP decryption through an account's keys, with key
 * pairs made once per suite. has_remote_src backs a sweep showing that no fixture's rendered html
 * keeps a network src.
 */
#include "message_render.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_record.hpp"
#include "pgp.hpp"

using namespace dravenor;
using imap_client::build_msg_full;
using imap_client::MsgFull;

namespace {

// Reads the file in binary mode so CRLF line ends and 8-bit bytes reach the parser unchanged.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(DRAVENOR_TEST_DATA) + "/mime/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Every render uses uid 42 and an empty account unless one is passed. A failure is reported
// through EXPECT and yields a default MsgFull, so the caller's field checks fail visibly instead
// of reading an error result.
MsgFull render(const std::string& raw, const accounts::Account& account = {}) {
    auto result = build_msg_full(account, 42, raw);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? *result : MsgFull{};
}

// Lowercases ASCII letters only; every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// True when some src attribute of the HTML would load from the network.
bool has_remote_src(const std::string& html) {
    // Lowercasing lets SRC= and HTTP match as well. The parked data-remote attribute contains no
    // src=, so it is never counted.
    std::string text = lower(html);
    // Each search resumes one character past the last hit, so no later src= is skipped.
    for (std::size_t pos = text.find("src="); pos != std::string::npos; pos = text.find("src=", pos + 1)) {
        // Eight characters after src= are enough to see how the value begins. One opening quote is
        // removed first, then leading spaces and tabs, so a quoted value with inner leading blanks
        // is still caught.
        std::string value = text.substr(pos + 4, 8);
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) value.erase(0, 1);
        while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
        // http and https, ftp, protocol-relative // and the two backslash-prefixed forms all count
        // as remote.
        if (value.starts_with("http") || value.starts_with("ftp") || value.starts_with("//") ||
            value.starts_with("\\\\") || value.starts_with("/\\"))
            return true;
    }
    return false;
}

}  // namespace

TEST(MessageRender, AlternativeMessageGivesHeadersBothBodiesAndNoAttachments) {
    MsgFull m = render(fixture("alternative.eml"));
    EXPECT_EQ(m.uid, 42u);
    EXPECT_EQ(m.from, "Erika Muster <erika@example.org>");
    EXPECT_EQ(m.to, "Max Beispiel <max@example.net>");
    // recipients lists bare addresses only, while to keeps the display name.
    EXPECT_EQ(m.recipients, "max@example.net, zweite@example.net, dritte@example.com");
    EXPECT_EQ(m.subject, "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich");
    EXPECT_EQ(m.date, "2026-12-15T09:30:00Z");
    EXPECT_EQ(m.body, "Hallo Max,\ndas ist der Text.");
    EXPECT_EQ(m.html, "<p>Hallo <b>Max</b></p>");
    EXPECT_FALSE(m.encrypted);
    EXPECT_TRUE(m.attachments.empty());
}

TEST(MessageRender, HtmlOnlyMessageIsSanitisedAndRenderedAsText) {
    MsgFull m = render(fixture("html_only.eml"));
    EXPECT_EQ(m.from, "newsletter@example.org");
    EXPECT_EQ(m.body, "Erster\xC2\xA0" "Absatz mit <Zeichen> & mehr.\n\nZweiter\nAbsatz\n\nLink");
    // Script content is gone, literal angle brackets and ampersands stay escaped, the remote image
    // URL is moved into data-remote, and the link gains rel="noopener noreferrer".
    EXPECT_EQ(m.html,
              "Titel\n<p>Erster\xC2\xA0" "Absatz mit &lt;Zeichen&gt; &amp; mehr.</p><p>Zweiter<br>Absatz</p>\n"
              "<img data-remote=\"https://tracker.example.com/pixel.gif\" width=\"1\" height=\"1\">\n"
              "<a href=\"https://example.org/x\" rel=\"noopener noreferrer\">Link</a>\n\n");
    EXPECT_EQ(m.html.find("script"), std::string::npos);
    EXPECT_EQ(m.html.find("alert"), std::string::npos);
}

TEST(MessageRender, HtmlWhoseRenderingIsEmptyFallsBackToTheTagStrippedSource) {
    // The rendering drops style content; the last resort keeps it, entities replaced in order.
    MsgFull m = render(fixture("html_empty_render.eml"));
    // The body keeps the style text and the literal tag in the comment, none of which the html
    // field shows.
    EXPECT_EQ(m.body, "td { color: #333 } /* <b> */");
    EXPECT_EQ(m.html, "<img><img>\n");
}

TEST(MessageRender, PlainTextMessageGetsEscapedHtml) {
    MsgFull m = render(fixture("text_only_crlf.eml"));
    // body is the text as sent, CRLF included. html escapes every & and <, so the literal &lt;
    // becomes &amp;lt;, and each line end becomes <br>.
    EXPECT_EQ(m.body, "Zeile 1 mit <b>nicht fett</b> & &lt;\r\nZeile 2\r\n");
    EXPECT_EQ(m.html, "Zeile 1 mit &lt;b&gt;nicht fett&lt;/b&gt; &amp; &amp;lt;<br>Zeile 2<br>");
}

TEST(MessageRender, Latin1QuotedPrintableIsConverted) {
    MsgFull m = render(fixture("latin1_qp.eml"));
    EXPECT_EQ(m.from, "J\xC3\xBCrg M\xC3\xBCller <juerg@example.ch>");
    EXPECT_EQ(m.body, "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich, sch\xC3\xB6ne Tr\xC3\xA4ume und eine lange Zeile.\n");
}

TEST(MessageRender, UndeclaredEightBitTextStillReads) {
    // No charset is declared and the body is 8-bit; the expected body is its UTF-8 conversion, not
    // a rejection or replacement characters.
    MsgFull m = render("From: a@example.org\nSubject: x\n\nGr\xFC\xDF" "e\n");
    EXPECT_EQ(m.body, "Gr\xC3\xBC\xC3\x9F" "e\n");
}

TEST(MessageRender, DatesKeepTheSendersClock) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"date_plus0000.eml", "2026-12-01T07:08:09Z"},
        {"date_minus0000.eml", "2026-12-01T07:08:09Z"},
        {"date_minus0500.eml", "2026-12-01T23:59:59-05:00"},
        {"date_garbage.eml", ""},
        {"latin1_qp.eml", ""},
    };
    // +0000 and -0000 both give Z, a negative offset is kept with the sender's local time, and an
    // unparsable date or latin1_qp.eml give an empty string.
    for (const auto& [name, date] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(render(fixture(name)).date, date);
    }
    // A +0530 offset is written as +05:30 and the clock time stays as sent, not shifted to UTC.
    EXPECT_EQ(render("Date: Wed, 16 Dec 2026 08:00:00 +0530\n\nx").date, "2026-12-16T08:00:00+05:30");
}

TEST(MessageRender, AddressForms) {
    struct Case {
        const char* name;
        std::string headers;
        std::string from, to, recipients;
    };
    // from and to keep display names, while recipients gathers bare addresses from To and Cc. A
    // group contributes its members and an empty group nothing. to shows only the first address,
    // and an empty quoted name leaves just the address.
    const std::vector<Case> cases = {
        {"bare addresses", "From: a@example.org\nTo: b@example.org\n", "a@example.org", "b@example.org", "b@example.org"},
        {"no headers", "Subject: x\n", "", "", ""},
        {"encoded name", "From: =?UTF-8?B?QW5uYSBNw7xsbGVy?= <anna@example.org>\n", "Anna M\xC3\xBCller <anna@example.org>", "", ""},
        {"empty name", "From: \"\" <a@example.org>\n", "a@example.org", "", ""},
        {"groups", "To: Team: x@example.org, \"Y\" <y@example.org>;, z@example.org\nCc: leer:;\n", "",
         "x@example.org", "x@example.org, y@example.org, z@example.org"},
        {"cc only", "Cc: c@example.org, \"D\" <d@example.org>\n", "", "", "c@example.org, d@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgFull m = render(c.headers + "\nText\n");
        EXPECT_EQ(m.from, c.from);
        EXPECT_EQ(m.to, c.to);
        EXPECT_EQ(m.recipients, c.recipients);
    }
    // A Subject header with nothing after it yields an empty subject.
    EXPECT_EQ(render("Subject: \n\nx").subject, "");
}

TEST(MessageRender, AttachmentsAreListedAndReadAlike) {
    std::string raw = fixture("attachments.eml");
    MsgFull m = render(raw);
    // Only the text stays in body; the image sits in html as a bare <img>.
    EXPECT_EQ(m.body, "Siehe");
    EXPECT_EQ(m.html, "<p>Siehe <img></p>");

    struct Expected {
        std::string name, content_type;
        std::uint64_t size;
        bool is_image;
    };
    // The image travels without Content-Disposition; the attached message counts as one part.
    const std::vector<Expected> expected = {
        {"Anhang", "image/png", 56, true},
        {"Rechnung M\xC3\xA4rz.pdf", "application/pdf", 35, false},
        {"\xC3\x9C" "bersicht \xE2\x82\xAC.txt", "text/plain", 5, false},
        {"Anhang", "message/rfc822", 54, false},
        {"Anhang", "application/octet-stream", 5, false},
        {"Anhang", "", 8, false},
    };
    // ASSERT stops here on a count mismatch, so the indexed loop below never reads past either
    // vector.
    ASSERT_EQ(m.attachments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.attachments[i].name, expected[i].name);
        EXPECT_EQ(m.attachments[i].content_type, expected[i].content_type);
        EXPECT_EQ(m.attachments[i].size, expected[i].size);
        EXPECT_EQ(m.attachments[i].isImage, expected[i].is_image);
        // attachment_from_raw parses the raw message again and must find the same part at index i,
        // with the listing's name, type and decoded length.
        auto content = imap_client::attachment_from_raw(raw, i);
        ASSERT_TRUE(content.ok()) << content.error();
        EXPECT_EQ(content->name, expected[i].name);
        EXPECT_EQ(content->content_type, expected[i].content_type);
        EXPECT_EQ(content->bytes.size(), expected[i].size);
    }

    // Contents are the transfer-decoded bytes, without charset conversion.
    EXPECT_EQ(imap_client::attachment_from_raw(raw, 1)->bytes,
              std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n"));
    EXPECT_EQ(imap_client::attachment_from_raw(raw, 2)->bytes, std::string("Gr\xFC\xDF" "e"));
    EXPECT_EQ(imap_client::attachment_from_raw(raw, 3)->bytes,
              "From: inner@example.org\nSubject: Innen\n\nInnerer Text.\n");
    EXPECT_EQ(imap_client::attachment_from_raw(raw, 4)->bytes, std::string("\0\1\2\3\4", 5));
    EXPECT_TRUE(imap_client::attachment_from_raw(raw, 0)->bytes.starts_with("\x89PNG\r\n\x1A\n"));

    // An index past the last part, and index 0 in a message without attachments, both give the
    // same error text.
    auto beyond = imap_client::attachment_from_raw(raw, expected.size());
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), "Anhang nicht gefunden");
    EXPECT_EQ(imap_client::attachment_from_raw(fixture("alternative.eml"), 0).error(), "Anhang nicht gefunden");
}

TEST(MessageRender, WhatCountsAsBodyAndWhatAsAttachment) {
    const std::string raw =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
        "--m\nContent-Type: text/plain\n\nKoerper\n"
        "--m\nContent-Type: text/plain\n\nFusszeile der Liste\n"
        "--m\nContent-Type: text/plain; name=\"notiz.txt\"\n\nNotiz\n"
        "--m\nContent-Type: text/html\nContent-Disposition: attachment; filename=\"seite.html\"\n\n<p>x</p>\n"
        "--m\nContent-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\n"
        "--m\nContent-Type: IMAGE/JPEG; name=bild.jpg\nContent-Disposition: inline; filename=\"\"\n\nx\n"
        "--m--\n";
    MsgFull m = render(raw);
    // Only the first text/plain part becomes the body. The second unnamed text/plain part is
    // dropped: it is neither body nor attachment, which is why only four attachments remain.
    EXPECT_EQ(m.body, "Koerper");
    ASSERT_EQ(m.attachments.size(), 4u);
    EXPECT_EQ(m.attachments[0].name, "notiz.txt");
    EXPECT_EQ(m.attachments[1].name, "seite.html");
    EXPECT_EQ(m.attachments[1].content_type, "text/html");
    EXPECT_EQ(m.attachments[2].name, "Anhang");
    EXPECT_EQ(m.attachments[2].content_type, "text/calendar");
    EXPECT_EQ(m.attachments[3].name, "bild.jpg");
    // An empty filename counts as none; the type is compared as written, case-sensitively.
    EXPECT_EQ(m.attachments[3].content_type, "IMAGE/JPEG");
    EXPECT_FALSE(m.attachments[3].isImage);
    // Index 2 is the calendar part; the line end before the next boundary is not part of its
    // bytes.
    EXPECT_EQ(imap_client::attachment_from_raw(raw, 2)->bytes, "BEGIN:VCALENDAR");

    // A message that is nothing but one attachment has no body.
    MsgFull single = render("From: a@example.org\nContent-Type: application/pdf; name=a.pdf\n"
                            "Content-Transfer-Encoding: base64\n\nJVBERg==\n");
    EXPECT_EQ(single.body, "");
    EXPECT_EQ(single.html, "");
    ASSERT_EQ(single.attachments.size(), 1u);
    EXPECT_EQ(single.attachments[0].name, "a.pdf");
    EXPECT_EQ(single.attachments[0].size, 4u);
    // Without a Content-Type header the part keeps an empty type, and the disposition's filename
    // still names it.
    MsgFull untyped = render("From: a@example.org\nContent-Disposition: attachment; filename=x.txt\n\nhallo\n");
    ASSERT_EQ(untyped.attachments.size(), 1u);
    EXPECT_EQ(untyped.attachments[0].content_type, "");
    EXPECT_EQ(untyped.attachments[0].name, "x.txt");
}

TEST(MessageRender, MailAsItArrivesInRealInboxes) {
    // The length is given explicitly because the literal holds NUL bytes that would otherwise end
    // the string early.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
    struct File {
        std::string name, content_type, bytes;
        bool is_image;
    };
    struct Case {
        const char* fixture;
        std::string body;
        std::string html;
        std::vector<File> attachments;
        std::optional<std::string> from = std::nullopt;
        std::optional<std::string> subject = std::nullopt;
    };
    // A newsletter's table whose every cell leaves a <font> open: the cells close them (and the
    // sanitiser unwraps font).
    std::string font_table_html = "<table>\n<tbody>";
    std::string font_table_text;
    for (int i = 0; i < 600; ++i) {
        std::string n = std::to_string(i);
        font_table_html += "<tr><td>Artikel " + n + "</td><td align=\"right\">CHF " + n + ".-</td></tr>\n";
        // The conditional puts a newline before every row but the first.
        font_table_text += (i ? "\n" : "") + ("Artikel " + n + " CHF " + n + ".-");
    }
    font_table_html += "</tbody></table>\n";
    const std::vector<Case> cases = {
        // A NUL byte, quoted-printable in the text and 8-bit in the HTML, cuts nothing off.
        {"nul_bytes.eml",
         "Vor dem Nullbyte\xEF\xBF\xBDnach dem Nullbyte: Gr\xC3\xBC\xC3\x9F" "e",
         "<p>vorne\xEF\xBF\xBDhinten</p>",
         {}},
        // A multipart whose boundary is wrong reads the parts of the boundary its content opens
        // with; one that names no boundary line at all, but holds a part whose headers name a
        // transfer encoding, shows that part decoded.
        {"multipart_wrong_boundary.eml", "Gr\xC3\xBC\xC3\x9F" "e trotz allem", "Gr\xC3\xBC\xC3\x9F" "e trotz allem", {}},
        {"multipart_wrong_boundary_parts.eml", "Anbei die Rechnung.\nGr\xC3\xBC\xC3\x9F" "e\n",
         "Anbei die Rechnung.<br>Gr\xC3\xBC\xC3\x9F" "e<br>",
         {{"rechnung.pdf", "application/pdf", std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n"), false}}},
        {"multipart_wrong_boundary_qp.eml", "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich\n",
         "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich<br>", {}},
        // Otherwise a multipart that holds no part shows what it holds: as text when it is
        // text, as an attachment otherwise.
        {"multipart_no_boundary.eml", "", "", {{"Anhang", "multipart/mixed", png, false}}},
        {"multipart_no_parts.eml", "Nur ein Vorwort,\naber lesbar.", "Nur ein Vorwort,<br>aber lesbar.", {}},
        // windows-1252 labelled ISO-8859-1, and an HTML body whose only charset is its meta.
        {"cp1252_labelled_latin1.eml",
         "\xE2\x80\x9CPreis\xE2\x80\x9D \xE2\x80\x93 100 \xE2\x82\xAC, sch\xC3\xB6n\n",
         "\xE2\x80\x9CPreis\xE2\x80\x9D \xE2\x80\x93 100 \xE2\x82\xAC, sch\xC3\xB6n<br>",
         {}},
        {"html_meta_charset.eml", "100 \xE2\x82\xAC \xE2\x80\x93 \xE2\x80\x9Cgut\xE2\x80\x9D",
         "x\n<p>100 \xE2\x82\xAC \xE2\x80\x93 \xE2\x80\x9Cgut\xE2\x80\x9D</p>\n", {}},
        // A Content-Type without subtype keeps its type and its name.
        {"type_without_subtype.eml", "Siehe Bild.", "Siehe Bild.", {{"a.png", "image/", png, true}}},
        // An attached message is its raw bytes, CRLF line ends included.
        {"attached_message_crlf.eml", "Anbei.", "Anbei.",
         {{"Anhang", "message/rfc822",
           "From: Innen <innen@example.org>\r\nTo: max@example.net\r\nSubject: Weitergeleitet\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nErste Zeile\r\n\r\nZweite Zeile\r\n",
           false}}},
        // Charsets the web sends to its replacement decoder are real in mail.
        {"iso2022kr_body.eml",
         "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94, \xED\x9A\x8C\xEC\x9D\x98\xEB\x8A\x94 "
         "\xEB\x82\xB4\xEC\x9D\xBC\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4.\n",
         "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94, \xED\x9A\x8C\xEC\x9D\x98\xEB\x8A\x94 "
         "\xEB\x82\xB4\xEC\x9D\xBC\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4.<br>",
         {}},
        // A byte-order mark wins over the label (UTF-16) and over a stale meta (UTF-8), and
        // is no part of the text.
        {"bom_bodies.eml", "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich\r\n", "<p>Gr\xC3\xBC\xC3\x9F" "e</p>", {}},
        // Nesting is measured on the parsed tree, where every cell closes its <font>.
        {"newsletter_unclosed_font.eml", font_table_text, font_table_html, {}},
        // "text" without subtype is text/plain; another type without one stays an attachment.
        {"type_text_without_subtype.eml", "Nur Text, ohne Untertyp.", "Nur Text, ohne Untertyp.",
         {{"a.png", "image/", png, true}}},
        // Encoded words read their labels as bodies do: windows-1252 under iso-8859-1.
        {"encoded_word_cp1252.eml", "Text\n", "Text<br>", {},
         "\xE2\x80\x9CPreis\xE2\x80\x9D Team <preis@example.org>", "Preis \xE2\x82\xAC \xE2\x80\x93 nur heute"},
        // A digest's part without headers is a message, its bytes exactly as they came.
        {"digest_headerless.eml", "", "",
         {{"Anhang", "message/rfc822", "From: a@example.org\r\nSubject: Eins\r\n\r\nErster.\r\n", false}}},
        // A NUL in an RFC 2231 name shows, and the real ending with it.
        {"rfc2231_nul_name.eml", "Siehe Anhang.", "Siehe Anhang.",
         {{"rechnung\xEF\xBF\xBD.exe.pdf", "application/pdf", "%PDF", false}}},
        // The empty address of a bounce keeps its sender's name.
        {"from_empty_address.eml", "Die Nachricht konnte nicht zugestellt werden.\n",
         "Die Nachricht konnte nicht zugestellt werden.<br>", {}, "MAILER DAEMON <>"},
        // Images without scheme are parked as the https URLs a browser would load.
        {"image_without_scheme.eml", "Logo und und",
         "<p>Logo <img data-remote=\"https://bilder.example.org/logo.png\"> und "
         "<img data-remote=\"https://bilder.example.org\\b.png\"> und "
         "<img data-remote=\"https://bilder.example.org/c.png\"></p>\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string raw = fixture(c.fixture);
        MsgFull m = render(raw);
        EXPECT_EQ(m.body, c.body);
        EXPECT_EQ(m.html, c.html);
        if (c.from) {
            EXPECT_EQ(m.from, *c.from);
        }
        if (c.subject) {
            EXPECT_EQ(m.subject, *c.subject);
        }
        // The count mismatch is only an EXPECT, so one broken case doesn't stop the rest. The loop
        // bound takes the smaller of both sizes, so indexing stays in range either way.
        EXPECT_EQ(m.attachments.size(), c.attachments.size());
        for (std::size_t i = 0; i < c.attachments.size() && i < m.attachments.size(); ++i) {
            const File& file = c.attachments[i];
            EXPECT_EQ(m.attachments[i].name, file.name);
            EXPECT_EQ(m.attachments[i].content_type, file.content_type);
            EXPECT_EQ(m.attachments[i].size, file.bytes.size());
            EXPECT_EQ(m.attachments[i].isImage, file.is_image);
            // A failed lookup is reported and skipped, because its content can't be read.
            auto content = imap_client::attachment_from_raw(raw, i);
            EXPECT_TRUE(content.ok()) << content.error();
            if (!content.ok()) continue;
            EXPECT_EQ(content->name, file.name);
            EXPECT_EQ(content->content_type, file.content_type);
            EXPECT_EQ(content->bytes, file.bytes);
        }
    }

    // US-ASCII is the other common label of windows-1252 text; both read as windows-1252.
    std::string ascii = fixture("cp1252_labelled_latin1.eml");
    // 12 is the length of the quoted label, quotes included. cases[6], [7] and [10] are picked by
    // position, so reordering the case vector breaks these checks.
    ascii.replace(ascii.find("\"ISO-8859-1\""), 12, "us-ascii");
    EXPECT_EQ(render(ascii).body, cases[6].body);
    // A meta of the http-equiv form counts as well.
    std::string pragma = fixture("html_meta_charset.eml");
    // 29 is the length of the short meta tag that is replaced.
    pragma.replace(pragma.find("<meta charset=\"windows-1252\">"), 29,
                   "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">");
    EXPECT_EQ(render(pragma).body, cases[7].body);
    // The other labels of the replacement decoder: the Korean one's alias, HZ and ISO-2022-CN.
    std::string korean = fixture("iso2022kr_body.eml");
    // 11 is the length of the label ISO-2022-KR.
    korean.replace(korean.find("ISO-2022-KR"), 11, "csISO2022KR");
    EXPECT_EQ(render(korean).body, cases[10].body);
    const std::vector<std::pair<std::string, std::string>> chinese = {
        {"HZ-GB-2312", "~{Dc:C~} ~~ ok"},
        {"ISO-2022-CN", "\x1B$)A\x0E" "Dc:C\x0F ~ ok"},
    };
    for (const auto& [label, bytes] : chinese) {
        SCOPED_TRACE(label);
        // Both labelled byte sequences must decode to the same expected text.
        EXPECT_EQ(render("From: a@example.org\nContent-Type: text/plain; charset=" + label + "\n\n" + bytes).body,
                  "\xE4\xBD\xA0\xE5\xA5\xBD ~ ok");
    }
}

TEST(MessageRender, UnreadableBytes) {
    // Empty input, a single line without a header, and raw control bytes; both entry points refuse
    // all three with the same message.
    for (const std::string& raw : {std::string(), std::string("kein Kopf\n"), std::string("\0\1\2", 3)}) {
        SCOPED_TRACE(raw);
        auto full = build_msg_full({}, 1, raw);
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error(), "Nachricht nicht lesbar");
        auto part = imap_client::attachment_from_raw(raw, 0);
        ASSERT_FALSE(part.ok());
        EXPECT_EQ(part.error(), "Nachricht nicht lesbar");
    }
}

TEST(MessageRender, NoFixtureLetsARemoteSourceThrough) {
    const std::string raw =
        "From: a@example.org\nContent-Type: text/html\n\n"
        "<img src=\"http://t.example/a\"><img src='https://t.example/b'><img src=HTTPS://t.example/c>"
        "<img src=\" http://t.example/d\"><img src=\"//t.example/e\"><img src=\"\\\\t.example\\f\">"
        "<img src=\"cid:g\"><img src=\"data:image/gif;base64,R0lGOD\"><img src=\"h.png\">"
        "<table background=\"http://t.example/bg\"><tr><td>x</td></tr></table>";
    MsgFull m = render(raw);
    // Every network form is parked in data-remote, and the protocol-relative and backslash forms
    // gain https:. The cid: and data: images lose src entirely, the relative h.png keeps it, and
    // the table's background attribute is dropped while a tbody is inserted.
    EXPECT_EQ(m.html,
              "<img data-remote=\"http://t.example/a\"><img data-remote=\"https://t.example/b\">"
              "<img data-remote=\"HTTPS://t.example/c\"><img data-remote=\"http://t.example/d\">"
              "<img data-remote=\"https://t.example/e\"><img data-remote=\"https://t.example\\f\"><img><img>"
              "<img src=\"h.png\"><table><tbody><tr><td>x</td></tr></tbody></table>");
    EXPECT_FALSE(has_remote_src(m.html));

    // Every fixture in the mime directory must render, and none may keep a remote src; ASSERT
    // stops at the first one that fails to render.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(DRAVENOR_TEST_DATA) + "/mime")) {
        SCOPED_TRACE(entry.path().filename().string());
        auto full = build_msg_full({}, 1, fixture(entry.path().filename().string()));
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(has_remote_src(full->html)) << full->html;
    }
}

TEST(MessageRender, TextHelpers) {
    // text_to_html wraps its output in html and body and uses <br/>, unlike the <br> of MsgFull's
    // html field; empty text still gets the wrapper.
    EXPECT_EQ(imap_client::text_to_html("a < b & c\r\nd"), "<html><body>a &lt; b &amp; c<br/>d</body></html>");
    EXPECT_EQ(imap_client::text_to_html(""), "<html><body></body></html>");

    // Entities are decoded once, after the tags are gone, so &amp;lt; yields the literal <b>.
    // &nbsp; becomes a space, a stray > is removed, outer whitespace is trimmed, and an unclosed
    // tag swallows the rest.
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"&amp;lt;b&amp;gt;", "<b>"},
        {"<p>a&nbsp;b</p> > c", "a b  c"},
        {"  <div>\n x &amp; y \n</div>\xE2\x80\x83", "x & y"},
        {"<unclosed text", ""},
        {"", ""},
    };
    for (const auto& [html, text] : tags) {
        SCOPED_TRACE(html);
        EXPECT_EQ(imap_client::text_from_tags(html), text);
    }

    // The page's contract: parked images are found as "data-remote", backgrounds cannot survive.
    EXPECT_EQ(imap_client::reader_html("<img src=\"httpbild.png\">"), "<img data-remote=\"httpbild.png\">");
    EXPECT_EQ(imap_client::reader_html("<p>src=\"http://x\"</p>"), "<p>src=&quot;http://x&quot;</p>");
}

TEST(MessageRender, JsonFormHasThePagesKeysInOrder) {
    MsgFull m = render(fixture("attachments.eml"));
    // The expected text puts the keys in alphabetical order, so isImage comes after content_type
    // and uid comes last.
    std::string text = json::dump(imap_client::to_value(m));
    EXPECT_TRUE(text.starts_with("{\"attachments\":[{\"content_type\":\"image/png\",\"isImage\":true,\"name\":\"Anhang\","
                                 "\"size\":56},"))
        << text;
    EXPECT_NE(text.find("\"body\":\"Siehe\",\"date\":\"2026-12-16T08:00:00+01:00\",\"encrypted\":false,"
                        "\"from\":\"Erika <erika@example.org>\",\"html\":\"<p>Siehe <img></p>\","
                        "\"recipients\":\"max@example.net\",\"subject\":\"Anh\xC3\xA4nge\",\"to\":\"max@example.net\","
                        "\"uid\":42}"),
              std::string::npos)
        << text;
}

// The key pairs are generated once for the whole suite, kept behind static pointers, and deleted
// in TearDownTestSuite.
class EncryptedMessage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto own = pgp::generate_key_pair("Max", "max@example.net");
        auto other = pgp::generate_key_pair("Erika", "erika@example.org");
        ASSERT_TRUE(own.ok() && other.ok());
        own_ = new pgp::KeyPair(*own);
        other_ = new pgp::KeyPair(*other);
    }
    static void TearDownTestSuite() {
        delete own_;
        delete other_;
    }

    // The account carries both armored keys of the pair.
    static accounts::Account account_with(const pgp::KeyPair& keys) {
        accounts::Account account;
        account.pgp = accounts::Pgp{keys.public_armored, keys.secret_armored};
        return account;
    }

    // Encrypts plain to the pair's public key and wraps the armor as a plain-text us-ascii
    // message; if encryption fails the body is empty.
    static std::string message_for(const pgp::KeyPair& keys, const std::string& plain) {
        auto armored = pgp::encrypt_for(plain, {keys.public_armored});
        EXPECT_TRUE(armored.ok()) << (armored.ok() ? "" : armored.error());
        std::string body = armored.ok() ? *armored : "";
        return "From: Erika <erika@example.org>\nTo: max@example.net\nSubject: Geheim\n"
               "Content-Type: text/plain; charset=us-ascii\nMIME-Version: 1.0\n\n" +
               body;
    }

    static pgp::KeyPair* own_;
    static pgp::KeyPair* other_;
};

pgp::KeyPair* EncryptedMessage::own_ = nullptr;
pgp::KeyPair* EncryptedMessage::other_ = nullptr;

TEST_F(EncryptedMessage, FittingKeyDecryptsTheBody) {
    const std::string plain = "Gr\xC3\xBC\xC3\x9F" "e, <b>geheim</b> \xF0\x9F\x94\x92\r\n";
    MsgFull m = render(message_for(*own_, plain), account_with(*own_));
    EXPECT_TRUE(m.encrypted);
    // The decrypted text comes out byte for byte, CRLF and markup untouched, while html stays
    // empty.
    EXPECT_EQ(m.body, plain);
    EXPECT_EQ(m.html, "");
    EXPECT_EQ(m.subject, "Geheim");
}

TEST(EncryptedReply, AQuotedMarkerBeforeTheArmorIsText) {
    std::ifstream in(std::string(DRAVENOR_TEST_DATA) + "/pgp/recipient.sec.asc", std::ios::binary);
    std::stringstream key;
    key << in.rdbuf();
    accounts::Account account;
    // Only the secret key, read from a file, is set; the public key is left empty.
    account.pgp = accounts::Pgp{"", key.str()};
    MsgFull m = render(fixture("pgp_quoted_marker.eml"), account);
    EXPECT_TRUE(m.encrypted);
    EXPECT_EQ(m.body, "Geheimer Gru\xC3\x9F\n");
    EXPECT_EQ(m.html, "");
    EXPECT_TRUE(m.attachments.empty());
}

TEST_F(EncryptedMessage, OtherKeyOrNoKeyLeavesTheMessageAsReceived) {
    std::string raw = message_for(*other_, "nur f\xC3\xBCr Erika");
    // A key that doesn't fit and no key at all behave alike: not marked encrypted, and the armor
    // shown as ordinary text.
    for (const accounts::Account& account : {account_with(*own_), accounts::Account{}}) {
        SCOPED_TRACE(account.pgp ? "wrong key" : "no key");
        MsgFull m = render(raw, account);
        EXPECT_FALSE(m.encrypted);
        EXPECT_TRUE(m.body.starts_with("-----BEGIN PGP MESSAGE-----\n")) << m.body;
        EXPECT_TRUE(m.html.starts_with("-----BEGIN PGP MESSAGE-----<br>")) << m.html;
    }
    // A damaged armor is no error either.
    MsgFull damaged = render("Subject: x\n\n-----BEGIN PGP MESSAGE-----\n\nnicht base64\n-----END PGP MESSAGE-----\n",
                             account_with(*own_));
    EXPECT_FALSE(damaged.encrypted);
    EXPECT_TRUE(damaged.body.starts_with("-----BEGIN PGP MESSAGE-----"));
}
