/*
 * Turns a bucket event into the parts of a database row and checks the table name used in the
 * statements. sqlRowOf chooses the operation by format: "namespace" fills the key and upserts or
 * removes, while "access" parses the event time and inserts. checkTableName has to accept a name
 * before sqlWithTable gets it, because the name is spliced in as it stands. No state is kept
 * between calls.
 */
#include "pkg/event/target/sql_target.h"

#include <poll.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/event/target/common.h"

namespace vorex::target {
namespace {

bool sqlIdentifierWord(std::string_view w) {
    if (w.empty() || w.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(w.front())) return false;
    for (char c : w) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '$') return false;
    }
    return true;
}

// The digits of s[pos, pos+n) as a number, or -1.
int sqlDigits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// `month` must be 1 to 12, as it indexes the table. February has 29 days in 2000, by the rule of
// 400, but 28 in 1900.
int sqlDaysIn(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string sqlWithTable(std::string_view text, const std::string& table) {
    std::string out(text);
    // `text` must contain "%s", or replace throws std::out_of_range; only the first one is
    // replaced.
    out.replace(out.find("%s"), 2, table);
    return out;
}

Error checkTableName(std::string_view table) {
    // Only the first dot splits. In "a.b.c" the second word is "b.c", which fails because a word
    // cannot hold a dot.
    size_t dot = table.find('.');
    bool ok = dot == std::string_view::npos
                  ? sqlIdentifierWord(table)
                  : sqlIdentifierWord(table.substr(0, dot)) && sqlIdentifierWord(table.substr(dot + 1));
    return ok ? Error{} : Error::New("invalid table name");
}

sqlFormat parseSQLFormat(std::string_view format) {
    std::string f = ToLower(std::string(format));
    if (f == "namespace") return sqlFormat::namespaceFormat;
    if (f == "access") return sqlFormat::accessFormat;
    return sqlFormat::none;
}

std::string sqlEventData(const event::Event& e) {
    nlohmann::ordered_json doc;
    doc["Records"] = nlohmann::ordered_json::array({event::EventToJSON(e)});
    return doc.dump(-1, ' ', true);
}

Result<sqlEventTime> parseSQLEventTime(std::string_view text) {
    auto fail = [&] { return Error::New("cannot parse event time " + quote(text)); };
    // 2006-01-02T15:04:05Z at the least.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z') {
        return fail();
    }
    sqlEventTime t;
    t.year = sqlDigits(text, 0, 4);
    t.month = sqlDigits(text, 5, 2);
    t.day = sqlDigits(text, 8, 2);
    t.hour = sqlDigits(text, 11, 2);
    t.minute = sqlDigits(text, 14, 2);
    t.second = sqlDigits(text, 17, 2);
    // sqlDigits gives -1 for a non-digit, which is below each lower bound here. The month is
    // tested before sqlDaysIn uses it as an index.
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > sqlDaysIn(t.year, t.month) ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
        return fail();
    }
    // What lies between the 19 characters up to the seconds and the final "Z"; empty for a text of
    // 20 characters.
    std::string_view frac = text.substr(19, text.size() - 20);
    if (!frac.empty()) {
        if (frac.front() != '.' || frac.size() < 2 || frac.size() > 10) return fail();
        // The first digit is worth 100000 us, so ".25" gives 200000 + 50000 = 250000. After six
        // digits the scale is 0: digits seven to nine are still checked but add nothing.
        uint32_t scale = 100000;
        for (char c : frac.substr(1)) {
            if (c < '0' || c > '9') return fail();
            t.micros += static_cast<uint32_t>(c - '0') * scale;
            scale /= 10;
        }
    }
    return t;
}

Result<sqlRow> sqlRowOf(sqlFormat format, const event::Event& e) {
    sqlRow row;
    if (format == sqlFormat::namespaceFormat) {
        auto key = eventKey(e);
        if (!key.ok()) return key.err();
        row.key = std::move(*key);
        if (e.EventName == event::ObjectRemovedDelete) {
            row.op = sqlRow::Op::remove;
            // A removal needs only the key, so no event data is built.
            return row;
        }
        row.op = sqlRow::Op::upsert;
    } else if (format == sqlFormat::accessFormat) {
        auto t = parseSQLEventTime(e.EventTime);
        if (!t.ok()) return t.err();
        row.time = *t;
        row.op = sqlRow::Op::insert;
    } else {
        return row;
    }
    row.data = sqlEventData(e);
    return row;
}

bool idleSocketStale(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    // A time-out of 0 returns at once. Data, a hang-up and a failed poll (-1) all count as stale.
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace vorex::target
