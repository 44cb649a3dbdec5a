#pragma once
// Unicode text helpers shared by the core and the app (ICU underneath).

#include <string>
#include <string_view>

namespace dravenor::text {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string trim(std::string_view s);

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Reads UTF-8 lossily: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dravenor::text
