// The pure parts of server-side copies: part splits and metadata headers.
#include <gtest/gtest.h>

#include "s3client/api_compose_object.h"
#include "s3client/error_response.h"

namespace vorex::s3client {
namespace {

TEST(ComposeSplits, EvenPartsWithTheLongerOnesFirst) {
    SourceInfo src("b", "o", nullptr);
    // One byte more than two full parts needs three, and the bytes are then spread evenly rather
    // than leaving a last part of one byte. The lengths q + 1, q + 1 and q add up to 3q + 2, so
    // the remainder of two goes to the first two parts.
    auto [starts, ends] = calculateEvenSplits(2 * copyPartSize + 1, src);
    ASSERT_EQ(starts.size(), 3u);
    const int64_t q = (2 * copyPartSize + 1) / 3;
    EXPECT_EQ(ends[0] - starts[0] + 1, q + 1);
    EXPECT_EQ(ends[1] - starts[1] + 1, q + 1);
    EXPECT_EQ(ends[2] - starts[2] + 1, q);
    EXPECT_EQ(starts[0], 0);
    EXPECT_EQ(starts[1], ends[0] + 1);
    // Ends are inclusive, so the last one is the total size less one.
    EXPECT_EQ(ends[2], 2 * copyPartSize);

    EXPECT_EQ(partsRequired(0), 0);
    EXPECT_EQ(partsRequired(copyPartSize), 1);
    EXPECT_EQ(partsRequired(copyPartSize + 1), 2);
    auto two = calculateEvenSplits(copyPartSize + 1, src);
    // The total is odd, so the first of the two parts is one byte longer. The differences leave
    // out the usual + 1 on both sides.
    EXPECT_EQ(two.second[0] - two.first[0], two.second[1] - two.first[1] + 1);
    EXPECT_TRUE(calculateEvenSplits(0, src).first.empty());

    // The range covers copyPartSize + 1 bytes, the size passed below. The splits are then offsets
    // in the source object, moved up by 100, and not offsets within the range.
    ASSERT_FALSE(src.SetRange(100, 100 + copyPartSize));
    auto ranged = calculateEvenSplits(copyPartSize + 1, src);
    EXPECT_EQ(ranged.first[0], 100);
    EXPECT_EQ(ranged.second[1], 100 + copyPartSize);
}

TEST(ComposeRecords, SettersAndDestinationHeaders) {
    SourceInfo src("bucket", "dir/a b", nullptr);
    // The space is escaped but the slash stays, as it separates the bucket and the parts of the
    // key.
    EXPECT_EQ(src.Headers->Get("x-amz-copy-source"), "bucket/dir/a%20b");
    EXPECT_EQ(src.SetRange(-1, 5).Message(), "start must be non-negative, and start must be at most end.");
    EXPECT_EQ(src.SetRange(5, 4).Message(), "start must be non-negative, and start must be at most end.");
    // A refused range leaves the source as it was; -1 is the start of a source without a range.
    EXPECT_EQ(src.start, -1);
    EXPECT_EQ(src.SetMatchETagCond("").Message(), "ETag cannot be empty.");
    EXPECT_EQ(src.SetModifiedSinceCond(Time{}).Message(), "Input time cannot be 0.");
    ASSERT_FALSE(src.SetMatchETagCond("e1"));
    EXPECT_EQ(src.Headers->Get("X-Amz-Copy-Source-If-Match"), "e1");
    // Copies of a source share its headers.
    SourceInfo copy = src;
    ASSERT_FALSE(copy.SetMatchETagExceptCond("e2"));
    EXPECT_EQ(src.Headers->Get("x-amz-copy-source-if-none-match"), "e2");

    DestinationInfo none{"b", "o", nullptr, {}};
    // Without metadata there is nothing to replace, so even `true` adds no directive.
    EXPECT_TRUE(none.getUserMetaHeadersMap(true).empty());
    DestinationInfo dst{"b", "o", nullptr, {{"colour", "blue"}, {"Content-Type", "text/plain"}, {"x-amz-acl", "private"},
                                            {"x-AMZ-storage-CLASS", "STANDARD"}}};
    // Standard and x-amz- names pass through with their spelling kept, and they are recognised in
    // any letter case. Only "colour" is a plain user key and gets the x-amz-meta- prefix.
    auto m = dst.getUserMetaHeadersMap(true);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"Content-Type", "text/plain"},
                                                     {"x-AMZ-storage-CLASS", "STANDARD"},
                                                     {"x-amz-acl", "private"},
                                                     {"x-amz-meta-colour", "blue"},
                                                     {"x-amz-metadata-directive", "REPLACE"}}));
    EXPECT_EQ(dst.getUserMetaHeadersMap(false).count("x-amz-metadata-directive"), 0u);
}

}  // namespace
}  // namespace vorex::s3client
