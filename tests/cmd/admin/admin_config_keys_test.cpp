// The admin API's error mapping and the configuration-key helpers: key
// normalisation, value conversion and the dotted-path reads and writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/admin/admin_handlers.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

TEST(AdminErrors, MappingAndConfigKeys) {
    const Context ctx = Context::Background();
    // No error maps to a zero status, not to 200.
    EXPECT_EQ(toAdminAPIErr(ctx, {}).HTTPStatusCode, 0);
    EXPECT_EQ(toAdminAPIErr(ctx, errWriteQuorum).Code, "XVorexAdminConfigNoQuorum");
    EXPECT_EQ(toAdminAPIErr(ctx, errWriteQuorum).HTTPStatusCode, 503);
    EXPECT_EQ(toAdminAPIErr(ctx, errInvalidArguments).Code, "XVorexAdminInvalidArgument");
    // An error without a mapping of its own becomes InternalError.
    EXPECT_EQ(toAdminAPIErr(ctx, Error::New("something unknown")).Code, "InternalError");

    // A segment that is a whole integer, signed or not, gets a colon so that it is taken as an
    // object key and not as a list index; "4a" is no integer and stays.
    EXPECT_EQ(normalizeJSONKey("a.1.b"), "a.:1.b");
    EXPECT_EQ(normalizeJSONKey("a.b"), "a.b");
    EXPECT_EQ(normalizeJSONKey("x.-2.+3.4a"), "x.:-2.:+3.4a");
    EXPECT_EQ(normalizeJSONKey(""), "");

    struct conv {
        std::string text;
        jsonKeyType type;
        std::string want;  // dumped; "error" for a refusal
    };
    // Either boolean type accepts both values, so "True" under False gives true. Broken JSON gives
    // null, while a bad number is refused.
    for (const conv& c : std::vector<conv>{
             {"True", jsonKeyType::False, "true"},
             {"f", jsonKeyType::True, "false"},
             {"yes", jsonKeyType::True, "error"},
             {"2.5", jsonKeyType::Number, "2.5"},
             {"12x", jsonKeyType::Number, "error"},
             {"", jsonKeyType::Number, "error"},
             {"some text", jsonKeyType::String, "\"some text\""},
             {R"({"a":[1]})", jsonKeyType::JSON, R"({"a":[1]})"},
             {"{broken", jsonKeyType::JSON, "null"},
             {"anything", jsonKeyType::Null, "null"},
         }) {
        auto v = convertValueType(c.text, c.type);
        EXPECT_EQ(v.ok() ? v->dump() : "error", c.want) << c.text;
    }

    nlohmann::json doc = nlohmann::json::parse(R"({"a":{"list":[10,20]},"s":"text"})");
    // Without the colon, 1 is an index into the list.
    EXPECT_EQ(jsonValueAt(doc, "a.list.1"), 20);
    EXPECT_EQ(jsonTypeAt(doc, "a.list"), jsonKeyType::JSON);
    EXPECT_EQ(jsonTypeAt(doc, "missing"), jsonKeyType::Null);
    // The missing levels are created, and the colon is not part of the stored key "1".
    EXPECT_TRUE(jsonSetAt(doc, "b.:1.c", 5));
    EXPECT_EQ(doc["b"]["1"]["c"], 5);
    const nlohmann::json before = doc;
    // A write cannot go below the string at "s", nor to an empty path, and a refused write must
    // leave the document as it was.
    EXPECT_FALSE(jsonSetAt(doc, "s.inner", 1));
    EXPECT_FALSE(jsonSetAt(doc, "", 1));
    EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace vorex
