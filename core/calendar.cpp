#include "calendar.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace dravenor::calendar {
namespace {

constexpr const char* default_time_zone = "Europe/Zurich";
// The iterator may be asked this many times per event; rules that match rarely or never (a
// 30 February, a secondly rule filtered to one month) end here instead of spinning.
constexpr std::size_t max_iterator_steps = 200'000;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int length = lengths[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= length;
}

struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool is_date = false;
    bool is_utc = false;  // a trailing "Z"
};

// YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ (RFC 5545 section 3.3.4 and 3.3.5).
std::optional<DateTime> read_date_time(std::string_view value, bool date_only) {
    DateTime out;
    auto read_date = [&](std::string_view text) {
        if (text.size() != 8 || !all_digits(text)) return false;
        out.year = number(text.substr(0, 4));
        out.month = number(text.substr(4, 2));
        out.day = number(text.substr(6, 2));
        return valid_date(out.year, out.month, out.day);
    };
    if (date_only || (value.size() == 8 && all_digits(value))) {
        out.is_date = true;
        if (!read_date(value)) return std::nullopt;
        return out;
    }
    if (ends_with(value, "Z")) {
        out.is_utc = true;
        value.remove_suffix(1);
    }
    if (value.size() != 15 || value[8] != 'T' || !all_digits(value.substr(9))) return std::nullopt;
    if (!read_date(value.substr(0, 8))) return std::nullopt;
    out.hour = number(value.substr(9, 2));
    out.minute = number(value.substr(11, 2));
    out.second = number(value.substr(13, 2));
    if (out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
    return out;
}

std::int64_t utc_ms(const DateTime& t) {
    std::int64_t days = days_from_civil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000 + static_cast<std::int64_t>(t.second) * 1000;
}

// --- the rule-set reader -------------------------------------------------------------------

// One content line (RFC 5545 section 3.1): name, parameters (quotes removed) and value.
struct ContentLine {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    std::string value;

    const std::string* param(std::string_view key) const {
        for (const auto& [k, v] : params)
            if (k == key) return &v;
        return nullptr;
    }
};

std::optional<ContentLine> read_content_line(std::string_view line) {
    ContentLine out;
    std::size_t i = 0;
    while (i < line.size() && line[i] != ';' && line[i] != ':') ++i;
    out.name = ascii_upper(line.substr(0, i));
    while (i < line.size() && line[i] == ';') {
        std::size_t key_start = ++i;
        while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':') ++i;
        if (i >= line.size() || line[i] != '=') return std::nullopt;
        std::string key = ascii_upper(line.substr(key_start, i - key_start));
        ++i;
        std::string value;
        while (i < line.size() && line[i] != ';' && line[i] != ':') {
            if (line[i] == '"') {
                auto close = line.find('"', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                value.append(line.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                value += line[i++];
            }
        }
        out.params.emplace_back(std::move(key), std::move(value));
    }
    if (i >= line.size() || line[i] != ':' || out.name.empty()) return std::nullopt;
    out.value = std::string(line.substr(i + 1));
    return out;
}

// A time of the rule set with the zone it is read in; nullptr zone for dates, which count
// from midnight UTC like every other all-day value of the agenda.
struct ZonedTime {
    icaltimetype time;
    icaltimezone* zone;
};

std::optional<ZonedTime> zoned_time(std::string_view value, const ContentLine& line, icaltimezone* floating_zone) {
    const std::string* type = line.param("VALUE");
    bool date_only = type && ascii_upper(*type) == "DATE";
    if (type && !date_only && ascii_upper(*type) != "DATE-TIME") return std::nullopt;
    auto parsed = read_date_time(value, date_only);
    if (!parsed) return std::nullopt;

    icaltimezone* utc = icaltimezone_get_utc_timezone();
    icaltimezone* zone = floating_zone;
    if (parsed->is_date || parsed->is_utc) {
        zone = utc;
    } else if (const std::string* tzid = line.param("TZID")) {
        zone = icaltimezone_get_builtin_timezone(tzid->c_str());
        if (!zone) return std::nullopt;
    }
    icaltimetype t = icaltime_null_time();
    t.year = parsed->year;
    t.month = parsed->month;
    t.day = parsed->day;
    t.hour = parsed->hour;
    t.minute = parsed->minute;
    t.second = parsed->second;
    t.is_date = parsed->is_date ? 1 : 0;
    t.zone = zone;
    return ZonedTime{t, zone};
}

std::int64_t instant_ms(const icaltimetype& t, icaltimezone* zone) {
    return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, zone)) * 1000;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// libical keeps global state (the zone cache, its error number) without locking.
std::mutex& libical_lock() {
    static std::mutex lock;
    return lock;
}

void libical_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { icalerror_set_errors_are_fatal(0); });
}

// Day-level limits of a rule whose frequency is shorter than a day (RFC 5545 section 3.3.10:
// for SECONDLY, MINUTELY and HOURLY they only limit). libical steps through every second, minute
// or hour between two matches, so a rule that matches once a year or never would spin for
// minutes inside one call; these limits are taken out of its rule and applied here instead.
struct DayLimits {
    std::vector<int> months;
    std::vector<int> month_days;
    std::vector<int> year_days;
    std::vector<int> weekdays;  // libical's numbering, 1 = Sunday
};

template <std::size_t N>
std::vector<short> take_array(short (&array)[N]) {
    std::vector<short> out;
    for (std::size_t i = 0; i < N && array[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(array[i]);
    array[0] = ICAL_RECURRENCE_ARRAY_MAX;
    return out;
}

int days_in_month(int y, int m) {
    for (int d = 31; d > 28; --d)
        if (valid_date(y, m, d)) return d;
    return 28;
}

bool day_allowed(const DayLimits& limits, int y, int m, int d) {
    auto has = [](const std::vector<int>& list, int value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    if (!limits.months.empty() && !has(limits.months, m)) return false;
    if (!limits.month_days.empty()) {
        int from_end = d - days_in_month(y, m) - 1;
        if (!has(limits.month_days, d) && !has(limits.month_days, from_end)) return false;
    }
    std::int64_t days = days_from_civil(y, m, d);
    if (!limits.year_days.empty()) {
        int year_day = static_cast<int>(days - days_from_civil(y, 1, 1)) + 1;
        int year_length = static_cast<int>(days_from_civil(y + 1, 1, 1) - days_from_civil(y, 1, 1));
        if (!has(limits.year_days, year_day) && !has(limits.year_days, year_day - year_length - 1)) return false;
    }
    if (!limits.weekdays.empty()) {
        int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
        if (!has(limits.weekdays, weekday)) return false;
    }
    return true;
}

// Moves the day-level limits of a sub-daily rule out of it; false when the rule would still
// make libical walk a day or more per occurrence.
bool take_day_limits(icalrecurrencetype& recur, DayLimits& limits) {
    if (recur.freq != ICAL_SECONDLY_RECURRENCE && recur.freq != ICAL_MINUTELY_RECURRENCE &&
        recur.freq != ICAL_HOURLY_RECURRENCE)
        return true;
    if (recur.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;  // only for YEARLY rules
    if (recur.freq == ICAL_SECONDLY_RECURRENCE &&
        (recur.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX || recur.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX))
        return false;
    for (short v : take_array(recur.by_month)) limits.months.push_back(icalrecurrencetype_month_month(v));
    for (short v : take_array(recur.by_month_day)) limits.month_days.push_back(v);
    for (short v : take_array(recur.by_year_day)) limits.year_days.push_back(v);
    for (short v : take_array(recur.by_day)) limits.weekdays.push_back(icalrecurrencetype_day_day_of_week(v));
    return true;
}

struct IteratorFree {
    void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// --- the feed scanner ----------------------------------------------------------------------

struct EventBeingRead {
    std::string summary;
    std::string location;
    std::string dtstart_line;
    std::string dtstart;
    bool all_day = false;
    std::string dtend;
    std::string rrule_line;
    std::vector<std::string> exdate_lines;
};

// "VALUE=DATE" anywhere in the upper-cased line other than as the start of "VALUE=DATE-TIME".
bool says_date_value(std::string_view line) {
    std::string upper = ascii_upper(line);
    std::size_t at = 0;
    while ((at = upper.find("VALUE=DATE", at)) != std::string::npos) {
        if (upper.compare(at + 10, 5, "-TIME") != 0) return true;
        at += 10;
    }
    return false;
}

std::vector<std::string> unfolded_lines(std::string_view feed) {
    std::string text;
    text.reserve(feed.size());
    for (std::size_t i = 0; i < feed.size(); ++i) {
        if (feed[i] == '\r') {
            text += '\n';
            if (i + 1 < feed.size() && feed[i + 1] == '\n') ++i;
        } else {
            text += feed[i];
        }
    }
    std::vector<std::string> lines;
    for (std::string_view line : split(text, '\n')) {
        // RFC 5545 section 3.1: a continuation line starts with one space or tab.
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            lines.back().append(line.substr(1));
        } else {
            lines.emplace_back(line);
        }
    }
    return lines;
}

void complete_event(const EventBeingRead& e, const accounts::Calendar& calendar, const std::string& color,
                    std::int64_t window_start, std::int64_t window_end, std::vector<AgendaEvent>& out) {
    DateOnly form = e.all_day ? DateOnly::Yes : DateOnly::No;
    auto start = parse_dt_ms(e.dtstart, form);
    auto end = parse_dt_ms(e.dtend, form);
    std::optional<std::int64_t> duration;
    if (start && end && *end > *start) duration = *end - *start;

    AgendaEvent event;
    event.calendar = calendar.name;
    event.color = color;
    event.title = e.summary.empty() ? untitled : e.summary;
    event.location = e.location;
    event.allDay = e.all_day;

    auto add = [&](std::int64_t at) {
        AgendaEvent copy = event;
        copy.start = at;
        if (duration) copy.end = at + *duration;
        out.push_back(std::move(copy));
    };

    if (!e.rrule_line.empty()) {
        std::string rule_set = e.dtstart_line + "\n" + e.rrule_line;
        for (const auto& line : e.exdate_lines) rule_set += "\n" + line;
        auto occurrences = expand_rule_set(rule_set, window_start, window_end, max_occurrences);
        if (!occurrences) return;
        for (std::int64_t at : *occurrences) add(at);
        return;
    }
    if (start && *start >= window_start && *start <= window_end) add(*start);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}


}  // namespace

std::optional<std::int64_t> parse_dt_ms(std::string_view value, DateOnly date_only) {
    auto parsed = read_date_time(value, date_only == DateOnly::Yes);
    if (!parsed) return std::nullopt;
    return utc_ms(*parsed);
}

std::optional<std::vector<std::int64_t>> expand_rule_set(std::string_view rule_set, std::int64_t first,
                                                         std::int64_t last, std::size_t limit) {
    std::optional<ContentLine> dtstart;
    std::optional<ContentLine> rrule;
    std::vector<ContentLine> exdates;
    for (std::string_view text : split(rule_set, '\n')) {
        auto line = read_content_line(text);
        if (!line) return std::nullopt;
        if (line->name == "DTSTART" && !dtstart) {
            dtstart = std::move(*line);
        } else if (line->name == "RRULE" && !rrule) {
            rrule = std::move(*line);
        } else if (line->name == "EXDATE") {
            exdates.push_back(std::move(*line));
        } else {
            return std::nullopt;
        }
    }
    if (!dtstart || !rrule) return std::nullopt;

    libical_init_once();
    std::lock_guard guard(libical_lock());
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    auto start = zoned_time(dtstart->value, *dtstart, utc);
    if (!start) return std::nullopt;

    // libical's iterator ignores EXDATE; the excluded instants are filtered here. A date
    // excludes every occurrence on that day.
    std::vector<std::int64_t> excluded;
    std::vector<std::int64_t> excluded_days;
    for (const auto& line : exdates) {
        for (std::string_view value : split(line.value, ',')) {
            auto at = zoned_time(value, line, start->zone);
            if (!at) return std::nullopt;
            if (at->time.is_date) {
                excluded_days.push_back(days_from_civil(at->time.year, at->time.month, at->time.day));
            } else {
                excluded.push_back(instant_ms(at->time, at->zone));
            }
        }
    }

    icalerror_clear_errno();
    icalrecurrencetype recur = icalrecurrencetype_from_string(rrule->value.c_str());
    if (recur.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
        icalerror_clear_errno();
        return std::nullopt;
    }
    DayLimits limits;
    if (!take_day_limits(recur, limits)) return std::nullopt;
    // libical looks for the next match up to its last supported year, which takes a good part of
    // a second for a rule that never matches; an UNTIL just past the window ends that search.
    if (recur.count == 0) {
        icaltimetype stop =
            icaltime_from_timet_with_zone(static_cast<time_t>(saturating_add(last, day_ms) / 1000), 0, utc);
        stop.zone = utc;
        if (icaltime_is_null_time(recur.until) || icaltime_compare(recur.until, stop) > 0) recur.until = stop;
    }
    std::unique_ptr<icalrecur_iterator, IteratorFree> iterator(icalrecur_iterator_new(recur, start->time));
    if (!iterator) {
        icalerror_clear_errno();
        return std::nullopt;
    }
    // Without COUNT the iterator can skip to a day before the window instead of walking there
    // from a DTSTART that may lie years back.
    std::int64_t dtstart_ms = instant_ms(start->time, start->zone);
    std::int64_t skip_to = saturating_add(first, -day_ms);
    if (recur.count == 0 && skip_to > dtstart_ms) {
        icaltimetype from = icaltime_from_timet_with_zone(static_cast<time_t>(skip_to / 1000),
                                                          start->time.is_date, start->zone);
        from.zone = start->zone;
        if (!icalrecur_iterator_set_start(iterator.get(), from)) {
            icalerror_clear_errno();
            iterator.reset(icalrecur_iterator_new(recur, start->time));
            if (!iterator) return std::nullopt;
        }
    }

    std::vector<std::int64_t> out;
    for (std::size_t step = 0; step < max_iterator_steps && out.size() < limit; ++step) {
        icaltimetype t = icalrecur_iterator_next(iterator.get());
        if (icaltime_is_null_time(t)) break;
        std::int64_t at = instant_ms(t, start->zone);
        if (at > last) break;
        if (at < first) continue;
        if (!day_allowed(limits, t.year, t.month, t.day)) continue;
        if (std::find(excluded.begin(), excluded.end(), at) != excluded.end()) continue;
        if (std::find(excluded_days.begin(), excluded_days.end(), days_from_civil(t.year, t.month, t.day)) !=
            excluded_days.end())
            continue;
        out.push_back(at);
    }
    icalerror_clear_errno();
    return out;
}

std::vector<AgendaEvent> feed_events(std::string_view feed, const accounts::Calendar& calendar,
                                     std::int64_t window_start, std::int64_t window_end) {
    std::string color = calendar.color.empty() ? default_color : calendar.color;
    std::vector<AgendaEvent> out;
    EventBeingRead event;
    bool in_event = false;
    for (const std::string& line : unfolded_lines(feed)) {
        if (starts_with(line, "BEGIN:VEVENT")) {
            event = EventBeingRead{};
            in_event = true;
            continue;
        }
        if (starts_with(line, "END:VEVENT")) {
            if (in_event) complete_event(event, calendar, color, window_start, window_end, out);
            in_event = false;
            continue;
        }
        if (!in_event) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view head(line.data(), colon);
        std::string name = ascii_upper(head.substr(0, head.find(';')));
        std::string value = line.substr(colon + 1);
        if (name == "SUMMARY") {
            event.summary = std::move(value);
        } else if (name == "LOCATION") {
            event.location = std::move(value);
        } else if (name == "DTSTART") {
            event.dtstart_line = line;
            event.all_day = says_date_value(line) || (value.size() == 8 && all_digits(value));
            event.dtstart = std::move(value);
        } else if (name == "DTEND") {
            event.dtend = std::move(value);
        } else if (name == "RRULE") {
            event.rrule_line = line;
        } else if (name == "EXDATE") {
            event.exdate_lines.push_back(line);
        }
    }
    return out;
}

Result<std::string> http_get(const std::string& url, const http::Options& options) {
    http::Options own = options;
    own.redirects = http::Redirects::Follow;
    auto response = http::send({http::Method::Get, url, "", ""}, own);
    if (!response) return response.take_error();
    if (auto status = http::check_status(*response); !status) return status.take_error();
    return http::body_text(*response);
}

Result<std::uint64_t> test_feed(const std::string& url, const http::Options& options) {
    auto body = http_get(url, options);
    if (!body) return body.take_error();
    if (body->find("BEGIN:VCALENDAR") == std::string::npos) return fail("Kein iCal-Feed (VCALENDAR fehlt)");
    std::uint64_t count = 0;
    for (std::size_t at = body->find("BEGIN:VEVENT"); at != std::string::npos; at = body->find("BEGIN:VEVENT", at + 12))
        ++count;
    return count;
}

Agenda fetch_agenda_at(const std::vector<accounts::Calendar>& calendars, std::uint64_t days, std::int64_t now_ms,
                       const http::Options& options) {
    std::int64_t span = days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / day_ms)
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(days) * day_ms;
    std::int64_t window_start = saturating_add(now_ms, -window_lead_ms);
    std::int64_t window_end = saturating_add(now_ms, span);

    Agenda agenda;
    for (const auto& calendar : calendars) {
        auto body = http_get(calendar.url, options);
        if (!body) {
            agenda.errors.push_back(calendar.name + ": " + body.error());
            continue;
        }
        auto events = feed_events(*body, calendar, window_start, window_end);
        agenda.events.insert(agenda.events.end(), std::make_move_iterator(events.begin()),
                             std::make_move_iterator(events.end()));
    }
    std::stable_sort(agenda.events.begin(), agenda.events.end(),
                     [](const AgendaEvent& a, const AgendaEvent& b) { return a.start < b.start; });
    return agenda;
}

Agenda fetch_agenda(const std::vector<accounts::Calendar>& calendars, std::uint64_t days,
                    const http::Options& options) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return fetch_agenda_at(calendars, days, static_cast<std::int64_t>(now), options);
}

const accounts::Calendar* writable_calendar(const std::vector<accounts::Calendar>& calendars) {
    for (const auto& calendar : calendars) {
        std::string url = ascii_lower(calendar.url);
        if (url.find("/ical/") != std::string::npos && ends_with(url, ".ics")) return &calendar;
    }
    return nullptr;
}

Result<std::string> create_calendar_event(const std::vector<accounts::Calendar>& calendars,
                                          const std::string& title, std::int64_t start_ms, std::int64_t end_ms,
                                          const std::string& note, const std::string& time_zone,
                                          const http::Options& options) {
    const accounts::Calendar* calendar = writable_calendar(calendars);
    if (!calendar) {
        return fail(
            "Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link (📅 Kalender).");
    }
    std::string endpoint = calendar->url.substr(0, calendar->url.size() - 4) + "/event";
    nlohmann::json body{{"endMs", end_ms},
                        {"note", note},
                        {"startMs", start_ms},
                        {"title", title},
                        {"tz", time_zone.empty() ? default_time_zone : time_zone}};

    http::Options own = options;
    // A redirected POST would arrive as a GET, or carry the event to an address nobody chose.
    own.redirects = http::Redirects::Refuse;
    auto response = http::send({http::Method::Post, endpoint, "application/json", json::dump(body)}, own);
    if (!response) return response.take_error();
    if (auto status = http::check_status(*response); !status) return status.take_error();

    auto text = http::body_text(*response);
    std::optional<json::Node> answer;
    if (text) {
        if (auto parsed = json::parse(*text)) answer = std::move(*parsed);
    }
    if (answer) {
        const json::Node* ok = json::find_member(*answer, "ok");
        if (response->status == 200 && ok && ok->kind == json::Node::Kind::Bool && ok->boolean) return calendar->name;
        const json::Node* error = json::find_member(*answer, "error");
        if (error && error->kind == json::Node::Kind::String) return fail(error->text);
    }
    return fail("Kalender-Fehler " + std::to_string(response->status));
}

}  // namespace dravenor::calendar
