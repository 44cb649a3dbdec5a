#pragma once
// The POP3 client (RFC 1939) over implicit TLS: logging in with USER/PASS, listing with UIDL,
// retrieving, deleting, and fetching new mail into the local message store. Every operation
// opens its own connection, logs in, works and ends with QUIT; a failure drops the connection
// without QUIT, so the server carries out none of the session's deletions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "json_record.hpp"
#include "result.hpp"
#include "tls.hpp"
#include "vault.hpp"

namespace dravenor::pop3_client {

// One newly retrieved message.
struct Fetched {
    std::string uid;  // the unique id from the UIDL answer
    std::string raw;  // every line ended by CRLF, byte-stuffing undone, without the final "."
};

// The answer of the account test.
struct Pop3Test {
    bool ok = true;           // always true; a failed test is an error text
    std::uint32_t count = 0;  // messages in the maildrop, 0 when the STAT answer has no number
};

// Whether fetch_new deletes what it retrieved.
enum class AfterFetch { keep, remove };

// Longest status or listing line accepted from a server.
inline constexpr std::size_t max_status_line = 64 * 1024;

// Largest retrieved message accepted from a server (its lines are not capped one by one).
inline constexpr std::size_t max_message = 256 * 1024 * 1024;

// Most memory the kept entries of one UIDL listing may take (new uids only; known and repeated
// ones are not kept). About a million new messages fit.
inline constexpr std::size_t max_listing_memory = 256 * 1024 * 1024;

// An open, logged-in connection; the read buffer sits on top of the TLS stream.
struct Connection {
    explicit Connection(tls::Connection stream) : tls(std::move(stream)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tls::Connection tls;
    tls::LineReader reader{tls, 8192};
};

// Connects to the account's POP3 server (its pop3 entry, else imap.host on port 995) over TLS
// and logs in with USER and PASS. Fails with "POP3 bitte über TLS (Port 995) verwenden." for a
// pop3 entry without TLS, with the OS or TLS text ("IO error: ...", "WouldBlock hit during
// handshake"), or with "POP3: " + the server's trimmed answer. A user name or password holding
// CR, LF or NUL is refused before any connection is made. options carries the trust anchors
// (default: the built-in roots) and the socket time-outs (default: 30 s).
Result<std::unique_ptr<Connection>> connect_login(const accounts::Account& account, const tls::Options& options = {});

// One status or listing line with its line end. Fails with "POP3-Verbindung unerwartet
// geschlossen" at the end of the stream, with the read error's text, with "stream did not
// contain valid UTF-8", or with the line-length error above max_status_line bytes.
Result<std::string> read_line(Connection& connection);

// The message that follows a positive RETR answer, up to its final "." line, byte-stuffing
// undone and every line ended by CRLF. announced is the answer's octet count (0: none), the size
// the message is read into. Fails with "POP3-Verbindung unerwartet geschlossen" when the stream
// ends first, with the read error's text, or with "Nachricht zu groß (über N Bytes)" once the
// message passes max_bytes.
Result<std::string> read_message(Connection& connection, std::size_t max_bytes = max_message,
                                 std::size_t announced = 0);

// Writes the command and CRLF, which begins an exchange of the given kind: a RETR is a transfer,
// QUIT a goodbye, every other command must be answered within the exchange deadline. Fails with
// the write error's text; a command holding CR, LF or NUL is refused unsent.
Status write_cmd(Connection& connection, std::string_view command,
                 tls::Exchange exchange = tls::Exchange::command);

// Succeeds when the line starts with "+OK" (case-sensitive); else fails with "POP3: " + the
// line trimmed of white space.
Status expect_ok(std::string_view line);

// Retrieves every message whose unique id is not in known, in the server's UIDL order, each
// uid at most once; with AfterFetch::remove each retrieved message is marked with DELE, which
// takes effect only when the session reaches QUIT. Fails with the texts above; on failure the
// messages retrieved so far are discarded and nothing is deleted.
Result<std::vector<Fetched>> fetch_new(const accounts::Account& account, const std::set<std::string>& known,
                                       AfterFetch after_fetch, const tls::Options& options = {});

// Fetches the account's new messages into the local store below base (base/"pop3"/<id>) and
// returns how many it handed to the store. The messages are stored in batches
// (localstore::SyncRun), and a batch is durable, files and index, before its DELEs are sent (when
// the account does not leave mail on the server); when storing fails the connection is dropped,
// so nothing is deleted, and the store's error is returned (earlier messages stay stored; so do
// those retrieved before a failure of the server or the connection). A second sync of the same
// account waits for a running one; the store lock is never held across a network wait. Removed
// uids that the server no longer lists are forgotten. When the store is moved, replaced or
// dropped meanwhile (localstore::move_store and the like), or already was since `generation`
// (localstore::store_generation, read with the key) was read, the run stores, commits and
// deletes nothing more, drops the connection without QUIT and fails with
// localstore::moved_text.
Result<std::uint64_t> sync_to_store(const accounts::Account& account, const vault::Key& key, const std::string& base,
                                    const tls::Options& options = {},
                                    std::optional<std::uint64_t> generation = std::nullopt);

// Logs in and reads the maildrop's message count with STAT. Fails like connect_login, or with
// "POP3: " + the trimmed STAT answer.
Result<Pop3Test> test_connection(const accounts::Account& account, const tls::Options& options = {});

// The pure pieces of the wire format, apart for testing.
namespace wire {

struct ListingEntry {
    std::uint32_t number = 0;
    std::string uid;
};

}  // namespace wire

// The UIDL listing after its positive status line, up to its final "." line: the entries whose
// uid is not known, in the server's order, each uid once; listed sees every uid of the listing.
// Fails with the texts of read_line, or with "UIDL-Antwort zu groß (über N Bytes)" once the kept
// entries take more than max_kept bytes of memory or the listing passes max_message bytes.
Result<std::vector<wire::ListingEntry>> read_listing(Connection& connection,
                                                     const std::function<bool(const std::string&)>& is_known,
                                                     const std::function<void(const std::string&)>& listed,
                                                     std::size_t max_kept = max_listing_memory);

namespace wire {

// True when the line (without its line end) ends a multi-line answer: "." once trailing white
// space is removed.
bool is_listing_end(std::string_view line);

// One UIDL listing line: number and unique id, or nothing for a line to skip.
std::optional<ListingEntry> parse_listing_line(std::string_view line);

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The text split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace wire

}  // namespace dravenor::pop3_client

template <>
struct dravenor::json::Record<dravenor::pop3_client::Pop3Test> {
    static constexpr const char* name = "Pop3Test";
    static auto fields() {
        using T = dravenor::pop3_client::Pop3Test;
        return std::make_tuple(required("ok", &T::ok), required("count", &T::count));
    }
};
