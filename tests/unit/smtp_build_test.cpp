// The message builder: addresses, drafts and sent messages, byte for byte.

#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "mime.hpp"
#include "smtp_client.hpp"

namespace sc = dravenor::smtp_client;
using dravenor::accounts::Account;

namespace {

// Wed, 16 Dec 2026 09:05:03 UTC
const auto fixed_now = std::chrono::system_clock::from_time_t(1797411903);
// A fixed time and the boundary "BOUNDARY" make the built messages comparable byte for byte.
// AttachmentsSurviveAParser passes an empty boundary instead, and there only a parser reads the
// result.
const sc::Stamp fixed{fixed_now, "BOUNDARY"};

// Only id, label and address are set. Tests pass other labels and addresses to reach the
// display-name and sender-error paths.
Account account(std::string label = "Anna Muster", std::string address = "anna@example.org") {
    Account a;
    a.id = "a1";
    a.label = std::move(label);
    a.address = std::move(address);
    return a;
}

// On a build failure this records the failure and returns an empty string, so the calling test
// goes on to report its own mismatches.
std::string draft(const Account& a, std::string to, std::vector<std::string> cc, std::string subject, std::string body) {
    auto built = sc::build_draft(a, to, cc, subject, body, fixed);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? *built : "";
}

// The returned block keeps the CRLF that ends the last header line. For "A: 1\r\n\r\nx" it returns
// "A: 1\r\n".
std::string header_block(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }
// The body starts after the blank line. For "A: 1\r\n\r\nx" it returns "x".
std::string body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

// What GMime reads back from a header, decoded.
std::string decoded_header(const std::string& message, const char* name) {
    dravenor::mime::init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    std::string out = "<none>";
    if (parsed) {
        const char* raw = g_mime_object_get_header(GMIME_OBJECT(parsed), name);
        if (raw) out = raw;
        g_object_unref(parsed);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

}  // namespace

// Addresses that pass come back unchanged from to_string. The refusals cover missing parts,
// whitespace, consecutive dots, bad domain labels, non-ASCII local parts and embedded line breaks.
TEST(SmtpAddress, ParsesAndRefusesAddresses) {
    struct Case {
        std::string input;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"anna@example.org", nullptr},
        {"a.b+tag@sub.example.org", nullptr},
        {"x@[127.0.0.1]", nullptr},
        {"x@[IPv6:::1]", nullptr},
        {"anna.example.org", "Missing domain or user"},
        {"", "Missing domain or user"},
        {"@example.org", "Invalid email user"},
        {"an na@example.org", "Invalid email user"},
        {" anna@example.org", "Invalid email user"},
        {"a..b@example.org", "Invalid email user"},
        {"anna@", "Invalid email domain"},
        {"anna@exa_mple.org", "Invalid email domain"},
        {"anna@-example.org", "Invalid email domain"},
        {"anna@example.org\r\nRCPT TO:<x@y.z>", "Invalid email user"},
        {"anna@example.org\r\nDATA", "Invalid email domain"},
        {"jörg@example.org", "Invalid email user"},
        {"anna@mül ler.de", "Invalid email domain"},
        {std::string("x@[127.0.0.1\0]", 14), "Invalid email domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = sc::parse_address(c.input);
        if (c.error == nullptr) {
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            EXPECT_EQ(sc::to_string(*parsed), c.input);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// An internationalised domain becomes its ASCII-compatible form, both in parse_address and in the
// recipients of a draft.
TEST(SmtpAddress, InternationalDomainsBecomeALabels) {
    auto parsed = sc::parse_address("anna@müller.de");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(sc::to_string(*parsed), "anna@xn--mller-kva.de");
    std::string message = draft(account(), "Jörg <j@bücher.example>", {}, "s", "b");
    EXPECT_NE(message.find(" <j@xn--bcher-kva.example>\r\n"), std::string::npos) << message;
}

// A single mailbox may carry a display name. Quoted names may contain commas, escaped quotes and
// angle brackets, while anything after the address, or a second mailbox, is refused.
TEST(SmtpAddress, ParsesMailboxes) {
    struct Case {
        const char* input;
        const char* name;   // "-": no name
        const char* address_or_error;
        bool ok;
    };
    const Case cases[] = {
        {"bob@example.com", "-", "bob@example.com", true},
        {"Bob Bauer <bob@example.com>", "Bob Bauer", "bob@example.com", true},
        {"<bob@example.com>", "-", "bob@example.com", true},
        {"\"Bauer, Bob\" <bob@example.com>", "Bauer, Bob", "bob@example.com", true},
        {"\"Bob \\\"B\\\"\" <bob@example.com>", "Bob \"B\"", "bob@example.com", true},
        {"Jörg <j@example.com>", "Jörg", "j@example.com", true},
        // Angle brackets inside a quoted name are part of the name (RFC 5322 section 3.2.4).
        {"\"Smith <work>\" <bob@example.com>", "Smith <work>", "bob@example.com", true},
        {"\"a > b\" <bob@example.com>", "a > b", "bob@example.com", true},
        {"\"Smith <work>\" bob@example.com>", "", "Unbalanced angle bracket", false},
        {"Bob <bob@example.com", "", "Unbalanced angle bracket", false},
        {"bob@example.com>", "", "Unbalanced angle bracket", false},
        {"Bob <<bob@example.com>", "", "Unbalanced angle bracket", false},
        {"Bob <bob@example.com> x", "", "Invalid input", false},
        {"Bob <bob@example.com>, Eve <eve@example.com>", "", "Invalid input", false},
        {"bob@example.com, eve@example.com", "", "Invalid email user", false},
        {"Bob <bob>", "", "Missing domain or user", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = sc::parse_mailbox(c.input);
        if (!c.ok) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), c.address_or_error);
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(sc::to_string(parsed->address), c.address_or_error);
        EXPECT_EQ(parsed->name.value_or("-"), c.name);
    }
}

// Time is formatted in UTC with a two-digit day and a fixed "+0000" zone, even at the epoch.
TEST(SmtpBuild, DateIsUtcInRfc5322Form) {
    EXPECT_EQ(sc::format_date(fixed_now), "Wed, 16 Dec 2026 09:05:03 +0000");
    EXPECT_EQ(sc::format_date(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 +0000");
}

// A draft trims To, silently drops Cc entries that do not parse ("nope"), and turns LF into CRLF.
// Its headers always appear in this order: From, Subject, To, Cc, Content-Transfer-Encoding, Date.
TEST(SmtpBuild, DraftIsByteExact) {
    std::string message = draft(account(), "  Bob <bob@example.com> ", {" carl@example.com", "nope", "Dora <dora@example.net>"},
                                "Hallo", "Zeile eins\nZeile zwei\n");
    EXPECT_EQ(message,
              "From: Anna Muster <anna@example.org>\r\n"
              "Subject: Hallo\r\n"
              "To: Bob <bob@example.com>\r\n"
              "Cc: carl@example.com, Dora <dora@example.net>\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "Date: Wed, 16 Dec 2026 09:05:03 +0000\r\n"
              "\r\n"
              "Zeile eins\r\nZeile zwei\r\n");
}

TEST(SmtpBuild, DraftRecipientsAndSender) {
    // Only a Cc is enough; an unparsable To is left out silently.
    std::string only_cc = draft(account(), "not an address", {"carl@example.com"}, "", "x");
    EXPECT_EQ(header_block(only_cc),
              "From: Anna Muster <anna@example.org>\r\n"
              "Subject: \r\n"
              "Cc: carl@example.com\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "Date: Wed, 16 Dec 2026 09:05:03 +0000\r\n");

    // Without a usable To or Cc the draft is refused. A Cc entry that lists two addresses counts
    // as unusable.
    auto none = sc::build_draft(account(), "", {}, "s", "b", fixed);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "missing destination address, invalid envelope");
    auto bad_only = sc::build_draft(account(), "x", {"a@b.c, d@e.f"}, "s", "b", fixed);
    ASSERT_FALSE(bad_only.ok());
    EXPECT_EQ(bad_only.error(), "missing destination address, invalid envelope");

    // A sender address that does not parse fails the draft with the parser's own error.
    auto bad_sender = sc::build_draft(account("A", "anna"), "bob@example.com", {}, "s", "b", fixed);
    ASSERT_FALSE(bad_sender.ok());
    EXPECT_EQ(bad_sender.error(), "Missing domain or user");

    // A label of spaces gives no display name; spaces around a name stay as stored.
    EXPECT_EQ(draft(account("   "), "bob@example.com", {}, "s", "b").substr(0, 24), "From: anna@example.org\r\n");
    std::string spaced = draft(account(" Anna "), "bob@example.com", {}, "s", "b");
    EXPECT_EQ(spaced.substr(0, 34), "From: \" Anna \" <anna@example.org>\r");
}

// The encoding is chosen from the body. ASCII lines up to 75 characters stay 7bit, and a
// 76-character line, text with some non-ASCII, or a NUL byte switches to quoted-printable. Text
// that is mostly non-ASCII becomes base64. In every case bare CR and LF turn into CRLF.
TEST(SmtpBuild, BodyTransferEncoding) {
    struct Case {
        const char* name;
        std::string body;
        const char* encoding;
        std::string encoded;
    };
    const std::string line75(75, 'a');
    const std::string line76(76, 'a');
    const Case cases[] = {
        {"short ascii", "a\r\nb\rc", "7bit", "a\r\nb\r\nc"},
        {"75 characters", line75, "7bit", line75},
        {"76 characters", line76, "quoted-printable", line76},
        {"80 characters", line76 + "bbbb", "quoted-printable", std::string(75, 'a') + "=\r\nabbbb"},
        {"umlauts", "Viele Grüße aus dem Büro, Anna\n", "quoted-printable", "Viele Gr=C3=BC=C3=9Fe aus dem B=C3=BCro, Anna\r\n"},
        {"trailing space", "hi \nx", "7bit", "hi \r\nx"},
        {"mostly non-ascii", "ÄÖÜäöüß", "base64", "w4TDlsOcw6TDtsO8w58="},
        {"nul byte", std::string("a\0b ", 4), "quoted-printable", "a=00b=20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = draft(account(), "bob@example.com", {}, "s", c.body);
        EXPECT_NE(message.find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n"), std::string::npos);
        EXPECT_EQ(body_of(message), c.encoded);
    }
}

// MIME-Version and the charset go between To and Content-Transfer-Encoding whenever the body
// leaves 7bit.
TEST(SmtpBuild, NonAsciiTextNamesItsCharset) {
    // Umlauts need the charset; plain ASCII that needs quoted-printable for its long lines is MIME
    // too (RFC 2045 section 4).
    for (const std::string& body : {std::string("Viele Grüße aus dem Büro, Anna\n"), std::string(90, 'a')}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(header_block(draft(account(), "bob@example.com", {}, "s", body)),
                  "From: Anna Muster <anna@example.org>\r\n"
                  "Subject: s\r\n"
                  "To: bob@example.com\r\n"
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n"
                  "Date: Wed, 16 Dec 2026 09:05:03 +0000\r\n");
    }
    // Short ASCII lines go out as 7bit, without either.
    std::string short_ascii = draft(account(), "bob@example.com", {}, "s", std::string(70, 'a'));
    EXPECT_EQ(short_ascii.find("Content-Type"), std::string::npos);
    EXPECT_EQ(short_ascii.find("MIME-Version"), std::string::npos);
}

// A subject is written raw only when it is plain printable ASCII that cannot be mistaken for an
// encoded word. Each case must decode back to its input, and no line may start with Bcc.
TEST(SmtpBuild, HeaderTextIsEncodedWhenItCannotStandAsIs) {
    struct Case {
        const char* subject;
        bool raw;
    };
    const Case cases[] = {
        {"Plain subject", true},
        {"Grüße aus Köln", false},
        {"Hi\r\nBcc: eve@example.com", false},
        {" leading space", false},
        {"=?utf-8?b?SGk=?=", false},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        std::string message = draft(account(), "bob@example.com", {}, c.subject, "b");
        EXPECT_EQ(message.find(std::string("Subject: ") + c.subject + "\r\n") != std::string::npos, c.raw);
        EXPECT_EQ(message.find("\nBcc"), std::string::npos);
        EXPECT_EQ(decoded_header(message, "Subject"), c.subject);
    }

    // The comma in "Bob, Jr." forces quotes, while the umlauts and quotes in the sender name force
    // an encoded word.
    std::string named = draft(account("Jörg \"J\" Müller"), "Bob, Jr. <bob@example.com>", {}, "s", "b");
    EXPECT_EQ(decoded_header(named, "From"), "Jörg \"J\" Müller <anna@example.org>");
    EXPECT_NE(named.find("To: \"Bob, Jr.\" <bob@example.com>\r\n"), std::string::npos);

    // A line break in a display name cannot start a header of its own.
    std::string injected = draft(account("Anna\r\nBcc: eve@example.com"), "Bob\nX-Evil: 1 <bob@example.com>", {}, "s", "b");
    EXPECT_EQ(injected.find("\nBcc"), std::string::npos);
    EXPECT_EQ(injected.find("\nX-Evil"), std::string::npos);
    EXPECT_EQ(decoded_header(injected, "To"), "Bob\nX-Evil: 1 <bob@example.com>");
}

// Every header line must stay within 78 characters, CRLF not counted. The check covers a long
// ASCII subject, a long non-ASCII subject and eight Cc mailboxes, and every header must still
// decode in full.
TEST(SmtpBuild, LongHeadersAreFoldedAndReadBack) {
    std::string subject;
    for (int i = 0; i < 30; ++i) subject += "Wort" + std::to_string(i) + " ";
    subject += "Ende";
    std::string long_umlauts;
    for (int i = 0; i < 40; ++i) long_umlauts += "Äpfel ";
    long_umlauts += "x";
    std::vector<std::string> cc;
    for (int i = 0; i < 8; ++i) cc.push_back("Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.com>");

    for (const std::string& s : {subject, long_umlauts}) {
        std::string message = draft(account(), "bob@example.com", cc, s, "b");
        std::string head = header_block(message);
        std::size_t start = 0;
        while (start < head.size()) {
            // header_block ends with CRLF, so each find succeeds and the loop ends at the block's
            // end.
            std::size_t end = head.find("\r\n", start);
            EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
            start = end + 2;
        }
        EXPECT_EQ(decoded_header(message, "Subject"), s);
        EXPECT_NE(decoded_header(message, "Cc").find("Person 7 <p7@example.com>"), std::string::npos);
    }
}

namespace {

// The defaults are a plain ASCII subject and body, so each test changes only what it examines.
sc::Outgoing outgoing(std::string to = "bob@example.com") {
    sc::Outgoing o;
    o.to = std::move(to);
    o.subject = "Betreff";
    o.body = "Hallo Bob";
    return o;
}

}  // namespace

// The envelope lists To, then Cc, then Bcc, and leaves out entries that do not parse. Bcc never
// appears in the headers. Sent messages order their headers From, To, Subject, unlike drafts.
TEST(SmtpBuild, SentMessageWithoutAttachments) {
    sc::Outgoing o = outgoing(" Bob <bob@example.com>");
    o.cc = {"carl@example.com", "a@b.c, d@e.f"};
    o.bcc = {"nope", "dora@example.net"};
    auto built = sc::build_message(account(), o, "Hallo Bob", fixed);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->message,
              "From: Anna Muster <anna@example.org>\r\n"
              "To: Bob <bob@example.com>\r\n"
              "Subject: Betreff\r\n"
              "Cc: carl@example.com\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "Date: Wed, 16 Dec 2026 09:05:03 +0000\r\n"
              "\r\n"
              "Hallo Bob\r\n");
    EXPECT_EQ(built->envelope.from, "anna@example.org");
    EXPECT_EQ(built->envelope.to, (std::vector<std::string>{"bob@example.com", "carl@example.com", "dora@example.net"}));
}

// With attachments the message becomes multipart/mixed under the stamp's boundary, and the text
// body turns into the first part. ASCII filenames are quoted, while names with spaces or quotes
// use percent-encoded filename*. Media types are lower-cased, and an invalid one becomes
// application/octet-stream.
TEST(SmtpBuild, SentMessageWithAttachmentsIsByteExact) {
    sc::Outgoing o = outgoing();
    o.attachments = {{"notiz.txt", "text/plain", "eins\r\nzwei"},
                     {"Bild \"1\".png", "Image/PNG", std::string("\x89PNG\r\n\x1a\n", 8)},
                     {"x.bin", "kaputt", "abc"}};
    auto built = sc::build_message(account(), o, "Viele Grüße, Anna", fixed);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->message,
              "From: Anna Muster <anna@example.org>\r\n"
              "To: bob@example.com\r\n"
              "Subject: Betreff\r\n"
              "MIME-Version: 1.0\r\n"
              "Date: Wed, 16 Dec 2026 09:05:03 +0000\r\n"
              "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"
              "\r\n"
              "--BOUNDARY\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Viele Gr=C3=BC=C3=9Fe, Anna\r\n"
              "--BOUNDARY\r\n"
              "Content-Disposition: attachment; filename=\"notiz.txt\"\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "eins\r\nzwei\r\n"
              "--BOUNDARY\r\n"
              "Content-Disposition: attachment; filename*=utf-8''Bild%20%221%22.png\r\n"
              "Content-Type: image/png\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "iVBORw0KGgo=\r\n"
              "--BOUNDARY\r\n"
              "Content-Disposition: attachment; filename=\"x.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "abc\r\n"
              "--BOUNDARY--\r\n");
}

// Because 7 shares no factor with 256, i*7 runs through every byte value, NUL, CR and LF included,
// before it repeats. A long non-ASCII filename and a media type with a parameter must both come
// back unchanged from GMime.
TEST(SmtpBuild, AttachmentsSurviveAParser) {
    dravenor::mime::init();
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
    sc::Outgoing o = outgoing();
    std::string long_name = "Übersicht der Ergebnisse für das erste Quartal des Jahres 2026 (endgültig).pdf";
    o.attachments = {{long_name, "application/pdf", binary}, {"text.txt", "text/plain; charset=\"utf-8\"", "a\nb"}};
    sc::Stamp random_boundary{fixed_now, ""};
    auto built = sc::build_message(account(), o, "Text", random_boundary);
    ASSERT_TRUE(built.ok()) << built.error();

    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(built->message.data(), built->message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(parsed, nullptr);
    GMimeObject* root = g_mime_message_get_mime_part(parsed);
    ASSERT_TRUE(GMIME_IS_MULTIPART(root));
    GMimeMultipart* multipart = GMIME_MULTIPART(root);
    ASSERT_EQ(g_mime_multipart_get_count(multipart), 3);
    std::vector<std::pair<std::string, std::string>> seen;
    // Part 0 is the text body, so the loop reads only the two attachments.
    for (int i = 1; i < 3; ++i) {
        GMimePart* part = GMIME_PART(g_mime_multipart_get_part(multipart, i));
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        GMimeStream* out = g_mime_stream_mem_new();
        // Writing the data wrapper yields the decoded content, not its transfer encoding.
        g_mime_data_wrapper_write_to_stream(content, out);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        seen.emplace_back(g_mime_part_get_filename(part), std::string(reinterpret_cast<char*>(bytes->data), bytes->len));
        g_object_unref(out);
    }
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);
    EXPECT_EQ(seen[0].first, long_name);
    EXPECT_EQ(seen[0].second, binary);
    EXPECT_EQ(seen[1].first, "text.txt");
    EXPECT_EQ(seen[1].second, "a\nb");
    EXPECT_NE(built->message.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos);
}

// A display name with angle brackets is quoted, and a filename that looks like an encoded word
// goes out percent-encoded. A receiver then reads both exactly as given.
TEST(SmtpBuild, NamesReachTheReceiverAsChosen) {
    dravenor::mime::init();
    sc::Outgoing o = outgoing("\"Smith <work>\" <bob@example.com>");
    const std::string file_name = "=?utf-8?q?Rechnung?=.pdf";
    o.attachments = {{file_name, "application/pdf", "%PDF"}};
    auto built = sc::build_message(account(), o, "Text", fixed);
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_EQ(built->envelope.to, std::vector<std::string>{"bob@example.com"});
    EXPECT_NE(built->message.find("To: \"Smith <work>\" <bob@example.com>\r\n"), std::string::npos) << built->message;
    // Quoted, the name would be decoded by the receiver and read "Rechnung.pdf".
    EXPECT_NE(built->message.find("filename*=utf-8''%3D%3Futf-8%3Fq%3FRechnung%3F%3D.pdf\r\n"), std::string::npos)
        << built->message;

    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(built->message.data(), built->message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(parsed, nullptr);
    InternetAddressList* to = g_mime_message_get_to(parsed);
    ASSERT_EQ(internet_address_list_length(to), 1);
    InternetAddress* address = internet_address_list_get_address(to, 0);
    EXPECT_STREQ(internet_address_get_name(address), "Smith <work>");
    EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)), "bob@example.com");
    GMimeObject* file = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(parsed)), 1);
    EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(file)), file_name);
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);
}

TEST(SmtpBuild, SentMessageRefusals) {
    auto bad_to = sc::build_message(account(), outgoing(" a@b.c, d@e.f "), "x", fixed);
    ASSERT_FALSE(bad_to.ok());
    // The recipient error quotes the raw input, surrounding spaces included. The sender error is
    // the address parser's own text.
    EXPECT_EQ(bad_to.error(), "Ungültige Empfängeradresse:  a@b.c, d@e.f ");
    auto bad_sender = sc::build_message(account("A", "a@@b"), outgoing(), "x", fixed);
    ASSERT_FALSE(bad_sender.ok());
    EXPECT_EQ(bad_sender.error(), "Invalid email user");
}
