/*
 * Pins down the stored JSON form of xlMetaV1 and the operations on the record in memory. The first
 * half encodes a fixed record to exact text, reads it back, and runs the one-pass reader against
 * xlMetaV1UnmarshalJSONDocument on well-formed and broken input. The second half covers validity,
 * the upkeep of parts and checksums, the mapping of an object offset to a part, the conversion to
 * an ObjectInfo, and the choice of one record out of the copies held by several drives. The tests
 * share no state beyond the constant golden text; each builds its own records.
 */
#include "cmd/erasure/xl_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/erasure/xl_drive_order.h"

namespace vorex {
namespace {

// The span points into the string and owns nothing, so the string has to outlive every use of the
// span.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return AsBytes(s);
}

// A record with every member set, and its JSON written out from the
// record's field list: the members in order, metadata keys sorted.
xlMetaV1 fullRecord() {
    xlMetaV1 m;
    m.Version = "1.0.1";
    m.Format = "xl";
    // The sum of the two part sizes below, 10485760 + 1048576.
    m.Stat.Size = 11534336;
    // The nanoseconds end in two zeros, which the JSON drops: 123456700 is written as .1234567.
    m.Stat.ModTime = Time::Date(2026, 12, 15, 10, 23, 51, 123456700);
    m.Erasure.Algorithm = "orbitwise/reedsolomon/vandermonde";
    m.Erasure.DataBlocks = 2;
    m.Erasure.ParityBlocks = 2;
    m.Erasure.BlockSize = 10485760;
    m.Erasure.Index = 3;
    m.Erasure.Distribution = {2, 3, 4, 1};
    // The second entry has no hash, so its JSON must lack the "hash" member altogether instead of
    // holding an empty text.
    m.Erasure.Checksums = {{"part.1", BitrotSHA256, {0xde, 0xad, 0xbe, 0xef}},
                           {"part.2", BitrotHighwayHash256S, {}}};
    m.Vorex.Release = "DEVELOPMENT.2026-12-15T10-00-00Z";
    m.Meta = {{"x-amz-meta-z", "<&>"}, {"content-type", "text/plain"}, {"etag", "abc"}};
    m.Parts = {{1, "part.1", "e1", 10485760, 10485760}, {2, "part.2", "e2", 1048576, 1048576}};
    return m;
}

// Compared byte for byte with the encoder's output, so a changed member order, escape or time
// format fails here even if the reader would still accept it.
const std::string fullRecordJSON =
    R"({"version":"1.0.1","format":"xl",)"
    R"("stat":{"size":11534336,"modTime":"2026-12-15T10:23:51.1234567Z"},)"
    R"("erasure":{"algorithm":"orbitwise/reedsolomon/vandermonde","data":2,"parity":2,"blockSize":10485760,)"
    R"("index":3,"distribution":[2,3,4,1],)"
    R"("checksum":[{"name":"part.1","algorithm":"sha256","hash":"deadbeef"},)"
    R"({"name":"part.2","algorithm":"highwayhash256S"}]},)"
    R"("vorex":{"release":"DEVELOPMENT.2026-12-15T10-00-00Z"},)"
    R"("meta":{"content-type":"text/plain","etag":"abc","x-amz-meta-z":"\u003c\u0026\u003e"},)"
    R"("parts":[{"number":1,"name":"part.1","etag":"e1","size":10485760,"actualSize":10485760},)"
    R"({"number":2,"name":"part.2","etag":"e2","size":1048576,"actualSize":1048576}]})";

TEST(XLMetaJSON, GoldenEncodingAndRoundTrip) {
    const xlMetaV1 m = fullRecord();
    // Encoding and decoding are each held against the fixed text, not just against each other, so
    // a change made to both sides alike is still caught.
    EXPECT_EQ(xlMetaV1MarshalJSON(m), fullRecordJSON);
    auto back = xlMetaV1UnmarshalJSON(bytesOf(fullRecordJSON));
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->Stat.ModTime.Nanosecond(), 123456700);
}

// Checksums, metadata and parts vanish from the JSON when empty, but a zero size, a zero index and
// the zero time are still written. The distribution [2,3,4,1] follows from the name "object" and
// its four drives.
TEST(XLMetaJSON, EmptyMembersLeftOut) {
    xlMetaV1 m = newXLMetaV1("object", 2, 2);
    // newXLMetaV1 fills in the current release tag; a fixed text replaces it so that the expected
    // JSON can be spelled out.
    m.Vorex.Release = "R";
    const std::string want =
        R"({"version":"1.0.1","format":"xl","stat":{"size":0,"modTime":"0001-01-01T00:00:00Z"},)"
        R"("erasure":{"algorithm":"orbitwise/reedsolomon/vandermonde","data":2,"parity":2,"blockSize":10485760,)"
        R"("index":0,"distribution":[2,3,4,1]},"vorex":{"release":"R"}})";
    EXPECT_EQ(xlMetaV1MarshalJSON(m), want);
    auto back = xlMetaV1UnmarshalJSON(bytesOf(want));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
    // The zero time of a record is not the Unix epoch.
    EXPECT_TRUE(back->Stat.ModTime.IsZero());
    EXPECT_NE(back->Stat.ModTime, Time::FromUnix(0));
}

// Unknown members appear at the top level and inside stat, vorex and a part, and each must be
// skipped without disturbing its neighbours. A null "checksum" or "meta" reads as if the member
// were absent, and version 1.0.0 still counts as valid.
TEST(XLMetaJSON, ReadsOlderVersionAndIgnoresUnknownKeys) {
    const std::string doc =
        R"({"version":"1.0.0","format":"xl","unknown":{"deep":[1,2]},"stat":{"size":5,"modTime":)"
        R"("2020-01-02T03:04:05Z","extra":1},"erasure":{"algorithm":"orbitwise/reedsolomon/vandermonde","data":4,)"
        R"("parity":4,"blockSize":10485760,"index":1,"distribution":[1,2,3,4,5,6,7,8],"checksum":null},)"
        R"("vorex":{"release":"X","other":true},"meta":null,"parts":[{"number":1,"name":"part.1","etag":"",)"
        R"("size":5,"actualSize":5,"future":"x"}]})";
    auto m = xlMetaV1UnmarshalJSON(bytesOf(doc));
    ASSERT_TRUE(m.ok()) << m.err().Message();
    EXPECT_TRUE(m->IsValid());
    EXPECT_EQ(m->Version, "1.0.0");
    EXPECT_EQ(m->Stat.ModTime, Time::Date(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(m->Erasure.Distribution.size(), 8u);
    ASSERT_EQ(m->Parts.size(), 1u);
    EXPECT_EQ(m->Parts[0].Size, 5);
}

// A checksum algorithm that is unknown or empty has an error of its own, errBitrotAlgoInvalid.
// Other damage must give a different error, so that the two kinds can be told apart.
TEST(XLMetaJSON, UnreadableCopies) {
    struct Case {
        const char* name;
        std::string doc;
        bool algoInvalid;
    };
    // Leaves the checksum list, the erasure object and the document open; the rows that use it
    // close them with "]}}".
    const std::string pre = R"({"version":"1.0.1","format":"xl","erasure":{"checksum":[)";
    const std::vector<Case> cases = {
        {"md5 algorithm", pre + R"({"name":"part.1","algorithm":"md5","hash":"00"}]}})", true},
        {"empty algorithm", pre + R"({"name":"part.1","algorithm":"","hash":""}]}})", true},
        {"bad hex", pre + R"({"name":"part.1","algorithm":"sha256","hash":"zz"}]}})", false},
        {"odd hex", pre + R"({"name":"part.1","algorithm":"sha256","hash":"abc"}]}})", false},
        {"not JSON", "{\"version\":", false},
        {"empty", "", false},
        {"array document", "[]", false},
        {"string size", R"({"stat":{"size":"5"}})", false},
        {"float size", R"({"stat":{"size":1.5}})", false},
        {"bad time", R"({"stat":{"modTime":"yesterday"}})", false},
        {"number meta", R"({"meta":{"a":1}})", false},
        {"object parts", R"({"parts":{"number":1}})", false},
        {"huge data", R"({"erasure":{"data":99999999999}})", false},
    };
    for (const auto& c : cases) {
        auto m = xlMetaV1UnmarshalJSON(bytesOf(c.doc));
        ASSERT_FALSE(m.ok()) << c.name;
        if (c.algoInvalid) {
            EXPECT_EQ(m.err(), errBitrotAlgoInvalid) << c.name;
        } else {
            EXPECT_NE(m.err(), errBitrotAlgoInvalid) << c.name;
        }
    }
}

// The one-pass reader beside the library's document on the same bytes: the
// same record on success, the same error on failure.
TEST(XLMetaJSON, OnePassMatchesDocument) {
    // The flag states the verdict outright, so a mistake that both readers share is noticed too.
    struct Case {
        const char* name;
        std::string doc;
        bool ok;
    };
    const std::string er = R"("erasure":{"algorithm":"orbitwise/reedsolomon/vandermonde","data":2,"parity":2,)"
                           R"("blockSize":10485760,"index":1,"distribution":[1,2,3,4]})";
    // Ends in a comma with the document still open, so a row has to add at least one member and
    // the closing brace.
    const std::string head = R"({"version":"1.0.1","format":"xl",)";
    const std::string stat = R"("stat":{"size":4096,"modTime":"2026-12-15T10:23:51.5Z"},)";
    const std::string part = R"({"number":1,"name":"part.1","etag":"e1","size":5,"actualSize":5})";
    const std::string sum = R"("checksum":[{"name":"part.1","algorithm":"highwayhash256S"}])";
    // Integers are strict here: 4096.0 and 1e3 are refused as sizes, and data takes 2147483647 at
    // most, the limit of a 32-bit int. Negative sizes do decode. Null stands for an absent member
    // and is allowed inside the distribution, but not as a checksum element or a metadata value.
    // With duplicates just the last value is judged, so "md5" followed by "sha256" is a good
    // algorithm. The row with a trailing NUL passes because input ends at that byte, whatever
    // comes after it.
    const std::vector<Case> cases = {
        // Well-formed, as written and in other shapes.
        {"golden", fullRecordJSON, true},
        {"single part", xlMetaV1MarshalJSON([] {
             xlMetaV1 m = newXLMetaV1("photo.jpg", 2, 2);
             m.Stat.Size = 4096;
             m.Meta = {{"content-type", "image/jpeg"}, {"etag", "0f343b0931126a20f133d67c2b018a3b"}};
             m.AddObjectPart(1, "part.1", "", 4096, 4096);
             m.Erasure.AddChecksumInfo({"part.1", BitrotHighwayHash256S, {}});
             return m;
         }()),
         true},
        {"multipart", xlMetaV1MarshalJSON([] {
             xlMetaV1 m = newXLMetaV1("big", 2, 2);
             // Twelve parts take the names past part.9, where the order by number and the order by
             // text part ways: "part.10" sorts before "part.2" as text.
             for (int p = 1; p <= 12; p++) {
                 const std::string n = "part." + std::to_string(p);
                 m.AddObjectPart(p, n, "etag" + std::to_string(p), 5 << 20, 5 << 20);
                 // The digest is taken over the part's name, simply to get 32 varied bytes for the
                 // hex encoding; no part data exists here.
                 auto h = SHA256Sum(n);
                 m.Erasure.AddChecksumInfo({n, BitrotSHA256, {h.begin(), h.end()}});
             }
             return m;
         }()),
         true},
        {"escapes and unicode in meta",
         head + er + R"(,"meta":{"x-amz-meta-a":"tab\there \"q\" \\ \/ \b\f\n\r","x-amz-meta-b":"\u00e9\u4e2d\ud83d\ude00",)"
                     R"("x-amz-meta-c":"raw é中😀","x-amz-meta-\u006b":"\u0000"}})",
         true},
        {"white space and byte-order mark", "\xEF\xBB\xBF \r\n\t" + head + " " + stat + " " + er + " } \n", true},
        {"members in another order", R"({"parts":[)" + part + R"(],"erasure":{"distribution":[2,1],"data":1,)"
                                     R"("parity":1},"meta":{"b":"2","a":"1"},"format":"xl","version":"1.0.0"})",
         true},
        {"nulls everywhere", R"({"version":null,"format":null,"stat":null,"erasure":null,"vorex":null,"meta":null,)"
                             R"("parts":null})",
         true},
        {"null members", R"({"stat":{"size":null,"modTime":null},"erasure":{"algorithm":null,"data":null,)"
                         R"("distribution":[1,null,3],"checksum":null},"vorex":{"release":null},)"
                         R"("parts":[{"number":null,"name":null,"etag":null,"size":null,"actualSize":null}]})",
         true},
        {"unknown members", head + R"("x":{"deep":[1,{"a":[true,false,null,-1.5e3]}]},"stat":{"y":"z","size":1},)"
                            R"("erasure":{"w":[],"index":2},"vorex":{"release":"R","v":{}},"parts":[{"q":1}]})",
         true},
        {"empty document", "{}", true},
        {"duplicate meta key", head + er + R"(,"meta":{"a":"1","a":"2"}})", true},
        {"negative and extreme numbers", R"({"stat":{"size":-9223372036854775808},"erasure":{"data":-2147483648,)"
                                         R"("parity":2147483647,"blockSize":9223372036854775807,"index":-0}})",
         true},
        {"escaped member names", R"({"ver\u0073ion":"1.0.1","\u0066ormat":"xl"})", true},
        {"trailing NUL", head + er + std::string("}\0junk", 6), true},
        // Malformed.
        {"truncated", fullRecordJSON.substr(0, fullRecordJSON.size() / 2), false},
        {"trailing garbage", head + er + "}x", false},
        {"two documents", "{}{}", false},
        {"array document", "[{}]", false},
        {"string document", R"("xl")", false},
        {"missing sections", R"({"version":"1.0.1"})", true},
        {"version number", R"({"version":101})", false},
        {"format object", R"({"format":{}})", false},
        {"stat list", R"({"stat":[]})", false},
        {"size text", R"({"stat":{"size":"4096"}})", false},
        {"size float", R"({"stat":{"size":4096.0}})", false},
        {"size exponent", R"({"stat":{"size":1e3}})", false},
        {"size beyond 64 bits", R"({"stat":{"size":18446744073709551616}})", false},
        {"size above int64", R"({"stat":{"size":9223372036854775808}})", false},
        {"data above int", R"({"erasure":{"data":2147483648}})", false},
        {"data below int", R"({"erasure":{"data":-2147483649}})", false},
        {"modTime number", R"({"stat":{"modTime":0}})", false},
        {"modTime bad text", R"({"stat":{"modTime":"2026-13-01T00:00:00Z"}})", false},
        {"distribution text", R"({"erasure":{"distribution":"1,2"}})", false},
        {"distribution element text", R"({"erasure":{"distribution":[1,"2"]}})", false},
        {"checksum object", R"({"erasure":{"checksum":{"name":"part.1"}}})", false},
        {"checksum element null", R"({"erasure":{"checksum":[null]}})", false},
        {"checksum bad hex", R"({"erasure":{"checksum":[{"name":"p","algorithm":"sha256","hash":"zz"}]}})", false},
        {"checksum odd hex", R"({"erasure":{"checksum":[{"name":"p","algorithm":"sha256","hash":"abc"}]}})", false},
        {"checksum unknown algorithm", R"({"erasure":{"checksum":[{"name":"p","algorithm":"md5"}]}})", false},
        {"checksum no algorithm", R"({"erasure":{"checksum":[{"name":"p"}]}})", false},
        {"checksum hash number", R"({"erasure":{"checksum":[{"algorithm":"sha256","hash":12}]}})", false},
        {"release number", R"({"vorex":{"release":1}})", false},
        {"vorex text", R"({"vorex":"R"})", false},
        {"meta number value", R"({"meta":{"a":1}})", false},
        {"meta null value", R"({"meta":{"a":null}})", false},
        {"meta list", R"({"meta":["a"]})", false},
        {"parts object", R"({"parts":{"number":1}})", false},
        {"part element number", R"({"parts":[1]})", false},
        {"part number float", R"({"parts":[{"number":1.5}]})", false},
        {"part name number", R"({"parts":[{"name":1}]})", false},
        {"bad escape", R"({"meta":{"a":"\x"}})", false},
        {"lone surrogate", R"({"meta":{"a":"\ud83d"}})", false},
        {"bad UTF-8", "{\"meta\":{\"a\":\"\xC3\x28\"}}", false},
        {"control character", "{\"meta\":{\"a\":\"\x01\"}}", false},
        {"leading zero", R"({"stat":{"size":01}})", false},
        {"comment", "{/* */}", false},
        // Duplicate members: the last one counts, also when an earlier one is wrong.
        {"duplicate version", R"({"version":"1.0.0","version":"1.0.1"})", true},
        {"duplicate stat", R"({"stat":{"size":1},"stat":{"modTime":"2020-01-01T00:00:00Z"}})", true},
        {"duplicate size, bad first", R"({"stat":{"size":"x","size":5}})", true},
        {"duplicate size, bad last", R"({"stat":{"size":5,"size":"x"}})", false},
        {"duplicate meta, bad first", R"({"meta":{"a":1,"a":"x"}})", true},
        {"duplicate parts", R"({"parts":[{"number":1}],"parts":[{"number":2},{"number":3}]})", true},
        {"duplicate checksum member", R"({"erasure":{"checksum":[{"algorithm":"md5","algorithm":"sha256"}]}})",
         true},
        {"duplicate erasure, bad first", R"({"erasure":{"data":1.5},"erasure":{"data":2}})", true},
    };
    for (const auto& c : cases) {
        // The document reader is the reference. It is held to the table first, and then the
        // one-pass reader is held to it, so a failure tells which of the two went wrong.
        const auto want = xlMetaV1UnmarshalJSONDocument(bytesOf(c.doc));
        const auto got = xlMetaV1UnmarshalJSON(bytesOf(c.doc));
        ASSERT_EQ(want.ok(), c.ok) << c.name << (want.ok() ? "" : ": " + want.err().Message());
        ASSERT_EQ(got.ok(), want.ok()) << c.name;
        if (want.ok()) {
            EXPECT_EQ(*got, *want) << c.name;
        } else {
            // The message and the identity of the error are compared separately, since the same
            // text doesn't prove that both are errBitrotAlgoInvalid.
            EXPECT_EQ(got.err().Message(), want.err().Message()) << c.name;
            EXPECT_EQ(got.err() == errBitrotAlgoInvalid, want.err() == errBitrotAlgoInvalid) << c.name;
        }
    }
}

// Values the one-pass reader fills in directly, checked against the record.
TEST(XLMetaJSON, OnePassValues) {
    // The table above shows that the readers agree; this shows what they agree on.
    const std::string doc =
        R"({"version":"1.0.1","meta":{"x-amz-meta-b":"\u00e9\ud83d\ude00 \"q\"","a":"1","a":"2"},)"
        R"("stat":{"size":-1,"modTime":"2026-12-15T10:23:51+01:00"},"erasure":{"distribution":[3,null,1]}})";
    auto m = xlMetaV1UnmarshalJSON(bytesOf(doc));
    ASSERT_TRUE(m.ok()) << m.err().Message();
    EXPECT_EQ(m->Meta.at("x-amz-meta-b"), "\xC3\xA9\xF0\x9F\x98\x80 \"q\"");
    EXPECT_EQ(m->Meta.at("a"), "2");
    EXPECT_EQ(m->Stat.Size, -1);
    // The +01:00 offset is taken off on reading: 10:23:51 there is 09:23:51 in UTC.
    EXPECT_EQ(m->Stat.ModTime, Time::Date(2026, 12, 15, 9, 23, 51));
    // A null element becomes 0 and keeps its place, so the entries after it don't move up.
    EXPECT_EQ(m->Erasure.Distribution, (std::vector<int>{3, 0, 1}));
}

// A record is valid when the version is 1.0.0 or 1.0.1, the format is exactly "xl" in lower case,
// and the shard counts make sense: parity above zero and no larger than data. So 4+4 and 5+3 pass,
// while 2+4, 4+0 and 0+0 fail.
TEST(XLMeta, Validity) {
    struct Case {
        std::string version, format;
        int data, parity;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"1.0.1", "xl", 4, 4, true},  {"1.0.0", "xl", 4, 4, true},  {"1.0.2", "xl", 4, 4, false},
        {"1.0.1", "XL", 4, 4, false}, {"1.0.1", "xl", 2, 4, false}, {"1.0.1", "xl", 4, 0, false},
        {"1.0.1", "xl", 0, 0, false}, {"1.0.1", "xl", 5, 3, true},  {"", "", 4, 4, false},
    };
    for (const auto& c : cases) {
        xlMetaV1 m;
        m.Version = c.version;
        m.Format = c.format;
        m.Erasure.DataBlocks = c.data;
        m.Erasure.ParityBlocks = c.parity;
        EXPECT_EQ(m.IsValid(), c.valid) << c.version << " " << c.format << " " << c.data << "+" << c.parity;
    }
}

TEST(XLMeta, NewRecord) {
    auto m = newXLMetaV1("a", 4, 4);
    EXPECT_TRUE(m.IsValid());
    EXPECT_EQ(m.Erasure.Algorithm, "orbitwise/reedsolomon/vandermonde");
    EXPECT_EQ(m.Erasure.BlockSize, 10485760);
    // Zero is not a shard number, as the distribution counts from 1; a new record belongs to no
    // shard until the index is set.
    EXPECT_EQ(m.Erasure.Index, 0);
    // The order is computed from the object's name over data plus parity, 4 + 4 = 8 drives, so the
    // same name and counts give the same layout again.
    EXPECT_EQ(m.Erasure.Distribution, hashOrder("a", 8));
    // The tag is asked for a second time here, so it has to stay the same from one call to the
    // next. It holds no colon: a time in it is written with dashes, as in the golden record.
    EXPECT_EQ(m.Vorex.Release, xlMetaReleaseTag());
    EXPECT_TRUE(m.Vorex.Release.starts_with("DEVELOPMENT."));
    EXPECT_EQ(m.Vorex.Release.find(':'), std::string::npos);
    EXPECT_TRUE(m.Meta.empty());
    EXPECT_TRUE(m.Parts.empty());
}

// Parts go in as 3, 1, 2 and must lie as 1, 2, 3 after it, because the offset lookup walks them in
// object order.
TEST(XLMeta, AddObjectPartKeepsOrderAndReplaces) {
    xlMetaV1 m;
    m.AddObjectPart(3, "part.3", "e3", 3, 3);
    m.AddObjectPart(1, "part.1", "e1", 1, 1);
    m.AddObjectPart(2, "part.2", "e2", 2, 2);
    ASSERT_EQ(m.Parts.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.Parts[i].Number, i + 1);
    // A number that is already present overwrites that part in its place, so the count stays at 3
    // and the sizes and ETag are the new ones.
    m.AddObjectPart(2, "part.2", "new", 20, 22);
    ASSERT_EQ(m.Parts.size(), 3u);
    EXPECT_EQ(m.Parts[1], (ObjectPartInfo{2, "part.2", "new", 20, 22}));
    // The result is a position in the list, not a part number: part 3 sits at index 2. A missing
    // part, or an empty list, gives -1.
    EXPECT_EQ(objectPartIndex(m.Parts, 3), 2);
    EXPECT_EQ(objectPartIndex(m.Parts, 4), -1);
    EXPECT_EQ(objectPartIndex({}, 1), -1);
}

// Entries are keyed by part name. The second "part.1" replaces the first where it stood, with its
// algorithm and hash, and so part.2 keeps index 1.
TEST(XLMeta, ChecksumInfoAddAndGet) {
    ErasureInfo e;
    e.AddChecksumInfo({"part.1", BitrotSHA256, {1}});
    e.AddChecksumInfo({"part.2", BitrotSHA256, {2}});
    e.AddChecksumInfo({"part.1", BitrotBLAKE2b512, {3}});
    ASSERT_EQ(e.Checksums.size(), 2u);
    EXPECT_EQ(e.Checksums[0], (ChecksumInfo{"part.1", BitrotBLAKE2b512, {3}}));
    EXPECT_EQ(e.GetChecksumInfo("part.2").Hash, std::vector<uint8_t>{2});
    // An unknown name is no error; it gives a default entry, which a caller can recognise by its
    // empty name.
    EXPECT_EQ(e.GetChecksumInfo("part.9"), ChecksumInfo{});
}

TEST(XLMeta, ObjectToPartOffset) {
    constexpr int64_t MiB = 1 << 20;
    xlMetaV1 m;
    m.AddObjectPart(1, "part.1", "", 5 * MiB, 5 * MiB);
    m.AddObjectPart(2, "part.2", "", 5 * MiB, 5 * MiB);
    m.AddObjectPart(3, "part.3", "", 1 * MiB, 1 * MiB);
    struct Case {
        int64_t offset;
        int part;
        int64_t inside;
        bool ok;
    };
    // The parts cover 0 to 5, 5 to 10 and 10 to 11 MiB, each without its end. Offset 5 MiB is
    // therefore byte 0 of the second part, and 11 MiB - 1 is the last byte of the third. The first
    // offset outside is 11 MiB, the object's size. The part column is an index into Parts, so it
    // is one less than the part's number.
    const std::vector<Case> cases = {
        {0, 0, 0, true},          {1, 0, 1, true},           {5 * MiB - 1, 0, 5 * MiB - 1, true},
        {5 * MiB, 1, 0, true},    {10 * MiB, 2, 0, true},    {11 * MiB - 1, 2, MiB - 1, true},
        {11 * MiB, 0, 0, false},  {12 * MiB, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto r = m.ObjectToPartOffset(Context::Background(), c.offset);
        ASSERT_EQ(r.ok(), c.ok) << c.offset;
        if (c.ok) {
            EXPECT_EQ(*r, (xlMetaV1::PartOffset{c.part, c.inside})) << c.offset;
        } else {
            // The error is recognised by its type; its three fields stay zero and don't carry the
            // offset that was asked for.
            auto* ir = r.err().As<InvalidRange>();
            ASSERT_NE(ir, nullptr);
            EXPECT_EQ(ir->OffsetBegin, 0);
            EXPECT_EQ(ir->OffsetEnd, 0);
            EXPECT_EQ(ir->ResourceSize, 0);
        }
    }
    // With no parts, offset 0 still succeeds, so a read from the start of an empty object isn't an
    // error; offset 1 is already out of range.
    xlMetaV1 none;
    EXPECT_TRUE(none.ObjectToPartOffset(Context::Background(), 0).ok());
    EXPECT_FALSE(none.ObjectToPartOffset(Context::Background(), 1).ok());
}

TEST(XLMeta, ToObjectInfo) {
    xlMetaV1 m;
    m.Stat = {42, Time::Date(2021, 3, 4, 5, 6, 7, 8)};
    // Both "etag" and "md5Sum" are set, with different values, to show which one wins: the ETag
    // comes out as "b", from md5Sum.
    m.Meta = {{"etag", "a"},
              {"md5Sum", "b"},
              {"content-type", "image/png"},
              {"content-encoding", "gzip"},
              {"expires", "Wed, 21 Oct 2015 07:28:00 GMT"},
              {"x-amz-storage-class", "STANDARD"},
              {"x-amz-meta-k", "v"}};
    m.AddObjectPart(1, "part.1", "e", 42, 42);
    auto oi = m.ToObjectInfo("bucket", "dir/obj");
    EXPECT_EQ(oi.Bucket, "bucket");
    EXPECT_EQ(oi.Name, "dir/obj");
    EXPECT_FALSE(oi.IsDir);
    EXPECT_EQ(oi.Size, 42);
    EXPECT_EQ(oi.ModTime, m.Stat.ModTime);
    EXPECT_EQ(oi.ETag, "b");
    EXPECT_EQ(oi.ContentType, "image/png");
    EXPECT_EQ(oi.ContentEncoding, "gzip");
    EXPECT_EQ(oi.Expires, Time::Date(2015, 10, 21, 7, 28, 0));
    EXPECT_EQ(oi.StorageClass, "STANDARD");
    EXPECT_EQ(oi.backendType, BackendType::Erasure);
    EXPECT_EQ(oi.Parts, m.Parts);
    // The ETag sources, the expiry date and the STANDARD class have left the user metadata. The
    // content type and encoding stay in it, although they also have fields of their own.
    const std::map<std::string, std::string> wantUser = {
        {"content-type", "image/png"}, {"content-encoding", "gzip"}, {"x-amz-meta-k", "v"}};
    EXPECT_EQ(oi.UserDefined, wantUser);
    // The record itself lost the STANDARD storage class.
    EXPECT_EQ(m.Meta.count("x-amz-storage-class"), 0u);

    // The opposite choices: without md5Sum the ETag is taken from "etag", and a class other than
    // STANDARD stays both in the user metadata and in the record. An expiry text that isn't a date
    // gives the zero time instead of a failure.
    xlMetaV1 rrs;
    rrs.Meta = {{"etag", "a"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"expires", "tomorrow"}};
    auto ri = rrs.ToObjectInfo("b", "o");
    EXPECT_EQ(ri.ETag, "a");
    EXPECT_EQ(ri.StorageClass, "REDUCED_REDUNDANCY");
    EXPECT_EQ(ri.UserDefined.at("x-amz-storage-class"), "REDUCED_REDUNDANCY");
    EXPECT_TRUE(ri.Expires.IsZero());
    EXPECT_EQ(rrs.Meta.count("x-amz-storage-class"), 1u);

    // Only the RFC 1123 form counts as an expiry date.
    for (const char* notRFC1123 : {"Wednesday, 21-Oct-15 07:28:00 GMT", "Wed Oct 21 07:28:00 2015",
                                   "Wed, 21 Oct 2015 07:28:00 UTC"}) {
        // The last text differs from the date accepted above just in its zone, UTC instead of GMT,
        // and that alone is enough to have it ignored.
        xlMetaV1 e;
        e.Meta = {{"expires", notRFC1123}};
        EXPECT_TRUE(e.ToObjectInfo("b", "o").Expires.IsZero()) << notRFC1123;
    }
}

// Numbers the parts from 1 in the order of the names and gives each a size of 1. Calls with the
// same time and names yield equal records, which the quorum test relies on when it compares by
// value.
xlMetaV1 validWithParts(Time t, std::vector<std::string> names) {
    xlMetaV1 m = newXLMetaV1("obj", 2, 2);
    m.Stat.ModTime = t;
    int n = 1;
    for (auto& name : names) m.AddObjectPart(n++, name, "", 1, 1);
    return m;
}

TEST(XLMetaInQuorum, Choice) {
    const Time t = Time::Date(2022, 1, 1);
    const Time other = Time::Date(2023, 1, 1);
    const auto one = validWithParts(t, {"part.1"});
    const auto two = validWithParts(t, {"part.1", "part.2"});
    // Same time and parts as a good copy, so only the validity check can keep it from being
    // counted.
    auto invalid = two;
    invalid.Format = "XL";
    // In fact stamped a year after the wanted time. The direction doesn't matter, since a copy
    // counts only if its time equals the one asked for.
    auto older = two;
    older.Stat.ModTime = other;
    // Sizes, ETags and checksums do not split a group.
    auto twoOtherSizes = two;
    twoOtherSizes.Parts[0].Size = 99;
    twoOtherSizes.Parts[1].ETag = "x";
    twoOtherSizes.Erasure.Index = 4;

    struct Case {
        const char* name;
        std::vector<xlMetaV1> metas;
        int quorum;
        // Acceptable answers by slot; empty means errReadQuorum.
        std::vector<size_t> slots;
    };
    // Copies are grouped by their parts' numbers and names, and a group must reach the quorum. In
    // {one, two, twoOtherSizes, two} the two-part group has three members, and slots 1 and 3 are
    // equal, so slot 1 is served. In {twoOtherSizes, two, two, two} slot 0 belongs to the group of
    // four but matches nobody else, so slot 1 wins again. With quorum 0 and no copy that counts
    // there is nothing to return, and the call must still fail.
    const std::vector<Case> cases = {
        {"two groups of two, quorum 2", {one, one, two, two}, 2, {0, 2}},
        {"two groups of two, quorum 3", {one, one, two, two}, 3, {}},
        {"majority group, lowest slot", {one, two, twoOtherSizes, two}, 3, {1}},
        // A damaged copy in the lowest slot still counts for its group but
        // is not the one served.
        {"the copy most of the group matches", {twoOtherSizes, two, two, two}, 3, {1}},
        {"a tie goes to the lowest slot", {twoOtherSizes, two}, 2, {0}},
        {"invalid copies do not count", {invalid, invalid, two, two}, 3, {}},
        {"other times do not count", {older, older, older, two}, 2, {}},
        {"no parts form a group", {validWithParts(t, {}), validWithParts(t, {})}, 2, {0}},
        {"empty list", {}, 1, {}},
        {"no valid copy and quorum 0", {invalid, older}, 0, {}},
    };
    for (const auto& c : cases) {
        auto r = getXLMetaInQuorum(Context::Background(), c.metas, t, c.quorum);
        if (c.slots.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.err(), errReadQuorum) << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name;
        bool matched = false;
        // Compares by value, so one slot stands for its equals: {0, 2} covers all four copies of
        // the first row, where both groups reach the quorum and either answer is right.
        for (size_t s : c.slots) matched = matched || *r == c.metas[s];
        EXPECT_TRUE(matched) << c.name;
    }
}

}  // namespace
}  // namespace vorex
