#pragma once
// Subscribed iCalendar feeds (RFC 5545): fetching, a time-ordered agenda with recurring events
// expanded, the feed test on subscription, and new events on the writable calendar service.
//
// Feeds are read by a small line scanner that picks six properties of each VEVENT; recurring
// events go to libical's recurrence iterator on the wall clock, and local times are read in the
// zones of tzdata. Every call fetches its feeds anew and keeps nothing. Instants are
// milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "http.hpp"
#include "json_record.hpp"
#include "result.hpp"

namespace dravenor::calendar {

inline constexpr const char* default_color = "#2f9e57";
inline constexpr const char* untitled = "(ohne Titel)";
inline constexpr std::size_t max_occurrences = 366;
inline constexpr std::int64_t day_ms = 86'400'000;
inline constexpr std::int64_t window_lead_ms = 43'200'000;
// The agenda holds at most this many events, the earliest ones.
inline constexpr std::size_t max_agenda_events = 100'000;
// The texts of the agenda's events (title, location, feed name and colour, as the answer writes
// them) take at most this many bytes; the latest events beyond are left out.
inline constexpr std::size_t max_agenda_bytes = 32u << 20;
// The CPU time that reading and expanding one feed may take.
inline constexpr std::chrono::milliseconds feed_cpu_budget{3000};
// Feeds are fetched and read on at most this many threads at once.
inline constexpr std::size_t feed_threads = 4;

// One event, or one occurrence of a recurring event.
struct AgendaEvent {
    std::string calendar;  // the feed's name
    std::string color;
    std::string title;
    std::string location;
    bool allDay = false;
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
};

struct Agenda {
    std::vector<AgendaEvent> events;  // ascending by start
    std::vector<std::string> errors;  // "<feed name>: <error>", in feed order
};

enum class DateOnly { No, Yes };

// CPU time that the calling thread may still spend, counted from the budget's making.
class CpuBudget {
public:
    explicit CpuBudget(std::chrono::milliseconds allowed);
    // True once the thread has used the allowed time; stays true.
    bool exhausted();

private:
    std::int64_t deadline_ns_ = 0;
    bool exhausted_ = false;
};

// The entry texts (after "<feed name>: ") for a feed whose budget ran out, for a feed whose
// events beyond the agenda's cap of events or of bytes were left out, and for a feed with
// recurring events whose rule was too costly to follow to its end (one look-up of libical's
// iterator may cost seconds, or the position in a COUNT rule is known only by walking it from a
// DTSTART centuries back), which are incomplete or missing.
std::string out_of_time_text();
std::string cut_text(std::uint64_t cut);
std::string bytes_cut_text(std::uint64_t cut);
std::string too_costly_text(std::uint64_t events);

// Reads YYYYMMDD (always with DateOnly::Yes, else when the value is eight digits) or
// YYYYMMDDTHHMMSS with an optional trailing "Z", all taken as UTC; a TZID plays no part here.
// nullopt for anything else, an invalid date included.
std::optional<std::int64_t> parse_dt_ms(std::string_view value, DateOnly date_only);

// GETs the URL (redirects followed) and returns the body as text. Fails with "http status: <code>"
// for 400 to 599, "the response body is larger than request limit: 10485760", or the HTTP
// client's text for a bad URL, the network, TLS or a time-out.
Result<std::string> http_get(const std::string& url, const http::Options& options = {});

// The number of "BEGIN:VEVENT" in the feed. Fails with http_get's text or
// "Kein iCal-Feed (VCALENDAR fehlt)".
Result<std::uint64_t> test_feed(const std::string& url, const http::Options& options = {});

// The events of one feed's text that start in [window_start, window_end], in file order,
// occurrences of a recurring event in time order (at most 366 per event); like the agenda, at
// most max_agenda_events of them (the earliest) and what feed_cpu_budget allows. A DTSTART or
// DTEND with a TZID that tzdata knows is read in that zone, with an unknown one as UTC.
std::vector<AgendaEvent> feed_events(std::string_view feed, const accounts::Calendar& calendar,
                                     std::int64_t window_start, std::int64_t window_end);

// The occurrences of a rule set (a DTSTART line, an RRULE line and any EXDATE lines, joined by
// LF) from first to last, both included, at most limit, in time order; EXDATE values are left
// out. Local times follow RFC 5545 section 3.3.5: every occurrence keeps the wall time of
// DTSTART, a repeated local time is its first occurrence and a nonexistent one is read with the
// offset from before the gap. Stops early, with what it found, once the budget is exhausted or
// the rule costs more than one event may (too_costly_text); a rule that can never match gives
// none at once. An INTERVAL beyond libical's range is stepped here for rules without BY parts,
// and COUNT rules without BY parts skip ahead by whole intervals.
// nullopt when the rule set cannot be read (malformed rule, unknown time zone, no DTSTART).
std::optional<std::vector<std::int64_t>> expand_rule_set(std::string_view rule_set, std::int64_t first,
                                                         std::int64_t last, std::size_t limit,
                                                         CpuBudget* budget = nullptr);

// The agenda of every feed from 12 hours before now to days after it, feeds fetched and read
// concurrently and merged in subscription order. Never fails: a feed that cannot be fetched
// adds "<name>: <error>" to errors, one whose budget ran out "<name>: " + out_of_time_text(),
// one with rules too costly "<name>: " + too_costly_text(their number), one whose events were
// cut at max_agenda_events "<name>: " + cut_text(number left out), or at max_agenda_bytes
// "<name>: " + bytes_cut_text(number left out).
Agenda fetch_agenda(const std::vector<accounts::Calendar>& calendars, std::uint64_t days,
                    const http::Options& options = {});

// fetch_agenda with a given now (milliseconds since the epoch).
Agenda fetch_agenda_at(const std::vector<accounts::Calendar>& calendars, std::uint64_t days, std::int64_t now_ms,
                       const http::Options& options = {});

// The agenda of feeds already fetched (bodies[i] for calendars[i]), as fetch_agenda_at builds it.
Agenda agenda_of_bodies(const std::vector<accounts::Calendar>& calendars, const std::vector<std::string>& bodies,
                        std::uint64_t days, std::int64_t now_ms);

// The first subscription whose URL, ASCII lower-cased, contains "/ical/" and ends with ".ics";
// nullptr when there is none.
const accounts::Calendar* writable_calendar(const std::vector<accounts::Calendar>& calendars);

// POSTs the event as JSON to the writable calendar's ".../event" endpoint and returns that
// calendar's name. Fails with "Kein schreibbarer Kalender abonniert. ..." before any traffic, the
// HTTP client's text (including "http status: <code>"), the service's "error" text, or
// "Kalender-Fehler <status>". An empty time zone is sent as "Europe/Zurich".
Result<std::string> create_calendar_event(const std::vector<accounts::Calendar>& calendars,
                                          const std::string& title, std::int64_t start_ms, std::int64_t end_ms,
                                          const std::string& note, const std::string& time_zone,
                                          const http::Options& options = {});

}  // namespace dravenor::calendar

namespace dravenor::json {

template <>
struct Record<calendar::AgendaEvent> {
    static constexpr const char* name = "AgendaEvent";
    static auto fields() {
        using R = calendar::AgendaEvent;
        return std::make_tuple(required("calendar", &R::calendar), required("color", &R::color),
                               required("title", &R::title), required("location", &R::location),
                               required("allDay", &R::allDay), required("start", &R::start),
                               optional("end", &R::end));
    }
};

template <>
struct Record<calendar::Agenda> {
    static constexpr const char* name = "Agenda";
    static auto fields() {
        using R = calendar::Agenda;
        return std::make_tuple(required("events", &R::events), required("errors", &R::errors));
    }
};

}  // namespace dravenor::json
