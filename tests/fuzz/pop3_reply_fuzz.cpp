// POP3 replies as a server sends them, read through the program's own connection: status and
// listing lines come back valid UTF-8 and within their cap, a listing line gives a unique id it
// really holds, a retrieved message stays within its cap with every line ended by CRLF, and any
// stream ends in a clear error rather than a crash or a hang. A message byte-stuffed as a server sends it (RFC 1939 section 3) reads back unchanged.
//
// Input: one byte picking the mode and the message cap, then the server's bytes (or, in the
// round-trip mode, the message, split into lines at LF).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pop3_client.hpp"

namespace {

using namespace dravenor;
using namespace dravenor::pop3_client;

const std::string closed = "POP3-Verbindung unerwartet geschlossen";

std::string too_large(std::size_t cap) { return "Nachricht zu groß (über " + std::to_string(cap) + " Bytes)"; }

fuzz::LoopbackPeer& peer() {
    static fuzz::LoopbackPeer instance;
    return instance;
}

void read_replies(std::string_view server, std::size_t cap) {
    fuzz::Served served = peer().serve(std::string(server));
    Connection connection(std::move(served.connection));
    for (;;) {
        auto line = read_line(connection);
        if (!line) {
            FUZZ_CHECK(line.error() == closed || line.error() == "stream did not contain valid UTF-8" ||
                       line.error() == "Zeile zu lang (über " + std::to_string(max_status_line) + " Bytes)");
            return;
        }
        FUZZ_CHECK(fuzz::is_utf8(*line));
        FUZZ_CHECK(line->size() <= max_status_line);
        // The same line as a UIDL listing line or its end.
        if (auto entry = wire::parse_listing_line(*line)) {
            FUZZ_CHECK(!entry->uid.empty() && line->find(entry->uid) != std::string::npos);
            FUZZ_CHECK(!wire::is_listing_end(*line));
        }
        if (!expect_ok(*line)) continue;
        auto message = read_message(connection, cap);
        if (!message) {
            FUZZ_CHECK(message.error() == closed || message.error() == too_large(cap));
            return;
        }
        FUZZ_CHECK(message->size() <= cap);
        FUZZ_CHECK(message->empty() || message->ends_with("\r\n"));
    }
}

void check_stuffing_round_trip(std::string_view text, std::size_t cap) {
    std::string message;
    std::string stuffed = "+OK\r\n";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        message.append(line).append("\r\n");
        if (line.starts_with('.')) stuffed += '.';
        stuffed.append(line).append("\r\n");
        start = end + 1;
    }
    stuffed += ".\r\n+OK after\r\n";

    fuzz::Served served = peer().serve(stuffed);
    Connection connection(std::move(served.connection));
    FUZZ_CHECK(read_line(connection).ok());
    auto read = read_message(connection, cap);
    if (message.size() > cap) {
        FUZZ_CHECK(!read && read.error() == too_large(cap));
        return;
    }
    FUZZ_CHECK(read.ok());
    FUZZ_CHECK(*read == message);
    // The reader stopped at the final "." line, not before and not after.
    auto next = read_line(connection);
    FUZZ_CHECK(next.ok() && *next == "+OK after\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Small caps put the size checks at every offset; 0 keeps the program's own.
    std::size_t cap = (data[0] & 0x7F) == 0 ? max_message : 8u * (data[0] & 0x7F);
    if (data[0] & 0x80) check_stuffing_round_trip(rest, cap);
    else read_replies(rest, cap);
    return 0;
}
