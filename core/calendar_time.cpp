#include "calendar_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace dravenor::calendar {

// H. Hinnant's days_from_civil.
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

// H. Hinnant's civil_from_days.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Zones are read from their TZif files (RFC 8536) rather than through libical, whose
// conversion of local times takes the second of two repeated local times and keeps the shift
// of a nonexistent one for later occurrences.

// One yearly change of a POSIX TZ rule (RFC 8536 section 3.3).
struct YearlyChange {
    char form = 'M';  // 'M' month.week.weekday, 'J' day 1-365 without 29 February, 'n' day 0-365
    int month = 0, week = 0, weekday = 0, day = 0;
    std::int64_t time = 7200;  // seconds after local midnight; may be negative or past a day
};

struct PosixRule {
    std::int32_t standard = 0;  // UTC offsets in seconds, east positive
    std::optional<std::int32_t> daylight;
    YearlyChange to_daylight;
    YearlyChange to_standard;
};

struct Zone {
    std::vector<std::int64_t> transitions;  // UTC seconds, ascending
    std::vector<std::int32_t> offsets;      // in force from each transition on
    std::int32_t first_offset = 0;          // before the first transition
    std::optional<PosixRule> rule;          // from the last transition on
};

namespace {

constexpr const char* zoneinfo_dir = "/usr/share/zoneinfo";
// tzdata's largest files are some tens of KiB.
constexpr off_t max_tzif_bytes = 1 << 20;

class PosixReader {
public:
    explicit PosixReader(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ >= text_.size(); }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
        return false;
    }
    bool name() {
        if (take('<')) {
            auto close = text_.find('>', pos_);
            if (close == std::string_view::npos) return false;
            pos_ = close + 1;
            return true;
        }
        std::size_t start = pos_;
        while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') || (text_[pos_] >= 'a' && text_[pos_] <= 'z')))
            ++pos_;
        return pos_ > start;
    }
    bool starts_number() const {
        return pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'));
    }
    std::optional<int> integer() {
        std::size_t start = pos_;
        int n = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 4) n = n * 10 + (text_[pos_++] - '0');
        if (pos_ == start) return std::nullopt;
        return n;
    }
    // [+|-]hh[:mm[:ss]] in seconds.
    std::optional<std::int64_t> clock() {
        int sign = take('-') ? -1 : (take('+'), 1);
        auto hours = integer();
        if (!hours) return std::nullopt;
        std::int64_t seconds = *hours * 3600;
        for (int unit : {60, 1}) {
            if (!take(':')) break;
            auto part = integer();
            if (!part) return std::nullopt;
            seconds += *part * unit;
        }
        return sign * seconds;
    }
    std::optional<YearlyChange> change() {
        YearlyChange out;
        if (take('M')) {
            auto m = integer();
            if (!m || !take('.')) return std::nullopt;
            auto w = integer();
            if (!w || !take('.')) return std::nullopt;
            auto d = integer();
            if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
            out.month = *m;
            out.week = *w;
            out.weekday = *d;
        } else {
            out.form = take('J') ? 'J' : 'n';
            auto day = integer();
            if (!day || *day > 365 || (out.form == 'J' && *day < 1)) return std::nullopt;
            out.day = *day;
        }
        if (take('/')) {
            auto time = clock();
            if (!time) return std::nullopt;
            out.time = *time;
        }
        return out;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<PosixRule> read_posix_rule(std::string_view text) {
    PosixReader in(text);
    PosixRule rule;
    if (!in.name()) return std::nullopt;
    auto standard = in.clock();
    if (!standard) return std::nullopt;
    rule.standard = static_cast<std::int32_t>(-*standard);  // POSIX counts west positive
    if (in.at_end()) return rule;
    if (!in.name()) return std::nullopt;
    rule.daylight = rule.standard + 3600;
    if (in.starts_number()) {
        auto daylight = in.clock();
        if (!daylight) return std::nullopt;
        rule.daylight = static_cast<std::int32_t>(-*daylight);
    }
    std::optional<YearlyChange> to_daylight, to_standard;
    if (in.at_end()) {
        // POSIX leaves the default changes to the implementation; tzcode uses the US rules.
        to_daylight = YearlyChange{'M', 3, 2, 0, 0, 7200};
        to_standard = YearlyChange{'M', 11, 1, 0, 0, 7200};
    } else {
        if (!in.take(',') || !(to_daylight = in.change()) || !in.take(',') || !(to_standard = in.change()))
            return std::nullopt;
    }
    if (!in.at_end()) return std::nullopt;
    rule.to_daylight = *to_daylight;
    rule.to_standard = *to_standard;
    return rule;
}

// Local seconds (since 1970-01-01 local midnight) at which a yearly change happens in a year.
std::int64_t change_local_seconds(const YearlyChange& change, int year) {
    std::int64_t day = days_from_civil(year, 1, 1);
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (change.form == 'J') {
        day += change.day - 1 + (leap && change.day >= 60 ? 1 : 0);
    } else if (change.form == 'n') {
        day += change.day;
    } else {
        std::int64_t first = days_from_civil(year, change.month, 1);
        // 1970-01-01 was a Thursday (weekday 4, Sunday being 0).
        int first_weekday = static_cast<int>(((first % 7) + 11) % 7);
        std::int64_t at = first + (change.weekday - first_weekday + 7) % 7 + (change.week - 1) * 7;
        std::int64_t next_month = change.month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, change.month + 1, 1);
        while (at >= next_month) at -= 7;
        day = at;
    }
    return day * 86400 + change.time;
}

std::int32_t rule_offset(const PosixRule& rule, std::int64_t utc) {
    if (!rule.daylight) return rule.standard;
    int y, m, d;
    civil_from_days(floor_div(utc, 86400), y, m, d);
    std::int64_t begins = change_local_seconds(rule.to_daylight, y) - rule.standard;
    std::int64_t ends = change_local_seconds(rule.to_standard, y) - *rule.daylight;
    bool daylight = begins < ends ? (utc >= begins && utc < ends) : !(utc >= ends && utc < begins);
    return daylight ? *rule.daylight : rule.standard;
}

std::int32_t offset_at(const Zone& zone, std::int64_t utc) {
    auto after = std::upper_bound(zone.transitions.begin(), zone.transitions.end(), utc);
    if (after == zone.transitions.end() && zone.rule) return rule_offset(*zone.rule, utc);
    if (after == zone.transitions.begin()) return zone.first_offset;
    return zone.offsets[static_cast<std::size_t>(after - zone.transitions.begin() - 1)];
}

class TzifReader {
public:
    explicit TzifReader(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::int64_t big_endian(std::size_t width) {
        if (pos_ + width > data_.size()) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += width;
        if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return static_cast<std::int64_t>(v);
    }
    void skip(std::uint64_t n) {
        if (n > data_.size() - std::min(pos_, data_.size())) ok_ = false;
        else pos_ += n;
    }
    std::string_view rest() const { return data_.substr(std::min(pos_, data_.size())); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

struct TzifCounts {
    std::uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

std::optional<TzifCounts> tzif_header(TzifReader& in, char& version) {
    std::string_view magic = in.rest().substr(0, 5);
    if (magic.size() < 5 || magic.substr(0, 4) != "TZif") return std::nullopt;
    version = magic[4];
    in.skip(20);
    TzifCounts c;
    for (std::uint64_t* n : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars})
        *n = static_cast<std::uint32_t>(in.big_endian(4));
    if (!in.ok() || c.type == 0 || c.type > 256) return std::nullopt;
    return c;
}

std::optional<Zone> read_tzif(std::string_view data) {
    TzifReader in(data);
    char version = 0;
    auto counts = tzif_header(in, version);
    if (!counts) return std::nullopt;
    std::size_t width = 4;
    if (version >= '2') {
        // The 64-bit data follows the 32-bit block of the first version.
        in.skip(counts->time * 5 + counts->type * 6 + counts->chars + counts->leap * 8 + counts->isstd + counts->isut);
        counts = tzif_header(in, version);
        if (!counts) return std::nullopt;
        width = 8;
    }
    Zone zone;
    std::vector<std::int64_t> times;
    for (std::uint64_t i = 0; i < counts->time && in.ok(); ++i) times.push_back(in.big_endian(width));
    std::vector<std::size_t> indices;
    for (std::uint64_t i = 0; i < counts->time && in.ok(); ++i) indices.push_back(static_cast<std::size_t>(in.big_endian(1)));
    std::vector<std::int32_t> type_offsets;
    for (std::uint64_t i = 0; i < counts->type && in.ok(); ++i) {
        type_offsets.push_back(static_cast<std::int32_t>(in.big_endian(4)));
        in.skip(2);
    }
    in.skip(counts->chars + counts->leap * (width + 4) + counts->isstd + counts->isut);
    if (!in.ok()) return std::nullopt;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (indices[i] >= type_offsets.size() || (i > 0 && times[i] <= times[i - 1])) return std::nullopt;
        zone.transitions.push_back(times[i]);
        zone.offsets.push_back(type_offsets[indices[i]]);
    }
    zone.first_offset = type_offsets[0];
    if (width == 8) {
        std::string_view footer = in.rest();
        if (footer.size() >= 2 && footer[0] == '\n') {
            auto close = footer.find('\n', 1);
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view text = footer.substr(1, close - 1);
            if (!text.empty()) {
                zone.rule = read_posix_rule(text);
                if (!zone.rule) return std::nullopt;
            }
        }
    }
    return zone;
}

// Zone names are paths below the zoneinfo directory: letters, digits and "_+-", components
// joined by "/"; nothing that could leave the directory.
bool plausible_zone_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '/' || name.back() == '/') return false;
    char previous = '/';
    for (char c : name) {
        bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-';
        if (!word && !(c == '/' && previous != '/')) return false;
        previous = c;
    }
    return true;
}

// The bytes of a regular file of at most max_tzif_bytes below the zoneinfo directory; nullopt
// for anything else. Names such as "America" or "posix" are directories there, and reading one
// through a stream throws.
std::optional<std::string> read_zone_file(const std::string& name) {
    int fd = ::open((std::string(zoneinfo_dir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= max_tzif_bytes) {
        std::string data;
        data.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) out = std::move(data);
    }
    ::close(fd);
    return out;
}

}  // namespace

// The UTC seconds of a local time in the zone (RFC 5545 section 3.3.5): a local time that occurs
// twice is its first occurrence; one that does not occur is read with the offset from before
// the gap.
std::int64_t zone_utc_seconds(const Zone& zone, std::int64_t local) {
    std::int32_t before = offset_at(zone, local - 86400);
    std::int32_t after = offset_at(zone, local + 86400);
    std::optional<std::int64_t> first;
    for (std::int32_t offset : {before, after}) {
        std::int64_t candidate = local - offset;
        if (offset_at(zone, candidate) == offset && (!first || candidate < *first)) first = candidate;
    }
    return first ? *first : local - before;
}

// The zone of tzdata with that name, read once per process; nullptr when tzdata does not know it.
const Zone* find_zone(const std::string& name) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Zone>> zones;
    if (!plausible_zone_name(name)) return nullptr;
    try {
        std::lock_guard guard(lock);
        auto known = zones.find(name);
        if (known != zones.end()) return known->second.get();
        std::unique_ptr<Zone> zone;
        if (auto data = read_zone_file(name)) {
            if (auto read = read_tzif(*data)) zone = std::make_unique<Zone>(std::move(*read));
        }
        // Unknown names are remembered too, but only a bounded number of them.
        if (!zone && zones.size() > 1000) return nullptr;
        return zones.emplace(name, std::move(zone)).first->second.get();
    } catch (...) {
        // Out of memory or a lock that cannot be taken: the zone counts as unknown.
        return nullptr;
    }
}

}  // namespace dravenor::calendar
