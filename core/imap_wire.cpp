// The response parser: a recursive descent over the bytes of one complete response, one function
// per grammar rule of RFC 3501 section 9, named after the rule.

#include <cctype>
#include <limits>
#include <type_traits>

#include "imap_client.hpp"

namespace dravenor::imap_client {

namespace {

// Compares byte by byte after passing each through unsigned char, so bytes above 0x7F never reach
// std::tolower as negative values; strings of different lengths never match.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Returns an uppercased copy; the parser compares status words and item names against uppercase
// literals through it, so "ok" and "Fetch" match "OK" and "FETCH".
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// RFC 3501 section 9: atom-specials are ( ) { SP CTL list-wildcards quoted-specials
// resp-specials. Flags and names here are read a little more widely ("*" and "%" allowed, as in
// "\*"), and "]" only where the caller allows it (astring, RFC 3501 ASTRING-CHAR).
bool is_atom_char(char c, bool allow_bracket) {
    // Control bytes 0x00 to 0x1F and DEL are never atom characters, while bytes at or above 0x80
    // fall to the default and count as atom characters.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x1f || u == 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '{':
        case ' ':
        case '"':
        case '\\':
            return false;
        case ']':
            return allow_bracket;
        default:
            return true;
    }
}

// A one-shot cursor over one response: s_ is only viewed, and pos_ moves forward except where
// parse_number rewinds on overflow. Each grammar function returns false, or an empty view, on a
// mismatch and records the first failure message; parse_response turns that message into an Error.
// Response fields are copied out as std::string, so only the parser itself needs the bytes alive.
class Parser {
public:
    explicit Parser(std::string_view bytes) : s_(bytes) {}

    // The first byte picks the form: "+" is a continuation whose text is the rest of the line, and
    // "*" is untagged data handed to parse_untagged. Anything else must be a tag followed by OK,
    // NO or BAD in any case. Example: "A1 ok [READ-WRITE] done\r\n" gives tag "A1", status "OK",
    // code "READ-WRITE" and text "done".
    Result<Response> parse_response() {
        Response r;
        if (peek() == '+') {
            r.kind = ResponseKind::Continuation;
            ++pos_;
            // The space after "+" is optional, so a bare "+\r\n" yields empty text.
            if (peek() == ' ') ++pos_;
            r.text = std::string(rest_of_line());
            return r;
        }
        if (peek() == '*') {
            ++pos_;
            if (!sp()) return error();
            if (!parse_untagged(r)) return error();
            return r;
        }
        std::string_view tag = parse_tag();
        if (tag.empty()) {
            expected("Tag");
            return error();
        }
        r.kind = ResponseKind::Tagged;
        r.tag = std::string(tag);
        if (!sp()) return error();
        std::string_view word = parse_word();
        std::string status = upper(word);
        // Only these three words are accepted after a tag; BYE and PREAUTH are handled only in the
        // untagged branch.
        if (status != "OK" && status != "NO" && status != "BAD") {
            expected("OK, NO oder BAD");
            return error();
        }
        r.status = status;
        parse_resp_text(r);
        return r;
    }

private:
    // Past the end peek gives '\0', so the space-skipping loops stop at the end without their own
    // bounds check.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= s_.size(); }
    // A line ends at the end of the bytes or at the first CR or LF, whichever comes first.
    bool at_line_end() const { return at_end() || peek() == '\r' || peek() == '\n'; }

    // Only the first failure is kept: inner rules report at the exact byte, and the outer rules
    // that then fail in turn must not overwrite that message or its position.
    void expected(std::string_view what) {
        if (!failure_.empty()) return;
        failure_ = "Unlesbare Serverantwort: " + std::string(what) + " erwartet bei Byte " + std::to_string(pos_);
    }
    // Falls back to a generic message when a rule failed without recording one, so the returned
    // Error always carries text.
    Error error() {
        if (failure_.empty()) expected("Antwort");
        return fail(failure_);
    }

    // Needs at least one space but swallows any run of them, so servers that send several spaces
    // are still read.
    bool sp() {
        if (peek() != ' ') {
            expected("Leerzeichen");
            return false;
        }
        while (peek() == ' ') ++pos_;
        return true;
    }

    bool expect_char(char c) {
        if (peek() != c) {
            expected(std::string("\"") + c + "\"");
            return false;
        }
        ++pos_;
        return true;
    }

    // The text up to the line end, without CRLF.
    std::string_view rest_of_line() {
        std::size_t start = pos_;
        while (!at_line_end()) ++pos_;
        // pos_ is left on the CR or LF, which nothing after this reads.
        return s_.substr(start, pos_ - start);
    }

    // tag = 1*<any ASTRING-CHAR except "+">
    std::string_view parse_tag() {
        // Tags may hold "]" but stop at "+", so a "+" at the start always means a continuation; an
        // empty view means no tag, and the caller reports it.
        std::size_t start = pos_;
        while (!at_end() && is_atom_char(peek(), true) && peek() != '+') ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // A bare word of atom characters (status words, response names, item names).
    std::string_view parse_word() {
        // Brackets end the word, so "BODY[TEXT]" yields "BODY" and leaves the section to the
        // caller; an empty result is not an error here.
        std::size_t start = pos_;
        while (!at_end() && is_atom_char(peek(), false) && peek() != '[' && peek() != ']') ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // atom = 1*ATOM-CHAR
    bool parse_atom(std::string& out, bool allow_bracket = false) {
        // allow_bracket lets astrings include "]"; on failure nothing is consumed.
        std::size_t start = pos_;
        while (!at_end() && is_atom_char(peek(), allow_bracket)) ++pos_;
        if (pos_ == start) {
            expected("Atom");
            return false;
        }
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // number = 1*DIGIT, within 32 bits
    bool parse_number(std::uint32_t& out) {
        std::size_t start = pos_;
        // The value is accumulated in 64 bits and checked after every digit, so before a check it
        // can reach at most 4294967295 * 10 + 9 and cannot wrap. Example: "4294967296" passes nine
        // digits and fails on the tenth.
        std::uint64_t value = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + static_cast<unsigned>(peek() - '0');
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                // Rewinding makes the reported byte position the start of the number.
                pos_ = start;
                expected("Zahl bis 4294967295");
                return false;
            }
            ++pos_;
        }
        if (pos_ == start) {
            expected("Zahl");
            return false;
        }
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    // quoted = DQUOTE *QUOTED-CHAR DQUOTE, with "\" escaping "\" and DQUOTE
    bool parse_quoted(std::string& out) {
        // Any byte after a backslash is taken as it is, not only a backslash or a quote; a CR or
        // LF before the closing quote fails, so quoted strings never span lines.
        if (!expect_char('"')) return false;
        out.clear();
        for (;;) {
            if (at_line_end()) {
                expected("Ende der Zeichenkette");
                return false;
            }
            char c = s_[pos_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (at_line_end()) {
                    expected("Zeichen nach \\");
                    return false;
                }
                c = s_[pos_++];
            }
            out += c;
        }
    }

    // literal = "{" number ["+"] "}" CRLF *CHAR8, also literal8 with a leading "~" (RFC 3516)
    bool parse_literal(std::string& out) {
        // The "~" of literal8 and the "+" of a non-synchronising literal are accepted and ignored,
        // and the CR before LF is optional. Example: "{5}\r\nhello" yields "hello" and leaves pos_
        // just after the "o".
        if (peek() == '~') ++pos_;
        if (!expect_char('{')) return false;
        std::uint32_t n = 0;
        if (!parse_number(n)) return false;
        if (peek() == '+') ++pos_;
        if (!expect_char('}')) return false;
        if (peek() == '\r') ++pos_;
        if (!expect_char('\n')) return false;
        // The literal's bytes must already be in the buffer. pos_ never exceeds the size, so the
        // subtraction cannot wrap, and a short buffer fails instead of being read past its end.
        if (s_.size() - pos_ < n) {
            expected(std::to_string(n) + " Bytes des Literals");
            return false;
        }
        out.assign(s_.substr(pos_, n));
        pos_ += n;
        return true;
    }

    // string = quoted / literal
    bool parse_string(std::string& out) {
        // The choice rests on the first byte only; atoms are not strings here, which is where
        // astring differs.
        if (peek() == '"') return parse_quoted(out);
        if (peek() == '{' || peek() == '~') return parse_literal(out);
        expected("Zeichenkette");
        return false;
    }

    // NIL is matched in any case and only as a whole word: "NILS" is left to the atom rules, while
    // "NIL)" or "nil " counts.
    bool at_nil() const {
        if (s_.size() - pos_ < 3 || !equals_ignore_case(s_.substr(pos_, 3), "NIL")) return false;
        return s_.size() - pos_ == 3 || !is_atom_char(s_[pos_ + 3], true);
    }

    // nstring = string / nil
    bool parse_nstring(std::optional<std::string>& out) {
        // NIL yields an empty optional, so callers can tell NIL from a quoted "" that sets an
        // empty value.
        if (at_nil()) {
            pos_ += 3;
            out.reset();
            return true;
        }
        std::string value;
        if (!parse_string(value)) return false;
        out = std::move(value);
        return true;
    }

    // astring = 1*ASTRING-CHAR / string
    bool parse_astring(std::string& out) {
        // Uses the same first-byte test as parse_string, so a quoted or literal name goes there
        // and anything else is read as an atom that may hold "]".
        if (peek() == '"' || peek() == '{' || peek() == '~') return parse_string(out);
        return parse_atom(out, true);
    }

    // flag = "\" atom / atom, also "\*" (flag-perm)
    bool parse_flag(std::string& out) {
        // The flag keeps its backslash: "\Seen" gives "\Seen", "\*" gives "\*" and "Junk" gives
        // "Junk".
        std::size_t start = pos_;
        if (peek() == '\\') ++pos_;
        if (peek() == '*') {
            ++pos_;
        } else {
            std::string atom;
            if (!parse_atom(atom)) return false;
        }
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // flag-list = "(" [flag *(SP flag)] ")"
    bool parse_flag_list(std::vector<std::string>& out) {
        // Spaces are skipped, not required, between flags, so "( \Seen  \Draft )" is read;
        // reaching the end without ")" fails in parse_flag, since nothing is left to read as a
        // flag.
        if (!expect_char('(')) return false;
        out.clear();
        while (peek() == ' ') ++pos_;
        while (peek() != ')') {
            std::string flag;
            if (!parse_flag(flag)) return false;
            out.push_back(std::move(flag));
            while (peek() == ' ') ++pos_;
        }
        ++pos_;
        return true;
    }

    // Any value, for items the client does not use: a list, a string, NIL, a number or an atom
    // (with a bracketed section, as in BODY[TEXT]<0>).
    bool skip_value(int depth = 0) {
        // The depth cap bounds the recursion on nested lists, so very deep nesting fails with an
        // error rather than recursing without limit.
        if (depth > 100) {
            expected("flachere Verschachtelung");
            return false;
        }
        // List elements are skipped by recursion; an unterminated list fails when the nested call
        // finds nothing to skip.
        if (peek() == '(') {
            ++pos_;
            while (peek() == ' ') ++pos_;
            while (peek() != ')') {
                if (!skip_value(depth + 1)) return false;
                while (peek() == ' ') ++pos_;
            }
            ++pos_;
            return true;
        }
        if (peek() == '"' || peek() == '{' || peek() == '~') {
            std::string ignored;
            return parse_string(ignored);
        }
        // Otherwise an atom-like run is skipped, including backslashes and bracketed sections, so
        // "BODY[HEADER.FIELDS (SUBJECT)]<0>" is one value; "<" and ">" are atom characters, and
        // numbers and NIL are covered by this run too.
        std::size_t start = pos_;
        if (peek() == '\\') ++pos_;
        while (!at_end() && (is_atom_char(peek(), true) || peek() == '\\')) {
            if (peek() == '[') {
                if (!skip_section()) return false;
                continue;
            }
            ++pos_;
        }
        if (pos_ == start) {
            expected("Wert");
            return false;
        }
        return true;
    }

    // RFC 3501 section = "[" [section-spec] "]": gives what lies between the brackets, which may hold a
    // parenthesised list of header names (quoted strings included).
    bool skip_section(std::string* inside = nullptr) {
        // Strings inside the brackets are skipped whole, so a "]" inside a quoted header name does
        // not end the section, and the scan fails at the line end if "]" never comes. Example:
        // "[HEADER.FIELDS (SUBJECT)]" puts "HEADER.FIELDS (SUBJECT)" into inside.
        if (!expect_char('[')) return false;
        std::size_t start = pos_;
        while (peek() != ']') {
            if (at_line_end()) {
                expected("\"]\"");
                return false;
            }
            if (peek() == '"' || peek() == '{') {
                std::string ignored;
                if (!parse_string(ignored)) return false;
                continue;
            }
            ++pos_;
        }
        if (inside) inside->assign(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }

    // address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
    bool parse_address(Address& out) {
        // The four fields are nstrings with a required space between them; unlike the list rules
        // here, no space is allowed before the closing ")".
        if (!expect_char('(')) return false;
        if (!parse_nstring(out.name) || !sp()) return false;
        if (!parse_nstring(out.adl) || !sp()) return false;
        if (!parse_nstring(out.mailbox) || !sp()) return false;
        if (!parse_nstring(out.host)) return false;
        return expect_char(')');
    }

    // env-from etc. = "(" 1*address ")" / nil; some servers put spaces between the addresses
    bool parse_address_list(std::vector<Address>& out) {
        // NIL gives an empty list, the same result as a list with no addresses.
        out.clear();
        if (at_nil()) {
            pos_ += 3;
            return true;
        }
        if (!expect_char('(')) return false;
        while (peek() == ' ') ++pos_;
        while (peek() != ')') {
            Address address;
            if (!parse_address(address)) return false;
            // Addresses beyond max_kept_addresses are still parsed, so the cursor moves past them,
            // but they are not stored, which bounds the memory held for long recipient lists.
            if (out.size() < max_kept_addresses) out.push_back(std::move(address));
            while (peek() == ' ') ++pos_;
        }
        ++pos_;
        return true;
    }

    // envelope = "(" env-date SP env-subject SP env-from SP env-sender SP env-reply-to SP
    //            env-to SP env-cc SP env-bcc SP env-in-reply-to SP env-message-id ")"
    bool parse_envelope(Envelope& out) {
        // Fields are read in the fixed order straight into out, so a failure can leave out half
        // filled; parse_msg_att therefore parses into a local Envelope first.
        if (!expect_char('(')) return false;
        if (!parse_nstring(out.date) || !sp()) return false;
        if (!parse_nstring(out.subject) || !sp()) return false;
        if (!parse_address_list(out.from) || !sp()) return false;
        if (!parse_address_list(out.sender) || !sp()) return false;
        if (!parse_address_list(out.reply_to) || !sp()) return false;
        if (!parse_address_list(out.to) || !sp()) return false;
        if (!parse_address_list(out.cc) || !sp()) return false;
        if (!parse_address_list(out.bcc) || !sp()) return false;
        if (!parse_nstring(out.in_reply_to) || !sp()) return false;
        if (!parse_nstring(out.message_id)) return false;
        while (peek() == ' ') ++pos_;
        return expect_char(')');
    }

    // msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP ...) ")", items in any order
    bool parse_msg_att(FetchData& out) {
        // Items may come in any order. A repeated UID, FLAGS or ENVELOPE overwrites the earlier
        // value; the body is set only by a full-message section.
        if (!expect_char('(')) return false;
        while (peek() == ' ') ++pos_;
        while (peek() != ')') {
            if (at_line_end()) {
                expected("\")\"");
                return false;
            }
            std::string name = upper(parse_word());
            if (name.empty()) {
                expected("FETCH-Element");
                return false;
            }
            // BODY followed by "[" is a body section. Example: "BODY[] {3}\r\nabc" sets body to
            // "abc", "BODY[TEXT] ..." and "BODY[]<0> ..." are read but dropped, and a NIL value
            // leaves body unset.
            if (name == "BODY" && peek() == '[') {
                std::string section;
                if (!skip_section(&section)) return false;
                bool origin = false;
                if (peek() == '<') {
                    origin = true;
                    ++pos_;
                    std::uint32_t ignored = 0;
                    if (!parse_number(ignored) || !expect_char('>')) return false;
                }
                if (!sp()) return false;
                std::optional<std::string> value;
                if (!parse_nstring(value)) return false;
                // Only the whole message counts as the body; partial or other sections do not.
                if (section.empty() && !origin && value) out.body = std::move(value);
            } else if (name == "UID") {
                if (!sp()) return false;
                std::uint32_t uid = 0;
                if (!parse_number(uid)) return false;
                out.uid = uid;
            } else if (name == "FLAGS") {
                if (!sp()) return false;
                std::vector<std::string> flags;
                if (!parse_flag_list(flags)) return false;
                out.flags = std::move(flags);
            } else if (name == "ENVELOPE") {
                if (!sp()) return false;
                Envelope envelope;
                if (!parse_envelope(envelope)) return false;
                out.envelope = std::move(envelope);
            } else {
                // Unknown items, and BODY without "[", are skipped as an optional section, an
                // optional "<...>" origin, then one value after a space. Example: "RFC822.SIZE
                // 4512" skips the number 4512.
                if (peek() == '[' && !skip_section()) return false;
                if (peek() == '<' ) {
                    while (!at_line_end() && peek() != '>') ++pos_;
                    if (!expect_char('>')) return false;
                }
                if (!sp() || !skip_value()) return false;
            }
            while (peek() == ' ') ++pos_;
        }
        ++pos_;
        return true;
    }

    // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
    bool parse_mailbox_list(ListData& out) {
        // Example: `(\HasNoChildren) "/" INBOX` gives attributes ["\HasNoChildren"], delimiter "/"
        // and name "INBOX"; a NIL delimiter leaves delimiter empty.
        if (!parse_flag_list(out.attributes) || !sp()) return false;
        if (at_nil()) {
            pos_ += 3;
            out.delimiter.reset();
        } else {
            std::string delimiter;
            if (!parse_quoted(delimiter)) return false;
            out.delimiter = std::move(delimiter);
        }
        if (!sp()) return false;
        return parse_astring(out.name);
        // LIST-EXTENDED data after the name (RFC 5258) is left unread.
    }

    // resp-text = ["[" resp-text-code "]" SP] text
    void parse_resp_text(Response& r) {
        while (peek() == ' ') ++pos_;
        // The code runs up to "]" or the line end, so a missing "]" makes the rest of the line the
        // code. A CAPABILITY code is also split into atoms: "[CAPABILITY IMAP4rev1 IDLE]" gives
        // ["IMAP4rev1", "IDLE"].
        if (peek() == '[') {
            ++pos_;
            std::size_t start = pos_;
            while (!at_line_end() && peek() != ']') ++pos_;
            r.code = std::string(s_.substr(start, pos_ - start));
            if (peek() == ']') ++pos_;
            while (peek() == ' ') ++pos_;
            std::string_view code = r.code;
            if (code.size() >= 10 && equals_ignore_case(code.substr(0, 10), "CAPABILITY")) {
                r.capabilities = split_atoms(code.substr(10));
            }
        }
        // Whatever follows the code, up to CR or LF, becomes the text.
        r.text = std::string(rest_of_line());
    }

    // The runs of digits in SEARCH data up to its line end.
    static std::size_t count_numbers(std::string_view s) {
        // Counts each run of digits once, up to the first CR or LF, so bytes after the line in the
        // buffer are not counted. Example: " 2 84 882\r\n" gives 3.
        std::size_t count = 0;
        bool in_number = false;
        for (char c : s) {
            if (c == '\r' || c == '\n') break;
            bool digit = c >= '0' && c <= '9';
            if (digit && !in_number) ++count;
            in_number = digit;
        }
        return count;
    }

    // Splits on runs of spaces and stops at the first CR or LF, so " A  B\r\n" gives ["A", "B"]
    // and empty input gives an empty vector.
    static std::vector<std::string> split_atoms(std::string_view s) {
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && s[i] == ' ') ++i;
            std::size_t start = i;
            while (i < s.size() && s[i] != ' ' && s[i] != '\r' && s[i] != '\n') ++i;
            if (i > start) out.emplace_back(s.substr(start, i - start));
            if (i < s.size() && (s[i] == '\r' || s[i] == '\n')) break;
        }
        return out;
    }

    // response-data = "*" SP (resp-cond-state / resp-cond-bye / mailbox-data / message-data /
    //                 capability-data) CRLF
    bool parse_untagged(Response& r) {
        // A leading number is a message sequence number: "* 3 FETCH (...)" becomes a Fetch for
        // message 3, while "* 12 EXISTS" becomes Other with numbers [12] and the rest of the line
        // as text.
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
            std::uint32_t number = 0;
            if (!parse_number(number) || !sp()) return false;
            std::string name = upper(parse_word());
            if (name == "FETCH") {
                r.kind = ResponseKind::Fetch;
                r.fetch.number = number;
                if (!sp()) return false;
                return parse_msg_att(r.fetch);
            }
            // EXISTS, RECENT, EXPUNGE and the like carry nothing the client uses.
            r.kind = ResponseKind::Other;
            r.numbers.push_back(number);
            r.text = std::string(rest_of_line());
            return true;
        }
        std::string name = upper(parse_word());
        // Untagged BYE and PREAUTH share the resp-text handling with OK, NO and BAD, so "* OK
        // [UIDVALIDITY 42] ready" sets code "UIDVALIDITY 42" and text "ready".
        if (name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH") {
            r.kind = ResponseKind::Status;
            r.status = name;
            parse_resp_text(r);
            return true;
        }
        if (name == "CAPABILITY") {
            r.kind = ResponseKind::Capability;
            // Example: "* CAPABILITY IMAP4rev1 IDLE" gives ["IMAP4rev1", "IDLE"].
            r.capabilities = split_atoms(rest_of_line());
            return true;
        }
        if (name == "LIST" || name == "LSUB") {
            r.kind = ResponseKind::List;
            if (!sp()) return false;
            return parse_mailbox_list(r.list);
        }
        if (name == "SEARCH") {
            r.kind = ResponseKind::Search;
            // One block of the exact size: the numbers of a huge mailbox's answer are kept.
            r.numbers.reserve(count_numbers(s_.substr(pos_)));
            // Each pass needs a leading space and then reads one number; the loop ends at the line
            // end or at the first non-digit. Example: "* SEARCH 2 84 882" gives [2, 84, 882]. A
            // number over 32 bits fails the whole response.
            while (peek() == ' ') {
                while (peek() == ' ') ++pos_;
                if (!std::isdigit(static_cast<unsigned char>(peek()))) break;
                std::uint32_t n = 0;
                if (!parse_number(n)) return false;
                r.numbers.push_back(n);
            }
            // A trailing "(MODSEQ n)" (RFC 7162) is not used.
            return true;
        }
        // An empty name, as in "* (", is an error rather than an unknown response.
        if (name.empty()) {
            expected("Antwortname");
            return false;
        }
        // Unknown untagged responses are skipped; their literals were framed already.
        r.kind = ResponseKind::Other;
        r.text = std::string(rest_of_line());
        return true;
    }

    // Only a view: the caller's bytes must stay alive while the parser runs.
    std::string_view s_;
    // Index of the next unread byte; it stays between 0 and s_.size(), which the size subtractions
    // in at_nil and parse_literal rely on.
    std::size_t pos_ = 0;
    // The first recorded failure message; empty means none yet.
    std::string failure_;
};

}  // namespace

// Scans backwards past LF, CR, "}", an optional "+" and the digits to a "{", and gives the
// announced byte count. Example: "* 1 FETCH (BODY[] {42}\r\n" yields 42, while a line without a
// final "}", or with "{}", yields an empty optional. More than 12 digits is an error instead, so
// the decimal sum stays below 10^12.
Result<std::optional<std::size_t>> literal_at_end(std::string_view line) {
    std::size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') --end;
    if (end == 0 || line[end - 1] != '}') return std::optional<std::size_t>{};
    std::size_t close = end - 1;
    std::size_t i = close;
    if (i > 0 && line[i - 1] == '+') --i;
    std::size_t digits_end = i;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1]))) --i;
    if (i == digits_end || i == 0 || line[i - 1] != '{') return std::optional<std::size_t>{};
    if (digits_end - i > 12) return fail("Literal zu groß (" + std::string(line.substr(i, digits_end - i)) + " Bytes)");
    std::size_t n = 0;
    for (std::size_t k = i; k < digits_end; ++k) n = n * 10 + static_cast<std::size_t>(line[k] - '0');
    return std::optional<std::size_t>{n};
}

// Each call makes a fresh Parser, so no state carries over between responses.
Result<Response> parse_response(std::string_view bytes) {
    Parser parser(bytes);
    return parser.parse_response();
}

// Matches "* SEARCH" in any case and only as a whole word: "* search 1" and "* SEARCH\r\n" match,
// "* SEARCHES" does not, and shorter lines never match.
bool is_search_data(std::string_view line) {
    constexpr std::string_view prefix = "* SEARCH";
    if (line.size() < prefix.size() || !equals_ignore_case(line.substr(0, prefix.size()), prefix)) return false;
    return line.size() == prefix.size() || line[prefix.size()] == ' ' || line[prefix.size()] == '\r' ||
           line[prefix.size()] == '\n';
}

// Both overloads give the same message; this one takes the limit from limits.response.
Error too_large(const Limits& limits) { return too_large(limits.response); }

Error too_large(std::size_t limit) { return fail("Antwort zu groß (über " + std::to_string(limit) + " Bytes)"); }

namespace {

// The estimate for a string comes from its capacity, not its size; an absent optional counts 0.
std::size_t heap_of(const std::string& text) { return text_heap(text.capacity()); }

std::size_t heap_of(const std::optional<std::string>& text) { return text ? heap_of(*text) : 0; }

std::size_t heap_of(const Address& address) {
    return heap_of(address.name) + heap_of(address.adl) + heap_of(address.mailbox) + heap_of(address.host);
}

template <class T>
std::size_t heap_of(const std::vector<T>& items) {
    // Counts the vector's own block from its capacity, then each element's heap share; arithmetic
    // elements, such as the numbers, add nothing more.
    std::size_t n = memory::heap_block(items.capacity() * sizeof(T));
    if constexpr (!std::is_arithmetic_v<T>) {
        for (const auto& item : items) n += heap_of(item);
    }
    return n;
}

}  // namespace

// Sums the estimated heap bytes of the strings and vectors a Response holds, including the flags
// and the envelope's strings and address lists when they are present.
std::size_t held_bytes(const Response& r) {
    std::size_t n = heap_of(r.tag) + heap_of(r.status) + heap_of(r.code) + heap_of(r.text) +
                    heap_of(r.capabilities) + heap_of(r.numbers) + heap_of(r.list.attributes) +
                    heap_of(r.list.delimiter) + heap_of(r.list.name) + heap_of(r.fetch.body);
    if (r.fetch.flags) n += heap_of(*r.fetch.flags);
    if (const auto& e = r.fetch.envelope) {
        n += heap_of(e->date) + heap_of(e->subject) + heap_of(e->from) + heap_of(e->sender) + heap_of(e->reply_to) +
             heap_of(e->to) + heap_of(e->cc) + heap_of(e->bcc) + heap_of(e->in_reply_to) + heap_of(e->message_id);
    }
    return n;
}

}  // namespace dravenor::imap_client
