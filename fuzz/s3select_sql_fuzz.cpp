// S3 Select query texts and raw field texts from outside. Any text either
// parses or fails with a message; a parsed query survives its checks and the
// text forms of its paths. The same bytes as a field: every reading and
// operation against a few values fails cleanly or gives a value, and a text
// that reads as a timestamp formats back to the same timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/s3select/sql/parser.h"
#include "pkg/s3select/sql/value.h"

namespace {

namespace sql = vorex::sql;

// Queries beyond this are cut: the parser is linear, longer inputs only slow the run.
constexpr size_t kMaxQuery = 1 << 16;

void queryTexts(std::string_view q) {
    auto sel = sql::Parse(q);
    if (!sel.ok()) {
        if (sel.err().Message().empty()) std::abort();
        return;
    }
    const sql::Select& s = **sel;
    if (!s.Expression || !s.From || !s.From->Table || !s.From->Table->BaseKey) std::abort();
    (void)sql::checkTableName(*s.From);
    auto limit = sql::parseLimit(s);
    if (limit.ok() && *limit < -1) std::abort();
    (void)s.From->Table->String();
    (void)s.From->HasKeypath();
}

void fieldTexts(std::string_view text) {
    sql::Value field = sql::Value::FromBytes(std::string(text));
    (void)sql::bytesToInt(field);
    (void)sql::bytesToFloat(field);
    (void)sql::bytesToBool(field);
    const sql::Value others[] = {
        sql::Value::FromInt(-1), sql::Value::FromInt(0), sql::Value::FromFloat(0.5), sql::Value::FromBool(true),
        sql::Value::FromString("x"), sql::Value::FromNull(), sql::Value::FromBytes("7"),
    };
    for (const auto& other : others) {
        for (const char* op : {"<", "="}) {
            sql::Value a = field, b = other;
            (void)sql::compareOp(a, op, b);
            (void)a.CSVString();
        }
        for (const char* op : {"+", "/", "%"}) {
            sql::Value a = field, b = other;
            if (!sql::arithOp(a, op, b)) (void)a.CSVString();
        }
        sql::Value r = other, v = field;
        (void)sql::minmax(r, v, true, false);
    }
    auto ts = sql::parseSQLTimestamp(text);
    if (ts.ok()) {
        auto back = sql::parseSQLTimestamp(sql::FormatSQLTimestamp(*ts));
        if (!back.ok() || !(*back == *ts)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size < kMaxQuery ? size : kMaxQuery);
    queryTexts(text);
    fieldTexts(text);
    return 0;
}
