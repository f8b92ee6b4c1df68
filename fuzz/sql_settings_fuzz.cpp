// The settings the database targets read from a configuration: a MySQL
// data source name, a table name, the event time of a row, and the values
// that go into a PostgreSQL connection string. Any text is taken apart or
// refused; every value put into a connection string reads back from it
// unchanged, with no pair added.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pkg/event/target/mysql.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/sql_target.h"

namespace {

std::map<std::string, std::string> clientReads(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) std::abort();  // the string we made does not read
    std::map<std::string, std::string> out;
    for (auto* o = opts; o->keyword; ++o) {
        if (o->val) out[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorex::target;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto dsn = splitMySQLDSN(text);
    if (dsn.ok() != !parseMySQLDSN(text)) std::abort();

    if (!checkTableName(text)) {
        for (char c : text) {
            if (c == ';' || c == ' ' || c == '\'' || c == '"' || c == '`' || c == '-' || c == '\0')
                std::abort();
        }
    }

    if (auto t = parseSQLEventTime(text); t.ok()) {
        if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 || t->minute > 59 ||
            t->second > 59 || t->micros > 999999) {
            std::abort();
        }
    }

    // C strings end at a NUL: the value is what comes before one.
    std::string value(text.substr(0, text.find('\0')));
    if (!value.empty()) {
        PostgreSQLArgs a;
        a.Port = "5432";
        a.User = value;
        a.Password = value;
        a.Database = "d";
        auto got = clientReads(postgresConnString(a));
        if (got["user"] != value || got["password"] != value || got["dbname"] != "d" ||
            got["port"] != "5432") {
            std::abort();
        }
    }
    return 0;
}
