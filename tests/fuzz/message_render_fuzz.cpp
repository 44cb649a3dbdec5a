// The reader's view of a raw message: any bytes give the view or "Nachricht nicht lesbar"; the
// view's texts are valid UTF-8 (they go to the page as JSON), its HTML is safe to show, its date
// is RFC 3339 or empty, and every attachment it lists can be fetched by its index with the same
// name, type and size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "message_render.hpp"
#include "mime.hpp"
#include "safe_html.hpp"

namespace {

// "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM" / "-HH:MM".
bool is_rfc3339(std::string_view date) {
    auto digits = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i)
            if (i >= date.size() || date[i] < '0' || date[i] > '9') return false;
        return true;
    };
    if (date.size() != 20 && date.size() != 25) return false;
    if (!digits(0, 4) || date[4] != '-' || !digits(5, 2) || date[7] != '-' || !digits(8, 2) || date[10] != 'T' ||
        !digits(11, 2) || date[13] != ':' || !digits(14, 2) || date[16] != ':' || !digits(17, 2))
        return false;
    if (date.size() == 20) return date[19] == 'Z';
    return (date[19] == '+' || date[19] == '-') && digits(20, 2) && date[22] == ':' && digits(23, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The program initialises GMime once before its threads; its one-time tables are no leak.
    dravenor::mime::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dravenor;
    std::string_view raw(reinterpret_cast<const char*>(data), size);

    // No key pair: decryption is librnp's business, the rendering around it is ours.
    accounts::Account account;
    auto full = imap_client::build_msg_full(account, 7, raw);
    if (!full) {
        FUZZ_CHECK(full.error() == "Nachricht nicht lesbar");
        FUZZ_CHECK(imap_client::attachment_from_raw(raw, 0).error() == "Nachricht nicht lesbar");
        return 0;
    }
    FUZZ_CHECK(full->uid == 7);
    FUZZ_CHECK(!full->encrypted);
    for (const std::string* text : {&full->from, &full->to, &full->recipients, &full->subject, &full->date,
                                    &full->body, &full->html})
        FUZZ_CHECK(fuzz::is_utf8(*text));
    FUZZ_CHECK(full->date.empty() || is_rfc3339(full->date));
    fuzz::check_safe_html(full->html);

    // The router dumps this value; plain dump throws on invalid UTF-8.
    std::string json = imap_client::to_value(*full).dump();
    FUZZ_CHECK(!json.empty());

    const auto& attachments = full->attachments;
    for (std::size_t i = 0; i < attachments.size() && i < 8; ++i) {
        FUZZ_CHECK(fuzz::is_utf8(attachments[i].name) && fuzz::is_utf8(attachments[i].content_type));
        auto content = imap_client::attachment_from_raw(raw, i);
        FUZZ_CHECK(content.ok());
        FUZZ_CHECK(content->name == attachments[i].name);
        FUZZ_CHECK(content->content_type == attachments[i].content_type);
        FUZZ_CHECK(content->bytes.size() == attachments[i].size);
    }
    auto beyond = imap_client::attachment_from_raw(raw, attachments.size());
    FUZZ_CHECK(!beyond && beyond.error() == "Anhang nicht gefunden");
    return 0;
}
