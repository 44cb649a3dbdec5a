/*
 * Parses JSON text into a Node tree with a strict reader that records, for every value and every
 * object key, the line and column just past its end, and turns malformed input into a message
 * carrying that position. Numbers stay as their literal text: conversion happens later, in the
 * read_value overloads or in to_generic, which check kind and range and report failures as
 * ReadError values with the node's position. from_generic and to_generic convert between Node and
 * nlohmann::json, and the other helpers build the shared error messages. Object members keep their
 * order and their duplicates, and find_member returns the last match.
 */
#include "json_record.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace dravenor::json {
namespace {

// The top value opens depth 1, so 128 nested arrays or objects parse and a 129th fails.
constexpr int max_depth = 128;

// Reads one text_ view, moving pos_ only through advance, except in string_body's bulk copy, so
// line_ and column_ stay in step; each rule returns an empty Failure on success or the message.
// Before reporting, most errors advance past the offending byte, so the reported column is that
// byte's column counted from 1.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Node> document() {
        Node node;
        if (auto err = value(node, 0)) return fail(*err);
        skip_space();
        if (pos_ < text_.size()) {
            advance();
            return fail(error_here("trailing characters"));
        }
        return node;
    }

private:
    using Failure = std::optional<std::string>;

    std::string error_here(std::string_view what) const {
        return std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
    }

    Pos here() const { return Pos{line_, column_}; }
    bool at_end() const { return pos_ >= text_.size(); }
    // No bounds check: every caller tests at_end first.
    char peek() const { return text_[pos_]; }

    // column_ counts bytes, not characters, and restarts at 0 after each newline.
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++pos_;
    }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }

    // Dispatches on the first byte. Example: "nul" reports EOF, "nulx" reports "expected ident" at
    // the "x", and "truex" parses true and leaves "x" for the caller to reject.
    Failure value(Node& out, int depth) {
        skip_space();
        if (at_end()) return error_here("EOF while parsing a value");
        char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= max_depth) return error_here("recursion limit exceeded");
            return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
        }
        if (c == '"') {
            out.kind = Node::Kind::String;
            advance();
            if (auto err = string_body(out.text)) return err;
            out.end = here();
            return std::nullopt;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        // The first byte selects at most one keyword, and the whole word must then match byte by
        // byte.
        for (auto [word, kind, flag] : {std::tuple{"true", Node::Kind::Bool, true},
                                        std::tuple{"false", Node::Kind::Bool, false},
                                        std::tuple{"null", Node::Kind::Null, false}}) {
            std::string_view w(word);
            if (c != w[0]) continue;
            for (char expected : w) {
                if (at_end()) return error_here("EOF while parsing a value");
                if (peek() != expected) {
                    advance();
                    return error_here("expected ident");
                }
                advance();
            }
            out.kind = kind;
            out.boolean = flag;
            out.end = here();
            return std::nullopt;
        }
        advance();
        return error_here("expected value");
    }

    // Follows the JSON number grammar: an optional minus, then "0" alone or a run of digits led by
    // a nonzero digit, then an optional fraction and exponent that each need at least one digit.
    // Examples: "01" and "1.x" fail, while "-0" and "1e-5" pass. The literal is kept as text, so
    // no precision is lost before a read_value picks a type.
    Failure number(Node& out) {
        std::size_t start = pos_;
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (peek() == '-') advance();
        if (at_end()) return error_here("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9') return error_here("invalid number");
        } else if (digits() == 0) {
            return error_here("invalid number");
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (digits() == 0) return at_end() ? error_here("EOF while parsing a value") : error_here("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (digits() == 0) return at_end() ? error_here("EOF while parsing a value") : error_here("invalid number");
        }
        out.kind = Node::Kind::Number;
        out.text = std::string(text_.substr(start, pos_ - start));
        out.end = here();
        return std::nullopt;
    }

    // Four hex digits of either case give a value up to 0xFFFF; each byte is consumed before it is
    // checked, so an error points past it.
    Failure hex4(unsigned& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error_here("EOF while parsing a string");
            char c = peek();
            advance();
            unsigned digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return error_here("invalid escape");
            out = out * 16 + digit;
        }
        return std::nullopt;
    }

    // Callers pass at most 0x10FFFF, from one escape or a surrogate pair. Example: U+00E9 gives
    // 0xC3 0xA9.
    static void append_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of the valid UTF-8 sequence starting at at, or 0.
    std::size_t utf8_length(std::size_t at) const {
        // Rejects truncated sequences before reading past the end, overlong forms (lead bytes C0
        // and C1, or 3- and 4-byte values below their range), surrogates and code points above
        // 0x10FFFF. Example: ED A0 80 decodes to 0xD800 and returns 0.
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[at + i]); };
        unsigned char c = b(0);
        std::size_t n;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
        else return 0;
        if (at + n > text_.size()) return 0;
        for (std::size_t i = 1; i < n; ++i) {
            if ((b(i) & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (b(i) & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return n;
    }

    // Where the run of bytes that stand for themselves in a string (no quote, backslash or
    // control character; valid UTF-8) starting at pos_ ends. Long strings (the Base64 of a
    // sealed file) are mostly such runs, so eight ASCII bytes are checked at a time.
    std::size_t plain_run_end() const {
        // A word that sets any bit in special drops to the byte path below, which decides exactly,
        // so the word test only has to flag every word holding a byte below 0x20, a quote, a
        // backslash or a byte with the high bit set. Quotes and backslashes are found by XOR with
        // that byte repeated, which turns a match into a zero byte; memcpy loads the word whatever
        // its alignment.
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        auto has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        std::size_t at = pos_;
        const std::size_t size = text_.size();
        while (true) {
            while (at + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, text_.data() + at, 8);
                std::uint64_t special = ((word - ones * 0x20) & ~word & highs) | has_zero_byte(word ^ (ones * '"')) |
                                        has_zero_byte(word ^ (ones * '\\')) | (word & highs);
                if (special != 0) break;
                at += 8;
            }
            if (at >= size) return at;
            auto c = static_cast<unsigned char>(text_[at]);
            if (c >= 0x80) {
                std::size_t n = utf8_length(at);
                if (n == 0) return at;
                at += n;
                continue;
            }
            if (c < 0x20 || c == '"' || c == '\\') return at;
            ++at;
        }
    }

    Failure string_body(std::string& out) {
        out.clear();
        while (true) {
            // Strings hold no raw line breaks, so the run moves the column only.
            std::size_t run_end = plain_run_end();
            out.append(text_.data() + pos_, run_end - pos_);
            column_ += static_cast<int>(run_end - pos_);
            pos_ = run_end;
            if (at_end()) return error_here("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return std::nullopt;
            }
            if (c < 0x20) {
                advance();
                return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (at_end()) return error_here("EOF while parsing a string");
                char e = peek();
                advance();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        unsigned cp;
                        if (auto err = hex4(cp)) return err;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (at_end() || peek() != '\\') return error_here("unexpected end of hex escape");
                            advance();
                            if (at_end() || peek() != 'u') return error_here("unexpected end of hex escape");
                            advance();
                            unsigned low;
                            if (auto err = hex4(low)) return err;
                            if (low < 0xDC00 || low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return error_here("invalid escape");
                }
                continue;
            }
            // Every other byte ended the run: an invalid UTF-8 sequence starts here.
            advance();
            return error_here("invalid unicode code point");
        }
    }

    // Items are parsed at the same depth value, which rises only when value opens another
    // container. Example: "[1,]" fails with "trailing comma" at the "]".
    Failure array(Node& out, int depth) {
        out.kind = Node::Kind::Array;
        advance();  // [
        skip_space();
        if (at_end()) return error_here("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            out.end = here();
            return std::nullopt;
        }
        while (true) {
            Node item;
            if (auto err = value(item, depth)) return err;
            out.items.push_back(std::move(item));
            skip_space();
            if (at_end()) return error_here("EOF while parsing a list");
            char c = peek();
            advance();
            if (c == ']') break;
            if (c != ',') return error_here("expected `,` or `]`");
            skip_space();
            if (!at_end() && peek() == ']') {
                advance();
                return error_here("trailing comma");
            }
        }
        out.end = here();
        return std::nullopt;
    }

    // Keys are decoded like strings, and key_ends stays index-aligned with members; duplicate keys
    // are stored as they come.
    Failure object(Node& out, int depth) {
        out.kind = Node::Kind::Object;
        advance();  // {
        skip_space();
        if (at_end()) return error_here("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            out.end = here();
            return std::nullopt;
        }
        while (true) {
            skip_space();
            if (at_end()) return error_here("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                // The byte just consumed decides the message: "}" after a comma, as in {"a":1,},
                // is a trailing comma, and anything else, as in {1}, is a key that is not a
                // string.
                return error_here(peek_was_close() ? "trailing comma" : "key must be a string");
            }
            advance();
            std::string key;
            if (auto err = string_body(key)) return err;
            Pos key_end = here();
            skip_space();
            if (at_end()) return error_here("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return error_here("expected `:`");
            }
            advance();
            Node member;
            if (auto err = value(member, depth)) return err;
            out.members.emplace_back(std::move(key), std::move(member));
            out.key_ends.push_back(key_end);
            skip_space();
            if (at_end()) return error_here("EOF while parsing an object");
            char c = peek();
            advance();
            if (c == '}') break;
            if (c != ',') return error_here("expected `,` or `}`");
        }
        out.end = here();
        return std::nullopt;
    }

    bool peek_was_close() const { return pos_ > 0 && text_[pos_ - 1] == '}'; }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 0;
};

// Integer means no fraction or exponent in the literal, so "1e3" counts as a float although its
// value is whole.
bool is_integer_literal(const std::string& literal) {
    return literal.find_first_of(".eE") == std::string::npos;
}

// Accepts integer literals only. "-0" is read as 0 by skipping the sign, since from_chars for
// unsigned types rejects "-"; any other negative, any value beyond u64 (from_chars fails) and any
// value above T's maximum give "invalid value". Example: "70000" for u16 fails because 70000 >
// 65535.
template <class T>
ReadResult read_unsigned(const Node& node, T& out, std::string_view expected) {
    if (node.kind != Node::Kind::Number) return invalid_type(node, expected);
    if (!is_integer_literal(node.text)) return invalid_type(node, expected);
    if (node.text[0] == '-' && node.text != "-0") {
        return ReadError{"invalid value: integer `" + node.text + "`, expected " + std::string(expected), node.end};
    }
    std::uint64_t v = 0;
    const char* begin = node.text.data() + (node.text[0] == '-' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(begin, node.text.data() + node.text.size(), v);
    if (ec != std::errc() || v > std::numeric_limits<T>::max()) {
        return ReadError{"invalid value: integer `" + node.text + "`, expected " + std::string(expected), node.end};
    }
    out = static_cast<T>(v);
    return std::nullopt;
}

}  // namespace

Result<Node> parse(std::string_view text) { return Parser(text).document(); }

// Numbers take their text from dump(), and binary values become arrays with no items. Object keys
// get Pos{} in key_ends to stay aligned with members, as these nodes come from no source text.
Node from_generic(const nlohmann::json& value) {
    Node node;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: node.kind = Node::Kind::Null; break;
        case nlohmann::json::value_t::boolean:
            node.kind = Node::Kind::Bool;
            node.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            node.kind = Node::Kind::Number;
            node.text = value.dump();
            break;
        case nlohmann::json::value_t::string:
            node.kind = Node::Kind::String;
            node.text = value.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::binary:
            node.kind = Node::Kind::Array;
            if (value.is_array())
                for (const auto& item : value) node.items.push_back(from_generic(item));
            break;
        case nlohmann::json::value_t::object:
            node.kind = Node::Kind::Object;
            for (const auto& [key, member] : value.items()) {
                node.members.emplace_back(key, from_generic(member));
                node.key_ends.push_back(Pos{});
            }
            break;
    }
    return node;
}

// Integer literals become int64 when negative and uint64 otherwise; when from_chars fails, as for
// "18446744073709551616", the value falls back to a strtod double. Objects go into nlohmann::json,
// which sorts its keys and keeps one value per key, so for duplicates the last assignment wins,
// matching find_member.
nlohmann::json to_generic(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return node.boolean;
        case Node::Kind::String: return node.text;
        case Node::Kind::Number: {
            if (is_integer_literal(node.text)) {
                if (node.text[0] == '-') {
                    std::int64_t v;
                    auto [p, ec] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
                    if (ec == std::errc()) return v;
                } else {
                    std::uint64_t v;
                    auto [p, ec] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
                    if (ec == std::errc()) return v;
                }
            }
            return std::strtod(node.text.c_str(), nullptr);
        }
        case Node::Kind::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : node.items) out.push_back(to_generic(item));
            return out;
        }
        case Node::Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, member] : node.members) out[key] = to_generic(member);
            return out;
        }
    }
    return nullptr;
}

// A linear scan that keeps the last match, so duplicate keys resolve to the later value; it gives
// nullptr for a non-object or an absent key.
const Node* find_member(const Node& object, std::string_view name) {
    if (object.kind != Node::Kind::Object) return nullptr;
    const Node* found = nullptr;
    for (const auto& [key, value] : object.members)
        if (key == name) found = &value;
    return found;
}

// Writes compact output (indent -1) with non-ASCII bytes left as they are, and replaces invalid
// UTF-8 in strings with U+FFFD instead of throwing.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string describe_unexpected(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case Node::Kind::Number:
            return (is_integer_literal(node.text) ? "integer `" : "floating point `") + node.text + "`";
        // Strings are never quoted: they may be passwords or private keys.
        case Node::Kind::String: return "string";
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

ReadError invalid_type(const Node& node, std::string_view expected) {
    return ReadError{"invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected), node.end};
}

std::string struct_label(const char* name) { return std::string("struct ") + name; }

ReadError missing_field(const char* key, Pos pos) {
    return ReadError{std::string("missing field `") + key + "`", pos};
}

ReadError duplicate_field(const std::string& key, Pos pos) {
    return ReadError{"duplicate field `" + key + "`", pos};
}

ReadError invalid_length(std::size_t n, const char* name, std::size_t count, Pos pos) {
    return ReadError{"invalid length " + std::to_string(n) + ", expected struct " + name + " with " +
                         std::to_string(count) + " elements",
                     pos};
}

std::string with_position(const ReadError& error) {
    if (error.pos.line == 0) return error.message;
    return error.message + " at line " + std::to_string(error.pos.line) + " column " + std::to_string(error.pos.column);
}

ReadResult read_value(const Node& node, std::string& out) {
    if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
    out = node.text;
    return std::nullopt;
}

// Moves the text out, so node.text is left in a moved-from state; the const overload above copies
// instead.
ReadResult read_value(Node& node, std::string& out) {
    if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
    out = std::move(node.text);
    return std::nullopt;
}

ReadResult read_value(const Node& node, bool& out) {
    if (node.kind != Node::Kind::Bool) return invalid_type(node, "a boolean");
    out = node.boolean;
    return std::nullopt;
}

ReadResult read_value(const Node& node, std::uint16_t& out) { return read_unsigned(node, out, "u16"); }
ReadResult read_value(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
ReadResult read_value(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }

// from_chars reads the sign itself; an out-of-range literal such as "9223372036854775808" gives
// "invalid value".
ReadResult read_value(const Node& node, std::int64_t& out) {
    if (node.kind != Node::Kind::Number || !is_integer_literal(node.text)) return invalid_type(node, "i64");
    auto [ptr, ec] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), out);
    if (ec != std::errc()) return ReadError{"invalid value: integer `" + node.text + "`, expected i64", node.end};
    return std::nullopt;
}

// Any number literal, integer or not, is accepted, and there is no range check: whatever strtod
// returns on overflow is stored as it is.
ReadResult read_value(const Node& node, double& out) {
    if (node.kind != Node::Kind::Number) return invalid_type(node, "f64");
    out = std::strtod(node.text.c_str(), nullptr);
    return std::nullopt;
}

}  // namespace dravenor::json
