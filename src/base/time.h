// Time and Duration.
//
// `Time` is a point in time in UTC with nanosecond precision. Its zero value
// (`Time{}`) is 0001-01-01T00:00:00Z, distinct from the Unix epoch, and is
// what "no time" means in records. `Duration` is std::chrono::nanoseconds.
//
// Thread safety: values; safe to share.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
public:
    // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
    static constexpr int64_t kUnixToInternal = 62135596800;

    constexpr Time() = default;
    static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
        sec += nsec / 1000000000;
        nsec %= 1000000000;
        if (nsec < 0) {
            nsec += 1000000000;
            --sec;
        }
        Time t;
        t.sec_ = sec + kUnixToInternal;
        t.nsec_ = static_cast<int32_t>(nsec);
        return t;
    }
    static constexpr Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
    static Time FromSystem(std::chrono::system_clock::time_point tp);
    // The UTC time of a calendar date. Out-of-range fields carry over the way
    // calendar arithmetic does: month 13 is January of the next year, day 0 the
    // last day of the month before, second 60 the next minute.
    static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int64_t nsec = 0);

    constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
    constexpr int64_t Unix() const { return sec_ - kUnixToInternal; }
    // Nanoseconds since the Unix epoch (overflows outside years 1678..2262).
    constexpr int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
    constexpr int32_t Nanosecond() const { return nsec_; }

    Time Add(Duration d) const;
    // this - other; saturates at the Duration range.
    Duration Sub(Time other) const;
    // Rounded down to a multiple of d since the zero time.
    Time Truncate(Duration d) const;
    bool Before(Time o) const { return *this < o; }
    bool After(Time o) const { return *this > o; }
    bool Equal(Time o) const { return *this == o; }

    // Calendar fields, UTC.
    int Year() const;
    int Month() const;  // 1..12
    int Day() const;    // 1..31
    int Hour() const;
    int Minute() const;
    int Second() const;
    int Weekday() const;  // 0 = Sunday

    constexpr auto operator<=>(const Time&) const = default;

private:
    int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
    int32_t nsec_ = 0;  // [0, 1e9)
};

// The current time.
Time UTCNow();

// Text forms. Formatting never fails; parsing reports the offending text.
std::string FormatRFC3339(Time t);              // "2006-01-02T15:04:05Z" (whole seconds)
std::string FormatRFC3339Nano(Time t);          // up to nine fraction digits, trailing zeros trimmed
std::string FormatISO8601Millis(Time t);        // "2006-01-02T15:04:05.000Z" (milliseconds, cut)
std::string FormatHTTPDate(Time t);             // "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 1123)
std::string FormatISO8601Basic(Time t);         // "20060102T150405Z"
std::string FormatDate(Time t);                 // "20060102"
Result<Time> ParseRFC3339(std::string_view s);  // accepts fractions and numeric offsets
// The HTTP date; also the two obsolete forms HTTP readers must accept:
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
Result<Time> ParseHTTPDate(std::string_view s);
Result<Time> ParseISO8601Basic(std::string_view s);

// Duration text in the usual compact form: "1h2m3.5s", "300ms", "1.5µs", "0s".
std::string DurationString(Duration d);
// Parses that form: a sequence of decimal numbers with optional fraction and a
// unit each (ns, us, µs, ms, s, m, h), with an optional sign.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vorex
