#pragma once
// Civil dates and the zones of tzdata, for the calendar module. Zones are read from their TZif
// files (RFC 8536) below /usr/share/zoneinfo, with the POSIX rule of the file's footer for the
// years after its listed changes. "Local seconds" are the fields of a wall-clock time counted
// as if they were UTC.

#include <cstdint>
#include <string>

namespace dravenor::calendar {

// Days since 1970-01-01 of a proleptic Gregorian date, and the date of such a day.
std::int64_t days_from_civil(int y, int m, int d);
void civil_from_days(std::int64_t days, int& y, int& m, int& d);
// Month 1 to 12 and a day the month has.
bool valid_date(int y, int m, int d);
// a / b rounded towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

struct Zone;

// The zone of tzdata with that name, read once per process; nullptr when tzdata does not know
// it or the name is not a plain path below the zoneinfo directory.
const Zone* find_zone(const std::string& name);

// The UTC seconds of local seconds in the zone (RFC 5545 section 3.3.5): a local time that
// occurs twice is its first occurrence; one that does not occur is read with the offset from
// before the gap.
std::int64_t zone_utc_seconds(const Zone& zone, std::int64_t local);

}  // namespace dravenor::calendar
