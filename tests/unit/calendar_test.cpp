/*
 * Exercises the calendar module end to end. parse_dt_ms reads dates and UTC or floating
 * date-times. feed_events turns VEVENT text into AgendaEvents inside a window. expand_rule_set
 * expands DTSTART/RRULE/EXDATE sets into sorted, capped instants. agenda_of_bodies,
 * fetch_agenda_at and fetch_agenda merge several subscriptions under limits on count, text size,
 * CPU and memory. A seeded generator feeds rule expansion into a python3 script using dateutil and
 * zoneinfo for an independent cross-check. The CalendarPeers tests share one HTTPS and one plain
 * HTTP test peer that serve files from a per-process directory; they also cover test_feed and
 * create_calendar_event.
 */
#include "calendar.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "calendar_time.hpp"
#include "json_record.hpp"
#include "peers/https_peer.hpp"
#include "peers/peers.hpp"

namespace dravenor {
namespace {

using calendar::AgendaEvent;
using calendar::DateOnly;
using nlohmann::json;
using test::HttpsPeer;

// Milliseconds, the unit of every instant in these tests.
constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t day = 86'400'000;

// Epoch milliseconds of a date or date-time text, with a value lacking Z read as UTC; -1 when
// parse_dt_ms refuses it. Every expected instant below is built here.
std::int64_t at(const char* value) { return calendar::parse_dt_ms(value, DateOnly::No).value_or(-1); }

// A feed of the given VEVENT bodies, CRLF line ends as servers send them.
std::string feed(const std::vector<std::string>& events) {
    // CRLF line ends throughout; each body must end its own last line, because END:VEVENT is
    // appended directly after it.
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Dravenor tests//EN\r\n";
    for (const auto& e : events) out += "BEGIN:VEVENT\r\n" + e + "END:VEVENT\r\n";
    return out + "END:VCALENDAR\r\n";
}

// url and color default to empty; an empty colour is where the agenda's default colour shows in
// AgendaMergesFeedsInOrderAndReportsFailures.
accounts::Calendar subscription(const std::string& name, const std::string& url = "", const std::string& color = "") {
    return accounts::Calendar{"id-" + name, name, url, color};
}

// Floating date-times read as UTC (09:30 gives the same 1773567000000 as 09:30Z), and a plain date
// is accepted in either form. Offsets, trailing junk, dashes or spaces, month 13, hour 24, 29
// February 2025, short texts and empty texts all give nullopt.
TEST(CalendarDates, ParsesDatesAndUtcDateTimesOnly) {
    struct Case {
        const char* value;
        DateOnly form;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"20260315", DateOnly::Yes, 1773532800000},
        {"20260315", DateOnly::No, 1773532800000},
        {"20260315T093000", DateOnly::No, 1773567000000},
        {"20260315T093000Z", DateOnly::No, 1773567000000},
        {"19700101T000000Z", DateOnly::No, 0},
        {"19691231T235959Z", DateOnly::No, -1000},
        {"20240229", DateOnly::Yes, 1709164800000},
        {"20260315T093000", DateOnly::Yes, std::nullopt},  // a date-time where a date must stand
        {"20260315T093000+0100", DateOnly::No, std::nullopt},
        {"20260315T093000ZZ", DateOnly::No, std::nullopt},
        {"2026-03-15", DateOnly::No, std::nullopt},
        {"20261315", DateOnly::No, std::nullopt},
        {"20250229", DateOnly::Yes, std::nullopt},
        {"20260315T243000", DateOnly::No, std::nullopt},
        {"20260315 093000", DateOnly::No, std::nullopt},
        {"2026031", DateOnly::No, std::nullopt},
        {"", DateOnly::No, std::nullopt},
        {"", DateOnly::Yes, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(calendar::parse_dt_ms(c.value, c.form), c.ms);
    }
}

class FeedEvents : public ::testing::Test {
protected:
    std::vector<AgendaEvent> read(const std::string& text) {
        return calendar::feed_events(text, subscription("Familie", "", "#123456"), window_start, window_end);
    }
    // The window runs from 1 March 2026 00:00 UTC to 15 April 00:00, 45 days later; both bounds
    // belong to it.
    std::int64_t window_start = at("20260301T000000Z");
    std::int64_t window_end = window_start + 45 * day;
};

TEST_F(FeedEvents, ReadsTheSixPropertiesOfEachEvent) {
    // One quirk per event. An escaped comma in LOCATION stays as written. A missing or empty
    // SUMMARY becomes "(ohne Titel)". A bare date without VALUE=DATE is still all-day. Folded
    // lines lose CRLF plus one space or tab. An end equal to or before the start is dropped.
    // Property names match in any case. The SUMMARY inside VALARM replaces the title. A line
    // without a colon is skipped.
    auto events = read(feed({
        "UID:1\r\nSUMMARY:Zahnarzt\r\nLOCATION:Bahnhofstrasse 1\\, Z\xC3\xBCrich\r\n"
        "DTSTART:20260305T080000Z\r\nDTEND:20260305T090000Z\r\n",
        "DTSTART;VALUE=DATE:20260306\r\nDTEND;VALUE=DATE:20260307\r\nSUMMARY:\r\n",
        "DTSTART:20260307\r\n",
        "DTSTART;VALUE=DATE-TIME:20260308T100000\r\nSUMMARY:Lang\r\n er Titel\r\n\tmit Tab\r\n",
        "DTSTART;TZID=Europe/Zurich:20260309T100000\r\nDTEND;TZID=Europe/Zurich:20260309T100000\r\n",
        "summary:klein\r\ndtstart:20260310T100000Z\r\ndtend:20260310T090000Z\r\n",
        "SUMMARY:Termin\r\nDTSTART:20260311T100000Z\r\nBEGIN:VALARM\r\nSUMMARY:Erinnerung\r\n"
        "TRIGGER:-PT15M\r\nEND:VALARM\r\n",
        "SUMMARY:ohne Doppelpunkt\r\nGARBAGE LINE\r\nDTSTART:20260312T100000Z\r\n",
    }));
    ASSERT_EQ(events.size(), 8u);
    const struct {
        const char* title;
        const char* location;
        bool all_day;
        std::int64_t start;
        std::optional<std::int64_t> end;
    } expected[] = {
        {"Zahnarzt", "Bahnhofstrasse 1\\, Z\xC3\xBCrich", false, at("20260305T080000Z"), at("20260305T090000Z")},
        {"(ohne Titel)", "", true, at("20260306T000000Z"), at("20260307T000000Z")},
        {"(ohne Titel)", "", true, at("20260307T000000Z"), std::nullopt},
        {"Langer Titelmit Tab", "", false, at("20260308T100000Z"), std::nullopt},
        // 10:00 in Zurich is 09:00 UTC in winter.
        {"(ohne Titel)", "", false, at("20260309T090000Z"), std::nullopt},
        {"klein", "", false, at("20260310T100000Z"), std::nullopt},
        {"Erinnerung", "", false, at("20260311T100000Z"), std::nullopt},
        {"ohne Doppelpunkt", "", false, at("20260312T100000Z"), std::nullopt},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].calendar, "Familie");
        EXPECT_EQ(events[i].color, "#123456");
        EXPECT_EQ(events[i].title, expected[i].title);
        EXPECT_EQ(events[i].location, expected[i].location);
        EXPECT_EQ(events[i].allDay, expected[i].all_day);
        EXPECT_EQ(events[i].start, expected[i].start);
        EXPECT_EQ(events[i].end, expected[i].end);
    }
}

TEST_F(FeedEvents, ReadsLocalTimesOfSingleEventsInTheirZones) {
    // Worked example: 10 March is after New York's change on 8 March, so the flight's 10:30
    // arrival is EDT (-4) and reads 14:30Z, while 07:10 in Zurich (CET, +1) reads 06:10Z. A quoted
    // TZID is accepted, and Sydney's +11 moves 09:00 to 22:00 the day before. An unknown or
    // path-like TZID reads as UTC, a trailing Z overrides TZID, and VALUE=DATE ignores the zone.
    auto events = read(feed({
        // A flight from Zurich to New York: each end in its own zone.
        "SUMMARY:Flug\r\nDTSTART;TZID=Europe/Zurich:20260310T071000\r\nDTEND;TZID=America/New_York:20260310T103000\r\n",
        "SUMMARY:Sitzung\r\nDTSTART;TZID=America/New_York:20260307T090000\r\n"
        "DTEND;TZID=America/New_York:20260307T100000\r\n",
        "SUMMARY:Sommerzeit\r\nDTSTART;TZID=\"America/New_York\":20260309T090000\r\n",
        "SUMMARY:Im Loch\r\nDTSTART;TZID=Europe/Zurich:20260329T023000\r\n",
        "SUMMARY:Sydney\r\nDTSTART;TZID=Australia/Sydney:20260314T090000\r\n",
        "SUMMARY:Mars\r\nDTSTART;TZID=Mars/Olympus:20260311T100000\r\nDTEND;TZID=Europe/Zurich:20260311T120000\r\n",
        "SUMMARY:Ausweg\r\nDTSTART;TZID=../../../etc/localtime:20260315T100000\r\n",
        "SUMMARY:Z gilt\r\nDTSTART;TZID=Europe/Zurich:20260312T100000Z\r\n",
        "SUMMARY:Ganztag\r\nDTSTART;TZID=Europe/Zurich;VALUE=DATE:20260313\r\n",
    }));
    const struct {
        const char* title;
        std::int64_t start;
        std::optional<std::int64_t> end;
    } expected[] = {
        {"Flug", at("20260310T061000Z"), at("20260310T143000Z")},
        {"Sitzung", at("20260307T140000Z"), at("20260307T150000Z")},
        {"Sommerzeit", at("20260309T130000Z"), std::nullopt},
        // 02:30 does not exist on that day: read with the offset from before the gap.
        {"Im Loch", at("20260329T013000Z"), std::nullopt},
        {"Sydney", at("20260313T220000Z"), std::nullopt},
        // An unknown zone reads as UTC; the end in its own, known zone.
        {"Mars", at("20260311T100000Z"), at("20260311T110000Z")},
        {"Ausweg", at("20260315T100000Z"), std::nullopt},
        {"Z gilt", at("20260312T100000Z"), std::nullopt},
        {"Ganztag", at("20260313T000000Z"), std::nullopt},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(events[i].title, expected[i].title);
        EXPECT_EQ(events[i].start, expected[i].start);
        EXPECT_EQ(events[i].end, expected[i].end);
    }
}

TEST_F(FeedEvents, KeepsOnlyEventsStartingInsideTheWindow) {
    // Both bounds are inclusive. A start one second outside is dropped even when its end reaches
    // into the window. A value with an offset and an event without DTSTART are left out.
    auto events = read(feed({
        "SUMMARY:am Anfang\r\nDTSTART:20260301T000000Z\r\n",
        "SUMMARY:davor\r\nDTSTART:20260228T235959Z\r\nDTEND:20260302T000000Z\r\n",
        "SUMMARY:am Ende\r\nDTSTART:20260415T000000Z\r\n",
        "SUMMARY:danach\r\nDTSTART:20260415T000001Z\r\n",
        "SUMMARY:Versatz\r\nDTSTART:20260310T100000+0100\r\n",
        "SUMMARY:kein Start\r\n",
    }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, "am Anfang");
    EXPECT_EQ(events[0].start, window_start);
    EXPECT_EQ(events[1].title, "am Ende");
    EXPECT_EQ(events[1].start, window_end);
}

TEST_F(FeedEvents, ScannerFramingQuirks) {
    // Bare CR line ends, a stray END:VEVENT, lower-case BEGIN (not an event start), and a
    // second BEGIN:VEVENT that clears what the first one had read.
    std::string text =
        "BEGIN:VCALENDAR\rBEGIN:VEVENT\rSUMMARY:eins\rDTSTART:20260302T100000Z\rEND:VEVENT\rEND:VEVENT\r"
        "begin:vevent\nSUMMARY:klein\nDTSTART:20260303T100000Z\nend:vevent\n"
        "BEGIN:VEVENT\nSUMMARY:halb\nBEGIN:VEVENT\nDTSTART:20260304T100000Z\nEND:VEVENT\nEND:VCALENDAR";
    auto events = read(text);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, "eins");
    EXPECT_EQ(events[1].title, "(ohne Titel)");
    EXPECT_EQ(events[1].start, at("20260304T100000Z"));
}

TEST_F(FeedEvents, ExpandsRulesInTheirZoneAndLeavesOutExdates) {
    // The Mondays in the window are 2, 9, 16, 23 and 30 March and 6 and 13 April. Both EXDATE
    // lines apply, one of them as a comma list, which leaves four. 09:00 in Zurich is 08:00Z under
    // CET and 07:00Z from 29 March under CEST.
    auto events = read(feed({
        // Weekly on Mondays at 09:00 Zurich time, across the change to summer time on 29 March.
        "SUMMARY:Team\r\nDTSTART;TZID=Europe/Zurich:20260105T090000\r\n"
        "DTEND;TZID=Europe/Zurich:20260105T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
        "EXDATE;TZID=Europe/Zurich:20260309T090000,20260316T090000\r\n"
        "EXDATE;TZID=Europe/Zurich:20260406T090000\r\n",
    }));
    std::vector<std::int64_t> starts;
    for (const auto& e : events) {
        starts.push_back(e.start);
        ASSERT_TRUE(e.end.has_value());
        // DTSTART and DTEND, each in its zone, give the length: 30 minutes.
        EXPECT_EQ(*e.end - e.start, 30 * 60'000);
        EXPECT_EQ(e.title, "Team");
    }
    EXPECT_EQ(starts, (std::vector<std::int64_t>{at("20260302T080000Z"), at("20260323T080000Z"),
                                                 at("20260330T070000Z"), at("20260413T070000Z")}));
}

TEST_F(FeedEvents, RuleSetsThatCannotBeReadDropOnlyTheirEvent) {
    // Each faulty event vanishes on its own: an unknown FREQ, an unknown zone with a rule, no
    // DTSTART, or an unreadable EXDATE. The good one yields 2, 3 and 4 March.
    auto events = read(feed({
        "SUMMARY:kaputt\r\nDTSTART:20260302T100000Z\r\nRRULE:FREQ=SOMETIMES\r\n",
        "SUMMARY:Mars\r\nDTSTART;TZID=Mars/Olympus:20260302T100000\r\nRRULE:FREQ=DAILY\r\n",
        "SUMMARY:ohne Start\r\nRRULE:FREQ=DAILY\r\n",
        "SUMMARY:schlechtes EXDATE\r\nDTSTART:20260302T100000Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:gestern\r\n",
        "SUMMARY:gut\r\nDTSTART:20260302T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
    }));
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.title, "gut");
}

TEST(CalendarRules, CountsAndBounds) {
    // The window runs from 1 March 00:00Z (now less 12 hours) to 15 April 12:00Z; the 366 passed
    // below caps the number of instants returned.
    std::int64_t now = at("20260301T120000Z");
    std::int64_t first = now - 12 * hour;
    std::int64_t last = now + 45 * day;
    struct Case {
        const char* name;
        std::string rule_set;
        std::size_t count;
    };
    // Worked counts. COUNT=40 from 1 February ends on 12 March, so 1 to 12 March give 12. 2
    // January 2026 is a Friday, and the window holds six Fridays, 6 March to 10 April. BYDAY=SA,SU
    // with BYHOUR=9 hits twelve weekend days from 7 March to 12 April. Of the months' last days,
    // only 31 March falls inside, at 09:00 and 21:00.
    const Case cases[] = {
        // One per day of the window: the days of 1 March to 15 April.
        {"daily, no end", "DTSTART:20250101T060000Z\nRRULE:FREQ=DAILY", 46},
        {"hourly inside the window", "DTSTART:20260302T000000Z\nRRULE:FREQ=HOURLY", 366},
        {"count from a start long ago", "DTSTART:20260201T100000Z\nRRULE:FREQ=DAILY;COUNT=40", 12},
        {"until", "DTSTART:20260301T100000Z\nRRULE:FREQ=DAILY;UNTIL=20260305T100000Z", 5},
        {"all-day weekly", "DTSTART;VALUE=DATE:20260102\nRRULE:FREQ=WEEKLY", 6},
        {"date exdate", "DTSTART;VALUE=DATE:20260302\nRRULE:FREQ=DAILY;COUNT=5\nEXDATE;VALUE=DATE:20260303,20260305", 3},
        {"floating exdate in the start's zone",
         "DTSTART;TZID=Europe/Zurich:20260302T090000\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE:20260303T090000", 2},
        {"utc exdate", "DTSTART:20260302T100000Z\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE:20260303T100000Z", 2},
        {"hourly limited to weekdays",
         "DTSTART:20260302T000000Z\nRRULE:FREQ=HOURLY;BYDAY=SA,SU;BYHOUR=9", 12},
        {"hourly limited to the month's last day", "DTSTART:20260301T000000Z\nRRULE:FREQ=HOURLY;BYMONTHDAY=-1;BYHOUR=9,21", 2},
        // Rules that match rarely or never: libical would step second by second for minutes.
        {"secondly, one month", "DTSTART:20260101T000000Z\nRRULE:FREQ=SECONDLY;BYMONTH=12", 0},
        {"secondly, leap days only", "DTSTART:20260101T000000Z\nRRULE:FREQ=SECONDLY;BYYEARDAY=366", 0},
        {"minutely, leap days only", "DTSTART:20260101T000000Z\nRRULE:FREQ=MINUTELY;BYYEARDAY=366", 0},
        {"hourly, 31 February", "DTSTART:20260101T000000Z\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=31", 0},
        {"monthly, 31 February", "DTSTART:20260101T000000Z\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=31", 0},
        // 100,000,000 minutes from 2000 reach far past the window.
        {"minutely count from long ago", "DTSTART:20000101T000000Z\nRRULE:FREQ=MINUTELY;COUNT=100000000", 366},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = calendar::expand_rule_set(c.rule_set, first, last, 366);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), c.count);
        EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
        for (auto t : *got) {
            EXPECT_GE(t, first);
            EXPECT_LE(t, last);
        }
    }
    // Both bounds belong to the window.
    auto edges = calendar::expand_rule_set("DTSTART:20260301T000000Z\nRRULE:FREQ=DAILY", first, first + 2 * day, 366);
    ASSERT_TRUE(edges.has_value());
    EXPECT_EQ(*edges, (std::vector<std::int64_t>{first, first + day, first + 2 * day}));

    // A refusal (nullopt) differs from a rule that matches nothing (an empty vector). Refused
    // here: a missing DTSTART or RRULE, an empty RRULE, any RDATE, SECONDLY with BYHOUR, and a
    // PERIOD start.
    for (const char* refused : {"RRULE:FREQ=DAILY", "DTSTART:20260301T000000Z", "DTSTART:20260301T000000Z\nRRULE:",
                                "DTSTART:20260301T000000Z\nRRULE:FREQ=DAILY\nRDATE:20260302T000000Z",
                                "DTSTART:20260301T000000Z\nRRULE:FREQ=SECONDLY;BYHOUR=9",
                                "DTSTART;VALUE=PERIOD:20260301T000000Z\nRRULE:FREQ=DAILY"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(calendar::expand_rule_set(refused, first, last, 366).has_value());
    }
}

TEST(CalendarRules, LocalTimesAcrossZoneChangesAndIntervalGrids) {
    // Expected instants worked out by hand. Zurich changes on 29 March 2026 (02:00 CET ->
    // 03:00 CEST) and 25 October 2026 (03:00 CEST -> 02:00 CET); New York on 8 March 2026
    // (02:00 EST -> 03:00 EDT) and 1 November 2026 (02:00 EDT -> 01:00 EST).
    std::int64_t ever = at("20000101T000000Z");
    // Every case that uses ever and never ends by COUNT or UNTIL, so these bounds never cut it.
    std::int64_t never = at("20500101T000000Z");
    struct Case {
        const char* name;
        const char* rule_set;
        std::int64_t first;
        std::int64_t last;
        std::vector<const char*> expected;
    };
    // In the spring cases the missing 02:30 takes the offset from before the gap, so 29 March
    // reads 01:30Z like CET and the next day under CEST reads 00:30Z. In the folds the first of
    // the two 02:30s is taken, so 25 October under CEST is 00:30Z. "New York until in UTC" keeps 9
    // March at 13:00Z because UNTIL equals it.
    const Case cases[] = {
        {"Zurich 02:30 across the spring gap", "DTSTART;TZID=Europe/Zurich:20260327T023000\nRRULE:FREQ=DAILY;COUNT=4",
         ever, never, {"20260327T013000Z", "20260328T013000Z", "20260329T013000Z", "20260330T003000Z"}},
        {"Zurich 02:30 across the autumn fold", "DTSTART;TZID=Europe/Zurich:20261024T023000\nRRULE:FREQ=DAILY;COUNT=3",
         ever, never, {"20261024T003000Z", "20261025T003000Z", "20261026T013000Z"}},
        {"Zurich DTSTART inside the gap", "DTSTART;TZID=Europe/Zurich:20260329T023000\nRRULE:FREQ=DAILY;COUNT=3", ever,
         never, {"20260329T013000Z", "20260330T003000Z", "20260331T003000Z"}},
        {"Zurich without COUNT from a year back", "DTSTART;TZID=Europe/Zurich:20250101T023000\nRRULE:FREQ=DAILY",
         at("20260328T000000Z"), at("20260331T000000Z"),
         {"20260328T013000Z", "20260329T013000Z", "20260330T003000Z"}},
        {"Zurich exdate inside the gap",
         "DTSTART;TZID=Europe/Zurich:20260328T023000\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE;TZID=Europe/Zurich:20260329T023000",
         ever, never, {"20260328T013000Z", "20260330T003000Z"}},
        {"New York 02:30 across the spring gap",
         "DTSTART;TZID=America/New_York:20260307T023000\nRRULE:FREQ=DAILY;COUNT=3", ever, never,
         {"20260307T073000Z", "20260308T073000Z", "20260309T063000Z"}},
        {"New York 01:30 across the autumn fold",
         "DTSTART;TZID=America/New_York:20261031T013000\nRRULE:FREQ=DAILY;COUNT=3", ever, never,
         {"20261031T053000Z", "20261101T053000Z", "20261102T063000Z"}},
        {"New York weekly from inside the gap", "DTSTART;TZID=America/New_York:20260308T023000\nRRULE:FREQ=WEEKLY;COUNT=2",
         ever, never, {"20260308T073000Z", "20260315T063000Z"}},
        {"New York until in UTC", "DTSTART;TZID=America/New_York:20260306T090000\nRRULE:FREQ=DAILY;UNTIL=20260309T130000Z",
         ever, never, {"20260306T140000Z", "20260307T140000Z", "20260308T130000Z", "20260309T130000Z"}},
        // Past the listed changes of tzdata, the zone's yearly rule: in 2040 New York changes on
        // 11 March, Sydney back to standard time on 1 April.
        {"New York in 2040", "DTSTART;TZID=America/New_York:20400304T090000\nRRULE:FREQ=WEEKLY;COUNT=2", ever, never,
         {"20400304T140000Z", "20400311T130000Z"}},
        {"Sydney in 2040", "DTSTART;TZID=Australia/Sydney:20400331T090000\nRRULE:FREQ=DAILY;COUNT=2", ever, never,
         {"20400330T220000Z", "20400331T230000Z"}},
        // Whole intervals from a DTSTART years back: 2020-01-01 to 2026-03-01 is 54,048 hours.
        {"hourly every 8 hours from 2020", "DTSTART:20200101T093000Z\nRRULE:FREQ=HOURLY;INTERVAL=8",
         at("20260301T000000Z"), at("20260301T235959Z"), {"20260301T013000Z", "20260301T093000Z", "20260301T173000Z"}},
        // 1,663,200 minutes, a multiple of 7.
        {"every 7 minutes from 2023", "DTSTART:20230101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=7",
         at("20260301T000000Z"), at("20260301T003000Z"),
         {"20260301T000000Z", "20260301T000700Z", "20260301T001400Z", "20260301T002100Z", "20260301T002800Z"}},
        // 36,633,600 seconds, 3 more than a multiple of 13.
        {"every 13 seconds from 2025", "DTSTART:20250101T000000Z\nRRULE:FREQ=SECONDLY;INTERVAL=13",
         at("20260301T000000Z"), at("20260301T000100Z"),
         {"20260301T000010Z", "20260301T000023Z", "20260301T000036Z", "20260301T000049Z"}},
        // On the wall clock 2024-01-01 to 2026-03-29 is 19,632 hours, 2 more than a multiple of
        // 5: the grid has 22:00, 03:00 (just after the gap), 08:00 and 13:00 local.
        {"every 5 hours in Zurich across the gap", "DTSTART;TZID=Europe/Zurich:20240101T000000\nRRULE:FREQ=HOURLY;INTERVAL=5",
         at("20260329T000000Z"), at("20260329T120000Z"), {"20260329T010000Z", "20260329T060000Z", "20260329T110000Z"}},
        // 2020-01-06 to 2026-03-02 is 321 weeks: that Monday is off the two-week grid.
        {"every other Monday from 2020", "DTSTART;VALUE=DATE:20200106\nRRULE:FREQ=WEEKLY;INTERVAL=2",
         at("20260301T000000Z"), at("20260331T000000Z"), {"20260309T000000Z", "20260323T000000Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> expected;
        for (const char* value : c.expected) expected.push_back(at(value));
        // Grid arithmetic. In the 13-second case, 1 March 00:00 lies 3 s past a grid point, so the
        // first one inside is 00:00:10. The 5-hour Zurich case counts wall-clock hours: 22:00 plus
        // 5 is 03:00 local, although only four real hours pass.
        EXPECT_EQ(calendar::expand_rule_set(c.rule_set, c.first, c.last, 366), expected);
    }
}

TEST(CalendarRules, ExpandsOnSeveralThreadsAtOnce) {
    // Router requests and the feeds of one agenda run in parallel: the zone cache and libical's
    // iterator (rules with BY parts) must not be raced.
    const std::string rule_set = "DTSTART;TZID=America/New_York:20260105T090000\nRRULE:FREQ=DAILY";
    std::int64_t first = at("20260301T000000Z");
    // Daily 09:00 in New York gives 1 March to 14 April, 45 instants; 15 April at 09:00 there lies
    // past the end at 00:00Z.
    auto expected = calendar::expand_rule_set(rule_set, first, first + 45 * day, 366);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), 45u);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < 4; ++i) {
        // Each thread interleaves expansions in other zones with rule_set and counts any failure,
        // or any result that differs from the single-threaded one.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                const char* zones[] = {"Asia/Tokyo", "Europe/London", "Australia/Sydney", "America/Chicago", "Africa/Cairo"};
                std::string other = std::string("DTSTART;TZID=") + zones[(round + i) % 5] +
                                    ":20260105T090000\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH";
                auto unused = calendar::expand_rule_set(other, first, first + 45 * day, 366);
                if (!unused) ++mismatches;
                if (calendar::expand_rule_set(rule_set, first, first + 45 * day, 366) != expected) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// An independent reading of the same events: python-dateutil's rrule on the wall clock and
// zoneinfo for the zones (fold 0: the first of a repeated time, the offset from before a gap).
constexpr const char* reference_script = R"PY(
import json, sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
from dateutil import rrule

FREQ = {"SECONDLY": rrule.SECONDLY, "MINUTELY": rrule.MINUTELY, "HOURLY": rrule.HOURLY,
        "DAILY": rrule.DAILY, "WEEKLY": rrule.WEEKLY, "MONTHLY": rrule.MONTHLY}
DAYS = {"MO": rrule.MO, "TU": rrule.TU, "WE": rrule.WE, "TH": rrule.TH, "FR": rrule.FR,
        "SA": rrule.SA, "SU": rrule.SU}

def wall(text):
    return datetime.strptime(text, "%Y%m%dT%H%M%S")

def ms(local, zone):
    return int(local.replace(tzinfo=ZoneInfo(zone)).timestamp()) * 1000

request = json.load(open(sys.argv[1]))
first, last = request["first"], request["last"]
answer = {}
for e in request["events"]:
    start = wall(e["start"])
    if "freq" not in e:
        at = ms(start, e["zone"])
        end = ms(wall(e["end"]), e["end_zone"])
        answer[e["title"]] = [[at, end if end > at else None]] if first <= at <= last else []
        continue
    rule = rrule.rrule(FREQ[e["freq"]], dtstart=start, interval=e["interval"], count=e.get("count"),
                       byweekday=[DAYS[d] for d in e.get("byday", [])] or None,
                       bymonthday=e.get("bymonthday") or None)
    until = e.get("until")
    until = int(datetime.strptime(until, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc).timestamp()) * 1000 if until else None
    excluded = {wall(x) for x in e.get("exdates", [])}
    found = set()
    for local in rule:
        at = ms(local, e["zone"])
        if until is not None and at > until:
            break
        if at > last + 2 * 86400000:
            break
        if local not in excluded and first <= at <= last:
            found.add(at)
    answer[e["title"]] = [[at, None] for at in sorted(found)[:366]]
json.dump(answer, open(sys.argv[2], "w"))
)PY";

// Pairs what the reference script reads about an event with the VEVENT lines given to feed_events;
// the title links the two answers.
struct GeneratedEvent {
    json described;    // what the reference reads
    std::string text;  // the VEVENT lines
};

// Zero-pads a non-negative number to two digits for month, day, hour and minute.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Local date-time text with seconds fixed at 00 and no zone suffix.
std::string local_text(int y, int m, int d, int hh, int mm) {
    return std::to_string(y) + two(m) + two(d) + "T" + two(hh) + two(mm) + "00";
}

// Deterministic events around the zone changes of the window: single ones with their two ends
// in different zones, and daily, weekly, monthly and hourly rules from up to six years back with
// COUNT, UNTIL, INTERVAL and EXDATE.
std::vector<GeneratedEvent> generate_events(std::size_t count, int year, int month, std::uint32_t seed) {
    // The zones mix northern and southern hemispheres and offsets that are not whole hours; the
    // times cluster between 00:30 and 03:30, around gaps and folds.
    const char* zones[] = {"UTC", "Europe/Zurich", "Europe/London", "America/New_York", "Australia/Sydney",
                           "Australia/Lord_Howe", "Asia/Kolkata", "America/Sao_Paulo"};
    const int times[][2] = {{0, 30}, {1, 0}, {1, 30}, {2, 0}, {2, 30}, {3, 0}, {3, 30}, {9, 15}, {12, 0}, {23, 45}};
    const char* weekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::uint32_t x = seed;
    // A linear congruential step. The low 8 bits, whose period is short, are dropped before the
    // modulo, and one seed always yields the same events.
    auto next = [&](std::uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return static_cast<int>((x >> 8) % n);
    };
    // UTC values carry a Z suffix instead of TZID=UTC.
    auto dt_line = [](const char* name, const std::string& zone, const std::string& local) {
        if (zone == "UTC") return std::string(name) + ":" + local + "Z\r\n";
        return std::string(name) + ";TZID=" + zone + ":" + local + "\r\n";
    };
    std::vector<GeneratedEvent> out;
    for (std::size_t i = 0; i < count; ++i) {
        GeneratedEvent e;
        std::string title = "E" + std::to_string(i);
        std::string zone = zones[next(std::size(zones))];
        const int* time = times[next(std::size(times))];
        // kind 0 is a single event, 1 daily, 2 weekly, 3 monthly, 4 hourly, and 5 daily with one
        // of COUNT, UNTIL or EXDATE.
        int kind = static_cast<int>(i % 6);
        // Single events fall into the window's two months; rules start up to six years back,
        // hourly ones up to two months.
        int y = kind == 0 ? year : year - next(7);
        int m = kind == 0 ? month + next(2) : 1 + next(12);
        // Days 1 to 28 exist in every month.
        int d = 1 + next(28);
        if (kind == 4) {
            y = year;
            m = month - next(2);
        }
        // Wraps a month below 1 to December of the previous year.
        if (m < 1) m += 12, --y;
        std::string start = local_text(y, m, d, time[0], time[1]);
        e.described = {{"title", title}, {"zone", zone}, {"start", start}};
        e.text = "SUMMARY:" + title + "\r\n" + dt_line("DTSTART", zone, start);
        // The end takes any time of the same day, so it may fall before the start; the reference
        // then gives null, as feed_events does for such ends.
        if (kind == 0) {
            std::string end_zone = zones[next(std::size(zones))];
            std::string end = local_text(y, m, d, next(24), next(60));
            e.described["end_zone"] = end_zone;
            e.described["end"] = end;
            e.text += dt_line("DTEND", end_zone, end);
            out.push_back(std::move(e));
            continue;
        }
        static const char* freqs[] = {"", "DAILY", "WEEKLY", "MONTHLY", "HOURLY", "DAILY"};
        std::string freq = freqs[kind];
        // Hourly rules step 1 to 12 hours; the others step 1, or 2 or 3 one time in three.
        int interval = kind == 4 ? 1 + next(12) : (next(3) == 0 ? 2 + next(2) : 1);
        std::string rule = "FREQ=" + freq + ";INTERVAL=" + std::to_string(interval);
        e.described["freq"] = freq;
        e.described["interval"] = interval;
        if (kind == 2) {
            // 1970-01-01 was a Thursday.
            int weekday = static_cast<int>(((calendar::parse_dt_ms(start, DateOnly::No).value_or(0) / day) % 7 + 11) % 7);
            std::vector<std::string> days{weekdays[weekday]};
            // A second weekday is added only when it differs from the start's.
            if (int other = next(7); other != weekday) days.push_back(weekdays[other]);
            e.described["byday"] = days;
            rule += ";BYDAY=" + days[0] + (days.size() > 1 ? "," + days[1] : "");
        }
        if (kind == 3) {
            // The start's own day and the month's last day.
            e.described["bymonthday"] = {d, -1};
            rule += ";BYMONTHDAY=" + std::to_string(d) + ",-1";
        }
        if (kind == 5) {
            switch (next(3)) {
            case 0: {
                // COUNT from 5 to 404.
                int n = 5 + next(400);
                e.described["count"] = n;
                rule += ";COUNT=" + std::to_string(n);
                break;
            }
            case 1: {
                // UNTIL at a whole hour UTC within the window's two months.
                std::string until = local_text(year, month + next(2), 1 + next(28), next(24), 0) + "Z";
                e.described["until"] = until;
                rule += ";UNTIL=" + until;
                break;
            }
            default: {
                std::vector<std::string> exdates;
                // Three EXDATEs at the start's local time, so each can hit an occurrence; UTC
                // values take a Z each, and other zones take one TZID for the whole list.
                for (int k = 0; k < 3; ++k) exdates.push_back(local_text(year, month + next(2), 1 + next(28), time[0], time[1]));
                e.described["exdates"] = exdates;
                std::string values = exdates[0] + "," + exdates[1] + "," + exdates[2];
                e.text += zone == "UTC" ? "EXDATE:" + exdates[0] + "Z," + exdates[1] + "Z," + exdates[2] + "Z\r\n"
                                        : "EXDATE;TZID=" + zone + ":" + values + "\r\n";
            }
            }
        }
        // RRULE goes last, after any EXDATE line.
        e.text += "RRULE:" + rule + "\r\n";
        out.push_back(std::move(e));
    }
    return out;
}

// The reference's reading of {"first", "last", "events"}: for each title its [start, end] pairs.
json reference_reading(const json& request) {
    // Writes the script and the request into a per-process directory, runs python3 on them and
    // reads the answer. A failing run leaves answer null, which callers reject, and the directory
    // is removed either way.
    std::string dir = "/tmp/dravenor-crosscheck-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/reference.py") << reference_script;
    std::ofstream(dir + "/request.json") << request.dump();
    std::string command = "/usr/bin/python3 " + dir + "/reference.py " + dir + "/request.json " + dir + "/answer.json";
    json answer;
    if (std::system(command.c_str()) == 0) answer = json::parse(std::ifstream(dir + "/answer.json"));
    std::filesystem::remove_all(dir);
    return answer;
}

TEST(CalendarCrossCheck, GeneratedFeedsMatchAnIndependentReading) {
    std::size_t compared = 0;
    // Windows over the spring and the autumn changes of both hemispheres.
    const struct {
        const char* now;
        int year, month;
    } windows[] = {{"20260306T000000Z", 2026, 3}, {"20260929T000000Z", 2026, 9}};
    std::uint32_t seed = 7;
    for (const auto& w : windows) {
        SCOPED_TRACE(w.now);
        // The window starts window_lead_ms before the chosen now and ends 45 days after it.
        std::int64_t first = at(w.now) - calendar::window_lead_ms;
        std::int64_t last = at(w.now) + 45 * day;
        // 600 events per window, from seeds 7 and 8.
        auto events = generate_events(600, w.year, w.month, seed++);
        json request{{"first", first}, {"last", last}, {"events", json::array()}};
        std::vector<std::string> bodies;
        for (const auto& e : events) {
            request["events"].push_back(e.described);
            bodies.push_back(e.text);
        }
        json reference = reference_reading(request);
        ASSERT_TRUE(reference.is_object());

        // The same events as one feed, read by the code under test over the same window.
        auto got = calendar::feed_events(feed(bodies), subscription("Prüfung"), first, last);
        std::map<std::string, json> ours;
        // Every title starts with an empty list, so an event that both sides leave out compares as
        // [] against [].
        for (const auto& e : events) ours[e.described["title"]] = json::array();
        for (const auto& e : got) ours[e.title].push_back(json::array({e.start, e.end ? json(*e.end) : json()}));
        // Recurring events keep their length; the reference lists their starts only.
        for (const auto& e : events)
            if (e.described.contains("freq"))
                for (auto& pair : ours[e.described["title"]]) pair[1] = nullptr;
        for (const auto& e : events) {
            const std::string& title = e.described["title"];
            const json& mine = ours[title];
            const json& theirs = reference[title];
            // same becomes the length of the common prefix; a mismatch reports the event text and
            // the first differing pair.
            std::size_t same = 0;
            while (same < mine.size() && same < theirs.size() && mine[same] == theirs[same]) ++same;
            if (same != mine.size() || same != theirs.size()) {
                ADD_FAILURE() << e.text << "first difference at " << same << " of " << mine.size() << "/"
                              << theirs.size() << ": " << (same < mine.size() ? mine[same].dump() : "-") << " vs "
                              << (same < theirs.size() ? theirs[same].dump() : "-");
            }
            // Counts the reference's instants; the floor below keeps an empty reference from
            // passing.
            compared += theirs.size();
        }
    }
    EXPECT_GT(compared, 5000u);
    RecordProperty("compared", static_cast<int>(compared));
}

// The starts the reference gives for one rule in a window, as instants.
std::vector<std::int64_t> reference_starts(const json& event, std::int64_t first, std::int64_t last) {
    json answer = reference_reading({{"first", first}, {"last", last}, {"events", json::array({event})}});
    std::vector<std::int64_t> out;
    if (!answer.is_object()) return out;
    for (const auto& pair : answer[event["title"].get<std::string>()]) out.push_back(pair[0].get<std::int64_t>());
    return out;
}

TEST(CalendarZones, TzidNamingADirectoryOfTzdataIsAnUnknownZone) {
    // tzdata's directories open like files; reading one must not cost the feed. As with any
    // unknown zone, a single event reads as UTC and a recurring one is left out.
    const char* directories[] = {"America", "Europe", "Etc", "posix", "right"};
    std::vector<std::string> events;
    for (const char* directory : directories) {
        EXPECT_EQ(calendar::find_zone(directory), nullptr) << directory;
        events.push_back(std::string("SUMMARY:Serie ") + directory + "\r\nDTSTART;TZID=" + directory +
                         ":20260302T100000\r\nRRULE:FREQ=DAILY;COUNT=2\r\n");
        events.push_back(std::string("SUMMARY:Einmal ") + directory + "\r\nDTSTART;TZID=" + directory +
                         ":20260303T100000\r\n");
    }
    events.push_back("SUMMARY:Gut\r\nDTSTART;TZID=Europe/Zurich:20260304T100000\r\n");
    // agenda_of_bodies takes feed texts in place of fetched ones: one subscription, 45 days from 1
    // March 12:00Z.
    auto agenda = calendar::agenda_of_bodies({subscription("Zonen")}, {feed(events)}, 45, at("20260301T120000Z"));
    // No error is named for the unknown zones, although the recurring events vanish.
    EXPECT_EQ(agenda.errors, std::vector<std::string>{});
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& e : agenda.events) got.emplace_back(e.title, e.start);
    std::vector<std::pair<std::string, std::int64_t>> expected;
    // Singles with an unknown zone read 10:00 as UTC on 3 March; Gut's 10:00 in Zurich under CET
    // is 09:00Z on 4 March and sorts after them.
    for (const char* directory : directories) expected.emplace_back(std::string("Einmal ") + directory, at("20260303T100000Z"));
    expected.emplace_back("Gut", at("20260304T090000Z"));
    EXPECT_EQ(got, expected);
    // A zone below a tzdata directory is still found.
    EXPECT_NE(calendar::find_zone("right/Europe/Zurich"), nullptr);
}

TEST(CalendarRules, YearlyRulesInOtherCalendarsKeepTheirOwnDates) {
    // The dates of ICU's calendars (libical's iterator walking from DTSTART gives the same):
    // 14 Adar II 5760, 15 of the second Chinese month, 15 Dhu al-Hijjah 1420, year after year.
    const struct {
        const char* scale;
        std::vector<const char*> expected;
    } cases[] = {
        {"HEBREW", {"20270323T090000Z", "20280312T090000Z"}},
        {"CHINESE", {"20270323T090000Z", "20280311T090000Z"}},
        {"ISLAMIC-CIVIL", {"20260601T090000Z", "20270522T090000Z", "20280510T090000Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        std::vector<std::int64_t> expected;
        for (const char* value : c.expected) expected.push_back(at(value));
        std::string rule_set = std::string("DTSTART:20000321T090000Z\nRRULE:RSCALE=") + c.scale + ";FREQ=YEARLY";
        // The window from 1 June 2026 to 31 December 2028 catches two or three yearly instants in
        // each calendar.
        EXPECT_EQ(calendar::expand_rule_set(rule_set, at("20260601T000000Z"), at("20281231T000000Z"), 366), expected);
    }
}

TEST(CalendarRules, IntervalsBeyondWhatLibicalKeeps) {
    std::int64_t first = at("20260301T000000Z");
    std::int64_t last = first + 45 * day;
    const struct {
        const char* name;
        const char* rule_set;
        std::vector<const char*> expected;
    } cases[] = {
        // 1900-01-01 plus 65,537 days is in 2079.
        {"daily, every 65537 days", "DTSTART:19000101T000000Z\nRRULE:FREQ=DAILY;INTERVAL=65537", {}},
        {"secondly, every 86399 s", "DTSTART:20260301T000000Z\nRRULE:FREQ=SECONDLY;INTERVAL=86399;COUNT=3",
         {"20260301T000000Z", "20260301T235959Z", "20260302T235958Z"}},
        {"secondly from long ago", "DTSTART:20250101T000000Z\nRRULE:FREQ=SECONDLY;INTERVAL=86399",
         // 424 days are 424 intervals and 424 s: the grid has 28 February at 23:52:56.
         {"20260301T235255Z", "20260302T235254Z"}},
        {"weekly, every 40000 weeks", "DTSTART:20260302T000000Z\nRRULE:FREQ=WEEKLY;INTERVAL=40000", {"20260302T000000Z"}},
        {"monthly, every 99999999999 months", "DTSTART:20260302T000000Z\nRRULE:FREQ=MONTHLY;INTERVAL=99999999999",
         {"20260302T000000Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> expected;
        for (const char* value : c.expected) expected.push_back(at(value));
        // A two-day window, 1 March to 3 March 00:00Z. In the 86399 s case from 2025, the grid
        // point on 28 February at 23:52:56 leads to 1 March 23:52:55 and 2 March 23:52:54.
        auto got = calendar::expand_rule_set(c.rule_set, first, first + 2 * day, 366);
        EXPECT_EQ(got, expected);
    }
    // With BY parts libical would step with the wrong interval: the event is left out, and named.
    auto agenda = calendar::agenda_of_bodies(
        {subscription("Selten")},
        {feed({"SUMMARY:Zweimal\r\nDTSTART:20260302T000000Z\r\nRRULE:FREQ=DAILY;INTERVAL=40000;BYHOUR=9,10\r\n",
               "SUMMARY:Gut\r\nDTSTART:20260302T000000Z\r\n"})},
        45, first + 12 * hour);
    // The error names the calendar and counts the events left out; the plain event still comes
    // through.
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{
                                 "Selten: 1 Serientermin nicht vollständig berechnet (Wiederholungsregel zu aufwendig)"}));
    ASSERT_EQ(agenda.events.size(), 1u);
    EXPECT_EQ(agenda.events[0].title, "Gut");
    (void)last;
}

TEST(CalendarRules, RepeatedInstantsDoNotCountTowardsTheCap) {
    // Every half hour on the Zurich wall clock from the day before the spring gap: 02:00 and
    // 02:30 on 29 March read as 01:00 and 01:30 UTC, which 03:00 and 03:30 are as well.
    std::int64_t first = at("20260327T230000Z");
    std::int64_t last = first + 45 * day;
    // 29 March holds two pairs of equal instants. Each pair must take only one of the 366 places,
    // and the reference, which collects into a set, must agree on all 366.
    auto got = calendar::expand_rule_set(
        "DTSTART;TZID=Europe/Zurich:20260328T000000\nRRULE:FREQ=MINUTELY;INTERVAL=30", first, last, 366);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 366u);
    json event{{"title", "halb"}, {"zone", "Europe/Zurich"}, {"start", "20260328T000000"}, {"freq", "MINUTELY"},
               {"interval", 30}};
    EXPECT_EQ(*got, reference_starts(event, first, last));
}

TEST(CalendarRules, CountRulesFromLongAgoSkipAheadByWholeIntervals) {
    std::int64_t first = at("20260301T000000Z");
    std::int64_t last = first + 45 * day;
    const struct {
        const char* name;
        json event;
        std::string rule_set;
    } cases[] = {
        {"hourly from 2000",
         {{"start", "20000101T000000"}, {"freq", "HOURLY"}, {"interval", 1}, {"count", 10'000'000}},
         "DTSTART:20000101T000000Z\nRRULE:FREQ=HOURLY;COUNT=10000000"},
        {"daily from 1400",
         {{"start", "14000101T080000"}, {"freq", "DAILY"}, {"interval", 1}, {"count", 1'000'000}},
         "DTSTART:14000101T080000Z\nRRULE:FREQ=DAILY;COUNT=1000000"},
        // 2026-01-01 to 2026-03-01 is 1,416 hours: the count runs out on 2 March at 10:00.
        {"hourly, ending inside the window",
         {{"start", "20260101T000000"}, {"freq", "HOURLY"}, {"interval", 1}, {"count", 1451}},
         "DTSTART:20260101T000000Z\nRRULE:FREQ=HOURLY;COUNT=1451"},
        {"every third week from 1800, ending before the window",
         {{"start", "18000106T120000"}, {"freq", "WEEKLY"}, {"interval", 3}, {"count", 3930}},
         "DTSTART:18000106T120000Z\nRRULE:FREQ=WEEKLY;INTERVAL=3;COUNT=3930"},
        {"every third week from 1800, ending after it",
         {{"start", "18000106T120000"}, {"freq", "WEEKLY"}, {"interval", 3}, {"count", 3940}},
         "DTSTART:18000106T120000Z\nRRULE:FREQ=WEEKLY;INTERVAL=3;COUNT=3940"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json event = c.event;
        event["title"] = c.name;
        event["zone"] = "UTC";
        // The reference walks each rule from its start in UTC, and the expansion must match it
        // exactly. For COUNT=1451, positions 1416 to 1450 fall in the window: 35 instants up to 2
        // March 10:00.
        auto expected = reference_starts(event, first, last);
        EXPECT_EQ(calendar::expand_rule_set(c.rule_set, first, last, 366), expected);
        // 10,000,000 hours from 2000 outlast the window, so the cap of 366 is what binds.
        if (std::string(c.name) == "hourly from 2000") {
            EXPECT_EQ(expected.size(), 366u);
        }
        // 1,000,000 days from 1400 run far past 2026, so every day of the window at 08:00 counts:
        // 45.
        if (std::string(c.name) == "daily from 1400") {
            EXPECT_EQ(expected.size(), 45u);
        }
    }
    // With BY parts the position is not arithmetic: the rule would have to be walked from 1400.
    auto agenda = calendar::agenda_of_bodies(
        {subscription("Alt")},
        {feed({"SUMMARY:Zweimal täglich\r\nDTSTART:14000103T080000Z\r\nRRULE:FREQ=DAILY;BYHOUR=8,20;COUNT=10000000\r\n"})}, 45,
        first + 12 * hour);
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{
                                 "Alt: 1 Serientermin nicht vollständig berechnet (Wiederholungsregel zu aufwendig)"}));
    EXPECT_TRUE(agenda.events.empty());
}

TEST(CalendarRules, RulesInOtherCalendarsLeaveNothingBehind) {
    const std::string rule_set = "DTSTART:20000321T090000Z\nRRULE:RSCALE=HEBREW;FREQ=YEARLY;COUNT=1";
    std::int64_t first = at("20000101T000000Z");
    ASSERT_EQ(calendar::expand_rule_set(rule_set, first, first + 400 * day, 366)->size(), 1u);
    // uordblks is the heap in use. After one warm-up expansion, 5,000 more must not keep 64 KiB.
    std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 5000; ++i) (void)calendar::expand_rule_set(rule_set, first, first + 400 * day, 366);
    std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after - std::min(after, before), 64u * 1024) << "bytes kept by 5,000 expansions";
}

TEST(CalendarRules, RulesThatCanNeverMatchCostNoTime) {
    // One step of libical's iterator walks day by day, month by month, up to its last year
    // looking for a 30 February: seconds of CPU for a single event.
    std::vector<std::string> events(
        16, "SUMMARY:Nie\r\nDTSTART:00010101T000000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=2\r\n");
    events.push_back("SUMMARY:Minute\r\nDTSTART:20260301T000000Z\r\nRRULE:FREQ=MINUTELY\r\n");
    timespec began{}, ended{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &began);
    auto agenda = calendar::agenda_of_bodies({subscription("Nie")}, {feed(events)}, 45, at("20260301T120000Z"));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ended);
    EXPECT_EQ(agenda.errors, std::vector<std::string>{});
    // The sixteen never-matching rules give nothing and no error, and the minutely rule fills the
    // cap of 366.
    EXPECT_EQ(agenda.events.size(), 366u);
    // Thread CPU time is only recorded as a property, not asserted.
    RecordProperty("cpu_ms", static_cast<int>((ended.tv_sec - began.tv_sec) * 1000 + (ended.tv_nsec - began.tv_nsec) / 1'000'000));

    // In another calendar libical searches up to the year 20,000 for a 7th Monday, for minutes
    // in the Chinese one: such rules are named and left out.
    auto other = calendar::agenda_of_bodies(
        {subscription("Mond")},
        {feed({"SUMMARY:Nie\r\nDTSTART:20200101T000000Z\r\nRRULE:RSCALE=CHINESE;FREQ=MONTHLY;BYSETPOS=7;BYDAY=MO\r\n",
               "SUMMARY:Nie\r\nDTSTART:20200101T000000Z\r\nRRULE:RSCALE=CHINESE;FREQ=MONTHLY;BYSETPOS=2;BYMONTHDAY=29\r\n",
               "SUMMARY:Neujahr\r\nDTSTART;VALUE=DATE:20260217\r\nRRULE:RSCALE=CHINESE;FREQ=YEARLY\r\n"})},
        45, at("20260215T120000Z"));
    // Both refused rules are named in one plural message; the yearly Chinese rule still yields its
    // one event in the window.
    EXPECT_EQ(other.errors, (std::vector<std::string>{
                                "Mond: 2 Serientermine nicht vollständig berechnet (Wiederholungsregel zu aufwendig)"}));
    ASSERT_EQ(other.events.size(), 1u);
    EXPECT_EQ(other.events[0].title, "Neujahr");

    std::int64_t first = at("20260301T000000Z");
    for (const char* rule_set : {
             "DTSTART:00010101T000000Z\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=2",
             "DTSTART:00010101T000000Z\nRRULE:RSCALE=GREGORIAN;FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=2",
             "DTSTART:00010101T000000Z\nRRULE:FREQ=DAILY;BYMONTH=4,6;BYMONTHDAY=31",
             "DTSTART:00010101T000000Z\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=-30;COUNT=5",
             "DTSTART:00010101T000000Z\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=2",
             "DTSTART:00010101T000000Z\nRRULE:FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=20;COUNT=2",
             "DTSTART:20200101T000000Z\nRRULE:FREQ=MONTHLY;BYSETPOS=6;BYDAY=MO",
             "DTSTART:20200115T000000Z\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTH=2,4",
             "DTSTART:20200106T000000Z\nRRULE:FREQ=DAILY;INTERVAL=14;BYDAY=TU",
         }) {
        SCOPED_TRACE(rule_set);
        // Each of these has no match at all: an empty vector, not a refusal.
        auto got = calendar::expand_rule_set(rule_set, first, first + 45 * day, 366);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
    }
}

// Starts one HTTPS and one plain HTTP test peer per suite, both serving the same files directory;
// each test trusts the HTTPS peer's CA through options.
class CalendarPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = new std::string("/tmp/dravenor-feeds-" + std::to_string(getpid()));
        std::filesystem::create_directories(*files);
        peer = new HttpsPeer(HttpsPeer::Scheme::Https, *files);
        plain = new HttpsPeer(HttpsPeer::Scheme::Http, *files);
    }
    static void TearDownTestSuite() {
        delete peer;
        delete plain;
        std::filesystem::remove_all(*files);
        delete files;
    }
    void SetUp() override {
        // options holds a pointer to this fixture's anchors, so it is valid only for the test's
        // lifetime.
        ASSERT_TRUE(peer->ready() && plain->ready());
        anchors.pem = peer->ca_pem();
        options.anchors = &anchors;
    }

    // Writes a feed file and returns its HTTPS URL; the plain peer serves the same file under its
    // own base.
    static std::string serve(const std::string& name, const std::string& text) {
        std::ofstream(*files + "/" + name, std::ios::binary) << text;
        return peer->base() + "/files/" + name;
    }

    // Programs the HTTPS peer to answer path with this status and body.
    void can(const std::string& path, int status, const std::string& body) {
        json entry{{"path", path}, {"status", status}, {"body", body}};
        auto sent = http::send({http::Method::Post, peer->base() + "/admin/respond", "application/json", entry.dump()},
                               options);
        ASSERT_TRUE(sent.ok()) << sent.error();
    }

    // Entries of the HTTPS peer's request log for one path; empty when the log cannot be fetched.
    std::vector<json> requests_to(const std::string& path) {
        auto got = http::send({http::Method::Get, peer->base() + "/admin/log", "", ""}, options);
        std::vector<json> out;
        if (!got) return out;
        for (auto& entry : json::parse(got->body))
            if (entry["path"] == path) out.push_back(entry);
        return out;
    }

    static std::string* files;
    static HttpsPeer* peer;
    static HttpsPeer* plain;
    tls::TrustAnchors anchors;
    http::Options options;
};

std::string* CalendarPeers::files = nullptr;
HttpsPeer* CalendarPeers::peer = nullptr;
HttpsPeer* CalendarPeers::plain = nullptr;

TEST_F(CalendarPeers, TestFeedCountsEventsAnywhere) {
    // test_feed counts BEGIN:VEVENT wherever it appears, even inside a DESCRIPTION value: two
    // events plus one in the text make 3.
    std::string url = serve("count.ics", feed({"DTSTART:20260301T100000Z\r\n", "DESCRIPTION:BEGIN:VEVENT\r\n"}));
    auto counted = calendar::test_feed(url, options);
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(*counted, 3u);

    auto empty = calendar::test_feed(serve("empty.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), options);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, 0u);

    // A VEVENT without VCALENDAR is not a feed.
    auto html = calendar::test_feed(serve("page.html", "<html>BEGIN:VEVENT</html>"), options);
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error(), "Kein iCal-Feed (VCALENDAR fehlt)");

    auto missing = calendar::test_feed(peer->base() + "/status/404", options);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "http status: 404");

    // The plain peer's /gzip/ route serves the same file, and the count must still be 3.
    auto clear = calendar::test_feed(plain->base() + "/gzip/count.ics", options);
    ASSERT_TRUE(clear.ok()) << clear.error();
    EXPECT_EQ(*clear, 3u);
}

TEST_F(CalendarPeers, AgendaMergesFeedsInOrderAndReportsFailures) {
    std::int64_t now = at("20260301T120000Z");
    std::string first = serve("first.ics", feed({"SUMMARY:A später\r\nDTSTART:20260303T100000Z\r\n",
                                                 "SUMMARY:A gleich\r\nDTSTART:20260302T100000Z\r\n"}));
    std::string second = serve("second.ics", feed({"SUMMARY:B gleich\r\nDTSTART:20260302T100000Z\r\n",
                                                   "SUMMARY:B früh\r\nDTSTART;VALUE=DATE:20260302\r\n"}));
    std::vector<accounts::Calendar> calendars{
        subscription("Erster", first),
        subscription("Kaputt", peer->base() + "/status/404"),
        subscription("Zweiter", plain->base() + "/files/second.ics", "#ff0000"),
        subscription("Nochmal", first, "#00ff00"),
        subscription("Nirgends", "https://feeds.example.invalid/x.ics"),
    };
    // Failures are collected in subscription order as "name: error" and do not stop the other
    // feeds.
    auto agenda = calendar::fetch_agenda_at(calendars, 45, now, options);
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{"Kaputt: http status: 404",
                                                       "Nirgends: Could not resolve host: feeds.example.invalid"}));
    std::vector<std::string> order;
    for (const auto& e : agenda.events) order.push_back(e.calendar + "/" + e.title + "/" + e.color);
    // Sorted by start, so the all-day B früh at 00:00 comes first, and events with equal starts
    // keep subscription order. A subscription without a colour gets #2f9e57, and one URL under two
    // names is read for each.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Zweiter/B früh/#ff0000",
                         "Erster/A gleich/#2f9e57",
                         "Zweiter/B gleich/#ff0000",
                         "Nochmal/A gleich/#00ff00",
                         "Erster/A später/#2f9e57",
                         "Nochmal/A später/#00ff00",
                     }));

    // The page's form: keys in order, a missing end as null.
    json value = dravenor::json::to_value(agenda);
    // Keys come out in alphabetical order, end is null, and start 1772409600000 is 2 March 00:00Z.
    EXPECT_EQ(dravenor::json::dump(value["events"][0]),
              R"({"allDay":true,"calendar":"Zweiter","color":"#ff0000","end":null,"location":"",)"
              R"("start":1772409600000,"title":"B früh"})");
    EXPECT_EQ(value.begin().key(), "errors");

    // With no subscriptions, both lists are present and empty.
    auto nothing = calendar::fetch_agenda_at({}, 45, now, options);
    EXPECT_EQ(dravenor::json::dump(dravenor::json::to_value(nothing)), R"({"errors":[],"events":[]})");
}

TEST_F(CalendarPeers, AgendaKeepsTheEarliestEventsAndNamesTheCut) {
    std::int64_t now = at("20260301T120000Z");
    // 300 hourly rules from the window's start give 300 events an hour for 366 hours; the
    // three single events of the other feed lie on the fourth day.
    std::vector<std::string> hourly(300, "SUMMARY:Stunde\r\nDTSTART:20260301T000000Z\r\nRRULE:FREQ=HOURLY\r\n");
    std::string many = serve("hourly.ics", feed(hourly));
    std::string few = serve("few.ics", feed({"SUMMARY:Drei\r\nDTSTART:20260305T000000Z\r\n",
                                             "SUMMARY:Drei\r\nDTSTART:20260305T000000Z\r\n",
                                             "SUMMARY:Drei\r\nDTSTART:20260305T000000Z\r\n"}));
    auto agenda = calendar::fetch_agenda_at({subscription("Stündlich", many), subscription("Wenig", few)}, 45, now,
                                            options);
    // 300 rules over 366 hours give 109,800 instants. 333 full hours give 99,900, the first 97 of
    // hour 333 bring 99,997, and Wenig's 3 at hour 96 fill the cap; 109,800 - 99,997 = 9,803 are
    // named missing.
    ASSERT_EQ(agenda.events.size(), calendar::max_agenda_events);
    // 99,997 hourly events: 333 full hours and the first 97 rules of the next.
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{"Stündlich: Agenda auf 100000 Termine gekürzt, 9803 Termine "
                                                       "dieses Kalenders fehlen"}));
    // The last kept event starts in hour 333, counted from 1 March 00:00Z.
    EXPECT_EQ(agenda.events.back().start, at("20260301T000000Z") + 333 * hour);
    EXPECT_TRUE(std::is_sorted(agenda.events.begin(), agenda.events.end(),
                               [](const AgendaEvent& a, const AgendaEvent& b) { return a.start < b.start; }));
    std::size_t few_shown = 0;
    for (const auto& e : agenda.events) few_shown += e.calendar == "Wenig";
    EXPECT_EQ(few_shown, 3u);
}

TEST_F(CalendarPeers, AFeedOfMillionsOfEventsStaysWithinBoundedMemory) {
    std::int64_t now = at("20260301T120000Z");
    // 10,000 hourly rules, some 0.7 MB: 3,660,000 events before the cap.
    std::vector<std::string> hourly;
    for (int i = 0; i < 10'000; ++i)
        hourly.push_back("UID:" + std::to_string(i) + "\r\nSUMMARY:Stunde " + std::to_string(i) +
                         "\r\nDTSTART:20260301T000000Z\r\nRRULE:FREQ=HOURLY\r\n");
    std::string url = serve("huge.ics", feed(hourly));
    calendar::Agenda agenda;
    // peak_growth_kib reports the lambda's growth in KiB, which is turned into MiB here.
    long growth = dravenor::test_peers::peak_growth_kib([&] {
        agenda = calendar::fetch_agenda_at({subscription("Riesig", url)}, 45, now, options);
    }) / 1024;
    EXPECT_EQ(agenda.events.size(), calendar::max_agenda_events);
    EXPECT_LT(growth, 200) << "MiB";
    RecordProperty("growth_mib", static_cast<int>(growth));
    // The whole feed may or may not fit into its CPU budget on a loaded machine; the cut is
    // named either way.
    ASSERT_FALSE(agenda.errors.empty());
    // rfind(..., 0) == 0 checks only the prefix, because the count after it can vary.
    EXPECT_EQ(agenda.errors.back().rfind("Riesig: Agenda auf 100000 Termine gekürzt, ", 0), 0u) << agenda.errors.back();
    // A second message appears only when the CPU budget ran out, and then it comes before the cut.
    if (agenda.errors.size() == 2) {
        EXPECT_EQ(agenda.errors[0], "Riesig: " + calendar::out_of_time_text());
    }
}

TEST_F(CalendarPeers, CpuBudgetEndsAFeedThatWouldRunForMinutes) {
    std::int64_t now = at("20260301T120000Z");
    // libical searches every year up to its last one for a 30 February before it refuses such
    // a yearly rule: some 0.1 s of CPU for each of them.
    std::vector<std::string> events{"SUMMARY:Vorher\r\nDTSTART:20260302T100000Z\r\n"};
    for (int i = 0; i < 1'000; ++i)
        events.push_back("SUMMARY:Nie\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n");
    events.push_back("SUMMARY:Nachher\r\nDTSTART:20260303T100000Z\r\n");
    std::string slow = serve("never.ics", feed(events));
    std::string other = serve("other.ics", feed({"SUMMARY:Anderer\r\nDTSTART:20260304T100000Z\r\n"}));
    calendar::Agenda agenda;
    long growth = dravenor::test_peers::peak_growth_kib([&] {
        agenda = calendar::fetch_agenda_at({subscription("Jährlich", slow), subscription("Anders", other)}, 45, now,
                                           options);
    }) / 1024;
    EXPECT_LT(growth, 100) << "MiB";
    // Only the slow feed is cut, with its 3 s budget named. Vorher, read before the slow rules,
    // stays; Nachher, after them, is lost; the other feed is untouched.
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{
                                 "Jährlich: Rechenzeit für diesen Kalender aufgebraucht (3 s), weitere Termine fehlen"}));
    std::vector<std::string> titles;
    for (const auto& e : agenda.events) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Vorher", "Anderer"}));
}

TEST_F(CalendarPeers, HostileFeedsStayWithinTheirMemoryGoals) {
    std::int64_t now = at("20260301T120000Z");
    // One hourly event with a megabyte each of title and location: 366 occurrences of 2 MB.
    std::string texts = serve("texts.ics", feed({"SUMMARY:" + std::string(1'000'000, 'S') + "\r\nLOCATION:" +
                                                 std::string(1'000'000, 'L') +
                                                 "\r\nDTSTART:20260301T000000Z\r\nRRULE:FREQ=HOURLY\r\n"}));
    // Just under the body limit of nothing but line ends.
    std::string empty = serve("empty-lines.ics", "BEGIN:VCALENDAR\n" + std::string(10'400'000, '\n') +
                                                     "BEGIN:VEVENT\nDTSTART:20260302T100000Z\nEND:VEVENT\nEND:VCALENDAR\n");
    const struct {
        const char* name;
        std::vector<accounts::Calendar> calendars;
        long goal_mib;
        std::vector<std::string> errors;
        std::size_t events;
    } cases[] = {
        // 16 occurrences fit into the answer's 32 MiB.
        {"long texts", {subscription("Texte", texts)}, 256,
         {"Texte: Agenda auf 32 MiB Text gekürzt, 350 Termine dieses Kalenders fehlen"}, 16},
        {"empty lines", {subscription("Leer", empty)}, 256, {}, 1},
        {"four feeds of empty lines",
         {subscription("A", empty), subscription("B", empty), subscription("C", empty), subscription("D", empty)}, 512,
         {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calendar::Agenda agenda;
        std::size_t answer_bytes = 0;
        // What the router does with it: the agenda, its JSON value and the answer's text.
        long growth = dravenor::test_peers::peak_growth_kib([&] {
            agenda = calendar::fetch_agenda_at(c.calendars, 45, now, options);
            // The agenda's JSON text is part of what is measured, and its size must stay near
            // max_agenda_bytes.
            answer_bytes = dravenor::json::dump(dravenor::json::to_value(agenda)).size();
        }) / 1024;
        // A sanitizer's shadow memory and quarantine make resident sizes meaningless.
        if (dravenor::test_peers::resident_sizes_tell) EXPECT_LT(growth, c.goal_mib) << "MiB";
        // &c - cases is the index of the case.
        RecordProperty(std::string("growth_mib_") + std::to_string(&c - cases), static_cast<int>(growth));
        EXPECT_EQ(agenda.errors, c.errors);
        EXPECT_EQ(agenda.events.size(), c.events);
        EXPECT_LE(answer_bytes, calendar::max_agenda_bytes + 4096);
    }
}

// A feed server that holds every request until all of them have arrived (at most 10 s), then
// answers each path with its feed: fetched one after another, the first would time out.
class HeldFeeds {
public:
    // loopback_listener fills port_ with the bound port; the serving thread starts last, once
    // listener_ and port_ are set.
    explicit HeldFeeds(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
        listener_ = dravenor::test_peers::loopback_listener(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Joining waits until serve has answered every held connection, which happens at most about 10
    // s after construction.
    ~HeldFeeds() {
        thread_.join();
        close(listener_);
    }
    std::string url(std::size_t i) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(i) + ".ics"; }

private:
    // Accepts connections until each body has been requested or 10 s have passed, polling in 100
    // ms steps so the deadline is checked; then answers all held connections at once.
    void serve() {
        std::vector<std::pair<int, std::string>> held;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held.size() < bodies_.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the headers, or until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // In "GET /1.ics HTTP/1.1" the text between offset 5 and ".ics" is "1", the index of
            // the body.
            held.emplace_back(client, request.substr(5, request.find(".ics") - 5));
        }
        for (auto& [client, path] : held) {
            const std::string& body = bodies_.at(std::stoul(path));
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            // With MSG_NOSIGNAL, a client that has gone away gives an error instead of SIGPIPE.
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    std::vector<std::string> bodies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(CalendarPeers, FeedsAreFetchedTogetherAndMergedInSubscriptionOrder) {
    std::int64_t now = at("20260301T120000Z");
    std::vector<std::string> bodies;
    for (const char* title : {"Eins", "Zwei", "Drei"})
        bodies.push_back(feed({std::string("SUMMARY:") + title + "\r\nDTSTART:20260302T100000Z\r\n"}));
    // A 2 s stall limit. Fetched one by one, the first request would wait for the others and fail,
    // so success shows the feeds are fetched concurrently.
    options.stall_timeout = std::chrono::milliseconds(2000);
    HeldFeeds server(bodies);
    std::vector<accounts::Calendar> calendars{subscription("A", server.url(0)),
                                              subscription("Kaputt", peer->base() + "/status/404"),
                                              subscription("B", server.url(1)), subscription("C", server.url(2))};
    auto agenda = calendar::fetch_agenda_at(calendars, 45, now, options);
    EXPECT_EQ(agenda.errors, (std::vector<std::string>{"Kaputt: http status: 404"}));
    std::vector<std::string> order;
    for (const auto& e : agenda.events) order.push_back(e.calendar + "/" + e.title);
    // Equal starts keep subscription order, although the answers arrive together.
    EXPECT_EQ(order, (std::vector<std::string>{"A/Eins", "B/Zwei", "C/Drei"}));
}

TEST_F(CalendarPeers, AgendaWindowFollowsNow) {
    // Taken from the clock here, so the window is compared with 60 s of slack.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string url = serve("daily.ics", feed({"SUMMARY:Jeden Tag\r\nDTSTART:20200101T000000Z\r\nRRULE:FREQ=DAILY\r\n"}));
    auto agenda = calendar::fetch_agenda({subscription("Täglich", url)}, 3, options);
    EXPECT_TRUE(agenda.errors.empty());
    // Daily midnights in a window from 12 hours back to 3 days ahead: three or four of them.
    ASSERT_GE(agenda.events.size(), 3u);
    ASSERT_LE(agenda.events.size(), 4u);
    EXPECT_GE(agenda.events.front().start, now - 12 * hour - 60'000);
    EXPECT_LE(agenda.events.back().start, now + 3 * day + 60'000);
}

TEST_F(CalendarPeers, EventGoesToTheFirstWritableFeed) {
    // Canned answer for the writable feed's event path.
    can("/ICAL/Tok3n/event", 200, R"({"ok": true, "id": 7})");
    std::vector<accounts::Calendar> calendars{
        subscription("Abo", peer->base() + "/feeds/holidays.ics"),
        subscription("Mit Abfrage", peer->base() + "/ical/abc.ics?x=1"),
        subscription("Familie", peer->base() + "/ICAL/Tok3n.ICS"),
        subscription("Zweite", peer->base() + "/ical/second.ics"),
    };
    // A writable feed is a /ical/<token>.ics path matched in any case, without a query. Abo and
    // the URL with ?x=1 are passed over, Familie is used, and its token keeps its case in
    // /ICAL/Tok3n/event. A negative start is sent as is.
    auto created = calendar::create_calendar_event(calendars, "Znacht", -5000, 1773571200000, "", "", options);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(*created, "Familie");
    auto seen = requests_to("/ICAL/Tok3n/event");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    // Body keys are sorted, and an empty zone is sent as Europe/Zurich.
    EXPECT_EQ(seen[0]["body"], R"({"endMs":1773571200000,"note":"","startMs":-5000,"title":"Znacht","tz":"Europe/Zurich"})");

    // There is no canned answer for /ical/second/event, so the call fails, yet the log still shows
    // the zone and note that were sent.
    auto named = calendar::create_calendar_event({calendars[3]}, "T", 1, 2, "Notiz", "America/New_York", options);
    EXPECT_FALSE(named.ok());
    auto zone = requests_to("/ical/second/event");
    ASSERT_EQ(zone.size(), 1u);
    EXPECT_EQ(json::parse(zone[0]["body"].get<std::string>())["tz"], "America/New_York");
    EXPECT_EQ(json::parse(zone[0]["body"].get<std::string>())["note"], "Notiz");
}

TEST_F(CalendarPeers, EventAnswersThatAreNotSuccess) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Only status 200 with a JSON boolean ok of true succeeds, and ok false with a string error
    // returns that text. 404 and 503 give the http status text; the other statuses and bodies give
    // Kalender-Fehler with the status.
    const Case cases[] = {
        {201, R"({"ok": true})", "Kalender-Fehler 201"},
        {200, R"({"ok": "true"})", "Kalender-Fehler 200"},
        {200, R"({"ok": false, "error": "Kalender voll"})", "Kalender voll"},
        {202, R"({"error": 5})", "Kalender-Fehler 202"},
        {200, "kein JSON", "Kalender-Fehler 200"},
        {302, "", "Kalender-Fehler 302"},
        {404, R"({"error": "weg"})", "http status: 404"},
        {503, "", "http status: 503"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh token per case keeps the canned answers apart.
        std::string token = "case" + std::to_string(n++);
        can("/ical/" + token + "/event", c.status, c.body);
        auto created = calendar::create_calendar_event({subscription("K", peer->base() + "/ical/" + token + ".ics")},
                                                       "T", 0, 1, "", "", options);
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error(), c.error);
    }

    auto none = calendar::create_calendar_event({subscription("Abo", peer->base() + "/feeds/x.ics")}, "T", 0, 1, "",
                                                "", options);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(),
              "Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link (📅 Kalender).");
    // With no writable subscription, no request is sent.
    EXPECT_TRUE(requests_to("/feeds/x/event").empty());
}

}  // namespace
}  // namespace dravenor
