/*
 * Converts between a count of seconds and nanoseconds, calendar fields in UTC, and text, and turns
 * durations into text and back. A formatter breaks the time down once through fieldsOf and appends
 * padded numbers. A parser walks the text with a Scanner and hands the fields to makeTime, which
 * checks their ranges before Time::Date counts the days. Division that rounds down instead of
 * toward zero keeps times before 1970 right. Duration text is written from its last character
 * backwards, and is parsed as an unsigned magnitude so that the most negative value fits.
 */
#include "base/time.h"

#include <array>
#include <limits>

#include "base/strings.h"

namespace vorex {

namespace {

// Wide enough for any Time in nanoseconds; the extension keeps -Wpedantic quiet.
__extension__ typedef __int128 Int128;

// Unix time has no leap seconds, so a plain division by this splits a time into its day and the
// second of that day.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Sunday comes first so that the index equals Weekday(). The short forms are the first three
// letters of these names.
constexpr std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where C++ rounds toward zero: one is taken off when there is a remainder and the
// signs differ. floorDiv(-1, 86400) is 0 - 1 = -1, the day before the epoch. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
// For a positive b the result lies in [0, b): floorMod(-1, 7) is -1 + 7 = 6.
int64_t floorMod(int64_t a, int64_t b) {
    return a - floorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date; exact for every year,
// unlike timegm, which fails before 1900 on some systems and for year 1.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, which puts the leap day last, so January and February belong
    // to the year before.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;                                    // [0, 399]
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
    // April (155 / 5) and 61 for May (308 / 5).
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365] for valid days
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    // 400 years have 146097 days, and 719468 is the distance from 0000-03-01 to the epoch. For
    // 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil: it undoes the shift to March-based years and takes the era, year,
// month and day off in turn.
Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, doe = 146096,
    // this gives (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400, a
    // year past the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March, so 10 and 11 are January and February, which the return below moves
    // into the next calendar year.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The month must be in 1..12 because it indexes the table; makeTime checks it before calling.
int daysIn(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The broken-down UTC fields of a time.
struct Broken {
    Civil date;
    int hour, minute, second;
    int weekday;
    int32_t nsec;
};

// Rounding the day down keeps the second of the day in 0..86399 for times before the epoch too: -1
// becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
Broken fieldsOf(Time t) {
    const int64_t unix = t.Unix();
    const int64_t days = floorDiv(unix, kSecondsPerDay);
    const int64_t secs = unix - days * kSecondsPerDay;
    Broken f;
    f.date = civilFromDays(days);
    f.hour = static_cast<int>(secs / 3600);
    f.minute = static_cast<int>(secs / 60 % 60);
    f.second = static_cast<int>(secs % 60);
    // Day 0 gives 4, Thursday. floorMod keeps earlier days in 0..6 as well: day -5 gives 6, a
    // Saturday.
    f.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
    f.nsec = t.Nanosecond();
    return f;
}

// Appends v with at least `width` digits: 7 at width 2 is "07", while a longer number is written
// in full. A minus sign comes on top of the width, so -5 at width 4 is "-0005".
void appendDigits(std::string& out, int64_t v, int width) {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char buf[24];
    int n = 0;
    // Digits come out lowest first and are copied in reverse below. The loop runs at least once so
    // that zero yields a digit.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += buf[--n];
}

void appendDate(std::string& out, const Civil& d, bool dashes) {
    appendDigits(out, d.year, 4);
    if (dashes) out += '-';
    appendDigits(out, d.month, 2);
    if (dashes) out += '-';
    appendDigits(out, d.day, 2);
}

void appendClock(std::string& out, const Broken& f, bool colons) {
    appendDigits(out, f.hour, 2);
    if (colons) out += ':';
    appendDigits(out, f.minute, 2);
    if (colons) out += ':';
    appendDigits(out, f.second, 2);
}

// A reader over the text being parsed; every method consumes on success only.
class Scanner {
public:
    // Holds a view, so the text must outlive the scanner.
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return s_.empty(); }
    bool lit(std::string_view l) {
        if (!s_.starts_with(l)) return false;
        s_.remove_prefix(l.size());
        return true;
    }
    // Exactly n decimal digits.
    bool digits(int n, int& out) {
        // Checked first, so the loop never reads past the end. The text is cut only after every
        // digit has passed.
        if (s_.size() < static_cast<size_t>(n)) return false;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            char c = s_[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        s_.remove_prefix(n);
        out = v;
        return true;
    }
    // One of the names (compared exactly); gives its index.
    template <size_t N>
    bool name(const std::array<const char*, N>& names, size_t len, int& out) {
        // A non-zero len compares just that many leading letters, so 3 matches "Mon" for Monday.
        // The index starts at 0, which is why callers add one to a month.
        for (size_t i = 0; i < N; ++i) {
            std::string_view n(names[i]);
            if (len) n = n.substr(0, len);
            if (lit(n)) {
                out = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // Looks without consuming; an empty rest reads as '\0', which matches no sign or digit.
    char peek() const { return s_.empty() ? '\0' : s_[0]; }
    // Up to nine digits after a '.', as nanoseconds; false when a '.' has none
    // or more than nine follow.
    bool fraction(int32_t& nsec) {
        // A missing fraction is a success with zero nanoseconds, so callers need not test for one.
        nsec = 0;
        if (!lit(".")) return true;
        int n = 0;
        while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') {
            // The tenth digit fails before it is added, which keeps nsec below 1e9 and within 32
            // bits.
            if (++n > 9) return false;
            nsec = nsec * 10 + (s_[0] - '0');
            s_.remove_prefix(1);
        }
        // Scales to nine digits: ".5" has n = 1, so 5 is multiplied by ten eight times and becomes
        // 500000000.
        for (int i = n; i < 9; ++i) nsec *= 10;
        return n > 0;
    }

private:
    std::string_view s_;
};

Error timeError(std::string_view s, std::string_view reason) {
    return Error::New("parsing time " + quote(s) + ": " + std::string(reason));
}

// Checks the field ranges and builds the time; `offset` is seconds east of UTC.
Result<Time> makeTime(std::string_view s, int year, int month, int day, int hour, int minute, int second,
                      int32_t nsec, int offset = 0) {
    // The month goes first because daysIn indexes a table with it. The clock fields need no lower
    // bound, since they come from Scanner::digits, which reads no sign. A second of 60 is refused.
    if (month < 1 || month > 12) return timeError(s, "month out of range");
    if (day < 1 || day > daysIn(month, year)) return timeError(s, "day out of range");
    if (hour > 23) return timeError(s, "hour out of range");
    if (minute > 59) return timeError(s, "minute out of range");
    if (second > 59) return timeError(s, "second out of range");
    // Time::Date would silently carry fields that are out of range, hence the checks above. East
    // of UTC is ahead of it, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
    return Time::Date(year, month, day, hour, minute, second, nsec).Add(std::chrono::seconds(-offset));
}

// "15:04:05"
bool clock(Scanner& sc, int& h, int& m, int& s) {
    // Stops at the first mismatch, leaving later fields unset, so callers may read them only on
    // true. Two digits are required: "5:04:05" fails.
    return sc.digits(2, h) && sc.lit(":") && sc.digits(2, m) && sc.lit(":") && sc.digits(2, s);
}

// Appends the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) at the end of buf; returns the start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
    // Digits are taken from the low end and skipped until one is not zero. With v = 1500000000 and
    // prec = 9, eight zeros are dropped, ".5" is written and v is left at 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

// Writes v so that it ends just before w and returns the new start. Zero still gives "0".
size_t fmtInt(char* buf, size_t w, uint64_t v) {
    do {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    return w;
}

Error durationError(std::string_view s) {
    return Error::New("time: invalid duration " + quote(s));
}

}  // namespace

// ---- Time --------------------------------------------------------------------

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
    // Floor, not a cast, keeps the remainder non-negative before the epoch: half a second before
    // it is second -1 plus 500000000 ns.
    auto since = tp.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return FromUnix(secs.count(), nsec.count());
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int64_t nsec) {
    // Normalise the month first: the day arithmetic below is linear in the day.
    int64_t m0 = static_cast<int64_t>(month) - 1;
    // Month 13 has m0 = 12, giving the next year and month 1; month 0 has m0 = -1, giving the year
    // before and month 12.
    int64_t y = year + floorDiv(m0, 12);
    int64_t m = floorMod(m0, 12) + 1;
    // Counting from the first of the month lets any day value carry: day 0 is one day before the
    // first.
    int64_t days = daysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
    // The fields are widened to 64 bits before multiplying, so large values do not overflow int.
    int64_t secs = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    return FromUnix(secs, nsec);
}

Time Time::Add(Duration d) const {
    int64_t ns = d.count();
    int64_t sec = sec_ + ns / kNanosPerSecond;
    // Both parts of ns have its sign and the remainder is below a second in size, so nsec lies
    // between -1e9 and 2e9 and a single carry is enough. Adding -1 ns to a whole second gives the
    // second before and 999999999.
    int64_t nsec = nsec_ + ns % kNanosPerSecond;
    if (nsec >= kNanosPerSecond) {
        ++sec;
        nsec -= kNanosPerSecond;
    } else if (nsec < 0) {
        --sec;
        nsec += kNanosPerSecond;
    }
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
}

Duration Time::Sub(Time other) const {
    // The product needs more than 64 bits once the times are about 292 years apart, as with a zero
    // Time and a present-day one, so it is computed wide and then clamped.
    Int128 ns = (static_cast<Int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
    if (ns > std::numeric_limits<int64_t>::max()) return Duration::max();
    if (ns < std::numeric_limits<int64_t>::min()) return Duration::min();
    return Duration(static_cast<int64_t>(ns));
}

Time Time::Truncate(Duration d) const {
    // A zero or negative step leaves the time as it is, which also avoids dividing by zero.
    if (d.count() <= 0) return *this;
    Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
    Int128 r = total % d.count();
    // The remainder of a time before year 1 is negative; adding d makes the subtraction below
    // round down there too. r is less than d, so it fits in a Duration.
    if (r < 0) r += d.count();
    return Add(Duration(-static_cast<int64_t>(r)));
}

// This and the accessors below each break the time down again; code that needs several fields does
// better with one fieldsOf, as the formatters do.
int Time::Year() const {
    return static_cast<int>(fieldsOf(*this).date.year);
}
int Time::Month() const {
    return fieldsOf(*this).date.month;
}
int Time::Day() const {
    return fieldsOf(*this).date.day;
}
int Time::Hour() const {
    return fieldsOf(*this).hour;
}
int Time::Minute() const {
    return fieldsOf(*this).minute;
}
int Time::Second() const {
    return fieldsOf(*this).second;
}
int Time::Weekday() const {
    return fieldsOf(*this).weekday;
}

Time UTCNow() {
    return Time::FromSystem(std::chrono::system_clock::now());
}

// ---- text forms --------------------------------------------------------------

std::string FormatRFC3339(Time t) {
    // The nanoseconds are dropped, not rounded, so 59.9 s prints as 59.
    Broken f = fieldsOf(t);
    std::string out;
    out.reserve(20);
    appendDate(out, f.date, true);
    out += 'T';
    appendClock(out, f, true);
    out += 'Z';
    return out;
}

std::string FormatRFC3339Nano(Time t) {
    Broken f = fieldsOf(t);
    std::string out;
    out.reserve(30);
    appendDate(out, f.date, true);
    out += 'T';
    appendClock(out, f, true);
    if (f.nsec != 0) {
        // Ten bytes hold the point and nine digits. fmtFrac fills them from the end, and the used
        // part starts at `start`.
        char buf[10];
        uint64_t v = static_cast<uint64_t>(f.nsec);
        size_t start = fmtFrac(buf, sizeof buf, v, 9);
        out.append(buf + start, sizeof buf - start);
    }
    out += 'Z';
    return out;
}

std::string FormatISO8601Millis(Time t) {
    Broken f = fieldsOf(t);
    std::string out;
    out.reserve(24);
    appendDate(out, f.date, true);
    out += 'T';
    appendClock(out, f, true);
    out += '.';
    // Cuts to milliseconds and pads them: 1999999 ns becomes "001".
    appendDigits(out, f.nsec / 1000000, 3);
    out += 'Z';
    return out;
}

std::string FormatHTTPDate(Time t) {
    Broken f = fieldsOf(t);
    std::string out;
    out.reserve(29);
    // Takes the first three letters of the full name. The tables are fixed English, as HTTP
    // requires, whatever the locale.
    out.append(kDayNames[f.weekday], 3);
    out += ", ";
    appendDigits(out, f.date.day, 2);
    out += ' ';
    out += kMonthNames[f.date.month - 1];
    out += ' ';
    appendDigits(out, f.date.year, 4);
    out += ' ';
    appendClock(out, f, true);
    out += " GMT";
    return out;
}

std::string FormatISO8601Basic(Time t) {
    Broken f = fieldsOf(t);
    std::string out;
    out.reserve(16);
    appendDate(out, f.date, false);
    out += 'T';
    appendClock(out, f, false);
    out += 'Z';
    return out;
}

std::string FormatDate(Time t) {
    std::string out;
    out.reserve(8);
    appendDate(out, fieldsOf(t).date, false);
    return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
    Scanner sc(s);
    int year, month, day, hour, minute, second;
    int32_t nsec;
    // The fields have fixed widths and the letters must be upper case. The chain stops at the
    // first mismatch, so all fields are set once it has passed.
    if (!(sc.digits(4, year) && sc.lit("-") && sc.digits(2, month) && sc.lit("-") && sc.digits(2, day) &&
          sc.lit("T") && clock(sc, hour, minute, second) && sc.fraction(nsec))) {
        return timeError(s, "not in RFC 3339 form");
    }
    int offset = 0;
    if (!sc.lit("Z")) {
        // Read before lit consumes the sign, since lit does not tell which one matched.
        char sign = sc.peek();
        int oh, om;
        if (!((sc.lit("+") || sc.lit("-")) && sc.digits(2, oh) && sc.lit(":") && sc.digits(2, om))) {
            return timeError(s, "not in RFC 3339 form");
        }
        if (oh > 23 || om > 59) return timeError(s, "time zone offset out of range");
        // "-05:30" gives -(18000 + 1800) = -19800, which makeTime subtracts, moving the time 5.5
        // hours later.
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    if (!sc.done()) return timeError(s, "extra text after the time");
    return makeTime(s, year, month, day, hour, minute, second, nsec, offset);
}

Result<Time> ParseHTTPDate(std::string_view s) {
    // Each form gets a fresh Scanner because a failed try may have consumed part of the text. Once
    // a form fits, its result is final, even if a field is out of range. wd only carries the
    // scanner past the day name.
    int wd, day, month, year, hour, minute, second;
    {
        // "Mon, 02 Jan 2006 15:04:05 GMT"
        Scanner sc(s);
        if (sc.name(kDayNames, 3, wd) && sc.lit(", ") && sc.digits(2, day) && sc.lit(" ") &&
            sc.name(kMonthNames, 0, month) && sc.lit(" ") && sc.digits(4, year) && sc.lit(" ") &&
            clock(sc, hour, minute, second) && sc.lit(" GMT") && sc.done()) {
            return makeTime(s, year, month + 1, day, hour, minute, second, 0);
        }
    }
    {
        // "Monday, 02-Jan-06 15:04:05 GMT": two-digit years from 69 are 19xx.
        Scanner sc(s);
        if (sc.name(kDayNames, 0, wd) && sc.lit(", ") && sc.digits(2, day) && sc.lit("-") &&
            sc.name(kMonthNames, 0, month) && sc.lit("-") && sc.digits(2, year) && sc.lit(" ") &&
            clock(sc, hour, minute, second) && sc.lit(" GMT") && sc.done()) {
            // 69 becomes 1969 and 68 becomes 2068.
            return makeTime(s, year + (year >= 69 ? 1900 : 2000), month + 1, day, hour, minute, second, 0);
        }
    }
    {
        // "Mon Jan  2 15:04:05 2006": the day is space-padded.
        Scanner sc(s);
        // After the separating space comes either another space and one digit, or two digits.
        if (sc.name(kDayNames, 3, wd) && sc.lit(" ") && sc.name(kMonthNames, 0, month) && sc.lit(" ") &&
            ((sc.lit(" ") && sc.digits(1, day)) || sc.digits(2, day)) && sc.lit(" ") &&
            clock(sc, hour, minute, second) && sc.lit(" ") && sc.digits(4, year) && sc.done()) {
            return makeTime(s, year, month + 1, day, hour, minute, second, 0);
        }
    }
    return timeError(s, "not an HTTP date");
}

Result<Time> ParseISO8601Basic(std::string_view s) {
    Scanner sc(s);
    int year, month, day, hour, minute, second;
    if (!(sc.digits(4, year) && sc.digits(2, month) && sc.digits(2, day) && sc.lit("T") &&
          sc.digits(2, hour) && sc.digits(2, minute) && sc.digits(2, second) && sc.lit("Z") && sc.done())) {
        return timeError(s, "not in ISO 8601 basic form");
    }
    return makeTime(s, year, month, day, hour, minute, second, 0);
}

// ---- durations -----------------------------------------------------------------

std::string DurationString(Duration d) {
    // Largest duration is "2562047h47m16.854775807s".
    char buf[32];
    // The buffer is filled from the end because the smallest unit is worked out first; w is the
    // start of the text so far.
    size_t w = sizeof buf;
    const int64_t n = d.count();
    // Negation in unsigned arithmetic also covers the most negative value.
    uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
    if (u < static_cast<uint64_t>(kNanosPerSecond)) {
        // Below a second the unit shrinks with the value: "1.2ms", "5µs", "7ns".
        int prec;
        buf[--w] = 's';
        if (u == 0) return "0s";
        if (u < 1000) {
            prec = 0;
            buf[--w] = 'n';
        } else if (u < 1000000) {
            prec = 3;
            // The two bytes go in reversed, since the buffer is filled backwards.
            buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        // 1500 ns has prec 3: fmtFrac writes ".5" and leaves 1, giving "1.5µs".
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = fmtFrac(buf, w, u, 9);
        // For 3723.5 s the fraction is already out and u is 3723: 3 s are written, then 62 % 60 =
        // 2 m, then 1 h, giving "1h2m3.5s". Smaller units stay once a larger one exists, so an
        // hour is "1h0m0s".
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            // Hours are the largest unit: days vary in length.
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (n < 0) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
    // 2^63 is the magnitude of the most negative Duration and one more than the largest positive
    // one, so the sum may reach it and the sign decides at the end.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    const std::string_view orig = s;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number allowed without a unit, with or without a sign.
    if (s == "0") return Duration(0);
    if (s.empty()) return durationError(orig);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return durationError(orig);
        // The integer part; overflow is an error.
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Tested before multiplying, so v * 10 plus a digit cannot wrap around 64 bits.
            if (v > kLimit / 10) return durationError(orig);
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kLimit) return durationError(orig);
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        // The fraction; digits beyond what fits only lose precision.
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
                // Further digits are consumed but change neither f nor scale, so their quotient
                // stays right.
                if (overflow) continue;
                if (f > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                // The fraction is f / scale: ".25" gives 25 / 100.
                scale *= 10;
            }
            post = i > 0;
            s.remove_prefix(i);
        }
        if (!pre && !post) return durationError(orig);  // ".s" or "-.s"
        // The unit: everything up to the next number.
        for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
        }
        // No text before the next digit, point or end means no unit, as in "5" or "1.2.3s".
        if (i == 0) return Error::New("time: missing unit in duration " + quote(orig));
        std::string_view u = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit;
        if (u == "ns") {
            unit = 1;
        } else if (u == "us" || u == "\u00B5s" || u == "\u03BCs") {
            // Both the micro sign and the Greek letter mu are accepted; DurationString writes the
            // micro sign.
            unit = 1000;
        } else if (u == "ms") {
            unit = 1000000;
        } else if (u == "s") {
            unit = 1000000000;
        } else if (u == "m") {
            unit = 60ull * 1000000000;
        } else if (u == "h") {
            unit = 3600ull * 1000000000;
        } else {
            return Error::New("time: unknown unit " + quote(u) + " in duration " + quote(orig));
        }
        // Dividing the limit avoids a product that wraps. For "1.5h", v becomes 3.6e12 and the
        // fraction adds 5 * (3.6e12 / 10) = 1.8e12.
        if (v > kLimit / unit) return durationError(orig);
        v *= unit;
        if (f > 0) {
            // Double keeps fractions of an hour exact to the nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return durationError(orig);
        }
        total += v;
        if (total > kLimit) return durationError(orig);
    }
    // Negated while unsigned, so a total of 2^63 becomes the most negative Duration without signed
    // overflow.
    if (neg) return Duration(static_cast<int64_t>(~total + 1));
    if (total > kLimit - 1) return durationError(orig);
    return Duration(static_cast<int64_t>(total));
}

}  // namespace vorex
