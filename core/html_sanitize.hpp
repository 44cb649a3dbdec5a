#pragma once
// The reader's HTML handling: an allow-list sanitiser for untrusted mail HTML and a plain-text
// rendering of it. gumbo parses; the tree walk and the serialiser are our own, so only elements
// and attributes named in our lists can ever reach the page.

#include <string>
#include <string_view>

namespace dravenor::html_sanitize {

// Reduces untrusted HTML to a fragment of allow-listed elements and attributes. Script and style
// go with their content, other unknown elements are unwrapped, comments dropped. URL attributes
// are cleaned and kept only with an allowed scheme or as relative URLs. An img source that would
// load from the network is written as "data-remote" instead of "src", so nothing loads before the
// user asks (one without a scheme, "//host/x.png", as the https URL it would load). Every link
// gets rel="noopener noreferrer". Never fails: any input gives a fragment, the empty one for
// markup that the parser nests more than a thousand elements deep (far deeper markup would take
// the parser minutes and is not parsed at all).
std::string sanitize(std::string_view html);

// The cleaned form of a URL attribute value as the sanitiser writes it, or "" when the value must
// be dropped (a scheme outside the allow-list, or nothing left after cleaning).
std::string clean_url(std::string_view value);

// Renders HTML as plain text: markup, comments and the contents of script, style and title
// dropped, character references decoded, white space collapsed outside pre, line breaks for br
// and block elements, blank lines between paragraphs; trimmed at both ends. Markup nested too
// deep to parse gives "".
std::string to_plain_text(std::string_view html);

struct SanitizedWithText {
    std::string html;  // as sanitize gives it
    std::string text;  // as to_plain_text gives it
};

// Both of the above from one parse, for a message whose only body is HTML.
SanitizedWithText sanitize_with_text(std::string_view html);

}  // namespace dravenor::html_sanitize
