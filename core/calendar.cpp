#include "calendar.hpp"

#include <libical/ical.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "calendar_time.hpp"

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

// A time of the rule set as its wall-clock fields counted in seconds as if they were UTC
// ("local seconds"), with what turns them into an instant: dates count from midnight UTC like
// every other all-day value of the agenda, "Z" times are UTC, other times are read in their
// zone, and floating times without a zone as UTC.
struct LocalTime {
    std::int64_t local = 0;
    bool is_date = false;
    bool is_utc = false;
    const Zone* zone = nullptr;
};

std::int64_t instant_seconds(const LocalTime& t) {
    if (t.is_date || t.is_utc || !t.zone) return t.local;
    return zone_utc_seconds(*t.zone, t.local);
}

// nullopt for a malformed value, a VALUE other than DATE or DATE-TIME, or a TZID that tzdata
// does not know.
std::optional<LocalTime> local_time(std::string_view value, const ContentLine& line, const Zone* floating_zone) {
    const std::string* type = line.param("VALUE");
    bool date_only = type && ascii_upper(*type) == "DATE";
    if (type && !date_only && ascii_upper(*type) != "DATE-TIME") return std::nullopt;
    auto parsed = read_date_time(value, date_only);
    if (!parsed) return std::nullopt;
    LocalTime out{utc_ms(*parsed) / 1000, parsed->is_date, parsed->is_utc, nullptr};
    if (out.is_date || out.is_utc) return out;
    out.zone = floating_zone;
    if (const std::string* tzid = line.param("TZID")) {
        out.zone = find_zone(*tzid);
        if (!out.zone) return std::nullopt;
    }
    return out;
}

// libical's years; local seconds outside them are clamped.
std::int64_t clamp_local(std::int64_t local) {
    static const std::int64_t lowest = days_from_civil(1, 1, 1) * 86400;
    static const std::int64_t highest = days_from_civil(9999, 12, 31) * 86400;
    return std::clamp(local, lowest, highest);
}

icaltimetype floating_time(std::int64_t local, bool is_date) {
    local = clamp_local(local);
    std::int64_t days = floor_div(local, 86400);
    std::int64_t seconds = local - days * 86400;
    icaltimetype t = icaltime_null_time();
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(seconds / 3600);
    t.minute = static_cast<int>(seconds / 60 % 60);
    t.second = static_cast<int>(seconds % 60);
    t.is_date = is_date ? 1 : 0;
    t.zone = nullptr;
    return t;
}

std::int64_t local_seconds(const icaltimetype& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The length of one step of the frequency, 0 for months and years, which vary.
std::int64_t fixed_step_seconds(icalrecurrencetype_frequency freq) {
    switch (freq) {
    case ICAL_SECONDLY_RECURRENCE: return 1;
    case ICAL_MINUTELY_RECURRENCE: return 60;
    case ICAL_HOURLY_RECURRENCE: return 3600;
    case ICAL_DAILY_RECURRENCE: return 86400;
    case ICAL_WEEKLY_RECURRENCE: return 7 * 86400;
    default: return 0;
    }
}

// The latest start on the rule's own grid, whole intervals after DTSTART, that is not after
// target; for a rule without COUNT the occurrences from there on are the same as from DTSTART.
// Monthly and yearly rules move only when their day exists in every month or year.
// Only the Gregorian calendar's months and years are known here: a rule in another calendar
// (RFC 7529) skips ahead only by its fixed-length steps.
std::int64_t skip_ahead(const icalrecurrencetype& recur, std::int64_t interval, std::int64_t start,
                        std::int64_t target) {
    if (target <= start) return start;
    if (recur.freq < ICAL_SECONDLY_RECURRENCE || recur.freq > ICAL_YEARLY_RECURRENCE) return start;
    if (std::int64_t unit = fixed_step_seconds(recur.freq); unit != 0) {
        std::int64_t step;
        if (__builtin_mul_overflow(interval, unit, &step)) return start;
        return start + (target - start) / step * step;
    }
    if (recur.rscale) return start;
    std::int64_t start_day = floor_div(start, 86400);
    std::int64_t time_of_day = start - start_day * 86400;
    int y, m, d, ty, tm, td;
    civil_from_days(start_day, y, m, d);
    civil_from_days(floor_div(target, 86400), ty, tm, td);
    if (recur.freq == ICAL_MONTHLY_RECURRENCE) {
        if (d > 28) return start;
        std::int64_t months = (static_cast<std::int64_t>(ty) - y) * 12 + (tm - m) - 1;
        if (months <= 0) return start;
        std::int64_t index = static_cast<std::int64_t>(y) * 12 + (m - 1) + months / interval * interval;
        return days_from_civil(static_cast<int>(index / 12), static_cast<int>(index % 12) + 1, d) * 86400 + time_of_day;
    }
    if (m == 2 && d == 29) return start;
    std::int64_t years = static_cast<std::int64_t>(ty) - y - 1;
    if (years <= 0) return start;
    return days_from_civil(static_cast<int>(y + years / interval * interval), m, d) * 86400 + time_of_day;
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

// libical keeps its error number and scratch buffers per thread; only its set-up is global.
void libical_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] {
        icalerror_set_errors_are_fatal(0);
        icaltimezone_get_utc_timezone();
    });
}

// Day-level limits of a rule whose frequency is a day or shorter (RFC 5545 section 3.3.10: for
// SECONDLY to DAILY they only limit). libical steps through every second, minute, hour or day
// between two matches inside one call, so a rule that matches once a year or never (a 30
// February from the year 1) would spin for seconds or minutes where nothing can stop it; these
// limits are taken out of its rule and applied here instead, between steps.
struct DayLimits {
    std::vector<int> months;
    std::vector<int> month_days;
    std::vector<int> year_days;
    std::vector<int> weekdays;  // libical's numbering, 1 = Sunday

    bool empty() const { return months.empty() && month_days.empty() && year_days.empty() && weekdays.empty(); }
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

bool has_part(const short* parts) { return parts[0] != ICAL_RECURRENCE_ARRAY_MAX; }

bool sub_daily(const icalrecurrencetype& recur) {
    return recur.freq == ICAL_SECONDLY_RECURRENCE || recur.freq == ICAL_MINUTELY_RECURRENCE ||
           recur.freq == ICAL_HOURLY_RECURRENCE;
}

bool has_day_parts(const icalrecurrencetype& recur) {
    return has_part(recur.by_month) || has_part(recur.by_month_day) || has_part(recur.by_year_day) ||
           has_part(recur.by_day) || has_part(recur.by_week_no);
}

// Moves the day-level limits of a Gregorian rule of a day or shorter out of it; false when the
// rule would still make libical walk a day or more per occurrence. The months and days of
// other calendars are libical's to read.
bool take_day_limits(icalrecurrencetype& recur, DayLimits& limits) {
    bool daily = recur.freq == ICAL_DAILY_RECURRENCE;
    if ((!sub_daily(recur) && !daily) || recur.rscale) return true;
    if (has_part(recur.by_week_no)) return daily;  // only for YEARLY rules; libical refuses it
    if (recur.freq == ICAL_SECONDLY_RECURRENCE &&
        (recur.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX || recur.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX))
        return false;
    for (short v : take_array(recur.by_month)) limits.months.push_back(icalrecurrencetype_month_month(v));
    for (short v : take_array(recur.by_month_day)) limits.month_days.push_back(v);
    for (short v : take_array(recur.by_year_day)) limits.year_days.push_back(v);
    for (short v : take_array(recur.by_day)) limits.weekdays.push_back(icalrecurrencetype_day_day_of_week(v));
    return true;
}

// Whether any day can pass the limits, in a rule whose weekday stays that of DTSTART (a daily
// rule whose interval is whole weeks) or not. The 28 years from 2000 hold every kind of year
// (leap or not, starting on each weekday).
bool limits_can_match(const DayLimits& limits, std::optional<int> only_weekday) {
    if (only_weekday && !limits.weekdays.empty() &&
        std::find(limits.weekdays.begin(), limits.weekdays.end(), *only_weekday) == limits.weekdays.end())
        return false;
    DayLimits without_weekday = limits;
    if (only_weekday) without_weekday.weekdays.clear();
    for (int y = 2000; y < 2028; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= days_in_month(y, m); ++d)
                if (day_allowed(without_weekday, y, m, d)) return true;
    return false;
}

// Whether a Gregorian monthly rule can ever give a day: libical looks for one month after month
// up to the year 20,000 inside a single call, some 1.5 s for a "first Monday that is the 20th".
// Months are told apart by what the BY parts see of them: their length and the weekday of
// their first day; the months a rule visits are those its interval reaches from DTSTART's.
bool monthly_can_match(const icalrecurrencetype& recur, std::int64_t interval, int start_month) {
    if (has_part(recur.by_year_day) || has_part(recur.by_week_no)) return true;  // libical's to refuse
    auto listed = [](const short* parts, int value, auto read) {
        if (!has_part(parts)) return true;
        for (int i = 0; parts[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
            if (read(parts[i]) == value) return true;
        return false;
    };
    int reach = static_cast<int>(std::gcd(interval % 12 == 0 ? 12 : interval % 12, std::int64_t{12}));
    for (int m = 1; m <= 12; ++m) {
        if ((m - start_month + 12) % reach != 0) continue;
        if (!listed(recur.by_month, m, [](short v) { return icalrecurrencetype_month_month(v); })) continue;
        for (int length : {28, 29, 30, 31}) {
            if ((m == 2) != (length <= 29) || (m != 2 && length != (m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31)))
                continue;
            for (int first_weekday = 1; first_weekday <= 7; ++first_weekday) {
                int days = 0;
                for (int d = 1; d <= length; ++d) {
                    bool by_month_day = !has_part(recur.by_month_day);
                    for (int i = 0; !by_month_day && recur.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
                        int v = recur.by_month_day[i];
                        by_month_day = v == d || v == d - length - 1;
                    }
                    if (!by_month_day) continue;
                    int weekday = (first_weekday - 1 + d - 1) % 7 + 1;  // 1 = Sunday, as libical counts
                    bool by_day = !has_part(recur.by_day);
                    for (int i = 0; !by_day && recur.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
                        short v = recur.by_day[i];
                        int position = icalrecurrencetype_day_position(v);
                        by_day = static_cast<int>(icalrecurrencetype_day_day_of_week(v)) == weekday &&
                                 (position == 0 || position == (d - 1) / 7 + 1 || position == -((length - d) / 7 + 1));
                    }
                    if (by_day) ++days;
                }
                bool by_set_pos = !has_part(recur.by_set_pos);
                for (int i = 0; !by_set_pos && recur.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
                    by_set_pos = std::abs(recur.by_set_pos[i]) <= days;
                if (days > 0 && by_set_pos) return true;
            }
        }
    }
    return false;
}

// INTERVAL as the rule text has it (RFC 5545 section 3.3.10) when libical's short cannot hold
// it, else nullopt. Values that no calendar of ten thousand years tells apart are capped.
std::optional<std::int64_t> long_interval(std::string_view rule) {
    std::optional<std::int64_t> out;
    for (std::string_view part : split(rule, ';')) {
        auto equals = part.find('=');
        if (equals == std::string_view::npos || ascii_upper(part.substr(0, equals)) != "INTERVAL") continue;
        std::string_view digits = part.substr(equals + 1);
        out.reset();
        if (!all_digits(digits)) continue;
        std::int64_t value = 0;
        for (char c : digits) value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000'000'000);
        if (value > std::numeric_limits<short>::max()) out = value;
    }
    return out;
}

// The rule with a long INTERVAL replaced by 1, for libical to read the rest of it.
std::string with_short_interval(std::string_view rule) {
    std::string out;
    for (std::string_view part : split(rule, ';')) {
        if (!out.empty()) out += ';';
        auto equals = part.find('=');
        bool interval = equals != std::string_view::npos && ascii_upper(part.substr(0, equals)) == "INTERVAL";
        out += interval ? std::string_view("INTERVAL=1") : part;
    }
    return out;
}

struct IteratorFree {
    void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// The local start times of a rule without BY parts: whole intervals after its start. A monthly
// or yearly step onto a day that the month does not have gives no occurrence and does not count
// (RFC 5545 section 3.3.10). libical's iterator goes through ICU for each of its steps, which
// costs several times as much for these, the commonest rules.
class PlainSteps {
public:
    static bool fits(const icalrecurrencetype& recur) {
        for (const short* parts : {recur.by_second, recur.by_minute, recur.by_hour, recur.by_day, recur.by_month_day,
                                   recur.by_year_day, recur.by_week_no, recur.by_month, recur.by_set_pos})
            if (parts[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
        return recur.rscale == nullptr && recur.freq >= ICAL_SECONDLY_RECURRENCE && recur.freq <= ICAL_YEARLY_RECURRENCE;
    }

    // interval is the rule's own: libical keeps it in a short, which INTERVAL=65537 overflows.
    PlainSteps(const icalrecurrencetype& recur, std::int64_t interval, std::int64_t start, std::int64_t stop)
        : freq_(recur.freq), interval_(interval), count_(recur.count), start_(start), stop_(stop) {
        std::int64_t day = floor_div(start, 86400);
        time_of_day_ = start - day * 86400;
        civil_from_days(day, year_, month_, day_);
    }

    // The next local time, or nullopt after the last (COUNT reached or past the stop).
    std::optional<std::int64_t> next() {
        while (count_ == 0 || produced_ < count_) {
            std::optional<std::int64_t> local = at(step_++);
            if (!local) continue;
            if (*local > stop_) return std::nullopt;
            ++produced_;
            return local;
        }
        return std::nullopt;
    }

    // Moves on to the first start not before target, for rules of fixed-length steps. Every
    // step of such a rule is an occurrence, so the steps passed count towards COUNT.
    void skip_to(std::int64_t target) {
        std::int64_t unit = fixed_step_seconds(freq_);
        std::int64_t step;
        if (unit == 0 || target <= start_ || __builtin_mul_overflow(interval_, unit, &step)) return;
        std::int64_t k = (target - start_ + step - 1) / step;
        if (k <= step_) return;
        if (count_ != 0) produced_ = static_cast<int>(std::min<std::int64_t>(count_, produced_ + (k - step_)));
        step_ = k;
    }

private:
    // The start k intervals after the first, nullopt where the month lacks the day; past stop_
    // once it would lie beyond libical's years.
    std::optional<std::int64_t> at(std::int64_t k) {
        const std::int64_t beyond = stop_ + 1;
        if (std::int64_t unit = fixed_step_seconds(freq_); unit != 0) {
            std::int64_t offset;
            if (__builtin_mul_overflow(k, interval_, &offset) || __builtin_mul_overflow(offset, unit, &offset) ||
                offset > beyond - start_)
                return beyond;
            return start_ + offset;
        }
        std::int64_t months;
        if (__builtin_mul_overflow(k, interval_, &months) ||
            __builtin_mul_overflow(months, freq_ == ICAL_YEARLY_RECURRENCE ? 12 : 1, &months) || months > 12 * 10'000)
            return beyond;
        std::int64_t index = static_cast<std::int64_t>(year_) * 12 + (month_ - 1) + months;
        int y = static_cast<int>(index / 12), m = static_cast<int>(index % 12) + 1;
        if (y > 9999) return beyond;
        if (!valid_date(y, m, day_)) return std::nullopt;
        return days_from_civil(y, m, day_) * 86400 + time_of_day_;
    }

    icalrecurrencetype_frequency freq_;
    std::int64_t interval_;
    int count_;
    std::int64_t start_;
    std::int64_t stop_;
    std::int64_t time_of_day_ = 0;
    int year_ = 0, month_ = 0, day_ = 0;
    std::int64_t step_ = 0;
    int produced_ = 0;
};

// How an expansion ended: with every occurrence it was asked for, at the feed's CPU budget, or
// at what one event may cost (the iterator's step limit, or a rule that libical would walk for
// too long or step wrongly), in which case the event is incomplete or left out.
enum class Ending { Complete, OutOfTime, TooCostly };

struct Expansion {
    std::vector<std::int64_t> instants;
    Ending ending = Ending::Complete;
};

struct CharFree {
    void operator()(char* text) const { std::free(text); }
};

// A rule in another calendar with BY parts is libical's alone to walk; one call may look for a
// match across every day in between, so a rule with COUNT is walked from at most this far
// before the window.
constexpr std::int64_t max_rscale_walk_seconds = 100 * 366 * 86400LL;

// Whether libical could spend seconds or minutes in one call on a rule in another calendar
// (RFC 7529). Before it gives up on a monthly or yearly rule that never matches, it searches
// every month or year up to the year 20,000, and in ICU's Chinese calendar that takes minutes
// ("the 7th Monday of a month"); no look at the clock can stop it. The months and days of these
// calendars are not known here, so only rules whose every month or year has a match are
// followed: BYMONTH without leap months, and days that every month has (29 in the lunar
// calendars), unless SKIP moves a missing day. Rules of days or shorter walk at most a day per
// step unless day-level parts limit them, and a COUNT rule with such parts is walked from
// DTSTART, which must not lie centuries back.
bool other_calendar_rule_too_costly(const icalrecurrencetype& recur, bool counted, std::int64_t start_local,
                                    std::int64_t window_local) {
    bool day_parts = has_day_parts(recur) || has_part(recur.by_set_pos);
    if (sub_daily(recur) && day_parts) return true;
    if (counted && day_parts && start_local < window_local - max_rscale_walk_seconds) return true;
    if (recur.freq != ICAL_MONTHLY_RECURRENCE && recur.freq != ICAL_YEARLY_RECURRENCE) return false;
    if (has_part(recur.by_day) || has_part(recur.by_set_pos) || has_part(recur.by_year_day) ||
        has_part(recur.by_week_no))
        return true;
    if (recur.skip != ICAL_SKIP_OMIT) return false;
    for (int i = 0; recur.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (icalrecurrencetype_month_is_leap(recur.by_month[i])) return true;
    for (int i = 0; recur.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (std::abs(recur.by_month_day[i]) > 29) return true;
    return false;
}

// How far an instant at local time `local` may lie before the instant of an earlier local
// time: by the length of a gap in the zone's clock shortly before it, else not at all.
std::int64_t backward_reach(const LocalTime& t) {
    if (t.is_date || t.is_utc || !t.zone) return 0;
    std::int64_t span = zone_utc_seconds(*t.zone, t.local + 86400) - zone_utc_seconds(*t.zone, t.local - 86400);
    return std::max<std::int64_t>(0, 2 * 86400 - span);
}

std::optional<Expansion> expand(std::string_view rule_set, std::int64_t first, std::int64_t last, std::size_t limit,
                                CpuBudget* budget) {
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
    auto start = local_time(dtstart->value, *dtstart, nullptr);
    if (!start) return std::nullopt;

    // libical's iterator ignores EXDATE; the excluded instants are filtered here. A date
    // excludes every occurrence on that day.
    std::vector<std::int64_t> excluded;
    std::vector<std::int64_t> excluded_days;
    for (const auto& line : exdates) {
        for (std::string_view value : split(line.value, ',')) {
            auto at = local_time(value, line, start->zone);
            if (!at) return std::nullopt;
            if (at->is_date) {
                excluded_days.push_back(floor_div(at->local, 86400));
            } else {
                excluded.push_back(instant_seconds(*at));
            }
        }
    }

    libical_init_once();
    icalerror_clear_errno();
    std::optional<std::int64_t> own_interval = long_interval(rrule->value);
    icalrecurrencetype recur =
        icalrecurrencetype_from_string(own_interval ? with_short_interval(rrule->value).c_str() : rrule->value.c_str());
    // The calendar's name is the caller's to free (RFC 7529 rules), also when libical refuses.
    std::unique_ptr<char, CharFree> rscale(recur.rscale);
    if (recur.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
        icalerror_clear_errno();
        return std::nullopt;
    }
    if (recur.rscale && ascii_upper(recur.rscale) == "GREGORIAN") recur.rscale = nullptr;
    std::int64_t interval = own_interval ? *own_interval : std::max<std::int64_t>(1, recur.interval);
    const int count = recur.count;
    std::int64_t first_s = floor_div(first, 1000);
    std::int64_t last_s = floor_div(last, 1000);

    Expansion out;
    auto too_costly = [&out] {
        out.ending = Ending::TooCostly;
        return std::optional<Expansion>(std::move(out));
    };
    if (recur.rscale && other_calendar_rule_too_costly(recur, count != 0, start->local, clamp_local(first_s)))
        return too_costly();

    DayLimits limits;
    if (!take_day_limits(recur, limits)) return std::nullopt;
    if (!limits.empty()) {
        std::optional<int> only_weekday;
        if (recur.freq == ICAL_DAILY_RECURRENCE && interval % 7 == 0)
            only_weekday = static_cast<int>(((floor_div(start->local, 86400) + 4) % 7 + 7) % 7) + 1;
        if (!limits_can_match(limits, only_weekday)) return out;
        // The limits decide which steps are occurrences, so COUNT is counted here.
        recur.count = 0;
    }
    if (recur.freq == ICAL_MONTHLY_RECURRENCE && !recur.rscale) {
        int y, m, d;
        civil_from_days(floor_div(start->local, 86400), y, m, d);
        if (!monthly_can_match(recur, interval, m)) return out;
    }
    bool plain_steps = PlainSteps::fits(recur);
    if (interval > std::numeric_limits<short>::max() && !plain_steps) return too_costly();

    // The rule runs on the wall clock of DTSTART (RFC 5545 section 3.3.10): libical iterates
    // floating times, and each one is read in the zone here. UNTIL is compared as an instant.
    std::optional<std::int64_t> until;
    if (!icaltime_is_null_time(recur.until)) {
        until = instant_seconds(LocalTime{local_seconds(recur.until), false, icaltime_is_utc(recur.until) != 0,
                                          start->zone});
    }
    std::int64_t begin = start->local;
    if (count == 0) {
        // UTC offsets stay below a day, so two days before the window on the wall clock lie
        // before it in every zone; libical would otherwise search on up to its last year.
        begin = skip_ahead(recur, interval, start->local, clamp_local(first_s) - 2 * 86400);
    }
    // libical also stops a search that passes UNTIL, with COUNT as well; it then never walks
    // past the window.
    std::int64_t stop = clamp_local(until ? std::min(*until, last_s) : last_s) + 2 * 86400;
    recur.until = floating_time(stop, start->is_date);
    std::optional<PlainSteps> plain;
    std::unique_ptr<icalrecur_iterator, IteratorFree> iterator;
    if (plain_steps) {
        plain.emplace(recur, interval, clamp_local(begin), local_seconds(recur.until));
        // COUNT rules are walked from DTSTART; without limits their position is arithmetic.
        if (count != 0 && limits.empty()) plain->skip_to(clamp_local(first_s) - 2 * 86400);
    } else {
        iterator.reset(icalrecur_iterator_new(recur, floating_time(begin, start->is_date)));
        if (!iterator) {
            icalerror_clear_errno();
            return std::nullopt;
        }
    }
    auto next_local = [&]() -> std::optional<std::int64_t> {
        if (plain) return plain->next();
        icaltimetype t = icalrecur_iterator_next(iterator.get());
        if (icaltime_is_null_time(t)) return std::nullopt;
        return local_seconds(t);
    };

    std::vector<std::int64_t>& found = out.instants;
    int counted = 0;
    std::optional<std::int64_t> settle_until;
    for (std::size_t step = 0;; ++step) {
        if (step == max_iterator_steps) {
            out.ending = Ending::TooCostly;
            break;
        }
        // Reading the thread's CPU clock is a system call: only now and then.
        if (budget && step % 64 == 63 && budget->exhausted()) {
            out.ending = Ending::OutOfTime;
            break;
        }
        std::optional<std::int64_t> local = next_local();
        if (!local) break;
        if (!limits.empty()) {
            std::int64_t day = floor_div(*local, 86400);
            int y, m, d;
            civil_from_days(day, y, m, d);
            if (!day_allowed(limits, y, m, d)) {
                if (plain) plain->skip_to((day + 1) * 86400);
                continue;
            }
            if (count != 0 && counted++ == count) break;
        }
        LocalTime occurrence{*local, start->is_date, start->is_utc, start->zone};
        std::int64_t at_s = instant_seconds(occurrence);
        if (until && at_s > *until) break;
        // A local time in a gap reads as a later instant than the next one on the clock, so
        // the walk goes a day past the window before it stops.
        if (at_s > last_s + 86400) break;
        std::int64_t at = at_s * 1000;
        if (at < first || at > last) continue;
        if (std::find(excluded.begin(), excluded.end(), at_s) != excluded.end()) continue;
        if (std::find(excluded_days.begin(), excluded_days.end(), floor_div(occurrence.local, 86400)) !=
            excluded_days.end())
            continue;
        // Two local times can read as one instant (one in the gap and one after it): a set holds
        // it once, so only distinct instants count towards the limit.
        auto place = std::lower_bound(found.begin(), found.end(), at);
        if (place == found.end() || *place != at) found.insert(place, at);
        if (found.size() > limit) found.pop_back();
        if (found.size() == limit) {
            // Later local times just after a gap can still read as earlier instants.
            if (!settle_until) settle_until = *local + backward_reach(occurrence);
            if (*local >= *settle_until) break;
        }
    }
    icalerror_clear_errno();
    return out;
}

// --- the feed scanner ----------------------------------------------------------------------

struct EventBeingRead {
    std::string summary;
    std::string location;
    std::string dtstart_line;
    std::string dtstart;
    bool all_day = false;
    std::string dtend_line;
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

// The logical lines of a feed, one after another (RFC 5545 section 3.1): CRLF, LF or a bare CR
// ends a line, and a line that starts with a space or tab continues the one before. A line that
// needed no unfolding is a view into the feed, so a line costs no copy, an empty one nothing.
class UnfoldedLines {
public:
    explicit UnfoldedLines(std::string_view feed) : feed_(feed) { pending_ = physical(); }

    // The next line, valid until the next call; nullopt after the last.
    std::optional<std::string_view> next() {
        if (!pending_) return std::nullopt;
        std::string_view line = *pending_;
        bool joined = false;
        for (pending_ = physical(); pending_ && !pending_->empty() && ((*pending_)[0] == ' ' || (*pending_)[0] == '\t');
             pending_ = physical()) {
            if (!joined) joined_.assign(line);
            joined = true;
            joined_.append(pending_->substr(1));
        }
        return joined ? std::string_view(joined_) : line;
    }

private:
    std::optional<std::string_view> physical() {
        if (done_) return std::nullopt;
        std::size_t end = feed_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            done_ = true;
            return feed_.substr(pos_);
        }
        std::string_view line = feed_.substr(pos_, end - pos_);
        pos_ = end + (feed_[end] == '\r' && end + 1 < feed_.size() && feed_[end + 1] == '\n' ? 2 : 1);
        return line;
    }

    std::string_view feed_;
    std::size_t pos_ = 0;
    bool done_ = false;
    std::optional<std::string_view> pending_;
    std::string joined_;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

// DTSTART or DTEND of an event as an instant: a local time with a TZID that tzdata knows is
// read in that zone; any other value as parse_dt_ms reads it (an unknown zone as UTC).
std::optional<std::int64_t> event_time_ms(const std::string& line, const std::string& value, DateOnly form) {
    auto ms = parse_dt_ms(value, form);
    if (!ms || form == DateOnly::Yes || ends_with(value, "Z") || (value.size() == 8 && all_digits(value))) return ms;
    auto parsed = read_content_line(line);
    const std::string* tzid = parsed ? parsed->param("TZID") : nullptr;
    const Zone* zone = tzid ? find_zone(*tzid) : nullptr;
    if (!zone) return ms;
    return zone_utc_seconds(*zone, *ms / 1000) * 1000;
}

// The bytes a text takes in the answer's JSON, at most: control characters become \u00XX.
std::size_t json_text_bytes(std::string_view text) {
    std::size_t bytes = text.size();
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) bytes += 5;
        else if (c == '"' || c == '\\') bytes += 1;
    }
    return bytes;
}

// What an event's record costs in the answer besides its texts: keys, two instants, punctuation.
constexpr std::size_t event_record_bytes = 112;

// The texts of one event, shared by all its occurrences until the agenda is built.
struct EventTexts {
    std::string title;
    std::string location;
    bool all_day = false;
    std::size_t answer_bytes = 0;  // of title and location
};

// One event or occurrence while feeds are read; ordered by start, then feed, then the order in
// which it was produced, which is the agenda's stable order.
struct Occurrence {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    std::uint64_t sequence = 0;
    std::uint32_t feed = 0;
    std::uint32_t event = 0;
};

bool earlier(const Occurrence& a, const Occurrence& b) {
    return std::tie(a.start, a.feed, a.sequence) < std::tie(b.start, b.feed, b.sequence);
}

// The earliest max_agenda_events occurrences added so far; trimmed only when twice as many are
// held, so that adding stays cheap and memory stays bounded whatever a feed yields.
struct EarliestOccurrences {
    std::vector<Occurrence> kept;

    void add(const Occurrence& occurrence) {
        kept.push_back(occurrence);
        if (kept.size() >= 2 * max_agenda_events) trim();
    }
    void trim() {
        if (kept.size() <= max_agenda_events) return;
        auto cut = kept.begin() + static_cast<std::ptrdiff_t>(max_agenda_events);
        std::nth_element(kept.begin(), cut, kept.end(), earlier);
        kept.erase(cut, kept.end());
    }
};

struct FeedReading {
    std::vector<EventTexts> texts;
    EarliestOccurrences occurrences;
    std::uint64_t produced = 0;  // also those trimmed away
    bool out_of_time = false;
    std::uint64_t too_costly = 0;  // recurring events incomplete or left out
};

void complete_event(const EventBeingRead& e, std::uint32_t feed, std::int64_t window_start, std::int64_t window_end,
                    CpuBudget& budget, FeedReading& out) {
    DateOnly form = e.all_day ? DateOnly::Yes : DateOnly::No;
    auto start = event_time_ms(e.dtstart_line, e.dtstart, form);
    auto end = event_time_ms(e.dtend_line, e.dtend, form);
    std::optional<std::int64_t> duration;
    if (start && end && *end > *start) duration = *end - *start;

    bool texts_added = false;
    auto add = [&](std::int64_t at) {
        if (!texts_added) {
            EventTexts texts{e.summary.empty() ? untitled : e.summary, e.location, e.all_day, 0};
            texts.answer_bytes = json_text_bytes(texts.title) + json_text_bytes(texts.location);
            out.texts.push_back(std::move(texts));
            texts_added = true;
        }
        Occurrence occurrence;
        occurrence.start = at;
        if (duration) occurrence.end = at + *duration;
        occurrence.sequence = out.produced++;
        occurrence.feed = feed;
        occurrence.event = static_cast<std::uint32_t>(out.texts.size() - 1);
        out.occurrences.add(occurrence);
    };

    if (!e.rrule_line.empty()) {
        std::string rule_set = e.dtstart_line + "\n" + e.rrule_line;
        for (const auto& line : e.exdate_lines) rule_set += "\n" + line;
        auto expansion = expand(rule_set, window_start, window_end, max_occurrences, &budget);
        if (!expansion) return;
        for (std::int64_t at : expansion->instants) add(at);
        if (expansion->ending == Ending::OutOfTime) out.out_of_time = true;
        if (expansion->ending == Ending::TooCostly) ++out.too_costly;
        return;
    }
    if (start && *start >= window_start && *start <= window_end) add(*start);
}

FeedReading read_feed(std::string_view feed, std::uint32_t feed_index, std::int64_t window_start,
                      std::int64_t window_end, CpuBudget& budget) {
    FeedReading out;
    EventBeingRead event;
    bool in_event = false;
    UnfoldedLines lines(feed);
    while (auto next = lines.next()) {
        std::string_view line = *next;
        if (line.empty()) continue;
        if (starts_with(line, "BEGIN:VEVENT")) {
            event = EventBeingRead{};
            in_event = true;
            continue;
        }
        if (starts_with(line, "END:VEVENT")) {
            if (in_event) {
                complete_event(event, feed_index, window_start, window_end, budget, out);
                // A whole event's reading is the unit between two looks at the clock; a rule's
                // expansion looks itself, and says so when the budget ended it.
                if (out.out_of_time || budget.exhausted()) {
                    out.out_of_time = true;
                    break;
                }
            }
            in_event = false;
            continue;
        }
        if (!in_event) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view head = line.substr(0, colon);
        std::string name = ascii_upper(head.substr(0, head.find(';')));
        std::string value(line.substr(colon + 1));
        if (name == "SUMMARY") {
            event.summary = std::move(value);
        } else if (name == "LOCATION") {
            event.location = std::move(value);
        } else if (name == "DTSTART") {
            event.dtstart_line = std::string(line);
            event.all_day = says_date_value(line) || (value.size() == 8 && all_digits(value));
            event.dtstart = std::move(value);
        } else if (name == "DTEND") {
            event.dtend_line = std::string(line);
            event.dtend = std::move(value);
        } else if (name == "RRULE") {
            event.rrule_line = std::string(line);
        } else if (name == "EXDATE") {
            event.exdate_lines.emplace_back(line);
        }
    }
    out.occurrences.trim();
    return out;
}

AgendaEvent agenda_event(const Occurrence& occurrence, const EventTexts& texts, const accounts::Calendar& calendar) {
    AgendaEvent event;
    event.calendar = calendar.name;
    event.color = calendar.color.empty() ? default_color : calendar.color;
    event.title = texts.title;
    event.location = texts.location;
    event.allDay = texts.all_day;
    event.start = occurrence.start;
    event.end = occurrence.end;
    return event;
}

// What became of one subscription: its fetch error, or what its feed yielded.
struct FeedOutcome {
    std::optional<std::string> error;
    FeedReading reading;
};

// Runs work(i) for every i below count on at most feed_threads threads, this one among them.
void for_each_concurrently(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < std::min(count, feed_threads); ++i) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // the threads there are do the rest
        }
    }
    run();
    for (auto& thread : threads) thread.join();
}

// Reads every feed (body_of fetches one) concurrently and merges them in subscription order.
Agenda build_agenda(const std::vector<accounts::Calendar>& calendars, std::int64_t window_start,
                    std::int64_t window_end, const std::function<Result<std::string>(std::size_t)>& body_of) {
    std::vector<FeedOutcome> outcomes(calendars.size());
    for_each_concurrently(calendars.size(), [&](std::size_t i) {
        try {
            auto body = body_of(i);
            if (!body) {
                outcomes[i].error = body.error();
                return;
            }
            // Counted from here, on this thread: the download's waiting costs no CPU.
            CpuBudget budget(feed_cpu_budget);
            outcomes[i].reading = read_feed(*body, static_cast<std::uint32_t>(i), window_start, window_end, budget);
        } catch (const std::exception& e) {
            outcomes[i].reading = FeedReading{};
            outcomes[i].error = e.what();
        }
    });

    EarliestOccurrences earliest;
    for (const auto& outcome : outcomes)
        for (const auto& occurrence : outcome.reading.occurrences.kept) earliest.add(occurrence);
    earliest.trim();
    std::sort(earliest.kept.begin(), earliest.kept.end(), earlier);

    // Each occurrence becomes a record with its own copy of the event's texts, so the answer is
    // bounded in bytes too: the earliest events whose records fit.
    std::vector<std::size_t> feed_bytes;
    for (const auto& calendar : calendars)
        feed_bytes.push_back(json_text_bytes(calendar.name) +
                             json_text_bytes(calendar.color.empty() ? default_color : calendar.color) +
                             event_record_bytes);
    std::size_t kept = 0;
    std::size_t bytes = 0;
    for (; kept < earliest.kept.size(); ++kept) {
        const Occurrence& occurrence = earliest.kept[kept];
        std::size_t record = outcomes[occurrence.feed].reading.texts[occurrence.event].answer_bytes + feed_bytes[occurrence.feed];
        if (record > max_agenda_bytes - bytes) break;
        bytes += record;
    }
    bool bytes_cut = kept < earliest.kept.size();

    Agenda agenda;
    agenda.events.reserve(kept);
    std::vector<std::uint64_t> shown(calendars.size(), 0);
    for (std::size_t i = 0; i < kept; ++i) {
        const Occurrence& occurrence = earliest.kept[i];
        const auto& texts = outcomes[occurrence.feed].reading.texts[occurrence.event];
        agenda.events.push_back(agenda_event(occurrence, texts, calendars[occurrence.feed]));
        ++shown[occurrence.feed];
    }
    for (std::size_t i = 0; i < calendars.size(); ++i) {
        const std::string& name = calendars[i].name;
        const auto& outcome = outcomes[i];
        if (outcome.error) agenda.errors.push_back(name + ": " + *outcome.error);
        if (outcome.reading.out_of_time) agenda.errors.push_back(name + ": " + out_of_time_text());
        if (outcome.reading.too_costly > 0) agenda.errors.push_back(name + ": " + too_costly_text(outcome.reading.too_costly));
        if (std::uint64_t cut = outcome.reading.produced - shown[i]; cut > 0)
            agenda.errors.push_back(name + ": " + (bytes_cut ? bytes_cut_text(cut) : cut_text(cut)));
    }
    return agenda;
}

std::pair<std::int64_t, std::int64_t> agenda_window(std::uint64_t days, std::int64_t now_ms) {
    std::int64_t span = days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / day_ms)
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(days) * day_ms;
    return {saturating_add(now_ms, -window_lead_ms), saturating_add(now_ms, span)};
}

}  // namespace

std::string out_of_time_text() {
    return "Rechenzeit für diesen Kalender aufgebraucht (" + std::to_string(feed_cpu_budget.count() / 1000) +
           " s), weitere Termine fehlen";
}

std::string cut_text(std::uint64_t cut) {
    return "Agenda auf " + std::to_string(max_agenda_events) + " Termine gekürzt, " + std::to_string(cut) +
           " Termine dieses Kalenders fehlen";
}

std::string bytes_cut_text(std::uint64_t cut) {
    return "Agenda auf " + std::to_string(max_agenda_bytes >> 20) + " MiB Text gekürzt, " + std::to_string(cut) +
           " Termine dieses Kalenders fehlen";
}

std::string too_costly_text(std::uint64_t events) {
    return std::to_string(events) + (events == 1 ? " Serientermin" : " Serientermine") +
           " nicht vollständig berechnet (Wiederholungsregel zu aufwendig)";
}

CpuBudget::CpuBudget(std::chrono::milliseconds allowed) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    deadline_ns_ = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec +
                   static_cast<std::int64_t>(allowed.count()) * 1'000'000;
}

bool CpuBudget::exhausted() {
    if (exhausted_) return true;
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    exhausted_ = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec >= deadline_ns_;
    return exhausted_;
}

std::optional<std::int64_t> parse_dt_ms(std::string_view value, DateOnly date_only) {
    auto parsed = read_date_time(value, date_only == DateOnly::Yes);
    if (!parsed) return std::nullopt;
    return utc_ms(*parsed);
}

std::optional<std::vector<std::int64_t>> expand_rule_set(std::string_view rule_set, std::int64_t first,
                                                         std::int64_t last, std::size_t limit, CpuBudget* budget) {
    auto expansion = expand(rule_set, first, last, limit, budget);
    if (!expansion) return std::nullopt;
    return std::move(expansion->instants);
}

std::vector<AgendaEvent> feed_events(std::string_view feed, const accounts::Calendar& calendar,
                                     std::int64_t window_start, std::int64_t window_end) {
    CpuBudget budget(feed_cpu_budget);
    FeedReading reading = read_feed(feed, 0, window_start, window_end, budget);
    auto& kept = reading.occurrences.kept;
    std::sort(kept.begin(), kept.end(),
              [](const Occurrence& a, const Occurrence& b) { return a.sequence < b.sequence; });
    std::vector<AgendaEvent> out;
    out.reserve(kept.size());
    for (const auto& occurrence : kept) out.push_back(agenda_event(occurrence, reading.texts[occurrence.event], calendar));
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
    auto [window_start, window_end] = agenda_window(days, now_ms);
    return build_agenda(calendars, window_start, window_end,
                        [&](std::size_t i) { return http_get(calendars[i].url, options); });
}

Agenda agenda_of_bodies(const std::vector<accounts::Calendar>& calendars, const std::vector<std::string>& bodies,
                        std::uint64_t days, std::int64_t now_ms) {
    auto [window_start, window_end] = agenda_window(days, now_ms);
    return build_agenda(calendars, window_start, window_end, [&](std::size_t i) -> Result<std::string> {
        if (i >= bodies.size()) return fail("no body");
        return bodies[i];
    });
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
