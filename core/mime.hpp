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
// standard does not know. Leading and trailing white space and letter case do not matter. The
// labels the standard sends to its "replacement" decoder name their own encodings here
// ("iso-2022-kr", "iso-2022-cn", "iso-2022-cn-ext", "hz-gb-2312"): mail in them is real.
std::string encoding_for_label(std::string_view label);

// Text bytes in the charset of the label, as UTF-8. A byte-order mark (UTF-8, UTF-16BE or
// UTF-16LE) wins over the label and is removed. Bytes that do not decode become U+FFFD. A
// label the standard does not know is read by iconv when iconv knows it (cp850); text without a
// label, or with one nobody knows, is read as UTF-8 when it is valid UTF-8 and as windows-1252
// otherwise. Never fails.
std::string decode_text(std::string_view bytes, std::string_view label);

// A header value with every RFC 2047 encoded word's charset label replaced by the name under
// which iconv reads it as the label table above does ("=?iso-8859-1?q?=80?=" as windows-1252), so
// that GMime's own decoding of the value gives the text a body in that label would give.
// Anything that is not a whole encoded word, and labels the table does not know, stay as written.
std::string relabel_encoded_words(std::string_view value);

// An unstructured header value (Subject) as text: unfolded, its encoded words decoded through
// the label table. Never fails; an empty value gives "".
std::string decode_header_text(std::string_view raw_value);

// The parameter `name` of a header's parameter list ("attachment; filename*=utf-8''a%20b") when
// it is written in the extended form of RFC 2231, whole or in numbered sections, decoded in its
// charset through the label table; a NUL in it reads as U+FFFD so that nothing after it is
// hidden. nullopt when the list has no such parameter in that form.
std::optional<std::string> extended_parameter(std::string_view parameters, std::string_view name);

// The charset label an HTML document declares in a meta element (charset, or http-equiv
// Content-Type with a charset in its content) within its first 1024 bytes, as the HTML parser's
// prescan finds it ("utf-8" for a UTF-16 label, "windows-1252" for x-user-defined), or "" when
// it declares none the Encoding Standard knows.
std::string html_meta_charset(std::string_view html);

}  // namespace dravenor::mime
