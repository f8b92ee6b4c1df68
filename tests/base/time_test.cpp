#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings.h"

namespace vorex {
namespace {

constexpr Duration kMaxDuration = Duration::max();
constexpr Duration kMinDuration = Duration::min();

TEST(Time, ZeroValueIsYearOneNotTheEpoch) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.Unix(), -Time::kUnixToInternal);
    EXPECT_NE(zero, Time::FromUnix(0));
    EXPECT_FALSE(Time::FromUnix(0).IsZero());
    EXPECT_EQ(zero.Year(), 1);
    EXPECT_EQ(zero.Month(), 1);
    EXPECT_EQ(zero.Day(), 1);
    EXPECT_EQ(zero.Weekday(), 1);  // a Monday in the proleptic Gregorian calendar
    EXPECT_EQ(Time::Date(1, 1, 1), zero);
}

TEST(Time, RFC3339RoundTrips) {
    struct Case {
        Time t;
        const char* text;
    } cases[] = {
        {Time{}, "0001-01-01T00:00:00Z"},
        {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
        {Time::FromUnix(1136214245, 123456700), "2006-01-02T15:04:05.1234567Z"},
        {Time::FromUnix(1136214245, 500000000), "2006-01-02T15:04:05.5Z"},
        {Time::FromUnix(1136214245, 1), "2006-01-02T15:04:05.000000001Z"},
        {Time::FromUnix(1136214245, 120000), "2006-01-02T15:04:05.00012Z"},
        {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
        {Time::FromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
        Result<Time> back = ParseRFC3339(c.text);
        ASSERT_TRUE(back.ok()) << c.text << ": " << back.err().Message();
        EXPECT_EQ(*back, c.t) << c.text;
    }
    EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
    EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z")->Unix(), 0);
    EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05.1234567Z")->Nanosecond(), 123456700);
}

TEST(Time, WholeSecondRFC3339DropsTheFraction) {
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1136214245, 999999999)), "2006-01-02T15:04:05Z");
    EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
}

TEST(Time, ParseRFC3339Offsets) {
    const Time want = Time::FromUnix(1136214245);  // 2006-01-02T15:04:05Z
    EXPECT_EQ(*ParseRFC3339("2006-01-02T16:04:05+01:00"), want);
    EXPECT_EQ(*ParseRFC3339("2006-01-02T07:34:05-07:30"), want);
    EXPECT_EQ(*ParseRFC3339("2006-01-02T15:04:05+00:00"), want);
    EXPECT_EQ(*ParseRFC3339("2006-01-02T15:04:05-00:00"), want);
    EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2006-01-02T00:30:00+01:00")), "2006-01-01T23:30:00Z");
    EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2006-01-02T15:04:05.25+02:00")), "2006-01-02T13:04:05.25Z");
}

TEST(Time, ParseRFC3339RejectsMalformedText) {
    const char* bad[] = {
        "",
        "2006-01-02",
        "2006-01-02T15:04:05",
        "2006-01-02 15:04:05Z",
        "2006-01-02t15:04:05Z",
        "2006-01-02T15:04:05z",
        "2006-1-02T15:04:05Z",
        "06-01-02T15:04:05Z",
        "2006-01-02T15:04:05.Z",
        "2006-01-02T15:04:05.1234567890Z",
        "2006-01-02T15:04:05+0100",
        "2006-01-02T15:04:05+01",
        "2006-01-02T15:04:05+24:00",
        "2006-01-02T15:04:05+01:60",
        "2006-01-02T15:04:05Zjunk",
        "2006-13-02T15:04:05Z",
        "2006-00-02T15:04:05Z",
        "2006-01-00T15:04:05Z",
        "2006-01-32T15:04:05Z",
        "2006-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2006-04-31T00:00:00Z",
        "2006-01-02T24:00:00Z",
        "2006-01-02T15:60:00Z",
        "2006-01-02T15:04:60Z",
    };
    for (const char* s : bad) {
        Result<Time> r = ParseRFC3339(s);
        ASSERT_FALSE(r.ok()) << s;
        EXPECT_TRUE(HasPrefix(r.err().Message(), "parsing time " + quote(s) + ": ")) << r.err().Message();
    }
    EXPECT_TRUE(ParseRFC3339("2004-02-29T00:00:00Z").ok());
    EXPECT_TRUE(ParseRFC3339("2000-02-29T00:00:00Z").ok());
}

TEST(Time, CalendarFields) {
    struct Case {
        int64_t unix;
        int year, month, day, hour, minute, second, weekday;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {-62135596800, 1, 1, 1, 0, 0, 0, 1},
        {1136214245, 2006, 1, 2, 15, 4, 5, 1},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        {-2208988800, 1900, 1, 1, 0, 0, 0, 1},
        {4107542400, 2100, 3, 1, 0, 0, 0, 1},
        {-11670955200, 1600, 2, 29, 12, 0, 0, 2},
        {-62035891200, 4, 2, 29, 0, 0, 0, 0},
        {253402300799, 9999, 12, 31, 23, 59, 59, 5},
        {-1, 1969, 12, 31, 23, 59, 59, 3},
    };
    for (const auto& c : cases) {
        Time t = Time::FromUnix(c.unix);
        EXPECT_EQ(t.Year(), c.year) << c.unix;
        EXPECT_EQ(t.Month(), c.month) << c.unix;
        EXPECT_EQ(t.Day(), c.day) << c.unix;
        EXPECT_EQ(t.Hour(), c.hour) << c.unix;
        EXPECT_EQ(t.Minute(), c.minute) << c.unix;
        EXPECT_EQ(t.Second(), c.second) << c.unix;
        EXPECT_EQ(t.Weekday(), c.weekday) << c.unix;
        EXPECT_EQ(Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second), t) << c.unix;
    }
}

TEST(Time, CalendarIsConsistentAcrossAllYears) {
    // Every 13th day from year 1 to 9999: fields and Date agree, days advance by one.
    const int64_t first = Time::Date(1, 1, 1).Unix() / 86400;
    const int64_t last = Time::Date(9999, 12, 31).Unix() / 86400;
    int prevWeekday = -1;
    for (int64_t day = first; day <= last; day += 13) {
        Time t = Time::FromUnix(day * 86400 + 3661);
        ASSERT_EQ(Time::Date(t.Year(), t.Month(), t.Day(), 1, 1, 1), t) << day;
        if (prevWeekday >= 0) {
            ASSERT_EQ(t.Weekday(), (prevWeekday + 13) % 7) << day;
        }
        prevWeekday = t.Weekday();
    }
}

TEST(Time, DateNormalisesOutOfRangeFields) {
    EXPECT_EQ(Time::Date(2006, 13, 1), Time::Date(2007, 1, 1));
    EXPECT_EQ(Time::Date(2006, 0, 1), Time::Date(2005, 12, 1));
    EXPECT_EQ(Time::Date(2006, 3, 0), Time::Date(2006, 2, 28));
    EXPECT_EQ(Time::Date(2004, 2, 30), Time::Date(2004, 3, 1));
    EXPECT_EQ(Time::Date(2006, 1, 1, 0, 0, 60), Time::Date(2006, 1, 1, 0, 1, 0));
    EXPECT_EQ(Time::Date(2006, 1, 1, 24), Time::Date(2006, 1, 2));
    EXPECT_EQ(Time::Date(2006, 1, 1, 0, 0, 0, 1500000000),
              Time::FromUnix(Time::Date(2006, 1, 1).Unix() + 1, 500000000));
}

TEST(Time, HTTPDate) {
    EXPECT_EQ(FormatHTTPDate(Time::FromUnix(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
    EXPECT_EQ(FormatHTTPDate(Time{}), "Mon, 01 Jan 0001 00:00:00 GMT");
    EXPECT_EQ(FormatHTTPDate(Time::FromUnix(784111777, 999)), "Sun, 06 Nov 1994 08:49:37 GMT");

    const Time t1994 = Time::FromUnix(784111777);
    struct Case {
        const char* text;
        Time want;
    } good[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},
        {"Sun Nov  6 08:49:37 1994", t1994},
        {"Mon, 02 Jan 2006 15:04:05 GMT", Time::FromUnix(1136214245)},
        {"Monday, 02-Jan-06 15:04:05 GMT", Time::FromUnix(1136214245)},
        {"Sat Nov 26 08:49:37 1994", Time::Date(1994, 11, 26, 8, 49, 37)},
    };
    for (const auto& c : good) {
        Result<Time> r = ParseHTTPDate(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Message();
        EXPECT_EQ(*r, c.want) << c.text;
    }
    for (const char* s :
         {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37",
          "Sun, 31 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 NOV 1994 08:49:37 GMT",
          "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
        Result<Time> r = ParseHTTPDate(s);
        ASSERT_FALSE(r.ok()) << s;
        EXPECT_TRUE(HasPrefix(r.err().Message(), "parsing time " + quote(s))) << r.err().Message();
    }
}

TEST(Time, ISO8601BasicAndDate) {
    Time t = Time::FromUnix(1136214245, 999);
    EXPECT_EQ(FormatISO8601Basic(t), "20060102T150405Z");
    EXPECT_EQ(FormatDate(t), "20060102");
    EXPECT_EQ(FormatISO8601Basic(Time{}), "00010101T000000Z");
    EXPECT_EQ(*ParseISO8601Basic("20060102T150405Z"), Time::FromUnix(1136214245));
    for (const char* s : {"", "20060102T150405", "2006-01-02T15:04:05Z", "20061302T150405Z",
                          "20060102T250405Z", "20060102T150405Zx", "2006010T150405Z"}) {
        Result<Time> r = ParseISO8601Basic(s);
        ASSERT_FALSE(r.ok()) << s;
        EXPECT_TRUE(HasPrefix(r.err().Message(), "parsing time " + quote(s))) << r.err().Message();
    }
}

TEST(Time, ISO8601MillisecondsAreCutNotRounded) {
    const Time epoch = Time::FromUnix(0);
    EXPECT_EQ(FormatISO8601Millis(Time::FromUnix(1563859080)), "2019-07-23T05:18:00.000Z");
    EXPECT_EQ(FormatISO8601Millis(Time::FromUnix(1563859080, 999999999)), "2019-07-23T05:18:00.999Z");
    EXPECT_EQ(FormatISO8601Millis(Time::FromUnix(1563859080, 1500000)), "2019-07-23T05:18:00.001Z");
    EXPECT_EQ(FormatISO8601Millis(epoch.Add(-1ns)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(FormatISO8601Millis(Time{}), "0001-01-01T00:00:00.000Z");
}

TEST(Time, AddSubTruncate) {
    const Time epoch = Time::FromUnix(0);
    Time t = epoch.Add(1500ms);
    EXPECT_EQ(t.Unix(), 1);
    EXPECT_EQ(t.Nanosecond(), 500000000);
    EXPECT_EQ(FormatRFC3339Nano(epoch.Add(-1ns)), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(epoch.Add(-1500ms), Time::FromUnix(-2, 500000000));
    EXPECT_EQ(t.Sub(epoch), 1500ms);
    EXPECT_EQ(epoch.Sub(t), -1500ms);
    EXPECT_EQ(t.Add(t.Sub(epoch)).Sub(t), 1500ms);
    EXPECT_TRUE(epoch.Before(t));
    EXPECT_TRUE(t.After(epoch));
    EXPECT_TRUE(t.Equal(Time::FromUnixNano(1500000000)));
    EXPECT_EQ(t.UnixNano(), 1500000000);

    // The span from year 1 to now does not fit a Duration: it saturates.
    EXPECT_EQ(Time{}.Sub(epoch), kMinDuration);
    EXPECT_EQ(epoch.Sub(Time{}), kMaxDuration);

    const Time noon = Time::FromUnix(1136214245, 123);  // 2006-01-02T15:04:05Z
    EXPECT_EQ(FormatRFC3339Nano(noon.Truncate(1h)), "2006-01-02T15:00:00Z");
    EXPECT_EQ(FormatRFC3339Nano(noon.Truncate(1s)), "2006-01-02T15:04:05Z");
    EXPECT_EQ(FormatRFC3339Nano(noon.Truncate(100ns)), "2006-01-02T15:04:05.0000001Z");
    EXPECT_EQ(noon.Truncate(0ns), noon);
    EXPECT_EQ(noon.Truncate(-1s), noon);
    EXPECT_EQ(Time{}.Truncate(24h), Time{});
    // Multiples count from the zero time, a Monday: weeks truncate to Mondays.
    EXPECT_EQ(FormatRFC3339(Time::Date(2006, 1, 4, 12).Truncate(7 * 24h)), "2006-01-02T00:00:00Z");
    // Before year 1 the remainder is still taken downwards.
    EXPECT_EQ(Time{}.Add(-1s).Truncate(1min), Time{}.Add(-1min));
}

TEST(Time, SystemClockConversion) {
    using std::chrono::system_clock;
    EXPECT_EQ(Time::FromSystem(system_clock::time_point{}), Time::FromUnix(0));
    EXPECT_EQ(Time::FromSystem(system_clock::time_point{} + 1500ms), Time::FromUnix(1, 500000000));
    EXPECT_EQ(Time::FromSystem(system_clock::time_point{} - 1ns), Time::FromUnix(-1, 999999999));
    Time now = UTCNow();
    EXPECT_GE(now.Year(), 2024);
    EXPECT_FALSE(now.Before(Time::FromSystem(system_clock::now() - 1h)));
}

TEST(Duration, String) {
    struct Case {
        Duration d;
        const char* text;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {2200us, "2.2ms"},
        {300ms, "300ms"},
        {3300ms, "3.3s"},
        {1s, "1s"},
        {65s, "1m5s"},
        {4min + 5001ms, "4m5.001s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {5h + 6min + 7001ms, "5h6m7.001s"},
        {8min + 1ns, "8m0.000000001s"},
        {-1500ms, "-1.5s"},
        {-1ns, "-1ns"},
        {kMaxDuration, "2562047h47m16.854775807s"},
        {kMinDuration, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.text);
}

TEST(Duration, Parse) {
    struct Case {
        const char* text;
        Duration want;
    } cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"+0", 0ns},
        {"0s", 0ns},
        {"5s", 5s},
        {"1478s", 1478s},
        {"-5s", -5s},
        {"+5s", 5s},
        {"5.0s", 5s},
        {"5.6s", 5600ms},
        {"5.s", 5s},
        {".5s", 500ms},
        {"1.004s", 1004ms},
        {"100.00100s", 100001ms},
        {"10ns", 10ns},
        {"11us", 11us},
        {"12\u00b5s", 12us},
        {"12\u03bcs", 12us},
        {"13ms", 13ms},
        {"15m", 15min},
        {"16h", 16h},
        {"3h30m", 3h + 30min},
        {"10.5s4m", 4min + 10500ms},
        {"-2m3.4s", -(2min + 3400ms)},
        {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
        {"39h9m14.425s", 39h + 9min + 14425ms},
        {"52763797000ns", 52763797000ns},
        {"0.3333333333333333333h", 20min},
        {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
        {"9223372036854775807ns", kMaxDuration},
        {"9223372036854775.807us", kMaxDuration},
        {"9223372036s854ms775us807ns", kMaxDuration},
        {"-9223372036854775808ns", kMinDuration},
        {"-9223372036854775.808us", kMinDuration},
        {"-2562047h47m16.854775808s", kMinDuration},
        {"0.100000000000000000000h", 6min},
        {"0.830103483285477580700h", 49min + 48s + 372539827ns},
    };
    for (const auto& c : cases) {
        Result<Duration> r = ParseDuration(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Message();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(Duration, ParseErrorsNameTheText) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"", R"(time: invalid duration "")"},
        {"x", R"(time: invalid duration "x")"},
        {"-", R"(time: invalid duration "-")"},
        {"s", R"(time: invalid duration "s")"},
        {".", R"(time: invalid duration ".")"},
        {"-.", R"(time: invalid duration "-.")"},
        {".s", R"(time: invalid duration ".s")"},
        {"+.s", R"(time: invalid duration "+.s")"},
        {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
        {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
        {"3", R"(time: missing unit in duration "3")"},
        {"1h3", R"(time: missing unit in duration "1h3")"},
        {"1d", R"(time: unknown unit "d" in duration "1d")"},
        {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
        {"3000000h", R"(time: invalid duration "3000000h")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
        {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
    };
    for (const auto& c : cases) {
        Result<Duration> r = ParseDuration(c.text);
        ASSERT_FALSE(r.ok()) << c.text << " gave " << DurationString(*r);
        EXPECT_EQ(r.err().Message(), c.err);
    }
}

TEST(Duration, StringParsesBack) {
    for (Duration d :
         std::initializer_list<Duration>{0ns, 1ns, 1500ns, 300ms, 65s, 1h + 2min + 3500ms, -1500ms, 24h * 365,
                                         kMaxDuration, kMinDuration, Duration(123456789012345)}) {
        Result<Duration> r = ParseDuration(DurationString(d));
        ASSERT_TRUE(r.ok()) << DurationString(d);
        EXPECT_EQ(*r, d) << DurationString(d);
    }
}

}  // namespace
}  // namespace vorex
