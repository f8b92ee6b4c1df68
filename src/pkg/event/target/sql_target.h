// What the two database target kinds (MySQL, PostgreSQL) share: the table
// name check, the event data and event time of a row, the format words, and
// a small pool of connections that each hold their prepared statements.
//
// Thread safety: the functions are pure; connPool is safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/event.h"

namespace vorex::target {

// A table name is spliced into the statements (SQL has no parameters for
// names), so it must be a plain identifier, optionally qualified by a schema
// or database: one or two dot-separated words of ASCII letters, digits, "_"
// and "$", not starting with a digit or "$", each at most 64 characters.
// Error: "invalid table name".
Error checkTableName(std::string_view table);

// The statement text with the (checked) table name in place of its "%s".
std::string sqlWithTable(std::string_view text, const std::string& table);

// The row format of a target, from its "format" setting compared without
// letter case: Validate accepts any case, so construction must read it the same way.
enum class sqlFormat { none, namespaceFormat, accessFormat };
sqlFormat parseSQLFormat(std::string_view format);

// {"Records":[<the event record>]}, non-ASCII characters escaped so that
// any column character set holds it unchanged.
std::string sqlEventData(const event::Event& e);

// An event time "YYYY-MM-DDTHH:MM:SS[.fraction]Z" read as UTC.
struct sqlEventTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t micros = 0;  // the fraction, cut to microseconds
};
// Error: "cannot parse event time <quoted text>".
Result<sqlEventTime> parseSQLEventTime(std::string_view text);

// What one event writes: with "namespace" an upsert of (key, data), or a
// delete of the key for "s3:ObjectRemoved:Delete"; with "access" an insert
// of (time, data); with no format nothing. Errors: undoing the object
// name's escaping, reading the event time.
struct sqlRow {
    enum class Op { none, upsert, remove, insert };
    Op op = Op::none;
    std::string key;
    sqlEventTime time;
    std::string data;
};
Result<sqlRow> sqlRowOf(sqlFormat format, const event::Event& e);

// True when the idle socket `fd` is readable or closed: the server has hung
// up or sent something unasked (a shutdown notice), and the connection is
// not to be used again.
bool idleSocketStale(int fd);

// Idle connections of one database target. `Get` hands out an idle
// connection that is still good or opens a new one with the opener; `Put`
// takes it back (a connection whose last use failed at the connection level
// must be dropped by the caller instead). After Close, Get fails.
template <class Conn>
class connPool {
public:
    using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

    connPool(Opener open, size_t maxIdle) : open_(std::move(open)), maxIdle_(maxIdle) {}

    // The opener's error, or "database is closed" after Close.
    Result<std::unique_ptr<Conn>> Get() {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::lock_guard lk(mu_);
                if (closed_) return Error::New("database is closed");
                if (idle_.empty()) break;
                c = std::move(idle_.back());
                idle_.pop_back();
            }
            if (!c->Stale()) return c;
        }
        return open_();
    }

    void Put(std::unique_ptr<Conn> c) {
        std::lock_guard lk(mu_);
        if (closed_ || idle_.size() >= maxIdle_) return;
        idle_.push_back(std::move(c));
    }

    // Drops every idle connection; those handed out are dropped on return.
    void Close() {
        std::vector<std::unique_ptr<Conn>> idle;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            idle.swap(idle_);
        }
    }

private:
    const Opener open_;
    const size_t maxIdle_;
    std::mutex mu_;
    // Guarded by mu_.
    bool closed_ = false;
    std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace vorex::target
