#pragma once
// The MIME parser's shared entry points: one-time initialisation, the short summary of a message
// (sender, subject, date) that message lists and the POP3 store keep, and the reading of body
// text in the charset it is labelled with.

#include <optional>
#include <string>
#include <string_view>

namespace dravenor::mime {

// Initialises GMime once per process. Call before starting worker threads; later calls are
// cheap and safe from any thread.
void init();

struct Summary {
    std::string from;     // display name of the first From address, else its address, else ""
    std::string subject;  // decoded Subject, else ""
    std::string date;     // the Date header in RFC 3339 with its own offset ("Z" for zero), else ""
};

// Summarises a raw RFC 5322 message from its header section alone (the body is never parsed,
// which is most of the work for a large message); a message that does not parse gives three
// empty texts. Gives what summarize_whole gives.
Summary summarize(std::string_view raw);

// The same summary from a parse of the whole message: slower, the reference summarize is
// checked against.
Summary summarize_whole(std::string_view raw);

// The header section of a raw message up to and including the empty line that ends it, or the
// whole text when no empty line follows.
std::string_view header_section(std::string_view raw);

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM", the time in the header's own zone.
// Returns "" when the header text is not a readable date.
std::string rfc3339_from_header(std::string_view date_header);

// The encoding a charset label names in the WHATWG Encoding Standard, by its canonical name in
// lower case ("windows-1252" for "ISO-8859-1", "latin1" and "US-ASCII"), or "" for a label the
// standard does not know. Leading and trailing white space and letter case do not matter.
std::string encoding_for_label(std::string_view label);

// Text bytes in the charset of the label, as UTF-8. Bytes that do not decode become U+FFFD. A
// label the standard does not know is read by iconv when iconv knows it (cp850); text without a
// label, or with one nobody knows, is read as UTF-8 when it is valid UTF-8 and as windows-1252
// otherwise. Never fails.
std::string decode_text(std::string_view bytes, std::string_view label);

// The charset label an HTML document declares in a meta element (charset, or http-equiv
// Content-Type with a charset in its content) within its first 1024 bytes, as the HTML parser's
// prescan finds it ("utf-8" for a UTF-16 label, "windows-1252" for x-user-defined), or "" when
// it declares none the Encoding Standard knows.
std::string html_meta_charset(std::string_view html);

}  // namespace dravenor::mime
