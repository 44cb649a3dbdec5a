// The message builder of smtp_client: addresses, header encoding and folding, transfer encodings
// and the multipart/mixed body. Pure functions; the only outside input is the random boundary.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include "base64.hpp"
#include "smtp_client.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace dravenor::smtp_client {
namespace {

constexpr std::string_view crlf = "\r\n";
// RFC 5322 section 2.1.1: lines should stay within 78 characters.
constexpr std::size_t fold_width = 78;
// RFC 2045 section 6.7 (5) and 6.8: encoded lines at most 76 characters.
constexpr std::size_t encoded_width = 76;

bool is_atext(unsigned char c) {
    // RFC 5322 section 3.2.3.
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ascii_printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool is_ldh_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

bool is_host_name(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!is_ldh_label(label)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// RFC 5321 section 4.1.3: "[192.0.2.1]" or "[IPv6:2001:db8::1]".
bool is_address_literal(std::string_view domain) {
    if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
    std::string inner(domain.substr(1, domain.size() - 2));
    // inet_pton stops at a NUL, which would let anything after it through.
    if (!is_ascii_printable(inner)) return false;
    unsigned char buffer[16];
    if (inner.rfind("IPv6:", 0) == 0) return inet_pton(AF_INET6, inner.c_str() + 5, buffer) == 1;
    return inet_pton(AF_INET, inner.c_str(), buffer) == 1;
}

// A domain with non-ASCII letters in its A-label form (UTS #46, RFC 5891), so that the envelope
// and the headers stay ASCII; nullopt when it is no valid internationalised name.
std::optional<std::string> to_ascii_domain(std::string_view domain) {
    if (domain.size() > 1024) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
    if (U_FAILURE(status)) return std::nullopt;
    char buffer[1100];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buffer,
                                            sizeof buffer, &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length >= static_cast<int32_t>(sizeof buffer))
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// RFC 5322 section 3.2.3: a dot-atom has no leading, trailing or doubled dot.
bool is_dot_atom(std::string_view user) {
    if (user.empty() || user.size() > 64 || user.front() == '.' || user.back() == '.') return false;
    if (user.find("..") != std::string_view::npos) return false;
    return std::all_of(user.begin(), user.end(), [](char c) { return c == '.' || is_atext(static_cast<unsigned char>(c)); });
}

// Reads a quoted-string display name, undoing its backslash escapes; nullopt when not well formed.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 2 >= quoted.size()) return std::nullopt;
            c = quoted[++i];
        }
        out += c;
    }
    return out;
}

// ---- header text ----

// Encoded words of RFC 2047 (Q encoding of UTF-8), cut only between characters. Spaces between
// the words vanish on decoding, so leading, trailing and doubled spaces survive exactly. Q and
// not B: some decoders join adjacent B words before decoding, which breaks on padding.
std::string encoded_words(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    // "=?utf-8?q?" + at most 52 encoded characters + "?=" is 64: within the 75 of RFC 2047
    // section 2, and short enough to follow "Subject: " on one folded line.
    constexpr std::size_t max_encoded = 52;
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += "=?utf-8?q?" + word + "?=";
        word.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One whole UTF-8 character (or one stray byte) at a time.
        std::size_t end = pos + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end - pos < 4) ++end;
        std::string unit;
        for (std::size_t i = pos; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            // RFC 2047 section 5 (3): the characters allowed in a phrase's Q words.
            if (std::isalnum(c)) {
                unit += static_cast<char>(c);
            } else if (c == ' ') {
                unit += '_';
            } else {
                unit += {'=', hex[c >> 4], hex[c & 15]};
            }
        }
        if (word.size() + unit.size() > max_encoded) flush();
        word += unit;
        pos = end;
    }
    flush();
    return out;
}

bool has_long_word(std::string_view text, std::size_t limit) {
    std::size_t run = 0;
    for (char c : text) {
        run = (c == ' ') ? 0 : run + 1;
        if (run > limit) return true;
    }
    return false;
}

// Unstructured text (Subject) goes out as it is when a reader will get back exactly those
// characters; control characters (a CR or LF would start a new header), non-ASCII text, edge
// spaces that readers trim and text that looks like an encoded word go out encoded.
std::string unstructured(std::string_view text) {
    bool plain = is_ascii_printable(text) && text.find("=?") == std::string_view::npos &&
                 !has_long_word(text, 70) &&
                 (text.empty() || (text.front() != ' ' && text.back() != ' '));
    return plain ? std::string(text) : encoded_words(text);
}

// A display name as typed: atoms where they read back alike, else a quoted string, else encoded
// words. Text that looks like an encoded word ("=?utf-8?q?...?=") is itself encoded, or the
// receiver would decode it and show another name (RFC 2047 section 6.1).
std::string phrase(std::string_view name) {
    bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
                 name.find("  ") == std::string_view::npos && name.find("=?") == std::string_view::npos &&
                 std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || is_atext(static_cast<unsigned char>(c)); });
    if (atoms) return std::string(name);
    if (is_ascii_printable(name) && name.find("=?") == std::string_view::npos && !has_long_word(name, 70)) {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    return encoded_words(name);
}

std::string mailbox_text(const Mailbox& mailbox) {
    if (!mailbox.name) return to_string(mailbox.address);
    return phrase(*mailbox.name) + " <" + to_string(mailbox.address) + ">";
}

// Folds one header line "Name: value" at white space (RFC 5322 section 2.2.3), never leaving a
// line of white space only, and ends it with CRLF.
std::string fold(std::string line) {
    std::string out;
    std::size_t name_end = line.find(':') + 1;
    while (line.size() > fold_width) {
        std::size_t cut = std::string::npos;
        for (std::size_t i = name_end + 1; i < line.size(); ++i) {
            bool fold_point = line[i] == ' ' && i + 1 < line.size() && line[i + 1] != ' ' && line[i - 1] != ' ';
            if (!fold_point) continue;
            if (i <= fold_width || cut == std::string::npos) cut = i;
            if (i > fold_width) break;
        }
        if (cut == std::string::npos) break;
        out += line.substr(0, cut);
        out += crlf;
        line.erase(0, cut);
        name_end = 0;
    }
    out += line;
    out += crlf;
    return out;
}

std::string header(std::string_view name, std::string_view value) {
    std::string line(name);
    line += ": ";
    line += value;
    return fold(std::move(line));
}

std::string address_list(const std::vector<Mailbox>& mailboxes) {
    std::string out;
    for (const Mailbox& m : mailboxes) {
        if (!out.empty()) out += ", ";
        out += mailbox_text(m);
    }
    return out;
}

// ---- transfer encodings ----

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += crlf;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += crlf;
        } else {
            out += c;
        }
    }
    return out;
}

// 7bit: ASCII without NUL, every line shorter than 76 characters and only CRLF line ends
// (RFC 5322 section 2.3 forbids a bare CR or LF).
bool fits_7bit(std::string_view data) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == 0 || c >= 0x80) return false;
        if (c == '\r') {
            if (i + 1 >= data.size() || data[i + 1] != '\n') return false;
            ++i;
            line = 0;
            continue;
        }
        if (c == '\n') return false;
        if (++line >= encoded_width) return false;
    }
    return true;
}

// Quoted-printable of RFC 2045 section 6.7 over text whose line ends are CRLF.
std::string quoted_printable(std::string_view data) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t pos = 0;
    while (pos <= data.size()) {
        std::size_t end = data.find(crlf, pos);
        bool last = end == std::string_view::npos;
        std::string_view line = data.substr(pos, last ? std::string_view::npos : end - pos);
        std::size_t width = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            bool at_end = i + 1 == line.size();
            std::string piece;
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end)) {
                piece = static_cast<char>(c);
            } else {
                piece = {'=', hex[c >> 4], hex[c & 15]};
            }
            // Room for the soft break "=" unless this is the line's final piece.
            std::size_t limit = at_end ? encoded_width : encoded_width - 1;
            if (width + piece.size() > limit) {
                out += "=\r\n";
                width = 0;
            }
            out += piece;
            width += piece.size();
        }
        if (last) break;
        out += crlf;
        pos = end + 2;
    }
    return out;
}

std::string base64_lines(std::string_view data) {
    std::string flat = base64::encode(data);
    std::string out;
    out.reserve(flat.size() + flat.size() / encoded_width * 2);
    for (std::size_t pos = 0; pos < flat.size(); pos += encoded_width) {
        if (pos > 0) out += crlf;
        out += flat.substr(pos, encoded_width);
    }
    return out;
}

struct Encoded {
    std::string encoding;
    std::string body;
};

// The text body: line ends made CRLF, then 7bit when it fits, else the shorter of
// quoted-printable and Base64.
Encoded encode_text(std::string_view text) {
    std::string data = to_crlf(text);
    if (fits_7bit(data)) return {"7bit", data};
    std::string qp = quoted_printable(data);
    std::string b64 = base64_lines(data);
    if (qp.size() <= b64.size()) return {"quoted-printable", qp};
    return {"base64", b64};
}

// Attachment bytes are never rewritten: 7bit only when already clean, else Base64.
Encoded encode_attachment(std::string_view data) {
    if (fits_7bit(data)) return {"7bit", std::string(data)};
    return {"base64", base64_lines(data)};
}

// ---- content types and file names ----

bool is_token_char(unsigned char c) {
    // RFC 2045 section 5.1: any printable ASCII except space and tspecials.
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "type/subtype" with optional "; name=value" parameters, written back in a normal form, or
// nullopt when it does not parse.
std::optional<std::string> parse_content_type(std::string_view text) {
    std::string_view rest = text;
    std::size_t semi = rest.find(';');
    std::string main = text::trim(rest.substr(0, semi));
    std::size_t slash = main.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string_view type = std::string_view(main).substr(0, slash);
    std::string_view subtype = std::string_view(main).substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return std::nullopt;
    std::string out = lower(type) + "/" + lower(subtype);
    while (semi != std::string_view::npos) {
        rest = rest.substr(semi + 1);
        semi = rest.find(';');
        std::string param = text::trim(rest.substr(0, semi));
        if (param.empty() && semi == std::string_view::npos) break;
        std::size_t eq = param.find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string name = text::trim(std::string_view(param).substr(0, eq));
        std::string value = text::trim(std::string_view(param).substr(eq + 1));
        if (!is_token(name)) return std::nullopt;
        if (!is_token(value)) {
            std::optional<std::string> unquoted = unquote(value);
            if (!unquoted || !is_ascii_printable(*unquoted)) return std::nullopt;
            std::string quoted = "\"";
            for (char c : *unquoted) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            value = quoted + "\"";
        }
        out += "; " + lower(name) + "=" + value;
    }
    return out;
}

// The filename parameter: quoted when short printable ASCII, else RFC 2231 percent-encoded
// UTF-8 in continuations, so that no name can break out of the header. A name that looks like
// an encoded word is encoded too: receivers decode RFC 2047 words in quoted names and would show
// another name than the one chosen.
std::string filename_parameter(std::string_view name) {
    bool quotable = is_ascii_printable(name) && name.size() <= 60 && name.find('"') == std::string_view::npos &&
                    name.find('\\') == std::string_view::npos && name.find("=?") == std::string_view::npos;
    if (quotable) return "filename=\"" + std::string(name) + "\"";
    static const char hex[] = "0123456789ABCDEF";
    std::vector<std::string> pieces;
    std::string piece = "utf-8''";
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::string unit;
        if (is_token_char(c) && c != '*' && c != '\'' && c != '%') {
            unit = static_cast<char>(c);
        } else {
            unit = {'%', hex[c >> 4], hex[c & 15]};
        }
        // Never split one character's bytes across two continuations.
        bool continuation_byte = (c & 0xC0) == 0x80;
        if (piece.size() + unit.size() > 60 && !continuation_byte) {
            pieces.push_back(piece);
            piece.clear();
        }
        piece += unit;
    }
    pieces.push_back(piece);
    if (pieces.size() == 1) return "filename*=" + pieces[0];
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += "; ";
        out += "filename*" + std::to_string(i) + "*=" + pieces[i];
    }
    return out;
}

Result<std::string> make_boundary(const Stamp& stamp) {
    if (!stamp.boundary.empty()) return stamp.boundary;
    std::uint8_t random[18];
    Status drawn = vault::random_bytes(random, sizeof random);
    if (!drawn) return drawn.take_error();
    std::string out = "=_";
    static const char hex[] = "0123456789abcdef";
    for (std::uint8_t b : random) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// ---- whole messages ----

struct Headers {
    Mailbox from;
    std::optional<Mailbox> to;
    std::string subject;
    std::vector<Mailbox> cc;
};

Result<Mailbox> sender(const accounts::Account& account) {
    Result<Address> address = parse_address(account.address);
    if (!address) return address.take_error();
    Mailbox mailbox{std::nullopt, *address};
    if (!text::trim(account.label).empty()) mailbox.name = account.label;
    return mailbox;
}

std::vector<Mailbox> parse_list(const std::vector<std::string>& entries) {
    std::vector<Mailbox> out;
    for (const std::string& entry : entries) {
        Result<Mailbox> mailbox = parse_mailbox(text::trim(entry));
        if (mailbox) out.push_back(*mailbox);
    }
    return out;
}

}  // namespace

std::string to_string(const Address& address) { return address.user + "@" + address.domain; }

Result<Address> parse_address(std::string_view text) {
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return fail("Missing domain or user");
    std::string_view user = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (!is_dot_atom(user)) return fail("Invalid email user");
    if (is_host_name(domain) || is_address_literal(domain)) return Address{std::string(user), std::string(domain)};
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        std::optional<std::string> converted = to_ascii_domain(domain);
        if (converted && is_host_name(*converted)) return Address{std::string(user), *converted};
    }
    return fail("Invalid email domain");
}

namespace {

// Where the first of `chars` stands outside a quoted string (RFC 5322 section 3.2.4), from
// `from` on; npos when there is none.
std::size_t find_unquoted(std::string_view text, std::string_view chars, std::size_t from = 0) {
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        else if (!quoted && chars.find(c) != std::string_view::npos) return i;
    }
    return std::string_view::npos;
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
    // A quoted display name may hold angle brackets ("Smith <work>" <bob@example.com>).
    std::size_t open = find_unquoted(text, "<");
    if (open == std::string_view::npos) {
        if (find_unquoted(text, ">") != std::string_view::npos) return fail("Unbalanced angle bracket");
        Result<Address> address = parse_address(text);
        if (!address) return address.take_error();
        return Mailbox{std::nullopt, *address};
    }
    std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) return fail("Unbalanced angle bracket");
    if (!text::trim(text.substr(close + 1)).empty()) return fail("Invalid input");
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.find('<') != std::string_view::npos) return fail("Unbalanced angle bracket");
    std::string name = text::trim(text.substr(0, open));
    if (find_unquoted(name, "<>") != std::string::npos) return fail("Unbalanced angle bracket");
    if (!name.empty() && name.front() == '"') {
        std::optional<std::string> unquoted = unquote(name);
        if (!unquoted) return fail("Invalid input");
        name = *unquoted;
    } else if (name.find('"') != std::string::npos) {
        return fail("Invalid input");
    }
    Result<Address> address = parse_address(inner);
    if (!address) return address.take_error();
    Mailbox mailbox{std::nullopt, *address};
    if (!name.empty()) mailbox.name = name;
    return mailbox;
}

std::string format_date(std::chrono::system_clock::time_point moment) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

// A text that is not pure ASCII must name its charset (RFC 2045 section 5.2: without a
// Content-Type the receiver assumes US-ASCII and shows every umlaut garbled), and a transfer
// encoding other than 7bit means something only under MIME-Version (RFC 2045 section 4). Pure
// ASCII text that goes out as 7bit needs neither header and gets none.
static std::string single_part_headers(const Encoded& text, std::string_view body) {
    bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (!ascii || text.encoding != "7bit") {
        out += header("MIME-Version", "1.0");
        out += header("Content-Type", "text/plain; charset=utf-8");
    }
    out += header("Content-Transfer-Encoding", text.encoding);
    return out;
}

Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
                                const std::vector<std::string>& cc, std::string_view subject,
                                std::string_view body) {
    return build_draft(account, to, cc, subject, body, Stamp{std::chrono::system_clock::now(), ""});
}

Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
                                const std::vector<std::string>& cc, std::string_view subject,
                                std::string_view body, const Stamp& stamp) {
    Result<Mailbox> from = sender(account);
    if (!from) return from.take_error();
    Result<Mailbox> to_mailbox = parse_mailbox(text::trim(to));
    std::vector<Mailbox> copies = parse_list(cc);
    if (!to_mailbox && copies.empty()) return fail("missing destination address, invalid envelope");

    Encoded text = encode_text(body);
    std::string out = header("From", mailbox_text(*from));
    out += header("Subject", unstructured(subject));
    if (to_mailbox) out += header("To", mailbox_text(*to_mailbox));
    if (!copies.empty()) out += header("Cc", address_list(copies));
    out += single_part_headers(text, body);
    out += header("Date", format_date(stamp.now));
    out += crlf;
    out += text.body;
    return out;
}

Result<Prepared> build_message(const accounts::Account& account, const Outgoing& outgoing, std::string_view body,
                               const Stamp& stamp) {
    Result<Mailbox> from = sender(account);
    if (!from) return from.take_error();
    Result<Mailbox> to = parse_mailbox(text::trim(outgoing.to));
    if (!to) return fail("Ungültige Empfängeradresse: " + outgoing.to);

    std::vector<Mailbox> copies = parse_list(outgoing.cc);
    std::vector<Mailbox> blind = parse_list(outgoing.bcc);

    Prepared prepared;
    prepared.envelope.from = to_string(from->address);
    prepared.envelope.to.push_back(to_string(to->address));
    for (const Mailbox& m : copies) prepared.envelope.to.push_back(to_string(m.address));
    for (const Mailbox& m : blind) prepared.envelope.to.push_back(to_string(m.address));

    Encoded text = encode_text(body);
    std::string& out = prepared.message;
    out = header("From", mailbox_text(*from));
    out += header("To", mailbox_text(*to));
    out += header("Subject", unstructured(outgoing.subject));
    if (!copies.empty()) out += header("Cc", address_list(copies));
    if (outgoing.attachments.empty()) {
        out += single_part_headers(text, body);
        out += header("Date", format_date(stamp.now));
        out += crlf;
        out += text.body;
        // The data of SMTP ends with a line break (RFC 5321 section 4.1.1.4); it is part of the
        // message, so the copy in the sent folder has it too.
        if (!out.ends_with(crlf)) out += crlf;
        return prepared;
    }

    std::string parts;
    parts += header("Content-Type", "text/plain; charset=utf-8");
    parts += header("Content-Transfer-Encoding", text.encoding);
    parts += crlf;
    parts += text.body;
    std::vector<std::string> files;
    for (const OutAttachment& attachment : outgoing.attachments) {
        Encoded data = encode_attachment(attachment.data);
        std::string part = header("Content-Disposition", "attachment; " + filename_parameter(attachment.name));
        part += header("Content-Type", parse_content_type(attachment.content_type).value_or("application/octet-stream"));
        part += header("Content-Transfer-Encoding", data.encoding);
        part += crlf;
        part += data.body;
        files.push_back(std::move(part));
    }

    // A boundary must not occur in any part (RFC 2046 section 5.1.1); a random one practically
    // never does, but a fixed or unlucky one is drawn again.
    std::string boundary;
    for (int attempt = 0;; ++attempt) {
        Result<std::string> drawn = make_boundary(attempt == 0 ? stamp : Stamp{stamp.now, ""});
        if (!drawn) return drawn.take_error();
        boundary = *drawn;
        bool clash = parts.find(boundary) != std::string::npos ||
                     std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(boundary) != std::string::npos; });
        if (!clash) break;
        if (attempt > 8) return fail("kein eindeutiger MIME-Boundary gefunden");
    }

    out += header("MIME-Version", "1.0");
    out += header("Date", format_date(stamp.now));
    out += header("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
    out += crlf;
    std::string delimiter = "--" + boundary;
    out += delimiter + "\r\n" + parts + "\r\n";
    for (const std::string& file : files) out += delimiter + "\r\n" + file + "\r\n";
    out += delimiter + "--\r\n";
    return prepared;
}

}  // namespace dravenor::smtp_client
