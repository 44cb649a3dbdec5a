/*
 * Trims Unicode white space from both ends of UTF-8 text and turns malformed UTF-8 into U+FFFD,
 * decoding with ICU's UTF-8 macros one code point at a time. Trimming walks forward from the
 * start, then backward from the end.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace dravenor::text {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trim(std::string_view s) {
    auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A malformed sequence (negative c) stops the walk, so invalid bytes at either end are
        // kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string utf8_lossy(std::string_view s) {
    auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t length = static_cast<int32_t>(s.size());
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Each malformed sequence, as U8_NEXT delimits it, becomes the three UTF-8 bytes of
            // U+FFFD; "a\xFFb" gives "a", EF BF BD, "b".
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

}  // namespace dravenor::text
