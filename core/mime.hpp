#pragma once
// The MIME parser's shared entry points: one-time initialisation and the short summary of a
// message (sender, subject, date) that message lists and the POP3 store keep.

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

// Summarises a raw RFC 5322 message; a message that does not parse gives three empty texts.
Summary summarize(std::string_view raw);

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM", the time in the header's own zone.
// Returns "" when the header text is not a readable date.
std::string rfc3339_from_header(std::string_view date_header);

}  // namespace dravenor::mime
