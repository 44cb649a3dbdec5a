// IMAP responses as a server sends them, read through the program's own connection and line
// reader: framing hands out complete responses that together are exactly the bytes received (so
// no literal byte is lost, doubled or read as protocol), within the caps; the parser takes any
// response without a crash, and a FETCH answer becomes a list row of valid text. A mailbox name
// written as the client writes strings comes back unchanged from a LIST answer.
//
// Input: one byte picking the mode and the reader's buffer size, one picking the caps, then the
// server's bytes (or, in the round-trip mode, the mailbox name).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "imap_client.hpp"

namespace {

using namespace dravenor;
using namespace dravenor::imap_client;

bool is_read_failure(const std::string& error, const Limits& limits) {
    return error == "Connection Lost" || error == "Verbindung unerwartet geschlossen" ||
           error == "Zeile zu lang (über " + std::to_string(limits.line) + " Bytes)" ||
           error == "Antwort zu groß (über " + std::to_string(limits.response) + " Bytes)" ||
           (error.starts_with("Literal zu groß (") && error.ends_with(" Bytes)"));
}

void check_parsed(const Response& response) {
    switch (response.kind) {
    case ResponseKind::Fetch: {
        // The list row the page gets from it: texts in valid UTF-8.
        MsgHead head = head_from_fetch(response.fetch);
        for (const std::string* text : {&head.from, &head.from_email, &head.subject, &head.date})
            FUZZ_CHECK(fuzz::is_utf8(*text));
        FUZZ_CHECK(fuzz::is_utf8(json::to_text(head)));
        break;
    }
    case ResponseKind::List:
        (void)mailbox_role(response.list.attributes, response.list.name);
        break;
    case ResponseKind::Tagged:
        FUZZ_CHECK(!response.tag.empty());
        FUZZ_CHECK(response.status == "OK" || response.status == "NO" || response.status == "BAD");
        break;
    case ResponseKind::Status:
        FUZZ_CHECK(response.status == "OK" || response.status == "NO" || response.status == "BAD" ||
                   response.status == "BYE" || response.status == "PREAUTH");
        break;
    default:
        break;
    }
}

void read_stream(std::string_view server, std::size_t buffer_size, const Limits& limits) {
    static fuzz::LoopbackPeer peer;
    fuzz::Served served = peer.serve(std::string(server));
    tls::LineReader reader(served.connection, buffer_size);
    std::string received;
    for (;;) {
        auto response = read_response(reader, limits);
        if (!response) {
            FUZZ_CHECK(is_read_failure(response.error(), limits));
            break;
        }
        FUZZ_CHECK(response->size() <= limits.response);
        FUZZ_CHECK(response->ends_with("\n"));
        received += *response;
        FUZZ_CHECK(server.starts_with(received));
        auto parsed = parse_response(*response);
        if (parsed) check_parsed(*parsed);
        else FUZZ_CHECK(parsed.error().starts_with("Unlesbare Serverantwort: "));
    }
}

void check_name_round_trip(std::string_view name) {
    Command command;
    command.word("LIST () \"/\" ");
    FUZZ_CHECK(command.string(name, LineBreaks::AsLiteral).ok());
    auto parsed = parse_response(wire_text(command, "*"));
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(parsed->kind == ResponseKind::List);
    FUZZ_CHECK(parsed->list.name == name);
    FUZZ_CHECK(parsed->list.delimiter == "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] & 0x80) {
        check_name_round_trip(rest);
        return 0;
    }
    // Small buffers and caps put the reader's refills and the cap checks at every offset.
    std::size_t buffer_size = 1 + (data[0] & 0x3F);
    Limits limits;
    if (data[1] != 0) limits = Limits{16u + data[1], 64u + 16u * data[1]};
    read_stream(rest, buffer_size, limits);
    return 0;
}
