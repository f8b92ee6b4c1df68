/*
 * Converts between timestamps and their SQL text in both directions. Parsing runs a fresh scanner
 * over the text for one form after another, and the first form that consumes the whole text wins.
 * Each reading step moves one shared position forward or records a failure and returns false, so a
 * chain of steps stops at the first mismatch. Formatting starts from the wall clock in the value's
 * own zone and leaves out fields that parsing would fill in with the same defaults.
 */
#include "pkg/s3select/sql/timestamp.h"

#include <array>
#include <cstdio>

#include "base/strings.h"

namespace vorex::sql {

namespace {

// The order matters: the value indexes kFormTexts, and scan compares forms with >= to decide
// whether a clock and seconds follow. DateSeconds and DateFraction scan alike, since both allow a
// fraction; they differ only in the form named by the error.
enum class TimestampForm { Year, YearMonth, Date, DateMinutes, DateSeconds, DateFraction };

constexpr std::array<std::string_view, 6> kFormTexts = {
    "YYYYT",
    "YYYY-MMT",
    "YYYY-MM-DDT",
    "YYYY-MM-DDThh:mmTZD",
    "YYYY-MM-DDThh:mm:ssTZD",
    "YYYY-MM-DDThh:mm:ss.fffTZD",
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs a month from 1 to 12, because month - 1 indexes the table; scan checks the month before it
// calls this.
int daysIn(int month, int year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Reads one form over the whole text.
class TimestampScanner {
public:
    TimestampScanner(std::string_view text, TimestampForm form) : text_(text), form_(form) {}

    Result<Timestamp> scan() {
        // Fields that a form lacks keep these defaults, so "2021T" means 2021-01-01 at 00:00 UTC.
        int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, offset = 0;
        int64_t nsec = 0;
        if (!digits(4, 4, year, "YYYY")) return err_;
        if (form_ != TimestampForm::Year) {
            if (!lit('-') || !digits(2, 2, month, "MM")) return err_;
            if (form_ != TimestampForm::YearMonth) {
                if (!lit('-') || !digits(2, 2, day, "DD")) return err_;
            }
        }
        if (!lit('T')) return err_;
        bool clock = form_ >= TimestampForm::DateMinutes;
        if (clock) {
            // The hour may be a single digit, so "2021-03-04T5:07Z" is accepted; the minute needs
            // two.
            if (!digits(1, 2, hour, "hh") || !lit(':') || !digits(2, 2, minute, "mm")) return err_;
            if (form_ >= TimestampForm::DateSeconds) {
                if (!lit(':') || !digits(2, 2, second, "ss")) return err_;
                if (!fraction(nsec)) return err_;
            }
            if (!zone(offset)) return err_;
        }
        // Without this check Date would accept the start of "2021-03-04T10:00Z" and silently drop
        // the time.
        if (pos_ != text_.size()) return fail("extra text " + quote(text_.substr(pos_)));
        if (month < 1 || month > 12) return fail("month out of range");
        if (day < 1 || day > daysIn(month, year)) return fail("day out of range");
        if (hour > 23) return fail("hour out of range");
        if (minute > 59) return fail("minute out of range");
        if (second > 59) return fail("second out of range");
        return Timestamp::FromWall(Time::Date(year, month, day, hour, minute, second, nsec), offset);
    }

private:
    // Records the failure of this form; returns it.
    Error fail(const std::string& why) {
        // The message quotes the whole text and the form. It stays in err_ because the reading
        // steps only return bool, and scan returns it from there.
        err_ = Error::New("parsing time " + quote(text_) + " as " + quote(kFormTexts[static_cast<int>(form_)]) +
                          ": " + why);
        return err_;
    }
    // Returns false so that a reading step can end with it; the message shows the text from the
    // current position on.
    bool expected(std::string_view what) {
        ignoreError(fail("cannot parse " + quote(text_.substr(pos_)) + " as " + quote(what)), "kept in err_");
        return false;
    }
    bool lit(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return expected(std::string_view(&c, 1));
    }
    bool isDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    // Reads up to max digits and fails when fewer than min are found. Further digits are left for
    // the next step to reject: in "20211T" the year takes 2021 and the literal 'T' then meets '1'.
    // The callers' max of at most 4 keeps out from overflowing.
    bool digits(size_t min, size_t max, int& out, std::string_view what) {
        size_t n = 0;
        out = 0;
        while (n < max && isDigit()) {
            out = out * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        return n >= min || expected(what);
    }
    // An optional fraction of a second; digits past the ninth are dropped.
    bool fraction(int64_t& nsec) {
        // A '.' without a digit after it is not consumed, so zone then fails on it.
        if (pos_ + 1 >= text_.size() || text_[pos_] != '.' || text_[pos_ + 1] < '0' || text_[pos_ + 1] > '9') {
            return true;
        }
        ++pos_;
        // The weight of the first digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000,
        // giving 250000000. After nine digits the division makes scale 0, so later digits are
        // consumed but add nothing.
        int64_t scale = 100000000;
        while (isDigit()) {
            nsec += (text_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
        }
        return true;
    }
    // Leaves offset untouched for 'Z', which relies on the caller having set it to 0.
    bool zone(int& offset) {
        if (pos_ < text_.size() && text_[pos_] == 'Z') {
            ++pos_;
            return true;
        }
        if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return expected("TZD");
        int sign = text_[pos_] == '-' ? -1 : 1;
        ++pos_;
        int hh = 0, mm = 0;
        if (!digits(2, 2, hh, "TZD") || !lit(':') || !digits(2, 2, mm, "TZD")) return false;
        if (hh > 23 || mm > 59) {
            ignoreError(fail("time zone offset out of range"), "kept in err_");
            return false;
        }
        // "-08:30" gives -(8 * 3600 + 30 * 60) = -30600. "-00:00" gives 0 and is therefore written
        // back as 'Z'.
        offset = sign * (hh * 3600 + mm * 60);
        return true;
    }

    std::string_view text_;
    TimestampForm form_;
    size_t pos_ = 0;
    Error err_;
};

}  // namespace

Result<Timestamp> parseSQLTimestamp(std::string_view s) {
    Error last;
    for (auto form : {TimestampForm::Year, TimestampForm::YearMonth, TimestampForm::Date,
                      TimestampForm::DateMinutes, TimestampForm::DateSeconds, TimestampForm::DateFraction}) {
        auto t = TimestampScanner(s, form).scan();
        if (t.ok()) return t;
        last = t.err();
    }
    return last;
}

std::string FormatSQLTimestamp(const Timestamp& t) {
    Time w = t.Wall();
    char buf[96];
    std::string out;
    auto date = [&](bool withDay) {
        if (withDay) {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT", w.Year(), w.Month(), w.Day());
        } else {
            std::snprintf(buf, sizeof buf, "%04d-%02dT", w.Year(), w.Month());
        }
        out += buf;
    };
    auto zoneText = [&] {
        if (t.Offset == 0) {
            out += 'Z';
            return;
        }
        // The sign is written separately, since dividing a negative offset would put a minus on
        // the minutes too. For 19800 this gives 19800 / 3600 = 5 and 330 % 60 = 30, so "+05:30".
        int32_t off = t.Offset < 0 ? -t.Offset : t.Offset;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        out += buf;
    };
    // A nonzero offset needs the clock even at midnight, because the forms without a zone read
    // back as UTC.
    if (w.Nanosecond() != 0 || w.Second() != 0 || w.Hour() != 0 || w.Minute() != 0 || t.Offset != 0) {
        date(true);
        std::snprintf(buf, sizeof buf, "%02d:%02d", w.Hour(), w.Minute());
        out += buf;
        // A fraction can only follow seconds, so they are written as ":00" when just the
        // nanoseconds are nonzero.
        if (w.Nanosecond() != 0 || w.Second() != 0) {
            std::snprintf(buf, sizeof buf, ":%02d", w.Second());
            out += buf;
        }
        if (w.Nanosecond() != 0) {
            std::snprintf(buf, sizeof buf, ".%09d", w.Nanosecond());
            // Trims ".500000000" to ".5". The loop stops before the '.', since a nonzero
            // nanosecond count has a nonzero digit.
            std::string frac(buf);
            while (frac.back() == '0') frac.pop_back();
            out += frac;
        }
        zoneText();
        return out;
    }
    // At midnight UTC the shortest date is enough: day 4 of March gives "2021-03-04T", March 1
    // gives "2021-03T" and January 1 gives "2021T".
    if (w.Day() != 1) {
        date(true);
    } else if (w.Month() == 1) {
        std::snprintf(buf, sizeof buf, "%04dT", w.Year());
        out += buf;
    } else {
        date(false);
    }
    return out;
}

}  // namespace vorex::sql
