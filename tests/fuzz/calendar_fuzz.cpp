// The calendar reader on a feed body as a server sends it: the line scanner, the rule
// expansion through libical and the program's own steps, and the zones of tzdata named by
// TZID. Any body gives an agenda without a crash, in time order and inside its window, with
// only the reader's own error entries, and an answer within its byte bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "calendar.hpp"
#include "fuzz_support.hpp"
#include "json_record.hpp"
#include "text.hpp"

namespace {

using namespace dravenor;

constexpr std::int64_t now_ms = 1'772'366'400'000;  // 2026-03-01T12:00:00Z

bool known_entry(const std::string& entry) {
    const std::string prefix = "Fuzz: ";
    if (entry.rfind(prefix, 0) != 0) return false;
    std::string_view text(entry);
    text.remove_prefix(prefix.size());
    if (text == calendar::out_of_time_text()) return true;
    for (const char* tail : {" Termine dieses Kalenders fehlen", " nicht vollständig berechnet (Wiederholungsregel zu aufwendig)"})
        if (text.size() > std::string_view(tail).size() && text.substr(text.size() - std::string_view(tail).size()) == tail)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the HTTP client hands over a text/calendar body.
    std::string body = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<accounts::Calendar> calendars{{"id", "Fuzz", "https://example.invalid/f.ics", ""}};
    auto agenda = calendar::agenda_of_bodies(calendars, {body}, 45, now_ms);

    FUZZ_CHECK(agenda.events.size() <= calendar::max_agenda_events);
    std::int64_t first = now_ms - calendar::window_lead_ms;
    std::int64_t last = now_ms + 45 * calendar::day_ms;
    for (std::size_t i = 0; i < agenda.events.size(); ++i) {
        const auto& event = agenda.events[i];
        FUZZ_CHECK(event.start >= first && event.start <= last);
        FUZZ_CHECK(i == 0 || agenda.events[i - 1].start <= event.start);
        FUZZ_CHECK(!event.end || *event.end > event.start);
        FUZZ_CHECK(event.calendar == "Fuzz" && fuzz::is_utf8(event.title) && fuzz::is_utf8(event.location));
    }
    for (const auto& entry : agenda.errors) FUZZ_CHECK(known_entry(entry));
    FUZZ_CHECK(json::dump(json::to_value(agenda)).size() <= calendar::max_agenda_bytes + 4096);
    return 0;
}
