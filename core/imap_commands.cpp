// Command building. Outside texts enter a command only through Command::string.

#include "imap_client.hpp"

namespace dravenor::imap_client {

// Consecutive words merge into the last piece, so word("LOGIN ").word(" ") yields one piece "LOGIN
// "; a new piece starts only when there is none yet or the last one is a literal, which keeps
// literal bytes apart from the words that follow.
Command& Command::word(std::string_view text) {
    if (pieces.empty() || pieces.back().literal) pieces.push_back(Piece{});
    pieces.back().bytes.append(text);
    return *this;
}

// Always its own piece, flagged so that execute and wire_text put a "{size}" header before its
// bytes; the next word() therefore starts a fresh piece.
Command& Command::literal(std::string_view bytes) {
    pieces.push_back(Piece{std::string(bytes), true});
    return *this;
}

// Scans the whole text for CR, LF or NUL before quoting anything. If one is found, AsLiteral sends
// the unchanged text as a literal, and Refuse returns an error that leaves the command as it was.
// Otherwise the text becomes one quoted word.
Status Command::string(std::string_view text, LineBreaks line_breaks) {
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') continue;
        if (line_breaks == LineBreaks::AsLiteral) {
            literal(text);
            return Status::success();
        }
        // A quoted string cannot carry these (RFC 3501 section 4.3); sent raw, a line break
        // would end the command early and let the rest run as a command of its own.
        const char* shown = c == '\r' ? "'\\r'" : c == '\n' ? "'\\n'" : "'\\0'";
        return fail(std::string("Invalid character in input: ") + shown);
    }
    // Only backslash and double quote are escaped, so a\"b" becomes "a\\\"b\"" on the wire.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    word(quoted);
    return Status::success();
}

// Example: tag "a1" with word "APPEND \"Sent\" () " and literal "hi" gives "a1 APPEND \"Sent\" ()
// {2}\r\nhi\r\n"; each literal header is written directly before its bytes, with no wait for a
// continuation.
std::string wire_text(const Command& command, std::string_view tag) {
    std::string out(tag);
    out += ' ';
    for (const auto& piece : command.pieces) {
        if (piece.literal) out += "{" + std::to_string(piece.bytes.size()) + "}\r\n";
        out += piece.bytes;
    }
    out += "\r\n";
    return out;
}

// Both credentials are quoted words; a CR, LF or NUL in either fails the whole command.
Result<Command> login_command(std::string_view user, std::string_view pass) {
    Command c;
    c.word("LOGIN ");
    if (auto s = c.string(user, LineBreaks::Refuse); !s) return s.take_error();
    c.word(" ");
    if (auto s = c.string(pass, LineBreaks::Refuse); !s) return s.take_error();
    return c;
}

Command list_command() {
    Command c;
    c.word("LIST \"\" *");
    return c;
}

namespace {

// The verb and a space are written as they stand and only the mailbox is quoted; a refused mailbox
// yields the error instead of a command.
Result<Command> verb_and_mailbox(std::string_view verb, std::string_view mailbox) {
    Command c;
    c.word(verb).word(" ");
    if (auto s = c.string(mailbox, LineBreaks::Refuse); !s) return s.take_error();
    return c;
}

// Example: {3, 7, 9} gives "3,7,9"; an empty list gives "".
std::string uid_set(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (std::uint32_t uid : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(uid);
    }
    return out;
}

}  // namespace

Result<Command> select_command(std::string_view mailbox) { return verb_and_mailbox("SELECT", mailbox); }

Result<Command> create_command(std::string_view mailbox) { return verb_and_mailbox("CREATE", mailbox); }

Command uid_search_command(std::string_view key) {
    Command c;
    // The key is written unquoted, so it must already be valid IMAP search syntax.
    c.word("UID SEARCH ").word(key);
    return c;
}

Command search_text_command(std::string_view query) {
    std::string text(query);
    for (char& ch : text) {
        // Example: say "hi" becomes say  hi , which is then quoted as "say  hi "; backslashes are
        // still escaped by string().
        if (ch == '"') ch = ' ';
    }
    Command c;
    c.word("UID SEARCH TEXT ");
    // AsLiteral never fails.
    (void)c.string(text, LineBreaks::AsLiteral);
    return c;
}

Command uid_fetch_command(const std::vector<std::uint32_t>& uids, std::string_view items) {
    Command c;
    // The UID set and items are sent as they stand, with no quoting.
    c.word("UID FETCH ").word(uid_set(uids)).word(" ").word(items);
    // The items are the program's own words, written in upper case.
    for (std::string_view body : {"BODY[", "BODY.PEEK[", "BINARY[", "RFC822"}) {
        if (items.find(body) != std::string_view::npos) c.exchange = tls::Exchange::transfer;
    }
    return c;
}

Command uid_store_command(std::uint32_t uid, std::string_view change) {
    Command c;
    c.word("UID STORE ").word(std::to_string(uid)).word(" ").word(change);
    return c;
}

Result<Command> uid_move_command(std::uint32_t uid, std::string_view target) {
    // Example: uid 42 and target Trash give UID MOVE 42 "Trash".
    return verb_and_mailbox("UID MOVE " + std::to_string(uid), target);
}

Command expunge_command() {
    Command c;
    c.word("EXPUNGE");
    return c;
}

Command uid_expunge_command(std::uint32_t uid) {
    Command c;
    c.word("UID EXPUNGE ").word(std::to_string(uid));
    return c;
}

// Produces APPEND "box" () {n} followed by the message bytes, with an empty flag list. execute
// returns refused_literal_error if the server answers with a tagged response where it expects "+",
// and the transfer exchange times the literal bytes as an upload.
Result<Command> append_command(std::string_view mailbox, std::string_view message) {
    auto c = verb_and_mailbox("APPEND", mailbox);
    if (!c) return c;
    c->word(" () ").literal(message);
    c->refused_literal_error = "Could not append mail to mailbox";
    c->exchange = tls::Exchange::transfer;
    return c;
}

Command capability_command() {
    Command c;
    c.word("CAPABILITY");
    return c;
}

Command logout_command() {
    Command c;
    c.word("LOGOUT");
    // The goodbye exchange is what logout relies on to stop waiting on a slow or silent server.
    c.exchange = tls::Exchange::goodbye;
    return c;
}

}  // namespace dravenor::imap_client
