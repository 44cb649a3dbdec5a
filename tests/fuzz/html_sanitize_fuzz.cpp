// The sanitiser of mail HTML: whatever comes in, what comes out, parsed again as the reader's
// frame parses it, holds nothing that runs script, loads from the network or submits. The URL
// cleaner keeps only what it would keep again, and the plain-text rendering never crashes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "html_sanitize.hpp"
#include "safe_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dravenor;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    fuzz::check_safe_html(html_sanitize::sanitize(input));

    std::string url = html_sanitize::clean_url(input);
    FUZZ_CHECK(html_sanitize::clean_url(url) == url);
    if (!url.empty()) {
        std::string scheme = fuzz::url_scheme(url);
        FUZZ_CHECK(scheme != "javascript" && scheme != "vbscript" && scheme != "data" && scheme != "file");
    }

    (void)html_sanitize::to_plain_text(input);
    return 0;
}
