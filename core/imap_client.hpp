#pragma once
// The IMAP4rev1 client (RFC 3501) over implicit TLS.
//
// Every operation is a plain blocking function: it opens its own connection, logs in, works and
// ends the session. After success it sends LOGOUT (whose outcome is ignored); after a failed step
// it just closes the connection and returns that step's error text.
//
// Framing is kept apart from parsing: read_response returns one complete server response (its
// lines, and exactly n bytes after every {n}), and parse_response is a pure function over those
// bytes. Every text that comes from outside (mailbox names, user name, password, search text) is
// written into a command by the one function Command::string, never spliced in raw.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "json_record.hpp"
#include "memory.hpp"
#include "message_render.hpp"
#include "result.hpp"
#include "tls.hpp"

namespace dravenor::imap_client {

// ---------------------------------------------------------------------------------------------
// Records

// One folder as the server lists it.
struct MailboxInfo {
    std::string path;       // the name exactly as listed (no modified UTF-7 decoding)
    std::string special;    // its role ("inbox", "sent", ...) or ""
    std::string delimiter;  // the hierarchy delimiter, "/" when the server gave none
};

// The answer of the account test.
struct TestResult {
    bool ok = true;
    std::vector<std::string> capabilities;
};

// One row of a message list.
struct MsgHead {
    std::uint32_t uid = 0;
    std::string from;
    std::string from_email;
    std::string subject;
    std::string date;
    bool seen = false;
    bool answered = false;
    bool flagged = false;
    std::vector<std::string> keywords;
};

// ---------------------------------------------------------------------------------------------
// Folder roles

// One mailbox role with the folder used when the account has none of that role, and the
// special-use name the page shows. The inbox has no default folder.
struct RoleInfo {
    std::string_view role;
    std::string_view default_folder;
    std::string_view special_use;
};

// The six roles, in the order "inbox", "sent", "drafts", "trash", "junk", "archive".
const std::vector<RoleInfo>& roles();

// The role of a listed folder: from its attributes first (RFC 6154 special use), else from its
// name; "" when neither gives one.
std::string mailbox_role(const std::vector<std::string>& attributes, std::string_view name);

// The path of the first folder with exactly this role, else the role's default folder name
// (nullopt when the role has none).
std::optional<std::string> role_target(const std::vector<MailboxInfo>& mailboxes, std::string_view role);

// The page's mailbox entry {"name", "path", "specialUse"}; "specialUse" is null without a role.
nlohmann::json mailbox_json(const MailboxInfo& mailbox);

// The text the account test shows for one announced capability: "Imap4rev1", Auth("X") or
// Atom("X").
std::string capability_text(std::string_view capability);

// Keeps the Unicode letters and numbers, "-" and "_" of a keyword and drops everything else.
std::string keyword_char_filter(std::string_view keyword);

// ---------------------------------------------------------------------------------------------
// Wire level: parsed responses (exposed for the session and for tests)

struct Address {
    std::optional<std::string> name;
    std::optional<std::string> adl;
    std::optional<std::string> mailbox;
    std::optional<std::string> host;
};

struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    std::vector<Address> from;
    std::vector<Address> sender;
    std::vector<Address> reply_to;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> bcc;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> message_id;
};

// The items of one FETCH answer that the client uses; others are parsed and skipped.
struct FetchData {
    std::uint32_t number = 0;  // message sequence number
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<Envelope> envelope;
    std::optional<std::string> body;  // BODY[] (the whole message); NIL counts as absent
};

struct ListData {
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
};

enum class ResponseKind { Continuation, Tagged, Status, Capability, List, Search, Fetch, Other };

struct Response {
    ResponseKind kind = ResponseKind::Other;
    std::string tag;                         // Tagged only
    std::string status;                      // "OK", "NO", "BAD", "BYE" or "PREAUTH", upper case
    std::string code;                        // the response code between [ and ], if any
    std::string text;                        // the human-readable text after the code
    std::vector<std::string> capabilities;   // CAPABILITY data or a [CAPABILITY ...] code
    std::vector<std::uint32_t> numbers;      // SEARCH data
    ListData list;                           // LIST data
    FetchData fetch;                         // FETCH data
};

// Size caps that keep a hostile server from exhausting memory. Above them, what every command
// holds counts against one budget of the process (see Session::budget).
struct Limits {
    std::size_t line = 64 * 1024;             // one line outside literals (SEARCH data excepted)
    std::size_t response = 256 * 1024 * 1024;  // one response with all its literals; also the
                                               // bytes one command may read, and the memory its
                                               // kept answers may hold
};

// Reads one complete response from a line-and-literal reader (tls::LineReader or a test double
// with the same read_line_part/read_exact): a line, and after every line ending in {n} exactly n
// bytes and the line that follows. A line longer than the line cap fails with "Zeile zu lang
// (über N Bytes)", unless it is SEARCH data, which only the response cap bounds. Fails with
// "Connection Lost" when the stream ends, with the reader's text on a read failure, and with
// "Antwort zu groß (über N Bytes)" past the response cap (checked before a literal is read,
// from its announced size). With a charge, the memory of a literal or of SEARCH data beyond the
// line cap is held on it before it is read; when its budget has no room the read fails with
// "Antwort zu groß (über N Bytes)" naming the budget's limit. Short lines are not charged.
template <class Lines>
Result<std::string> read_response(Lines& reader, const Limits& limits = {}, memory::Charge* charge = nullptr);

// True for the start of an untagged SEARCH answer ("* SEARCH", any letter case).
bool is_search_data(std::string_view line);

// The fail text of the response cap: "Antwort zu groß (über N Bytes)".
Error too_large(const Limits& limits);
// The same text for another cap of N bytes (a memory budget's limit).
Error too_large(std::size_t limit);

// The heap memory a parsed response holds beyond its own object (its texts and lists, each at
// the block the heap hands out for it). Keeping a response costs this plus its own slot, which
// for a short untagged answer is far more than its wire bytes.
std::size_t held_bytes(const Response& response);

// The most addresses of one envelope list a parse keeps; the rest are read and dropped. The
// client reads only the first sender, and a list spread over many literals could otherwise
// cost ten times the bytes of its answer.
inline constexpr std::size_t max_kept_addresses = 1000;

// The byte count of the literal announced at the end of a line ("{n}\r\n", "{n+}\r\n" or
// "~{n}\r\n"), or nullopt when the line ends otherwise. Fails with "Literal zu groß (N Bytes)"
// on a count of more than 12 digits.
Result<std::optional<std::size_t>> literal_at_end(std::string_view line);

// Parses one complete response. Fails with "Unlesbare Serverantwort: <what> erwartet bei Byte N".
Result<Response> parse_response(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Commands

// How a text that may hold line breaks is written: refused, or sent as a literal.
enum class LineBreaks { Refuse, AsLiteral };

// One command without its tag: protocol words and the bytes of literals, in order.
struct Command {
    struct Piece {
        std::string bytes;
        bool literal = false;
    };
    std::vector<Piece> pieces;
    // The error when the server answers before the continuation of a literal; empty: the
    // server's own answer ("No Response: ..." or "Bad Response: ...") is the error.
    std::string refused_literal_error;
    // What bounds the command's exchange: a message body (FETCH of BODY[], the literal of
    // APPEND) moves under the low-speed rule alone, LOGOUT is a short goodbye, everything else
    // must end within the exchange deadline.
    tls::Exchange exchange = tls::Exchange::command;

    // Appends protocol text chosen by the program itself.
    Command& word(std::string_view text);
    // Appends an IMAP string (RFC 3501 section 4.3): a quoted string with backslash and double
    // quote escaped, or a literal for a text holding CR, LF or NUL when line breaks are AsLiteral.
    // With Refuse such a text fails with "Invalid character in input: " and the character
    // written '\r', '\n' or '\0'.
    Status string(std::string_view text, LineBreaks line_breaks);
    // Appends the bytes as a literal.
    Command& literal(std::string_view bytes);
};

// The exact bytes the command puts on the wire with this tag, literals included.
std::string wire_text(const Command& command, std::string_view tag);

Result<Command> login_command(std::string_view user, std::string_view pass);
Command list_command();
Result<Command> select_command(std::string_view mailbox);
Result<Command> create_command(std::string_view mailbox);
// UID SEARCH with a fixed key such as ALL or UNSEEN.
Command uid_search_command(std::string_view key);
// UID SEARCH TEXT with every double quote of the query turned into a space.
Command search_text_command(std::string_view query);
// UID FETCH of the UIDs joined with "," and the items as given, e.g. "(UID FLAGS ENVELOPE)"; a
// transfer when the items ask for a body section or the whole message.
Command uid_fetch_command(const std::vector<std::uint32_t>& uids, std::string_view items);
// UID STORE of one UID with a change such as "+FLAGS (\Seen)".
Command uid_store_command(std::uint32_t uid, std::string_view change);
Result<Command> uid_move_command(std::uint32_t uid, std::string_view target);
Command expunge_command();
// UID EXPUNGE (RFC 4315 section 2.1): removes only this UID.
Command uid_expunge_command(std::uint32_t uid);
// APPEND to the mailbox with no flags and no date, the message as a literal.
Result<Command> append_command(std::string_view mailbox, std::string_view message);
Command capability_command();
Command logout_command();

// ---------------------------------------------------------------------------------------------
// Sessions

// A logged-in connection, owned by the one operation that opened it. Dropping it closes the
// connection without LOGOUT.
struct Session {
    std::unique_ptr<tls::Connection> connection;
    std::unique_ptr<tls::LineReader> reader;
    Limits limits;
    std::uint32_t next_tag = 1;
    std::vector<std::string> capabilities;  // announced at or after login; empty when none was
    // The budget that the kept answers and the large responses of every command count against,
    // together with those of every other session using it; nullptr: memory::process_budget().
    memory::Budget* budget = nullptr;
};

// The server's answer to one command. The kept answers sit in deques, which grow block by block:
// a vector's doubling would leave its outgrown blocks behind in the heap, uncounted.
struct Reply {
    std::deque<Response> untagged;  // only those the command's Keep chose, SEARCH answers aside
    // The numbers of every kept SEARCH answer in the order they came: SEARCH data is kept only
    // in this compact form, 4 bytes a number.
    std::deque<std::uint32_t> searched;
    Response done;  // the tagged OK
    // What the kept answers hold of the session's budget, given back when the reply goes.
    memory::Charge charge;
};

// Chooses the untagged answers a command's caller reads. Every other one is dropped as soon as
// it is read, so a server cannot make the client hold answers nobody asked for; the kept ones
// count at their heap cost against the response cap and the session's budget. Empty: keep none.
using Keep = std::function<bool(const Response&)>;

// Keeps every untagged answer of this kind.
Keep keep_kind(ResponseKind kind);

// Opens a session: implicit TLS to the account's IMAP server (trust anchors and time-outs from
// the options), the greeting, LOGIN. Fails with "Bitte SSL/TLS (Port 993) verwenden — STARTTLS
// folgt." for a non-TLS account (no traffic), the OS or TLS text, "Connection Lost", or the
// server's refusal "No Response: ..." / "Bad Response: ...".
Result<Session> session(const accounts::Account& account, const tls::Options& options = {});

// Sends one command and reads up to its tagged answer, pausing for the server's continuation
// before each literal; keeps the untagged answers `keep` chooses. Fails with "No Response: " or
// "Bad Response: " and the server's text, "Connection Lost" (with ": " and the server's words
// after an untagged BYE), a read or parse error, or "Antwort zu groß (über N Bytes)" when the
// answer's bytes, or the memory of the kept answers, pass the response cap, or (N then being
// the budget's limit) when the session's budget has no room for what the command must hold.
Result<Reply> execute(Session& session, const Command& command, const Keep& keep = {});

// Ends a session after success: LOGOUT, whose outcome is ignored and whose answer is awaited a
// few seconds at most (tls::Exchange::goodbye), then close.
void logout(Session& session);

// ---------------------------------------------------------------------------------------------
// Folder operations

// The account's folders in the server's order, each with its role.
Result<std::vector<MailboxInfo>> list_mailboxes(const accounts::Account& account, const tls::Options& options = {});

// Moves a message to the folder of the role "junk", "trash" or "archive", created when missing,
// and returns that folder's path. Fails with "Unbekannte Rolle: " + role for other roles.
Result<std::string> move_to_special(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                                    std::string_view role, const tls::Options& options = {});

// Stores a raw message in the folder of a role (created when missing; "Sent" for unknown roles)
// and returns that folder's path. Fails with "Could not append mail to mailbox" when the server
// refuses the message before taking it.
Result<std::string> append_to_role(const accounts::Account& account, std::string_view role, std::string_view raw,
                                   const tls::Options& options = {});

// Logs in and lists the server's capabilities as texts (see capability_text).
Result<TestResult> test_connection(const accounts::Account& account, const tls::Options& options = {});

// ---------------------------------------------------------------------------------------------
// Message operations

// One list row from one FETCH answer; never fails.
MsgHead head_from_fetch(const FetchData& fetch);

// The newest `limit` messages of a folder, highest UID first.
Result<std::vector<MsgHead>> list_messages(const accounts::Account& account, std::string_view mailbox,
                                           unsigned limit, const tls::Options& options = {});

// The newest `limit` messages matching a full-text search (UID SEARCH TEXT), highest UID first.
Result<std::vector<MsgHead>> search(const accounts::Account& account, std::string_view mailbox,
                                    std::string_view query, unsigned limit, const tls::Options& options = {});

// One message for the reader (build_msg_full of its bytes); fetching BODY[] marks it \Seen on the
// server. Fails with "Nachricht nicht gefunden", "Kein Nachrichtentext" or the renderer's text.
Result<MsgFull> fetch_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                              const tls::Options& options = {});

// A message's bytes without touching its flags. Fails with "Nachricht nicht gefunden" when the
// server has no such UID and "Kein Nachrichtentext" when its answer carries no body.
Result<std::string> fetch_raw(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                              const tls::Options& options = {});

// Sets (true) or clears (false) \Seen.
Status flag_seen(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid, bool seen,
                 const tls::Options& options = {});

// Sets (true) or clears (false) \Flagged.
Status flag_flagged(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid, bool flagged,
                    const tls::Options& options = {});

// Sets (true) or clears (false) a keyword after keyword_char_filter; fails with
// "Ungültiges Schlagwort" before connecting when nothing of it is left.
Status set_keyword(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                   std::string_view keyword, bool on, const tls::Options& options = {});

// Moves a message with UID MOVE (RFC 6851); a server without MOVE fails with its answer.
Status move_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                    std::string_view target, const tls::Options& options = {});

// Deletes a message for good: \Deleted, then UID EXPUNGE of that UID when the server has UIDPLUS,
// else EXPUNGE.
Status delete_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                      const tls::Options& options = {});

// The number of distinct unseen UIDs in a folder.
Result<std::uint32_t> unseen_count(const accounts::Account& account, std::string_view mailbox,
                                   const tls::Options& options = {});

// ---------------------------------------------------------------------------------------------
// Template definition

// The capacity std::string gives a text of this capacity that must grow to hold `needed` bytes
// (libstdc++ at least doubles).
inline std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
    if (needed <= capacity) return capacity;
    return needed < 2 * capacity ? 2 * capacity : needed;
}

// What a text of this capacity takes from the heap; 0 while it lives inside the object.
inline std::size_t text_heap(std::size_t capacity) {
    return capacity > std::string().capacity() ? memory::heap_block(capacity + 1) : 0;
}

template <class Lines>
Result<std::string> read_response(Lines& reader, const Limits& limits, memory::Charge* charge) {
    // Makes room for `text` to hold `needed` bytes, charged before the heap is asked: the old
    // and the new block while the bytes move, plus `besides` (a literal's own string).
    auto make_room = [&](std::string& text, std::size_t needed, std::size_t besides) -> Status {
        std::size_t capacity = grown_capacity(text.capacity(), needed);
        if (charge) {
            std::size_t moving = capacity == text.capacity() ? 0 : text_heap(text.capacity());
            if (!charge->hold(text_heap(capacity) + moving + besides)) return too_large(charge->budget()->limit());
        }
        text.reserve(capacity);
        return Status::success();
    };
    // Long SEARCH data is read this much at a time, each step charged before it comes.
    constexpr std::size_t search_step = 1024 * 1024;

    std::string out;
    for (;;) {
        std::string line;
        auto complete = reader.read_line_part(line, limits.line);
        if (!complete) return complete.take_error();
        while (!*complete) {
            // RFC 3501 section 7.2.5: SEARCH data is one line, however many messages match.
            if (!out.empty() || !is_search_data(line))
                return fail("Zeile zu lang (über " + std::to_string(limits.line) + " Bytes)");
            if (line.size() >= limits.response) return too_large(limits);
            std::size_t next = std::min(limits.response, line.size() + search_step);
            if (auto room = make_room(line, next, 0); !room) return room.take_error();
            complete = reader.read_line_part(line, next);
            if (!complete) return complete.take_error();
        }
        if (line.empty() || line.back() != '\n') return fail("Connection Lost");
        if (out.size() + line.size() > limits.response) return too_large(limits);
        auto literal = literal_at_end(line);
        if (!literal) return literal.take_error();
        if (out.empty()) {
            out = std::move(line);
        } else {
            out += line;
        }
        if (!*literal) return out;
        std::size_t n = **literal;
        if (n > limits.response - out.size()) return too_large(limits);
        // Room for the literal and the line after it, so that neither moves the bytes once more;
        // a response that stays short is neither charged nor given room ahead.
        if (out.size() + n > limits.line) {
            std::size_t needed = out.size() + n + std::min(limits.line, limits.response - out.size() - n);
            if (auto room = make_room(out, needed, text_heap(n)); !room) return room.take_error();
        }
        auto bytes = reader.read_exact(n);
        if (!bytes) return bytes.take_error();
        out += *bytes;
    }
}

}  // namespace dravenor::imap_client

namespace dravenor::json {

template <>
struct Record<imap_client::MsgHead> {
    static constexpr const char* name = "MsgHead";
    static auto fields() {
        using R = imap_client::MsgHead;
        return std::make_tuple(required("uid", &R::uid), required("from", &R::from),
                               required("from_email", &R::from_email), required("subject", &R::subject),
                               required("date", &R::date), required("seen", &R::seen),
                               required("answered", &R::answered), required("flagged", &R::flagged),
                               required("keywords", &R::keywords));
    }
};

template <>
struct Record<imap_client::TestResult> {
    static constexpr const char* name = "TestResult";
    static auto fields() {
        using R = imap_client::TestResult;
        return std::make_tuple(required("ok", &R::ok), required("capabilities", &R::capabilities));
    }
};

}  // namespace dravenor::json
