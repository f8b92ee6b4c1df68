// SQL timestamps: an instant with a zone offset, and its text forms.
//
// The six accepted forms, tried in this order (YYYY four digits, MM, DD, mm,
// ss two digits, hh one or two, fff one or more fraction digits of which the
// first nine count, TZD "Z" or +hh:mm / -hh:mm):
//   YYYYT, YYYY-MMT, YYYY-MM-DDT, YYYY-MM-DDThh:mmTZD, YYYY-MM-DDThh:mm:ssTZD,
//   YYYY-MM-DDThh:mm:ss.fffTZD
// Forms without a zone are UTC. Formatting writes the shortest of the same
// forms that keeps the value exact, so parse(format(t)) == t.
//
// Thread safety: values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace vorex::sql {

struct Timestamp {
    Time At;             // the instant
    int32_t Offset = 0;  // the zone's offset east of UTC, in seconds

    // The wall clock of the timestamp's zone, as a Time whose UTC calendar
    // fields are that wall clock's.
    Time Wall() const { return At.Add(std::chrono::seconds(Offset)); }
    // The timestamp whose wall clock in a zone of `offset` seconds is `wall`.
    static Timestamp FromWall(Time wall, int32_t offset) {
        return Timestamp{wall.Add(std::chrono::seconds(-static_cast<int64_t>(offset))), offset};
    }

    // The same instant in the same zone.
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The first of the six forms that matches the whole text; otherwise the
// error of the last form, naming the text and that form.
Result<Timestamp> parseSQLTimestamp(std::string_view s);

// The shortest form that keeps t exact, judged on its own zone's wall clock.
std::string FormatSQLTimestamp(const Timestamp& t);

}  // namespace vorex::sql
