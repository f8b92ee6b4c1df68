/*
 * Feeds literal JSON documents to the two readers that turn xl.json bytes into a FileInfo.
 * readMetadata returns a record even for bytes it can't decode, so a failure shows only in its
 * empty fields, while decodeMetadata returns an optional that is empty on failure. The tests go
 * from one complete record, through input that must be refused, to a table of grammar edge cases
 * and the accepted forms of the modification time. The bucket and object name come from the call's
 * arguments, not from the document.
 */
#include "cmd/erasure/xl_meta_fileinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/io.h"

namespace vorex {
namespace {

// The numbers are chosen so that mixed-up fields show: data is 4 and parity 2, and part 2 has a
// size of 1048576 but an actualSize of 2000000. The two part sizes, 5242880 + 1048576, add up to
// the 6291456 in stat.
TEST(ReadMetadata, ObjectRecord) {
    const std::string xl = R"({
        "version": "1.0.1", "format": "xl",
        "stat": {"size": 6291456, "modTime": "2024-02-03T04:05:06.789Z"},
        "erasure": {"algorithm": "orbitwise/reedsolomon/vandermonde", "data": 4, "parity": 2,
                    "blockSize": 10485760, "index": 1, "distribution": [1, 2, 3, 4, 5, 6]},
        "meta": {"etag": "abc", "content-type": "text/plain"},
        "parts": [{"number": 1, "name": "part.1", "etag": "e1", "size": 5242880, "actualSize": 5242880},
                  {"number": 2, "name": "part.2", "etag": "e2", "size": 1048576, "actualSize": 2000000}]
    })";
    FileInfo fi = readMetadata(io::AsBytes(xl), "bucket", "dir/obj");
    EXPECT_EQ(fi.Volume, "bucket");
    EXPECT_EQ(fi.Name, "dir/obj");
    EXPECT_EQ(fi.Size, 6291456);
    EXPECT_EQ(fi.ModTime, Time::Date(2024, 2, 3, 4, 5, 6, 789000000));
    EXPECT_EQ(fi.Mode, 0u);
    // The quorum is the data count, 4, and not the parity or the 6 entries of the distribution.
    EXPECT_EQ(fi.Quorum, 4);
    EXPECT_EQ(fi.Metadata,
              (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"etag", "abc"}}));
    ASSERT_EQ(fi.Parts.size(), 2u);
    EXPECT_EQ(fi.Parts[1], (ObjectPartInfo{2, "part.2", "e2", 1048576, 2000000}));
}

// One member that doesn't fit spoils the whole record. The limits are those of the field:
// 18446744073709551615 is above the largest int64, and 4294967296 is 2^32, which would turn into 0
// if it were simply cut down to 32 bits.
TEST(ReadMetadata, UndecodableBytesGiveAnEmptyRecord) {
    for (const std::string& bad :
         {std::string("not json"), std::string("[1,2]"), std::string(R"({"meta":{"a":1}})"),
          std::string(R"({"stat":{"modTime":"yesterday"}})"), std::string(R"({"stat":{"size":"big"}})"),
          // Numbers that do not fit their field.
          std::string(R"({"stat":{"size":1e300}})"), std::string(R"({"stat":{"size":-1e19}})"),
          std::string(R"({"stat":{"size":18446744073709551615}})"),
          std::string(R"({"erasure":{"data":-1e19}})"), std::string(R"({"erasure":{"data":4294967296}})"),
          std::string(R"({"parts":[{"number":1e10}]})"), std::string(R"({"parts":[{"size":1e300}]})"),
          std::string(R"({"parts":[{"actualSize":-1e300}]})"), std::string(R"({"parts":[7]})")}) {
        SCOPED_TRACE(bad);
        // Even the names passed in are missing from the result, so an empty Name tells a failed
        // read from an object that has no data.
        FileInfo fi = readMetadata(io::AsBytes(bad), "bucket", "obj");
        EXPECT_TRUE(fi.Volume.empty());
        EXPECT_TRUE(fi.Name.empty());
        EXPECT_EQ(fi.Size, 0);
        EXPECT_TRUE(fi.Metadata.empty());
        EXPECT_FALSE(decodeMetadata(io::AsBytes(bad), "bucket", "obj").has_value());
    }
}

// The reader takes exactly the documents of the JSON grammar, whatever
// member they are in, and of a member given twice the last one counts.
TEST(ReadMetadata, DocumentsAreReadAsTheJSONGrammarHasThem) {
    using Meta = std::map<std::string, std::string>;
    // A row that gives just a document and a verdict also demands size 0 and empty metadata when
    // it decodes.
    struct Case {
        std::string doc;
        bool decodes;
        int64_t size = 0;
        Meta meta = {};
    };
    // 100000 nested lists, closed properly here and left open in the last row. A reader that
    // called itself once for each level could run out of stack on them.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A repeated section replaces the earlier one whole instead of merging with it: after
    // "stat":{"size":3},"stat":5 the size is 0, and a second "meta" drops the keys of the first.
    // Fractions are cut, so 1.9 reads as 1. A number too large for a double fails the document
    // even under an unknown key, whereas 1e-400 is accepted. The byte-order mark counts only as
    // the very first three bytes.
    const Case cases[] = {
        // Duplicates: the last member wins, also over one that did not fit.
        {R"({"stat":{"size":1},"stat":{"size":2}})", true, 2},
        {R"({"stat":{"size":"x"},"stat":{"size":3}})", true, 3},
        {R"({"stat":{"size":3},"stat":5})", true, 0},
        {R"({"stat":{"size":4,"size":"x"}})", false},
        {R"({"meta":{"a":1,"a":"x"}})", true, 0, Meta{{"a", "x"}}},
        {R"({"meta":{"a":"x","a":1}})", false},
        {R"({"meta":{"a":"x"},"meta":{"b":"y"}})", true, 0, Meta{{"b", "y"}}},
        {R"({"parts":[7],"parts":[]})", true},
        // Texts: escapes, surrogate pairs, UTF-8 checked everywhere.
        {R"({"meta":{"k\u00e9":"\ud83d\ude00\n\"\\\/\b\f\r\t"}})", true, 0,
         Meta{{"k\xc3\xa9", "\xf0\x9f\x98\x80\n\"\\/\b\f\r\t"}}},
        {"{\"meta\":{\"k\":\"\xF0\x9F\x98\x80\"}}", true, 0, Meta{{"k", "\xf0\x9f\x98\x80"}}},
        {R"({"x":"\udc00"})", false},
        {R"({"x":"\ud800x"})", false},
        {R"({"x":"\u12"})", false},
        {R"({"x":"\q"})", false},
        {"{\"x\":\"\xC0\x80\"}", false},
        {"{\"x\":\"\xED\xA0\x80\"}", false},
        {"{\"x\":\"\xF4\x90\x80\x80\"}", false},
        {"{\"x\":\"\xE2\x82\"}", false},
        {"{\"x\":\"\x01\"}", false},
        // Numbers.
        {R"({"stat":{"size":1.9}})", true, 1},
        {R"({"stat":{"size":-0}})", true, 0},
        {R"({"stat":{"size":12e2}})", true, 1200},
        {R"({"stat":{"size":9223372036854775807}})", true, 9223372036854775807},
        {R"({"x":1e400})", false},
        {R"({"x":-1e400})", false},
        {R"({"x":1e-400})", true},
        {R"({"x":01})", false},
        {R"({"x":-})", false},
        {R"({"x":1.})", false},
        {R"({"x":1e})", false},
        {R"({"x":.5})", false},
        {R"({"x":+1})", false},
        // Structure.
        {"\xEF\xBB\xBF{}", true},
        {"\xEF\xBB{}", false},
        {" \xEF\xBB\xBF{}", false},
        {" \t\r\n{ \"x\" : [ true , false , null , {} ] } \n", true},
        {R"({"x":[1,]})", false},
        {R"({"x":1,})", false},
        {R"({"x" 1})", false},
        {R"({"x":tru})", false},
        {R"({} x)", false},
        {R"({}{})", false},
        {R"({"x":1)", false},
        {R"({/**/})", false},
        {"", false},
        // As in the library, a NUL byte ends the input.
        {std::string("{}\0x", 4), true},
        {std::string("{\"x\":1\0}", 8), false},
        {"{\"x\":" + deep + "}", true},
        {"{\"x\":" + std::string(100000, '[') + "}", false},
    };
    for (const auto& c : cases) {
        // The nested documents run to 100000 characters and more, so the failure trace shows just
        // their start.
        SCOPED_TRACE(c.doc.substr(0, 80));
        auto fi = decodeMetadata(io::AsBytes(c.doc), "bucket", "obj");
        ASSERT_EQ(fi.has_value(), c.decodes);
        if (!fi) continue;
        EXPECT_EQ(fi->Name, "obj");
        EXPECT_EQ(fi->Size, c.size);
        EXPECT_EQ(fi->Metadata, c.meta);
    }
}

// Both spellings give the zero time, and the size beside them must still be read.
TEST(ReadMetadata, ModificationTimeMayBeNullOrTheZeroText) {
    for (const std::string& doc : {std::string(R"({"stat":{"modTime":null,"size":5}})"),
                                   std::string(R"({"stat":{"modTime":"0001-01-01T00:00:00Z","size":5}})")}) {
        SCOPED_TRACE(doc);
        auto fi = decodeMetadata(io::AsBytes(doc), "bucket", "obj");
        ASSERT_TRUE(fi.has_value());
        EXPECT_TRUE(fi->ModTime.IsZero());
        EXPECT_EQ(fi->Size, 5);
    }
    // Null is accepted for modTime but a number is not, although a whole "stat" that is a number
    // passes in the table above.
    EXPECT_FALSE(decodeMetadata(io::AsBytes(std::string(R"({"stat":{"modTime":5}})")), "b", "o").has_value());
}

}  // namespace
}  // namespace vorex
