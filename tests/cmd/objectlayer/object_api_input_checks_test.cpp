/*
 * Checks the rules for bucket and object names and the argument checks that object operations run
 * before they start. The name rules are plain functions tested with tables of valid and invalid
 * names. The argument checks also look up the bucket through a fake object layer, whose answer a
 * test can replace to make the lookup fail. Much of the testing is about order: when several
 * arguments are wrong at once, the bucket's error must win, then the listing checks, then the
 * upload-ID marker.
 */
#include "cmd/objectlayer/object_api_input_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/objectlayer/fake_object_layer.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

TEST(ObjectNameRules, BucketNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"ab", false},
        {"abc", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"192.168.1.1", false},
        {"192.168.1.1a", true},
        {"1.2.3", true},
        {"1.2.3.4.5", true},
        {"a..b", false},
        {".ab", false},
        {"ab.", false},
        {"ab-", false},
        {"-ab", false},
        {"a-b.c-d", true},
        {"a.-b", false},
        {"Abc", false},
        {"a_b", false},
        {"a:b", false},
        {"ab\xc3\xbc", false},
        {"my-bucket.2019", true},
        {"", false},
        {".vorex.sys", true},
        {".vorex.sys/tmp", true},
        {".vorex.sys/multipart", true},
        {".vorex.sys/other", false},
        {"vorex", true},  // reserved for the server, but a valid name
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidBucketName(c.name), c.valid) << c.name;
}

// In this table each valid name is also a valid prefix. The two differ only for the empty text, a
// leading slash and a trailing slash, which are fine as a prefix but not as a name.
TEST(ObjectNameRules, ObjectNamesAndPrefixes) {
    struct Case {
        std::string name;
        bool validName;
        bool validPrefix;
    };
    // The limit counts 1024 as valid and 1025 as too long. Bytes must form whole UTF-8 characters,
    // so a lone \xc3, which starts a two-byte character, fails. The NUL row gives its length, 8,
    // because a std::string made from the bare literal would stop at the NUL and test just "nul".
    const Case cases[] = {
        {"a/b/c", true, true},
        {"a/.b", true, true},
        {"a/..b", true, true},
        {"a/./b", false, false},
        {"a/../b", false, false},
        {"a/ .. /b", false, false},
        {"a/\t.\n/b", false, false},
        {"a/\xc2\xa0..\xe3\x80\x80/b", false, false},  // Unicode white space around ".."
        {"..", false, false},
        {"./a", false, false},
        {"a/.", false, false},
        {" ../a", false, false},
        {"a\\b", false, false},
        {"/a", false, true},
        {"a/", false, true},
        {"", false, true},
        {std::string(1024, 'a'), true, true},
        {std::string(1025, 'a'), false, false},
        {"caf\xc3\xa9", true, true},
        {"bad\xff", false, false},
        {"bad\xc3", false, false},
        {std::string("nul\0byte", 8), false, false},
        {"a b", true, true},
        {"...", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidObjectName(c.name), c.validName) << c.name;
        EXPECT_EQ(IsValidObjectPrefix(c.name), c.validPrefix) << c.name;
    }
}

// A part between slashes is bad if it is one or two dots once the white space around it is
// removed. Empty parts and three dots are not bad, so "a//b" and "a/.../b" pass here.
TEST(ObjectNameRules, HasBadPathComponent) {
    EXPECT_TRUE(hasBadPathComponent(".."));
    EXPECT_TRUE(hasBadPathComponent(" . "));
    EXPECT_TRUE(hasBadPathComponent("a/b/../c"));
    EXPECT_TRUE(hasBadPathComponent("a/b/ ."));
    EXPECT_FALSE(hasBadPathComponent(""));
    EXPECT_FALSE(hasBadPathComponent("/"));
    EXPECT_FALSE(hasBadPathComponent("a//b"));
    EXPECT_FALSE(hasBadPathComponent(".a/b."));
    EXPECT_FALSE(hasBadPathComponent("a/.../b"));
}

// GoogleTest makes a new fixture object for each test, so a bucket lookup replaced in one test
// doesn't reach the next.
class ObjectArgChecks : public ::testing::Test {
protected:
    Context ctx;
    objtest::FakeObjectLayer obj;
};

TEST_F(ObjectArgChecks, BucketAndObjectNames) {
    EXPECT_FALSE(checkBucketAndObjectNames(ctx, "bucket", "a/b"));
    EXPECT_FALSE(checkBucketAndObjectNames(ctx, "bucket", "dir/"));  // a valid prefix suffices
    Error e = checkBucketAndObjectNames(ctx, "A", "o");
    ASSERT_NE(e.As<BucketNameInvalid>(), nullptr);
    EXPECT_EQ(e.As<BucketNameInvalid>()->Bucket, "A");
    // An empty object is refused although it counts as a valid prefix, so this check needs its own
    // test for emptiness.
    e = checkBucketAndObjectNames(ctx, "bucket", "");
    ASSERT_NE(e.As<ObjectNameInvalid>(), nullptr);
    e = checkBucketAndObjectNames(ctx, "bucket", "a/../b");
    ASSERT_NE(e.As<ObjectNameInvalid>(), nullptr);
    EXPECT_EQ(e.As<ObjectNameInvalid>()->Object, "a/../b");
}

TEST_F(ObjectArgChecks, ListObjsArgs) {
    EXPECT_FALSE(checkListObjsArgs(ctx, "bucket", "a/", "", "/", obj));
    // The marker "a/b" lies under the prefix "a/" and is accepted. An empty marker, as in the line
    // above, isn't held against the prefix.
    EXPECT_FALSE(checkListObjsArgs(ctx, "bucket", "a/", "a/b", "", obj));

    Error e = checkListObjsArgs(ctx, "bucket", "a/", "b", "/", obj);
    const auto* combo = e.As<InvalidMarkerPrefixCombination>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->Marker, "b");
    EXPECT_EQ(combo->Prefix, "a/");

    e = checkListObjsArgs(ctx, "bucket", "a/", "", "|", obj);
    ASSERT_NE(e.As<UnsupportedDelimiter>(), nullptr);
    EXPECT_EQ(e.As<UnsupportedDelimiter>()->Delimiter, "|");

    // A bad prefix is reported as an invalid object name, with the prefix in the object field.
    e = checkListObjsArgs(ctx, "bucket", "a/../b", "", "", obj);
    ASSERT_NE(e.As<ObjectNameInvalid>(), nullptr);
    EXPECT_EQ(e.As<ObjectNameInvalid>()->Object, "a/../b");

    // The bucket is looked up first; its error comes as it is.
    obj.getBucketInfo = [](const std::string& b) -> Result<BucketInfo> { return BucketNotFound(b); };
    // Prefix, marker and delimiter are all wrong as well, so getting the bucket's error proves
    // that the lookup comes first.
    e = checkListObjsArgs(ctx, "missing", "a/../b", "x", "|", obj);
    ASSERT_NE(e.As<BucketNotFound>(), nullptr);
    obj.getBucketInfo = [](const std::string&) -> Result<BucketInfo> { return errDiskNotFound; };
    // An error that isn't an object-layer type passes through too and isn't turned into a missing
    // bucket.
    EXPECT_EQ(checkListObjsArgs(ctx, "bucket", "", "", "", obj), errDiskNotFound);
}

TEST_F(ObjectArgChecks, ListMultipartArgs) {
    const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    EXPECT_FALSE(checkListMultipartArgs(ctx, "bucket", "", "", "", "", obj));
    EXPECT_FALSE(checkListMultipartArgs(ctx, "bucket", "a", "a/k", uuid, "/", obj));
    // The ID may be written without dashes and in upper case, and the next line shows that quotes
    // around it are accepted too.
    EXPECT_FALSE(checkListMultipartArgs(ctx, "bucket", "", "k", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D", "", obj));
    EXPECT_FALSE(checkListMultipartArgs(ctx, "bucket", "", "k", "\"" + uuid + "\"", "", obj));
    // No upload-ID marker: a key marker ending in "/" is fine.
    EXPECT_FALSE(checkListMultipartArgs(ctx, "bucket", "", "dir/", "", "", obj));

    // The same key marker passed just above without an ID. With one it is refused, even though the
    // ID itself is well formed.
    Error e = checkListMultipartArgs(ctx, "bucket", "", "dir/", uuid, "", obj);
    const auto* combo = e.As<InvalidUploadIDKeyCombination>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->UploadIDMarker, uuid);
    EXPECT_EQ(combo->KeyMarker, "dir/");

    // A marker that is no UUID names no upload (answered NoSuchUpload, not
    // as an internal error).
    for (const std::string bad : {"not-a-uuid", "zzz", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"}) {
        e = checkListMultipartArgs(ctx, "bucket", "", "k", bad, "", obj);
        const auto* malformed = e.As<MalformedUploadID>();
        ASSERT_NE(malformed, nullptr) << bad;
        EXPECT_EQ(malformed->UploadID, bad);
    }

    const std::string zero = "00000000-0000-0000-0000-000000000000";
    e = checkListMultipartArgs(ctx, "bucket", "", "k", zero, "", obj);
    ASSERT_NE(e.As<MalformedUploadID>(), nullptr);
    EXPECT_EQ(e.Message(), "Malformed upload id " + zero);

    // The listing checks come first, with the key marker as marker.
    e = checkListMultipartArgs(ctx, "bucket", "a/", "b", "not-a-uuid", "", obj);
    EXPECT_NE(e.As<InvalidMarkerPrefixCombination>(), nullptr);
}

TEST_F(ObjectArgChecks, ObjectArgs) {
    EXPECT_FALSE(checkObjectArgs(ctx, "bucket", "a/b", obj));
    // Here "a/" is refused, unlike in the check of bucket and object names, where a valid prefix
    // suffices.
    for (const std::string name : {"", "/a", "a/", "a/../b", "a\\b"}) {
        Error e = checkObjectArgs(ctx, "bucket", name, obj);
        ASSERT_NE(e.As<ObjectNameInvalid>(), nullptr) << name;
    }
    obj.getBucketInfo = [](const std::string& b) -> Result<BucketInfo> { return BucketNotFound(b); };
    EXPECT_NE(checkObjectArgs(ctx, "bucket", "", obj).As<BucketNotFound>(), nullptr);
}

TEST_F(ObjectArgChecks, PutObjectArgs) {
    struct Case {
        std::string name;
        int64_t size;
        bool ok;
    };
    // A name ending in a slash is allowed only with a size of exactly 0: "dir/" fails with 1 and
    // also with -1. For an ordinary name the size doesn't matter here, so "a/b" passes with -1.
    const Case cases[] = {
        {"a/b", 10, true},   {"dir/", 0, true},  {"dir/", 1, false}, {"", 0, false},      {"/a", 1, false},
        {"a/./b", 1, false}, {"a\\b", 1, false}, {"a/b", -1, true},  {"dir/", -1, false},
    };
    for (const auto& c : cases) {
        Error e = checkPutObjectArgs(ctx, "bucket", c.name, obj, c.size);
        if (c.ok) {
            EXPECT_FALSE(e) << c.name << " " << e.Message();
        } else {
            ASSERT_NE(e.As<ObjectNameInvalid>(), nullptr) << c.name;
            EXPECT_EQ(e.As<ObjectNameInvalid>()->Bucket, "bucket");
        }
    }
    // Replaced only after the table has run, since with this lookup each row would end in the
    // bucket's error. The empty name below is invalid too, and the bucket still wins.
    obj.getBucketInfo = [](const std::string& b) -> Result<BucketInfo> { return BucketNotFound(b); };
    EXPECT_NE(checkPutObjectArgs(ctx, "bucket", "", obj, 0).As<BucketNotFound>(), nullptr);
}

}  // namespace
}  // namespace vorex
