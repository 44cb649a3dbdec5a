// The agenda's reading of one feed: many recurring events, each expanded by libical and capped
// at 366 occurrences, in a window of a year.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "calendar.hpp"

namespace calendar = dravenor::calendar;

namespace {

constexpr std::int64_t now_ms = 1'780'000'000'000;  // 2026-05-28

// count recurring events without an end (daily, weekly in a zone, monthly with exceptions) and
// as many single events.
std::string feed(std::size_t count) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (std::size_t i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        out += "BEGIN:VEVENT\r\nUID:r" + n + "@bench\r\nSUMMARY:Termin " + n + "\r\nLOCATION:Raum " + n + "\r\n";
        switch (i % 3) {
        case 0:
            out += "DTSTART:20250101T080000Z\r\nDTEND:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n";
            break;
        case 1:
            out += "DTSTART;TZID=Europe/Berlin:20240105T100000\r\nDTEND;TZID=Europe/Berlin:20240105T110000\r\n"
                   "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\n";
            break;
        default:
            out += "DTSTART;VALUE=DATE:20200115\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=15\r\n"
                   "EXDATE;VALUE=DATE:20260615\r\n";
            break;
        }
        out += "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s" + n + "@bench\r\nSUMMARY:Einmal " + n +
               "\r\nDTSTART:20260701T120000Z\r\nEND:VEVENT\r\n";
    }
    return out + "END:VCALENDAR\r\n";
}

void BM_feed_events(benchmark::State& state) {
    std::string text = feed(static_cast<std::size_t>(state.range(0)));
    dravenor::accounts::Calendar subscription{"c", "Arbeit", "https://example.org/a.ics", "#123456"};
    std::size_t events = 0;
    for (auto _ : state) {
        auto got = calendar::feed_events(text, subscription, now_ms - calendar::window_lead_ms,
                                         now_ms + 365 * calendar::day_ms);
        events = got.size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["feed_KiB"] = static_cast<double>(text.size()) / 1024.0;
    state.SetComplexityN(state.range(0));
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib([&] {
        benchmark::DoNotOptimize(calendar::feed_events(text, subscription, now_ms, now_ms + 365 * calendar::day_ms));
    });
}
BENCHMARK(BM_feed_events)
    ->RangeMultiplier(4)
    ->Range(4, 1024)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// One daily rule that began long before the window: the cost should not grow with the years
// between its start and the window, only with the occurrences that come out (at most 366).
void BM_expand_old_daily_rule(benchmark::State& state) {
    std::int64_t years = state.range(0);
    std::string rule = "DTSTART:" + std::to_string(2026 - years) + "0101T080000Z\nRRULE:FREQ=DAILY";
    std::size_t got_count = 0;
    for (auto _ : state) {
        auto got = calendar::expand_rule_set(rule, now_ms, now_ms + 365 * calendar::day_ms, calendar::max_occurrences);
        if (!got) state.SkipWithError("rule not read");
        else got_count = got->size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["occurrences"] = static_cast<double>(got_count);
}
BENCHMARK(BM_expand_old_daily_rule)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);

}  // namespace
