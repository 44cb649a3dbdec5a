/*
 * Decodes the parts of a mail message that GMime leaves to the caller. Charset labels are resolved
 * through a label table and decoded by hand or through iconv, and RFC 2047 encoded words are
 * relabelled before GMime decodes them. RFC 2231 parameters are put back together, and an HTML
 * body's meta charset is found by a byte prescan. Message summaries come from one GMime parse
 * whose objects are released through GObjectRef. Every entry point that touches GMime calls init
 * first, which runs g_mime_init once per process; the charset helpers use only iconv and GLib's
 * UTF-8 check.
 */
#include "mime.hpp"

#include <gmime/gmime.h>

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "text.hpp"

namespace dravenor::mime {
namespace {

// Owns one GObject reference and drops it when it leaves scope; a null pointer is allowed and is
// not released. Copying is deleted so one reference can never be dropped twice.
template <class T>
struct GObjectRef {
    T* ptr = nullptr;
    explicit GObjectRef(T* p) : ptr(p) {}
    ~GObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
};

// Writes a GDateTime in its own offset as RFC 3339 without fractions. The offset comes in
// microseconds and is cut to whole minutes. For example, an offset of -90 minutes is written as
// "-01:30", and a zero offset becomes "Z".
std::string format_date(GDateTime* dt) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(dt),
                  g_date_time_get_month(dt), g_date_time_get_day_of_month(dt), g_date_time_get_hour(dt),
                  g_date_time_get_minute(dt), g_date_time_get_second(dt));
    std::string out = buf;
    long long offset_minutes = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE;
    if (offset_minutes == 0) return out + "Z";
    char sign = offset_minutes < 0 ? '-' : '+';
    // Made positive first so that the division and remainder below give the hour and minute
    // digits.
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, offset_minutes / 60, offset_minutes % 60);
    return out + buf;
}

// Gives the first mailbox of an address list, going into a group when the list begins with one.
// The group's first member decides, so an empty group at the front gives nullptr even if more
// addresses follow. A null or empty list also gives nullptr.
InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return nullptr;
    InternetAddress* first = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) return INTERNET_ADDRESS_MAILBOX(first);
    if (INTERNET_ADDRESS_IS_GROUP(first)) return first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(first)));
    return nullptr;
}

// ---- charsets ----

struct EncodingLabels {
    std::string_view encoding;  // canonical name, lower case
    std::string_view iconv;     // glibc's name for it; "" where this file decodes it itself
    // Every label here is already lower case, because find_encoding compares them after lowering
    // its input.
    std::initializer_list<std::string_view> labels;
};

// The label table of the WHATWG Encoding Standard (section 4.2).
const EncodingLabels kEncodings[] = {
    {"utf-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"ibm866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"iso-8859-2", "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
    {"iso-8859-3", "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
    {"iso-8859-4", "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
    {"iso-8859-5", "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
    {"iso-8859-6", "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
      "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"iso-8859-7", "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
      "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"iso-8859-8", "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
      "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"iso-8859-8-i", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"iso-8859-10", "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"iso-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"iso-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"iso-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"iso-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"koi8-r", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"koi8-u", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "WINDOWS-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", "",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "CP1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5",
      "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    // The standard decodes GBK with the gb18030 decoder.
    {"gbk", "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"euc-jp", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"iso-2022-jp", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"shift_jis", "CP932",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"euc-kr", "CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    // The standard maps these to its "replacement" decoder for the web's sake (they can hide
    // markup from a filter that looks at bytes). Mail in them is real, and the text is sanitised
    // only after decoding, so they are read as what they are.
    {"iso-2022-kr", "ISO-2022-KR", {"csiso2022kr", "iso-2022-kr"}},
    {"iso-2022-cn", "ISO-2022-CN", {"iso-2022-cn"}},
    {"iso-2022-cn-ext", "ISO-2022-CN-EXT", {"iso-2022-cn-ext"}},
    // glibc has no HZ; this file turns it into GB2312 bytes first (RFC 1843).
    {"hz-gb-2312", "", {"hz-gb-2312"}},
    {"replacement", "", {"replacement"}},
    {"utf-16be", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"utf-16le", "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", "", {"x-user-defined"}},
};

// Finds a label's table entry by a linear scan after trimming and ASCII-lowercasing it, so "
// Latin1 " finds windows-1252. An empty or all-space label gives nullptr.
const EncodingLabels* find_encoding(std::string_view label) {
    // ASCII white space around the label does not count (the standard's "get an encoding").
    constexpr std::string_view space = "\t\n\f\r ";
    std::size_t begin = label.find_first_not_of(space);
    if (begin == std::string_view::npos) return nullptr;
    // find_last_not_of cannot return npos here, because begin has already found a non-space
    // character.
    label = label.substr(begin, label.find_last_not_of(space) - begin + 1);
    std::string lower(label);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const EncodingLabels& entry : kEncodings)
        for (std::string_view known : entry.labels)
            if (known == lower) return &entry;
    return nullptr;
}

// Writes one code point as UTF-8 in at most three bytes, so only values below U+10000 come out
// right. Every caller here passes a byte, a char16_t table entry or a value from U+F780 to U+F7FF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// windows-1252 as the standard has it: its own index for 0x80 to 0x9F (the five bytes Windows
// leaves free read as the C1 controls), Latin-1 everywhere else. Decoded here because iconv
// refuses those five bytes.
std::string decode_windows_1252(std::string_view bytes) {
    // Indexed by the byte minus 0x80, with one entry for each byte from 0x80 to 0x9F.
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // Each byte from 0x80 up grows to two or three UTF-8 bytes, so the extra eighth is only a
    // starting size.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // ASCII and the bytes from 0xA0 to 0xFF map to the code point of the same value.
        if (byte >= 0x80 && byte < 0xA0) append_utf8(out, high[byte - 0x80]);
        else append_utf8(out, byte);
    }
    return out;
}

// x-user-defined: ASCII, and 0x80 to 0xFF as U+F780 to U+F7FF.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // Each high byte becomes a three-byte UTF-8 sequence; for example, 0x85 gives U+F785.
        append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{0xF780} + (byte - 0x80));
    }
    return out;
}

// Any other encoding through iconv, every byte it cannot read replaced by U+FFFD.
std::string decode_iconv(std::string_view bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    // A charset that iconv cannot open falls back to lossy UTF-8 instead of failing.
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(bytes);
    std::string out;
    // Output passes through a fixed 4096-byte buffer, which is flushed after each iconv call until
    // the input is used up.
    std::string buffer(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dest = buffer.data();
        std::size_t dest_left = buffer.size();
        std::size_t done = iconv(cd, &in, &in_left, &dest, &dest_left);
        // errno is saved at once, because the append below may change it.
        int error = errno;
        out.append(buffer.data(), buffer.size() - dest_left);
        // A result other than -1 means iconv has taken all of the input.
        if (done != static_cast<std::size_t>(-1)) break;
        // E2BIG only means the buffer filled up; it was flushed above, so the conversion picks up
        // where it stopped.
        if (error == E2BIG) continue;
        out += "\xEF\xBF\xBD";
        if (error != EILSEQ) break;  // a sequence cut off by the end of the text
        // After EILSEQ the failing byte is skipped and conversion starts again at the next one, so
        // one U+FFFD stands for each failing position.
        ++in;
        --in_left;
    }
    // Stateful encodings (ISO-2022-JP) may still owe a shift back.
    char* dest = buffer.data();
    std::size_t dest_left = buffer.size();
    // A call with null input asks iconv to write any pending shift sequence into the flushed
    // buffer.
    iconv(cd, nullptr, nullptr, &dest, &dest_left);
    out.append(buffer.data(), buffer.size() - dest_left);
    iconv_close(cd);
    return out;
}

// HZ (RFC 1843) as EUC-CN: "~{" and "~}" switch between ASCII and GB2312 whose two bytes are
// written without their high bits, "~~" is a tilde and "~" before a line break joins the lines.
std::string hz_to_euc_cn(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Tracks whether the scan is inside a "~{" to "~}" run; the text starts in ASCII mode.
    bool gb = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // A "~" that is the last byte has no partner, so it falls through and is copied as it is.
        if (c == '~' && i + 1 < bytes.size()) {
            char next = bytes[i + 1];
            if (next == '{' || next == '}') {
                gb = next == '{';
                ++i;
                continue;
            }
            // "~~" and "~" before LF are escapes only outside a GB run; inside a run a tilde is
            // data. Only a bare LF is joined, so "~" before CR LF passes through unchanged.
            if (!gb && next == '~') {
                out.push_back('~');
                ++i;
                continue;
            }
            if (!gb && next == '\n') {
                ++i;
                continue;
            }
        }
        auto byte = static_cast<unsigned char>(c);
        // For example, the pair 0x30 0x21 inside a run becomes 0xB0 0xA1. Bytes outside 0x21 to
        // 0x7E, such as line breaks, are kept as they are.
        if (gb && byte >= 0x21 && byte <= 0x7E) out.push_back(static_cast<char>(byte | 0x80));
        else out.push_back(c);
    }
    return out;
}

// The length is passed explicitly, so the check covers the whole view, which need not be
// NUL-terminated.
bool is_valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// ---- the meta prescan of HTML (the HTML standard, "prescan a byte stream") ----

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Lowers ASCII letters only; every other byte, UTF-8 included, is left as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// word must already be lower case, and pos must not be past s.size(). A match needs the whole word
// to fit before the end of s.
bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(s[pos + i]) != word[i]) return false;
    return true;
}

// One attribute of a tag at pos ("get an attribute"); false at the tag's end.
bool next_attribute(std::string_view s, std::size_t& pos, std::string& name, std::string& value) {
    // Both outputs are cleared first, so a call that finds no attribute leaves them empty.
    name.clear();
    value.clear();
    while (pos < s.size() && (is_html_space(s[pos]) || s[pos] == '/')) ++pos;
    if (pos >= s.size() || s[pos] == '>') return false;
    while (pos < s.size()) {
        char c = s[pos];
        // An "=" becomes part of the name only when it comes first, as in "=x".
        if (c == '=' && !name.empty()) break;
        if (is_html_space(c) || c == '/' || c == '>') break;
        name.push_back(ascii_lower(c));
        ++pos;
    }
    while (pos < s.size() && is_html_space(s[pos])) ++pos;
    // An attribute without "=" is reported with an empty value, and pos is left on the next
    // character.
    if (pos >= s.size() || s[pos] != '=') return true;
    ++pos;
    while (pos < s.size() && is_html_space(s[pos])) ++pos;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        char quote = s[pos++];
        while (pos < s.size() && s[pos] != quote) value.push_back(ascii_lower(s[pos++]));
        if (pos < s.size()) ++pos;
        return true;
    }
    while (pos < s.size() && !is_html_space(s[pos]) && s[pos] != '>') value.push_back(ascii_lower(s[pos++]));
    return true;
}

// The charset inside a Content-Type value ("extracting a character encoding from a meta element").
std::string charset_from_content(std::string_view content) {
    // Each "charset" is tried in turn, and one not followed by "=" after optional spaces is passed
    // over. For example, "charsetx; charset=utf-8" gives "utf-8". The search is case-sensitive, so
    // it relies on next_attribute having lowered the value.
    std::size_t pos = 0;
    while ((pos = content.find("charset", pos)) != std::string_view::npos) {
        pos += 7;
        std::size_t at = pos;
        while (at < content.size() && is_html_space(content[at])) ++at;
        if (at >= content.size() || content[at] != '=') continue;
        ++at;
        while (at < content.size() && is_html_space(content[at])) ++at;
        // An "=" with nothing after it, or a quote that never closes, gives "" and ends the
        // search.
        if (at >= content.size()) return "";
        if (content[at] == '"' || content[at] == '\'') {
            std::size_t close = content.find(content[at], at + 1);
            if (close == std::string_view::npos) return "";
            return std::string(content.substr(at + 1, close - at - 1));
        }
        // An unquoted value runs to the next white space or ";".
        std::size_t end = at;
        while (end < content.size() && !is_html_space(content[end]) && content[end] != ';') ++end;
        return std::string(content.substr(at, end - at));
    }
    return "";
}

}  // namespace

// Gives the canonical name of a label; for example, "ISO8859-1" gives "windows-1252". An unknown
// label gives "".
std::string encoding_for_label(std::string_view label) {
    const EncodingLabels* entry = find_encoding(label);
    return entry ? std::string(entry->encoding) : std::string();
}

// Turns bytes into UTF-8 by the first rule that applies: a byte-order mark, then a table label,
// then any other name iconv accepts. Last comes a guess: UTF-8 if the bytes are valid,
// windows-1252 if not. An unknown or empty label therefore never fails; for example, Latin-1
// "café" with label "" is not valid UTF-8 and goes through decode_windows_1252.
std::string decode_text(std::string_view bytes, std::string_view label) {
    // A byte-order mark wins over any label and is not part of the text (the Encoding
    // Standard's "decode"): a stale label is common, a mark by accident is not.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        std::string_view rest = bytes.substr(3);
        return is_valid_utf8(rest) ? std::string(rest) : text::utf8_lossy(rest);
    }
    if (bytes.starts_with("\xFE\xFF")) return decode_iconv(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return decode_iconv(bytes.substr(2), "UTF-16LE");
    // The table is checked first, so a label it knows never reaches the iconv probe below. For
    // example, "latin1" is read as windows-1252, not as iconv's own ISO-8859-1.
    const EncodingLabels* entry = label.empty() ? nullptr : find_encoding(label);
    if (entry == nullptr && !label.empty()) {
        // Mail knows charsets the web does not (cp850, utf-7); iconv still reads those. The text
        // is sanitised after decoding, so no charset can smuggle markup past the sanitiser.
        std::string name(label);
        // The converter is opened only to test the name and is closed again; decode_iconv opens
        // its own.
        iconv_t cd = iconv_open("UTF-8", name.c_str());
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd);
            return decode_iconv(bytes, name.c_str());
        }
    }
    if (entry == nullptr) return is_valid_utf8(bytes) ? std::string(bytes) : decode_windows_1252(bytes);
    if (entry->encoding == "utf-8") return is_valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
    if (entry->encoding == "windows-1252") return decode_windows_1252(bytes);
    if (entry->encoding == "x-user-defined") return decode_user_defined(bytes);
    // Any non-empty input becomes a single U+FFFD.
    if (entry->encoding == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
    // GB18030 is a superset of GB2312, so it reads the EUC-CN bytes that hz_to_euc_cn produces.
    if (entry->encoding == "hz-gb-2312") return decode_iconv(hz_to_euc_cn(bytes), "GB18030");
    // Copied into a std::string so that iconv_open gets a NUL-terminated name.
    return decode_iconv(bytes, std::string(entry->iconv).c_str());
}

// Rewrites the charset label of each RFC 2047 encoded word to the iconv name of its table entry,
// so GMime decodes headers by the same table as bodies. For example, "=?latin1?Q?caf=E9?=" becomes
// "=?CP1252?Q?caf=E9?=". A label the table lacks, or one whose entry has no iconv name and is not
// windows-1252, is kept as written. Text outside encoded words is copied unchanged.
std::string relabel_encoded_words(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t start = value.find("=?", pos);
        if (start == std::string_view::npos) break;
        // RFC 2047 section 2: "=?" charset ["*" language] "?" encoding "?" text "?=".
        std::size_t label_end = value.find_first_of("?* \t\r\n", start + 2);
        std::size_t question = value.find('?', start + 2);
        // A word counts only if its charset part has no white space and a single B or Q sits
        // between two "?". Its end is then looked for after the third "?".
        bool whole = label_end != std::string_view::npos && question != std::string_view::npos &&
                     question + 2 < value.size() && value[question + 2] == '?' &&
                     std::string_view("BbQq").find(value[question + 1]) != std::string_view::npos &&
                     value.substr(start + 2, question - start - 2).find_first_of(" \t\r\n") == std::string_view::npos;
        std::size_t end = whole ? value.find("?=", question + 3) : std::string_view::npos;
        // Anything that is not a whole encoded word is copied up to and including its "=?". The
        // scan goes on just after it, so a later word in the same value is still found.
        if (end == std::string_view::npos) {
            out.append(value.substr(pos, start + 2 - pos));
            pos = start + 2;
            continue;
        }
        std::string_view label = value.substr(start + 2, label_end - start - 2);
        const EncodingLabels* entry = find_encoding(label);
        std::string_view iconv_name;
        // windows-1252 has no iconv name in the table because bodies in it are decoded by hand.
        // GMime needs a name for it, so CP1252 is used.
        if (entry != nullptr) iconv_name = entry->encoding == "windows-1252" ? "CP1252" : entry->iconv;
        out.append(value.substr(pos, start + 2 - pos));
        out.append(iconv_name.empty() ? label : iconv_name);
        out.append(value.substr(label_end, end + 2 - label_end));
        pos = end + 2;
    }
    out.append(value.substr(pos));
    return out;
}

// Decodes a raw header value: the labels are rewritten, the value is unfolded, then GMime decodes
// the encoded words. A null from either GMime call gives "", and each GMime string is freed once
// it has been copied out.
std::string decode_header_text(std::string_view raw_value) {
    init();
    std::string relabelled = relabel_encoded_words(raw_value);
    char* unfolded = g_mime_utils_header_unfold(relabelled.c_str());
    if (unfolded == nullptr) return "";
    char* decoded = g_mime_utils_header_decode_text(nullptr, unfolded);
    g_free(unfolded);
    if (decoded == nullptr) return "";
    std::string out = text::utf8_lossy(decoded);
    g_free(decoded);
    return out;
}

namespace {

// One "attribute=value" of a parameter list, the value unquoted.
struct RawParameter {
    std::string attribute;  // lower case
    std::string value;
};

// Splits a parameter list into pairs, with each attribute lower-cased and each unquoted value
// trimmed. Text before a ";" that comes ahead of any "=" is dropped. For example, "text/plain;
// name=a.txt" gives the single pair name and a.txt.
std::vector<RawParameter> split_parameters(std::string_view list) {
    std::vector<RawParameter> out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t eq = list.find_first_of("=;", pos);
        if (eq == std::string_view::npos) break;
        if (list[eq] == ';') {
            pos = eq + 1;
            continue;
        }
        std::string attribute = text::trim(list.substr(pos, eq - pos));
        for (char& c : attribute) c = ascii_lower(c);
        std::size_t at = eq + 1;
        while (at < list.size() && is_html_space(list[at])) ++at;
        std::string value;
        // A quoted value runs to the next unescaped quote, and a backslash takes the next
        // character literally. Anything after the closing quote up to the next ";" is ignored, and
        // an unclosed quote takes the rest of the list.
        if (at < list.size() && list[at] == '"') {
            for (++at; at < list.size() && list[at] != '"'; ++at) {
                if (list[at] == '\\' && at + 1 < list.size()) ++at;
                value.push_back(list[at]);
            }
            std::size_t semi = list.find(';', at);
            pos = semi == std::string_view::npos ? list.size() : semi + 1;
        } else {
            std::size_t semi = list.find(';', at);
            std::size_t stop = semi == std::string_view::npos ? list.size() : semi;
            value = text::trim(list.substr(at, stop - at));
            pos = semi == std::string_view::npos ? list.size() : semi + 1;
        }
        out.push_back({std::move(attribute), std::move(value)});
    }
    return out;
}

// Returns -1 for a character that is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each "%" with two hex digits after it into one byte; a "%" without them is copied as it
// is. For example, "50%" stays "50%", and "%e9" becomes the byte 0xE9.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// Puts an RFC 2231 parameter back together from either a bare "name*" or numbered sections. The
// sections start at 0 and are taken only while the numbers run on without a gap. The charset of an
// extended section 0 is used to decode the joined bytes, and with no charset the UTF-8 or
// windows-1252 guess applies. Returns nullopt when there is no section 0. Example:
// filename*0*=utf-8''%C3%A9; filename*1=.txt gives "é.txt".
std::optional<std::string> extended_parameter(std::string_view parameters, std::string_view name) {
    // RFC 2231 sections 3 and 4: "name*" holds charset'language'value; "name*0", "name*1", ...
    // are sections joined in order, those with a trailing "*" percent-encoded.
    struct Section {
        bool extended = false;
        std::string value;
    };
    std::map<unsigned, Section> sections;
    std::string lower_name(name);
    for (char& c : lower_name) c = ascii_lower(c);
    for (RawParameter& parameter : split_parameters(parameters)) {
        std::string_view attribute = parameter.attribute;
        // The attribute must be the name followed directly by "*", so "filename" and "filenamex*"
        // are both skipped.
        if (!attribute.starts_with(lower_name) || attribute.size() <= lower_name.size() ||
            attribute[lower_name.size()] != '*')
            continue;
        std::string_view rest = attribute.substr(lower_name.size() + 1);
        if (rest.empty()) {
            // A bare "name*" always ends up as section 0: it replaces an earlier "name*0", and a
            // later one does not displace it.
            sections[0] = {true, std::move(parameter.value)};
            continue;
        }
        bool extended = rest.ends_with('*');
        if (extended) rest.remove_suffix(1);
        // Four digits at most keeps stoul in range; a suffix that is not a number drops the
        // parameter.
        if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
        unsigned number = static_cast<unsigned>(std::stoul(std::string(rest)));
        // try_emplace keeps the first of two sections that have the same number.
        sections.try_emplace(number, Section{extended, std::move(parameter.value)});
    }
    if (sections.empty() || sections.begin()->first != 0) return std::nullopt;
    std::string charset;
    std::string bytes;
    unsigned expected = 0;
    for (auto& [number, section] : sections) {
        // A gap ends the join; for example, sections 0, 1 and 3 give only 0 and 1.
        if (number != expected++) break;
        std::string_view value = section.value;
        if (number == 0 && section.extended) {
            std::size_t first = value.find('\'');
            std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
            // Unless both quotes are present, the whole value is data and no charset is set.
            if (second != std::string_view::npos) {
                charset = std::string(value.substr(0, first));
                value = value.substr(second + 1);
            }
        }
        bytes += section.extended ? percent_decoded(value) : std::string(value);
    }
    std::string text = decode_text(bytes, charset);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Any NUL characters left after decoding are replaced by U+FFFD.
        if (c == '\0') out += "\xEF\xBF\xBD";
        else out.push_back(c);
    }
    return out;
}

// Finds the charset an HTML body declares in a meta element within its first 1024 bytes. Comments
// and other markup are stepped over, and the first meta with a known label wins. Returns the label
// as written but lower-cased, "utf-8" for a UTF-16 label and "windows-1252" for x-user-defined.
// Returns "" when no label is found, or when a comment or "<!" section does not close within the
// 1024 bytes.
std::string html_meta_charset(std::string_view html) {
    std::string_view s = html.substr(0, 1024);
    std::size_t pos = 0;
    std::string name, value;
    while ((pos = s.find('<', pos)) != std::string_view::npos) {
        if (s.compare(pos, 4, "<!--") == 0) {
            std::size_t end = s.find("-->", pos + 2);
            if (end == std::string_view::npos) return "";
            pos = end + 3;
            continue;
        }
        if (starts_with_nocase(s, pos, "<meta") && pos + 5 < s.size() && (is_html_space(s[pos + 5]) || s[pos + 5] == '/')) {
            // Skips "<meta" and the space or slash after it.
            pos += 6;
            bool got_pragma = false;
            bool need_pragma = false;
            bool decided = false;
            std::string charset;
            std::vector<std::string> seen;
            while (next_attribute(s, pos, name, value)) {
                // Only the first occurrence of each attribute name counts.
                bool repeated = false;
                for (const std::string& earlier : seen) repeated = repeated || earlier == name;
                if (repeated) continue;
                seen.push_back(name);
                // next_attribute has lowered the value, so "Content-Type" matches too.
                if (name == "http-equiv" && value == "content-type") {
                    got_pragma = true;
                } else if (name == "content" && !decided) {
                    std::string found = charset_from_content(value);
                    if (!found.empty()) {
                        charset = found;
                        need_pragma = true;
                        decided = true;
                    }
                } else if (name == "charset") {
                    charset = value;
                    need_pragma = false;
                    decided = true;
                }
            }
            const EncodingLabels* entry = decided && (!need_pragma || got_pragma) ? find_encoding(charset) : nullptr;
            // A meta without a usable label does not end the scan; the next tag is looked at.
            if (entry == nullptr) continue;
            // A document that could be read at all to find the meta was not UTF-16.
            if (entry->encoding.starts_with("utf-16")) return "utf-8";
            if (entry->encoding == "x-user-defined") return "windows-1252";
            return charset;
            continue;
        }
        std::size_t after = pos + 1;
        if (after < s.size() && s[after] == '/') ++after;
        // Any other tag is read as a name followed by attributes, stopping at ">" or the end of
        // the buffer.
        if (after < s.size() && ((s[after] >= 'a' && s[after] <= 'z') || (s[after] >= 'A' && s[after] <= 'Z'))) {
            // Some other tag: its name, then its attributes, so that a ">" in a quoted value
            // does not end it.
            pos = after;
            while (pos < s.size() && !is_html_space(s[pos]) && s[pos] != '>') ++pos;
            while (next_attribute(s, pos, name, value)) {
            }
            continue;
        }
        // A "<!" that is not "<!--", a "</" not followed by a letter, and "<?" are skipped to the
        // next ">".
        if (after < s.size() && (s[after] == '!' || s[after] == '/' || s[after] == '?')) {
            std::size_t end = s.find('>', after);
            if (end == std::string_view::npos) return "";
            pos = end + 1;
            continue;
        }
        // A "<" that starts none of these is plain text, so the scan moves on by one byte.
        ++pos;
    }
    return "";
}

void init() {
    static std::once_flag once;
    // call_once runs g_mime_init only once, even when threads call this at the same time.
    std::call_once(once, [] { g_mime_init(); });
}

// Parses a Date header with GMime and formats it with format_date, giving "" when GMime cannot
// read it. The std::string copy supplies the NUL terminator the C call needs.
std::string rfc3339_from_header(std::string_view date_header) {
    init();
    std::string header(date_header);
    GDateTime* dt = g_mime_utils_header_decode_date(header.c_str());
    if (dt == nullptr) return "";
    std::string out = format_date(dt);
    g_date_time_unref(dt);
    return out;
}

namespace {

// The summary of what GMime makes of these bytes as a whole message.
Summary summary_of_message(std::string_view raw) {
    init();
    Summary summary;
    GObjectRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.ptr));
    GObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.ptr, nullptr));
    // If GMime builds no message, the summary goes back with its default fields.
    if (message.ptr == nullptr) return summary;

    // The From display name is used first; the address stands in only when the name is missing or
    // empty.
    if (InternetAddressMailbox* from = first_mailbox(g_mime_message_get_from(message.ptr))) {
        const char* name = internet_address_get_name(INTERNET_ADDRESS(from));
        const char* addr = internet_address_mailbox_get_addr(from);
        if (name != nullptr && *name != '\0') summary.from = name;
        else if (addr != nullptr) summary.from = addr;
    }
    // Encoded words go through the label table the reader uses, so the list and the reader show
    // one subject.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.ptr));
    GMimeHeader* raw_subject = headers ? g_mime_header_list_get_header(headers, "Subject") : nullptr;
    const char* subject_value = raw_subject ? g_mime_header_get_raw_value(raw_subject) : nullptr;
    // Only a raw value containing "=?" takes the relabelling path; any other subject uses GMime's
    // own decoded text.
    if (subject_value != nullptr && std::strstr(subject_value, "=?") != nullptr)
        summary.subject = decode_header_text(subject_value);
    else if (const char* subject = g_mime_message_get_subject(message.ptr)) summary.subject = subject;
    if (GDateTime* dt = g_mime_message_get_date(message.ptr)) summary.date = format_date(dt);
    return summary;
}

}  // namespace

// Returns the header section together with the empty line that ends it; for example, "A:
// 1\r\n\r\nbody" gives "A: 1\r\n\r\n". Raw bytes with no empty line are all header. If raw starts
// with an empty line, that line alone is returned.
std::string_view header_section(std::string_view raw) {
    // RFC 5322 section 2.1: the header section ends at the first empty line. GMime's parser also
    // reads a lone LF as a line end, so an empty line is "\n" or "\r\n" after one.
    if (raw.starts_with("\n")) return raw.substr(0, 1);
    if (raw.starts_with("\r\n")) return raw.substr(0, 2);
    for (std::size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
        std::string_view rest = raw.substr(at + 1);
        if (rest.starts_with("\n")) return raw.substr(0, at + 2);
        if (rest.starts_with("\r\n")) return raw.substr(0, at + 3);
    }
    return raw;
}

// Only the header section is parsed, so the body never reaches GMime.
Summary summarize(std::string_view raw) { return summary_of_message(header_section(raw)); }

// The whole message is parsed, body included.
Summary summarize_whole(std::string_view raw) { return summary_of_message(raw); }

}  // namespace dravenor::mime
