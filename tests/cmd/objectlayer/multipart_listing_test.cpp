/*
 * Checks how a flat list of pending multipart uploads is cut into pages. A table of requests runs
 * against one shared, unsorted list, and each row states the entries, the truncation flag and the
 * markers for the next page. Some rows take up the markers of an earlier one, so they also show
 * that paging neither repeats nor loses an upload. A separate test covers the text that joins
 * bucket and object into one name and the way back.
 */
#include "cmd/objectlayer/multipart_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorex {
namespace {

// Builds the input in exactly the order given, which matters because the order of one key's
// uploads is part of what is tested.
std::vector<MultipartInfo> uploads(std::vector<std::pair<std::string, std::string>> objectAndID) {
    std::vector<MultipartInfo> out;
    for (auto& [o, id] : objectAndID) out.push_back(MultipartInfo{o, id, Time{}, ""});
    return out;
}

// "object:id" for uploads, "object/" style texts for common prefixes.
std::vector<std::string> entries(const ListMultipartsInfo& l) {
    // Uploads come first and prefixes after them, whatever their key order. With a maximum of 2
    // after "a", the page reads photosx:6, then prefix photos/, although photos/ sorts first; the
    // next marker is therefore photosx.
    std::vector<std::string> out;
    for (const auto& u : l.Uploads) out.push_back(u.Object + ":" + u.UploadID);
    for (const auto& p : l.CommonPrefixes) out.push_back("prefix " + p);
    return out;
}

TEST(PageMultipartUploads, PrefixMarkersDelimiterAndMaximum) {
    // Handed in no particular order of objects; one object's uploads keep
    // the order they came in.
    const auto all = uploads({{"photos/b", "2"}, {"a", "9"}, {"a", "1"}, {"photos/a", "3"}, {"photos/sub/c", "4"},
                              {"zeta", "5"}, {"photosx", "6"}});
    struct Case {
        std::string what, prefix, keyMarker, idMarker, delimiter;
        int max;
        std::vector<std::string> want;
        bool truncated;
        // Both stay empty unless the page was cut. When the last entry is a common prefix, the key
        // is that prefix and the ID is empty.
        std::string nextKey, nextID;
    } cases[] = {
        {"everything",
         "", "", "", "", 100,
         {"a:9", "a:1", "photos/a:3", "photos/b:2", "photos/sub/c:4", "photosx:6", "zeta:5"}, false, "", ""},
        {"a prefix", "photos/", "", "", "", 100, {"photos/a:3", "photos/b:2", "photos/sub/c:4"}, false, "", ""},
        {"a prefix that is no folder", "photos", "", "", "", 100,
         {"photos/a:3", "photos/b:2", "photos/sub/c:4", "photosx:6"}, false, "", ""},
        {"the delimiter folds", "", "", "", "/", 100, {"a:9", "a:1", "photosx:6", "zeta:5", "prefix photos/"}, false,
         "", ""},
        {"the delimiter after a prefix", "photos/", "", "", "/", 100,
         {"photos/a:3", "photos/b:2", "prefix photos/sub/"}, false, "", ""},
        {"a page cut in one key", "", "", "", "", 1, {"a:9"}, true, "a", "9"},
        {"the next page from there", "", "a", "9", "", 1, {"a:1"}, true, "a", "1"},
        {"a key marker alone passes the key", "", "a", "", "", 2, {"photos/a:3", "photos/b:2"}, true, "photos/b", "2"},
        {"an unknown upload-ID marker passes the key", "", "a", "nope", "", 1, {"photos/a:3"}, true, "photos/a", "3"},
        {"a common prefix counts as one entry", "", "a", "", "/", 2, {"photosx:6", "prefix photos/"}, true,
         "photosx", "6"},
        {"a common prefix is the next marker", "", "a", "", "/", 1, {"prefix photos/"}, true, "photos/", ""},
        {"what a common prefix folded stays behind it", "", "photos/", "", "/", 10, {"photosx:6", "zeta:5"}, false,
         "", ""},
        {"nothing under the prefix", "none", "", "", "", 10, {}, false, "", ""},
        {"a maximum of 0", "", "", "", "", 0, {}, false, "", ""},
        {"the last page is not truncated", "", "photosx", "6", "", 1, {"zeta:5"}, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ID marker is a position and not a value to compare: after a:9 comes a:1. A key
        // marker equal to a folded prefix skips all it folded, so with "photos/" and the delimiter
        // the page goes on at photosx and not at photos/a.
        ListMultipartsInfo l = pageMultipartUploads(all, c.prefix, c.keyMarker, c.idMarker, c.delimiter, c.max);
        EXPECT_EQ(entries(l), c.want);
        EXPECT_EQ(l.IsTruncated, c.truncated);
        EXPECT_EQ(l.NextKeyMarker, c.nextKey);
        EXPECT_EQ(l.NextUploadIDMarker, c.nextID);
        // The request's own arguments must come back unchanged in the answer, also for an empty
        // page or a maximum of 0.
        EXPECT_EQ(l.Prefix, c.prefix);
        EXPECT_EQ(l.KeyMarker, c.keyMarker);
        EXPECT_EQ(l.UploadIDMarker, c.idMarker);
        EXPECT_EQ(l.Delimiter, c.delimiter);
        EXPECT_EQ(l.MaxUploads, c.max);
    }
}

TEST(PageMultipartUploads, TheRecordedNameNamesBucketAndObject) {
    EXPECT_EQ(uploadNameValue("b", "dir/o"), "b/dir/o");
    EXPECT_EQ(uploadObjectOf("b/dir/o", "b"), "dir/o");
    // The bucket must match up to the slash and not just as leading text, so "bb/dir/o" doesn't
    // belong to "b". An empty result means no object of that bucket.
    EXPECT_EQ(uploadObjectOf("bb/dir/o", "b"), "");
    EXPECT_EQ(uploadObjectOf("b/dir/o", "bb"), "");
    EXPECT_EQ(uploadObjectOf("no-slash", "no-slash"), "");
}

}  // namespace
}  // namespace vorex
