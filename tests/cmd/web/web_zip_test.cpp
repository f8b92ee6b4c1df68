// The ZIP download's body and its entry names.
#include "cmd/web/web_zip.h"

#include <gtest/gtest.h>

#include <string>

namespace vorex {
namespace {

// The prefix is cut off first, then empty, "." and ".." parts are dropped, not resolved:
// "x/../../etc/passwd" gives "x/etc/passwd". A final slash stays, so "photos/dir/" becomes "dir/",
// and a name outside the prefix is kept whole.
TEST(WebZip, EntryNamesStayInsideTheArchive) {
    struct Case {
        const char* full;
        const char* prefix;
        const char* want;
    };
    for (const Case& c : {
             Case{"photos/a.jpg", "photos/", "a.jpg"},
             Case{"photos/2019/b.jpg", "photos/", "2019/b.jpg"},
             Case{"photos/a.jpg", "photos", "a.jpg"},  // no final slash: no leading "/"
             Case{"a.jpg", "", "a.jpg"},
             Case{"x/../../etc/passwd", "", "x/etc/passwd"},
             Case{"/abs//double/./dot", "", "abs/double/dot"},
             Case{"photos/dir/", "photos/", "dir/"},
             Case{"photos/", "photos/", ""},
             Case{"other/a.jpg", "photos/", "other/a.jpg"},
         }) {
        EXPECT_EQ(zipEntryName(c.full, c.prefix), c.want) << c.full << " " << c.prefix;
    }
}

TEST(WebZip, BodyKeysIgnoreCaseAndOnlyTheFirstValueCounts) {
    // The unknown key "x" is ignored, and "PREFIX" fills the same field as "prefix" would.
    auto a = DownloadZipArgs::Parse(R"({"BucketName":"b","PREFIX":"photos/","objects":["a.jpg","2019/"],"x":1})");
    ASSERT_TRUE(a.ok()) << a.err().Message();
    EXPECT_EQ(a->BucketName, "b");
    EXPECT_EQ(a->Prefix, "photos/");
    EXPECT_EQ(a->Objects, (std::vector<std::string>{"a.jpg", "2019/"}));
    // What follows the object is not read (the body limit may cut it anywhere).
    auto trailing = DownloadZipArgs::Parse(R"({"bucketname":"b"}   garbage{)");
    ASSERT_TRUE(trailing.ok());
    EXPECT_EQ(trailing->BucketName, "b");
    // Known keys with a wrong type fail, and so does an object without its closing brace, even
    // when the fields before it are complete.
    for (const char* bad : {"", "{", "[1]", R"({"objects":"a"})", R"({"bucketname":3})", "{\"bucketname\":\"b\""}) {
        EXPECT_FALSE(DownloadZipArgs::Parse(bad).ok()) << bad;
    }
    // Very deep nesting has to come back as an ordinary error instead of exhausting the stack.
    EXPECT_FALSE(DownloadZipArgs::Parse(std::string(100000, '[')).ok());
}

}  // namespace
}  // namespace vorex
