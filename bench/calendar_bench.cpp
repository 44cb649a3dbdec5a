// The agenda's reading of feeds: many recurring events, each expanded by libical and capped at
// 366 occurrences, in a window of a year; the whole agenda against Python's
// recurring_ical_events; the costliest feeds against their CPU budget; and the peak memory of
// hostile feeds against their goals.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "calendar.hpp"
#include "json_record.hpp"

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

// --- the whole agenda against an independent implementation ----------------------------------

namespace two_sides {

constexpr std::size_t feed_count = 20;
constexpr std::size_t events_per_feed = 500;

// A feed of a kind people subscribe to: mostly single appointments, weekly and daily series in
// several zones, monthly ones and yearly birthdays, some with exceptions and ends.
std::string realistic_feed(std::size_t feed_index) {
    const char* zones[] = {"Europe/Zurich", "Europe/London", "America/New_York", "Australia/Sydney", "UTC"};
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    std::uint32_t x = static_cast<std::uint32_t>(feed_index) * 2654435761u + 17;
    auto next = [&](std::uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return static_cast<int>((x >> 8) % n);
    };
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    for (std::size_t i = 0; i < events_per_feed; ++i) {
        std::string zone = zones[next(5)];
        int year = 2026 - (i % 5 == 0 ? 0 : next(4));
        std::string day = std::to_string(year) + two(1 + next(12)) + two(1 + next(28));
        std::string time = "T" + two(7 + next(12)) + (next(2) ? "30" : "00") + "00";
        auto dt = [&](const char* name, const std::string& value) {
            if (zone == "UTC") return std::string(name) + ":" + value + "Z\r\n";
            return std::string(name) + ";TZID=" + zone + ":" + value + "\r\n";
        };
        out += "BEGIN:VEVENT\r\nUID:" + std::to_string(feed_index) + "-" + std::to_string(i) + "@bench\r\nSUMMARY:Termin " +
               std::to_string(i) + "\r\nLOCATION:Raum " + std::to_string(next(50)) + "\r\n";
        switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4: case 5:
            out += dt("DTSTART", "2026" + day.substr(4) + time) + dt("DTEND", "2026" + day.substr(4) + time.substr(0, 3) + "5900");
            break;
        case 6:
            out += dt("DTSTART", day + time) + dt("DTEND", day + time.substr(0, 3) + "4500") +
                   (i % 20 == 6 ? "RRULE:FREQ=WEEKLY\r\n" : "RRULE:FREQ=DAILY;INTERVAL=2;COUNT=30\r\n" + dt("EXDATE", day + time));
            break;
        case 7:
            out += dt("DTSTART", day + time) + "RRULE:FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(1 + next(28)) + "\r\n";
            break;
        case 8:
            out += "DTSTART;VALUE=DATE:" + day + "\r\nDTEND;VALUE=DATE:" + day.substr(0, 6) + two(std::stoi(day.substr(6)) + 1) +
                   "\r\nRRULE:FREQ=YEARLY\r\n";
            break;
        default:
            out += dt("DTSTART", day + time) + "RRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=20270101T000000Z\r\n";
            break;
        }
        out += "END:VEVENT\r\n";
    }
    return out + "END:VCALENDAR\r\n";
}

constexpr const char* python_side = R"PY(
import datetime, sys, time
import icalendar, recurring_ical_events
first = datetime.datetime.fromtimestamp(int(sys.argv[1]) / 1000, tz=datetime.timezone.utc)
last = datetime.datetime.fromtimestamp(int(sys.argv[2]) / 1000, tz=datetime.timezone.utc)
texts = [open(name, "rb").read() for name in sys.argv[3:]]
began = time.perf_counter()
count = 0
for text in texts:
    count += len(recurring_ical_events.of(icalendar.Calendar.from_ical(text)).between(first, last))
print((time.perf_counter() - began) * 1000, count)
)PY";

// Python's recurring_ical_events on the same feeds, timed inside the interpreter (its start-up
// and imports left out); {ms, events}, or {-1, 0} when it cannot run.
std::pair<double, double> python_agenda(const std::vector<std::string>& bodies, std::int64_t first, std::int64_t last) {
    bench::TempDir dir;
    std::string command = "/usr/bin/python3 " + dir.str() + "/side.py " + std::to_string(first) + " " + std::to_string(last);
    std::FILE* script = std::fopen((dir.str() + "/side.py").c_str(), "w");
    if (!script) return {-1, 0};
    std::fputs(python_side, script);
    std::fclose(script);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        std::string name = dir.str() + "/" + std::to_string(i) + ".ics";
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (!file) return {-1, 0};
        std::fwrite(bodies[i].data(), 1, bodies[i].size(), file);
        std::fclose(file);
        command += " " + name;
    }
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, 0};
    double ms = -1, events = 0;
    if (std::fscanf(pipe, "%lf %lf", &ms, &events) != 2) ms = -1;
    ::pclose(pipe);
    return {ms, events};
}

}  // namespace two_sides

// 20 feeds of 500 events each over a year: the agenda (read concurrently, merged, sorted) and
// Python's recurring_ical_events on the same texts; ratio = agenda time / Python time.
void BM_agenda_vs_python(benchmark::State& state) {
    std::vector<std::string> bodies;
    std::vector<dravenor::accounts::Calendar> calendars;
    for (std::size_t i = 0; i < two_sides::feed_count; ++i) {
        bodies.push_back(two_sides::realistic_feed(i));
        calendars.push_back({"c" + std::to_string(i), "Kalender " + std::to_string(i), "", ""});
    }
    std::size_t events = 0;
    double total_ms = 0;
    for (auto _ : state) {
        auto began = std::chrono::steady_clock::now();
        auto agenda = calendar::agenda_of_bodies(calendars, bodies, 365, now_ms);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        events = agenda.events.size();
        benchmark::DoNotOptimize(agenda);
    }
    auto [python_ms, python_events] =
        two_sides::python_agenda(bodies, now_ms - calendar::window_lead_ms, now_ms + 365 * calendar::day_ms);
    double agenda_ms = total_ms / static_cast<double>(state.iterations());
    state.counters["events"] = static_cast<double>(events);
    state.counters["python_events"] = python_events;
    state.counters["agenda_ms"] = agenda_ms;
    state.counters["python_ms"] = python_ms;
    state.counters["ratio"] = python_ms > 0 ? agenda_ms / python_ms : -1;
}
BENCHMARK(BM_agenda_vs_python)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The costliest feed: rules that walk second by second from 2000 up to the iterator's step
// limit, 1 to 10 MiB of them. Without a per-feed budget 1,000 such rules took minutes; the
// agenda's time should stay at the budget (feed_cpu_budget) whatever the size.
void BM_worst_case_feed(benchmark::State& state) {
    std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    std::string event = "BEGIN:VEVENT\r\nSUMMARY:Sekunde\r\nDTSTART:20000101T000000Z\r\n"
                        "RRULE:FREQ=SECONDLY;COUNT=1000000000\r\nEND:VEVENT\r\n";
    std::string body = "BEGIN:VCALENDAR\r\n";
    while (body.size() + event.size() < size) body += event;
    body += "END:VCALENDAR\r\n";
    std::vector<dravenor::accounts::Calendar> calendars{{"c", "Sekündlich", "", ""}};
    std::vector<std::string> bodies{body};
    std::size_t errors = 0;
    for (auto _ : state) {
        auto agenda = calendar::agenda_of_bodies(calendars, bodies, 45, now_ms);
        errors = agenda.errors.size();
        benchmark::DoNotOptimize(agenda);
    }
    state.counters["feed_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_worst_case_feed)->Arg(1)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

// --- hostile feeds: memory and CPU against their goals ------------------------------------------

namespace hostile {

constexpr double feed_goal_mib = 256;
constexpr double agenda_goal_mib = 512;

std::string one_hourly_event_with_long_texts() {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:" + std::string(1'000'000, 'S') + "\r\nLOCATION:" +
           std::string(1'000'000, 'L') + "\r\nDTSTART:20260528T000000Z\r\nRRULE:FREQ=HOURLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string empty_lines() { return "BEGIN:VCALENDAR\n" + std::string(10'400'000, '\n') + "END:VCALENDAR\n"; }

// A feed of 10 MiB of one costly rule repeated.
std::string repeated(const std::string& rule_lines) {
    std::string event = "BEGIN:VEVENT\r\nSUMMARY:Teuer\r\n" + rule_lines + "END:VEVENT\r\n";
    std::string body = "BEGIN:VCALENDAR\r\n";
    while (body.size() + event.size() < (10u << 20)) body += event;
    return body + "END:VCALENDAR\r\n";
}

}  // namespace hostile

// Peak resident of the whole answer (agenda, its JSON value and text) for the feeds the agenda
// must survive, from bodies already fetched; ratio = peak / goal (256 MiB per feed, 512 MiB for
// four feeds fetched together).
void BM_hostile_feed_peak(benchmark::State& state) {
    std::vector<std::string> bodies;
    double goal = hostile::feed_goal_mib;
    switch (state.range(0)) {
    case 0: bodies.push_back(hostile::one_hourly_event_with_long_texts()); break;
    case 1: bodies.push_back(hostile::empty_lines()); break;
    default:
        bodies.assign(4, hostile::empty_lines());
        goal = hostile::agenda_goal_mib;
    }
    std::vector<dravenor::accounts::Calendar> calendars;
    for (std::size_t i = 0; i < bodies.size(); ++i) calendars.push_back({"c" + std::to_string(i), "Feindlich", "", ""});
    std::size_t answer = 0;
    for (auto _ : state) {
        auto agenda = calendar::agenda_of_bodies(calendars, bodies, 45, now_ms);
        answer = dravenor::json::dump(dravenor::json::to_value(agenda)).size();
    }
    double peak = bench::extra_peak_mib([&] {
        auto agenda = calendar::agenda_of_bodies(calendars, bodies, 45, now_ms);
        benchmark::DoNotOptimize(dravenor::json::dump(dravenor::json::to_value(agenda)));
    });
    state.counters["answer_MiB"] = static_cast<double>(answer) / (1 << 20);
    state.counters["extra_peak_MiB"] = peak;
    state.counters["goal_MiB"] = goal;
    state.counters["ratio"] = peak / goal;
}
BENCHMARK(BM_hostile_feed_peak)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

// The CPU one feed costs (10 MiB of one kind of costly rule), against its budget of 3 s;
// ratio = CPU / budget, goal at most 1.5.
void BM_costly_feed_cpu(benchmark::State& state) {
    const char* rules[] = {
        // one step of libical's iterator looked for a 30 February up to its last year: 2.5 s
        "DTSTART:00010101T000000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=2\r\n",
        // libical searches up to the year 20,000 before it refuses the rule: 0.1 to 1.5 s
        "DTSTART:20000101T000000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n",
        "DTSTART:00010101T000000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=20;COUNT=2\r\n",
        "DTSTART:20200101T000000Z\r\nRRULE:FREQ=YEARLY;BYSETPOS=60;BYDAY=MO;BYMONTH=1\r\n",
        // walked from DTSTART to the iterator's step limit
        "DTSTART:14000103T080000Z\r\nRRULE:FREQ=DAILY;BYHOUR=8,20;COUNT=10000000\r\n",
        // second by second from two days before the window
        "DTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n",
        // minutes in ICU's Chinese calendar before libical gives up
        "DTSTART:20200101T000000Z\r\nRRULE:RSCALE=CHINESE;FREQ=MONTHLY;BYSETPOS=7;BYDAY=MO\r\n",
    };
    std::string body = hostile::repeated(rules[state.range(0)]);
    std::vector<dravenor::accounts::Calendar> calendars{{"c", "Teuer", "", ""}};
    std::vector<std::string> bodies{body};
    double cpu_s = 0;
    std::size_t errors = 0;
    for (auto _ : state) {
        timespec began{}, ended{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &began);
        auto agenda = calendar::agenda_of_bodies(calendars, bodies, 45, now_ms);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ended);
        cpu_s = static_cast<double>(ended.tv_sec - began.tv_sec) + static_cast<double>(ended.tv_nsec - began.tv_nsec) / 1e9;
        errors = agenda.errors.size();
        benchmark::DoNotOptimize(agenda);
    }
    double budget_s = static_cast<double>(calendar::feed_cpu_budget.count()) / 1000;
    state.counters["cpu_s"] = cpu_s;
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["ratio"] = cpu_s / budget_s;
}
BENCHMARK(BM_costly_feed_cpu)->DenseRange(0, 6)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
