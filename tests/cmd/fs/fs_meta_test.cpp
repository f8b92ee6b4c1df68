/*
 * Pins the written form of fs.json and how it is read back. Some tests send a record through a
 * locked file with WriteTo and ReadFrom, others hand JSON text straight to the parse functions.
 * There are two ways of reading: a quick scanner that may decline a document, and lenient readers
 * that convert members of unexpected types; decodeFSMeta must agree with the lenient ones
 * whichever way it took. The remaining tests turn records into ObjectInfo values and check the hex
 * form of checksum hashes.
 */
#include "cmd/fs/fs_meta.h"

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/time.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/fs/file_lock.h"
#include "cmd/storage/storage_errors.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

using testutil::TempDir;

// The span refers to the string's own memory, so the string has to outlive it. A temporary
// argument lasts until the end of the calling expression.
std::span<const uint8_t> bytes(const std::string& s) {
    return io::AsBytes(s);
}

// Opens for reading and writing and creates the file if needed. A failure is recorded against the
// test and gives null.
std::unique_ptr<LockedFile> openRW(const std::string& p) {
    auto f = lockedOpenFile(p, O_RDWR | O_CREAT, 0666, LockMode::blocking);
    EXPECT_TRUE(f.ok());
    return f.ok() ? std::move(*f) : nullptr;
}

TEST(FSMetaV1, WriteCloseReopenRead) {
    TempDir d;
    const std::string p = d / "fs.json";
    fsMetaV1 m;
    m.Version = std::string(fsMetaVersion);
    m.Meta = {{"etag", "abc"}, {"content-type", "text/plain"}, {"x-amz-meta-b", "<&>\xE2\x80\xA8"}};
    m.Parts = {{1, "part.1", "e1", 5, 6}};
    {
        // The inner block destroys the locked file before the path is opened again, so the record
        // is read back through a new handle.
        auto f = openRW(p);
        auto n = m.WriteTo(*f);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, int64_t(m.Encode().size()));
    }
    std::ifstream in(p);
    std::string doc((std::istreambuf_iterator<char>(in)), {});
    // The members have a fixed order, but meta is sorted by key because it is a std::map:
    // content-type comes before etag. The checksum is written although nothing was set in it.
    EXPECT_EQ(doc,
              "{\"version\":\"1.0.2\",\"checksum\":{\"algorithm\":\"\",\"blocksize\":0,\"hashes\":null},"
              "\"meta\":{\"content-type\":\"text/plain\",\"etag\":\"abc\",\"x-amz-meta-b\":"
              "\"\\u003c\\u0026\\u003e\\u2028\"},"
              "\"parts\":[{\"number\":1,\"name\":\"part.1\",\"etag\":\"e1\",\"size\":5,\"actualSize\":6}]}");
    auto f = openRW(p);
    fsMetaV1 back;
    auto n = back.ReadFrom(Context::Background(), *f);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    EXPECT_EQ(back.Version, "1.0.2");
    EXPECT_EQ(back.Meta, m.Meta);
    EXPECT_EQ(back.Parts, m.Parts);
}

TEST(FSMetaV1, EmptyRecordKeepsChecksumAndLeavesOutMetaAndParts) {
    fsMetaV1 m;
    m.Version = "1.0.2";
    // Empty meta and parts are left out entirely, while the checksum stays with blank values and
    // null hashes.
    EXPECT_EQ(m.Encode(), "{\"version\":\"1.0.2\",\"checksum\":{\"algorithm\":\"\",\"blocksize\":0,\"hashes\":null}}");
}

TEST(FSMetaV1, ReadFromRefusesEmptyAndUnknownVersions) {
    TempDir d;
    struct Case {
        std::string doc;
        Error want;
    } cases[] = {
        {"", io::ErrEOF},
        {"{\"version\":\"2.0.0\"}", errCorruptedFormat},
        {"not json at all", errCorruptedFormat},
        {"{\"meta\":{}}", errCorruptedFormat},
    };
    for (const auto& c : cases) {
        const std::string p = d / "fs.json";
        std::ofstream(p, std::ios::trunc) << c.doc;
        auto f = openRW(p);
        fsMetaV1 m;
        // An empty file reports end of input, which keeps it distinct from a damaged one. A record
        // without a version is refused just like one with an unknown version. That check belongs
        // to ReadFrom: the quick scanner below accepts version 2.0.0.
        EXPECT_EQ(m.ReadFrom(Context::Background(), *f).err(), c.want) << c.doc;
    }
}

TEST(FSMetaParse, IsLenient) {
    const std::string doc =
        R"({"extra":[1,2],"meta":{"etag":"e","n":5,"f":1.5,"t":true,"z":null,"o":{"a":1}},"version":"1.0.1",)"
        R"("parts":[{"number":"7","name":"p","size":3.9,"actualSize":true},{"etag":"x"},{"number":18446744073709551615}]})";
    EXPECT_EQ(parseFSVersion(bytes(doc)), "1.0.1");
    auto meta = parseFSMetaMap(bytes(doc));
    // Every value becomes text: the number 5 is "5", true is "true", null is an empty string and a
    // nested object keeps its JSON form.
    EXPECT_EQ(meta, (std::map<std::string, std::string>{
                        {"etag", "e"}, {"n", "5"}, {"f", "1.5"}, {"t", "true"}, {"z", ""}, {"o", "{\"a\":1}"}}));
    auto parts = parseFSPartsArray(bytes(doc));
    ASSERT_EQ(parts.size(), 3u);
    // Part fields are converted too: the text "7" becomes 7, the size 3.9 is cut to 3 and true
    // counts as 1.
    EXPECT_EQ(parts[0], (ObjectPartInfo{7, "p", "", 3, 1}));
    // Members that are absent are left at zero or empty; the part itself is kept.
    EXPECT_EQ(parts[1], (ObjectPartInfo{0, "", "x", 0, 0}));
    // 18446744073709551615 is the largest unsigned 64-bit value. It is clamped to the largest int
    // instead of wrapping round.
    EXPECT_EQ(parts[2].Number, std::numeric_limits<int>::max());

    // The example of a record with a text and a number member and no parts.
    const std::string v101 = R"({"version":"1.0.1","meta":{"etag":"abc","n":5}})";
    EXPECT_EQ(parseFSMetaMap(bytes(v101)), (std::map<std::string, std::string>{{"etag", "abc"}, {"n", "5"}}));
    EXPECT_TRUE(parseFSPartsArray(bytes(v101)).empty());

    // Damaged documents and members of the wrong kind give empty results; these readers have no
    // way to report an error.
    for (const char* bad : {"", "[", "[1,2]", "{\"meta\":[1]}", "{\"version\":5}"}) {
        EXPECT_TRUE(parseFSMetaMap(bytes(bad)).empty()) << bad;
        EXPECT_TRUE(parseFSPartsArray(bytes(bad)).empty()) << bad;
    }
    // The same leniency applies to the version: a number is returned as its text.
    EXPECT_EQ(parseFSVersion(bytes("{\"version\":5}")), "5");
}

// The quick reader takes the written form and plain variations of it; it
// hands back whatever it cannot read as the lenient readers do. Either way
// decodeFSMeta gives what the three lenient readers give.
TEST(FSMetaParse, QuickReaderAgreesWithTheLenientReaders) {
    struct Case {
        const char* name;
        std::string doc;
        bool quick;  // read by the quick scanner
    };
    // Declining doesn't mean that a document is bad. The surrogate pair is valid JSON, and {"n":5}
    // in meta is readable, but the scanner leaves both to the lenient readers, which give "5" for
    // the number. Repeated keys are declined as well, so that a single place decides which value
    // wins.
    const Case cases[] = {
        {"written form",
         R"({"version":"1.0.2","checksum":{"algorithm":"","blocksize":0,"hashes":null},)"
         R"("meta":{"content-type":"text/plain","etag":"abc"}})",
         true},
        {"with parts",
         R"({"version":"1.0.2","checksum":{"algorithm":"","blocksize":0,"hashes":null},"meta":{"etag":"e-2"},)"
         R"("parts":[{"number":1,"name":"part.1","etag":"a","size":5,"actualSize":5},)"
         R"({"number":2,"name":"part.2","etag":"b","size":-1,"actualSize":9223372036854775}]})",
         true},
        {"no meta", R"({"version":"1.0.0"})", true},
        {"empty object", "{}", true},
        {"spaces and line breaks", " {\n\t\"meta\" : { \"etag\" : \"x\" } ,\r\n \"version\":\"1.0.1\" } \n", true},
        {"other order, unknown members",
         R"({"x":[1,{"y":[true,false,null,-0.5e3]}],"meta":{},"version":"1.0.2","checksum":{"hashes":["ab"]}})",
         true},
        {"escapes", R"({"version":"1.0.2","meta":{"k\"ey":"\u003c\u0026\u003e\u2028\u00e9\n\/\\\u0000"}})", true},
        {"UTF-8 text", "{\"version\":\"1.0.2\",\"meta\":{\"n\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}}", true},
        {"missing part members", R"({"parts":[{"etag":"x"},{}]})", true},
        {"version not accepted", R"({"version":"2.0.0","meta":{"etag":"e"}})", true},
        // Handed to the lenient readers.
        {"number in meta", R"({"version":"1.0.1","meta":{"etag":"abc","n":5}})", false},
        {"null in meta", R"({"version":"1.0.2","meta":{"z":null}})", false},
        {"meta not an object", R"({"version":"1.0.2","meta":[1]})", false},
        {"version a number", R"({"version":5})", false},
        {"part number as text", R"({"parts":[{"number":"7"}]})", false},
        {"part size with a fraction", R"({"parts":[{"size":3.9}]})", false},
        {"part size too long", R"({"parts":[{"size":18446744073709551615}]})", false},
        {"part not an object", R"({"parts":[1]})", false},
        {"member twice", R"({"version":"1.0.2","version":"1.0.0"})", false},
        {"meta key twice", R"({"version":"1.0.2","meta":{"etag":"a","etag":"b"}})", false},
        {"surrogate pair", R"({"version":"1.0.2","meta":{"s":"\ud83d\ude00"}})", false},
        {"invalid UTF-8", "{\"version\":\"1.0.2\",\"meta\":{\"b\":\"\xC3\x28\"}}", false},
        {"overlong UTF-8", "{\"version\":\"1.0.2\",\"meta\":{\"b\":\"\xC0\xAF\"}}", false},
        {"encoded surrogate", "{\"version\":\"1.0.2\",\"meta\":{\"b\":\"\xED\xA0\x80\"}}", false},
        {"control character", "{\"version\":\"1.0.2\",\"meta\":{\"b\":\"a\tb\"}}", false},
        {"trailing garbage", R"({"version":"1.0.2"}x)", false},
        {"cut short", R"({"version":"1.0.2","meta":{"etag":"ab)", false},
        {"trailing comma", R"({"version":"1.0.2",})", false},
        {"leading zero", R"({"version":"1.0.2","n":01})", false},
        {"deep nest", std::string(R"({"x":)") + std::string(40, '[') + std::string(40, ']') + "}", false},
        {"not an object", "[1,2]", false},
        {"empty", "", false},
        {"comment", R"({"version":"1.0.2"/*c*/})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a view of c.doc, which lives in the table and so outlasts all the reads below.
        const auto in = bytes(c.doc);
        auto q = decodeFSMetaQuick(in);
        // Pins the route as well as the result: a scanner that declined everything would still
        // pass the comparisons that follow.
        EXPECT_EQ(q.has_value(), c.quick);
        fsMetaV1 full = decodeFSMeta(in);
        // The three lenient readers serve as the reference, also for broken input, where they may
        // all return nothing.
        EXPECT_EQ(full.Version, parseFSVersion(in));
        EXPECT_EQ(full.Meta, parseFSMetaMap(in));
        EXPECT_EQ(full.Parts, parseFSPartsArray(in));
        // The scanner's own result is compared too, so agreement is shown for it directly and not
        // just through decodeFSMeta.
        if (q) {
            EXPECT_EQ(q->Version, full.Version);
            EXPECT_EQ(q->Meta, full.Meta);
            EXPECT_EQ(q->Parts, full.Parts);
        }
    }
}

// A record larger than the first read goes the general way and reads whole.
TEST(FSMetaV1, ReadFromTakesLargeRecordsWhole) {
    TempDir d;
    const std::string p = d / "fs.json";
    fsMetaV1 m;
    m.Version = std::string(fsMetaVersion);
    // This one value already fills three times the quick read size, before the 100 parts are
    // added.
    m.Meta = {{"etag", "abc"}, {"x-amz-meta-big", std::string(3 * quickReadSize, 'v')}};
    for (int i = 1; i <= 100; i++) m.Parts.push_back({i, "part." + std::to_string(i), "e", i, i});
    {
        auto f = openRW(p);
        ASSERT_TRUE(m.WriteTo(*f).ok());
    }
    auto f = openRW(p);
    fsMetaV1 back;
    auto n = back.ReadFrom(Context::Background(), *f);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    // The count must cover the whole document and not just the first chunk.
    EXPECT_EQ(*n, int64_t(m.Encode().size()));
    EXPECT_EQ(back.Meta, m.Meta);
    EXPECT_EQ(back.Parts, m.Parts);
}

TEST(FSMetaV1, ToObjectInfo) {
    FileStat fi;
    fi.Size = 42;
    fi.ModTime = Time::FromUnix(1600000000);
    // ETag: md5Sum takes precedence over etag, even when it is empty, so {"md5Sum":"","etag":"e"}
    // gives "". A name ending in a slash without metadata gets the MD5 of empty input. Content
    // type: a stored value is kept; otherwise .txt gives text/plain and a name without an
    // extension gives application/octet-stream. Storage class: STANDARD unless the record names
    // another.
    struct Case {
        std::string object;
        std::map<std::string, std::string> meta;
        std::string etag, contentType, storageClass;
    } cases[] = {
        {"dir/", {}, "d41d8cd98f00b204e9800998ecf8427e", "application/octet-stream", "STANDARD"},
        {"a.txt", {{"etag", "e"}}, "e", "text/plain", "STANDARD"},
        {"a", {{"etag", "e"}, {"md5Sum", "m"}}, "m", "application/octet-stream", "STANDARD"},
        {"a", {{"md5Sum", ""}, {"etag", "e"}}, "", "application/octet-stream", "STANDARD"},
        {"a", {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, "", "application/octet-stream",
         "REDUCED_REDUNDANCY"},
        {"a", {{"content-type", "x/y"}}, "", "x/y", "STANDARD"},
    };
    for (auto& c : cases) {
        fsMetaV1 m;
        // Works on a copy, because ToObjectInfo changes the record it is called on.
        m.Meta = c.meta;
        ObjectInfo oi = m.ToObjectInfo("b", c.object, &fi);
        EXPECT_EQ(oi.ETag, c.etag) << c.object;
        EXPECT_EQ(oi.ContentType, c.contentType) << c.object;
        EXPECT_EQ(oi.StorageClass, c.storageClass);
        EXPECT_EQ(oi.Size, 42);
        EXPECT_EQ(oi.ModTime, fi.ModTime);
        // Both ETag keys are taken out of the user metadata, since the ETag has its own field.
        EXPECT_EQ(oi.UserDefined.count("etag") + oi.UserDefined.count("md5Sum"), 0u);
        // The filled-in type goes into the record itself.
        EXPECT_EQ(m.Meta["content-type"], c.contentType);
    }
    fsMetaV1 m;
    m.Meta = {{"expires", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-amz-storage-class", "STANDARD"}};
    // A null status is allowed; the modification time then becomes the sentinel checked below.
    ObjectInfo oi = m.ToObjectInfo("b", "o", nullptr);
    EXPECT_EQ(oi.Expires, Time::Date(2015, 10, 21, 7, 28, 0));
    EXPECT_EQ(oi.ModTime, zeroTimeSentinel);
    // The default class is removed from the record itself, not just from the result.
    EXPECT_EQ(m.Meta.count("x-amz-storage-class"), 0u);
    // Like the ETag, the expiry moves to its own field and leaves the user metadata.
    EXPECT_EQ(oi.UserDefined.count("expires"), 0u);
    // The record is replaced, as the call above altered it. An expiry in ISO form instead of the
    // HTTP date form is not an error and leaves the field zero.
    m.Meta = {{"expires", "2015-10-21T07:28:00Z"}};
    EXPECT_TRUE(m.ToObjectInfo("b", "o", nullptr).Expires.IsZero());
}

TEST(FSChecksumInfoV1, HexHashesRoundTripAndBadHexFails) {
    // The second hash is the single byte 0x01, which has to be written as "01" with its leading
    // zero.
    FSChecksumInfoV1 c{"sha256", 1024, {{0xab, 0xcd}, {0x01}}};
    const std::string j = encodeFSChecksumInfo(c);
    EXPECT_EQ(j, R"({"algorithm":"sha256","blocksize":1024,"hashes":["abcd","01"]})");
    auto back = decodeFSChecksumInfo(bytes(j));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Hashes, c.Hashes);
    // One entry that isn't hex fails the whole decode; it is not skipped.
    EXPECT_FALSE(decodeFSChecksumInfo(bytes(R"({"hashes":["zz"]})")).ok());
}

}  // namespace
}  // namespace vorex
