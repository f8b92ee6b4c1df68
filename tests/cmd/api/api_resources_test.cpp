/*
 * Checks how the query parameters of the S3 listing calls become typed arguments. Each test builds
 * a Values, hands it to one of four parsers and reads the returned struct's fields together with
 * its errCode. The numeric limits get the closest look: a missing one falls back to 1000, and text
 * that is not a number yields an error code named for its parameter. Where two parameters are bad
 * at once, the tests also fix which error wins.
 */
#include "cmd/api/api_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorex {
namespace {

Values query(std::vector<std::pair<std::string, std::string>> pairs) {
    Values v;
    for (auto& [k, val] : pairs) v.Add(k, val);
    return v;
}

TEST(ListingArgs, ObjectListingV1) {
    auto a = getListObjectsV1Args(query({{"prefix", "p/"}, {"marker", "m"}, {"delimiter", "/"},
                                         {"max-keys", "5000"}, {"encoding-type", "URL"}}));
    EXPECT_EQ(a.errCode, ErrNone);
    EXPECT_EQ(a.prefix, "p/");
    EXPECT_EQ(a.marker, "m");
    EXPECT_EQ(a.delimiter, "/");
    // 5000 comes back whole: the parser does not cut it down to the default of 1000, so maxkeys
    // cannot be taken as already capped.
    EXPECT_EQ(a.maxkeys, 5000);
    EXPECT_EQ(a.encodingType, "URL");

    // The accepted text is a plain signed 64-bit decimal. 2147483648 is one past the 32-bit
    // maximum and must survive, while 9223372036854775808 is one past the 64-bit maximum and is
    // refused. Spaces are not trimmed, and a lone sign is an error.
    struct Case {
        const char* value;  // null: key absent
        int64_t want;
        APIErrorCode code;
    } cases[] = {
        {nullptr, 1000, ErrNone},       {"", 1000, ErrNone},           {"0", 0, ErrNone},
        {"-1", -1, ErrNone},            {"+7", 7, ErrNone},            {"2147483648", 2147483648, ErrNone},
        {"abc", 0, ErrInvalidMaxKeys},  {"-", 0, ErrInvalidMaxKeys},   {" 5", 0, ErrInvalidMaxKeys},
        {"5 ", 0, ErrInvalidMaxKeys},   {"0x10", 0, ErrInvalidMaxKeys}, {"9223372036854775808", 0, ErrInvalidMaxKeys},
        {"1_000", 0, ErrInvalidMaxKeys}, {"1.5", 0, ErrInvalidMaxKeys},
    };
    for (const auto& c : cases) {
        Values v;
        // Leaving the key out and setting it to an empty string are separate cases, though both
        // must give 1000.
        if (c.value) v.Set("max-keys", c.value);
        auto r = getListObjectsV1Args(v);
        EXPECT_EQ(r.errCode, c.code) << (c.value ? c.value : "(absent)");
        // Rows that expect an error hold 0 in want only as filler, so maxkeys is not compared for
        // them.
        if (c.code != ErrNone) continue;
        EXPECT_EQ(r.maxkeys, c.want) << (c.value ? c.value : "(absent)");
    }
}

TEST(ListingArgs, ObjectListingV2) {
    auto a = getListObjectsV2Args(query({{"prefix", "p"}, {"continuation-token", "k/1"}, {"start-after", "s"},
                                         {"delimiter", "/"}, {"fetch-owner", "true"}, {"max-keys", "7"},
                                         {"encoding-type", "url"}}));
    EXPECT_EQ(a.errCode, ErrNone);
    EXPECT_EQ(a.prefix, "p");
    EXPECT_EQ(a.token, "k/1");
    EXPECT_EQ(a.startAfter, "s");
    EXPECT_EQ(a.delimiter, "/");
    EXPECT_TRUE(a.fetchOwner);
    EXPECT_EQ(a.maxkeys, 7);
    EXPECT_EQ(a.encodingType, "url");

    auto defaults = getListObjectsV2Args({});
    EXPECT_EQ(defaults.errCode, ErrNone);
    EXPECT_EQ(defaults.maxkeys, 1000);
    EXPECT_FALSE(defaults.fetchOwner);
    // An absent token is fine and reads as empty, unlike one that is present but empty, which is
    // refused further down.
    EXPECT_EQ(defaults.token, "");

    // The comparison is exact: other capitalisations, 1, yes and an empty value leave the flag
    // off.
    for (const char* v : {"True", "TRUE", "1", "yes", ""}) {
        EXPECT_FALSE(getListObjectsV2Args(query({{"fetch-owner", v}})).fetchOwner) << v;
    }
    // An empty token is refused before a bad max-keys.
    EXPECT_EQ(getListObjectsV2Args(query({{"continuation-token", ""}, {"max-keys", "abc"}})).errCode,
              ErrInvalidContinuationToken);
    EXPECT_EQ(getListObjectsV2Args(query({{"max-keys", "abc"}})).errCode, ErrInvalidMaxKeys);
    EXPECT_EQ(getListObjectsV2Args(query({{"max-keys", "-1"}})).maxkeys, -1);
}

TEST(ListingArgs, UploadsAndParts) {
    auto u = getBucketMultipartResources(query({{"prefix", "p"}, {"key-marker", "k"}, {"upload-id-marker", "u"},
                                                {"delimiter", "/"}, {"max-uploads", "3"}, {"encoding-type", "url"}}));
    EXPECT_EQ(u.errCode, ErrNone);
    EXPECT_EQ(u.prefix, "p");
    EXPECT_EQ(u.keyMarker, "k");
    EXPECT_EQ(u.uploadIDMarker, "u");
    EXPECT_EQ(u.delimiter, "/");
    EXPECT_EQ(u.maxUploads, 3);
    EXPECT_EQ(u.encodingType, "url");
    EXPECT_EQ(getBucketMultipartResources({}).maxUploads, 1000);
    EXPECT_EQ(getBucketMultipartResources(query({{"max-uploads", "x"}})).errCode, ErrInvalidMaxUploads);
    EXPECT_EQ(getBucketMultipartResources(query({{"max-uploads", "-4"}})).maxUploads, -4);

    auto p = getObjectResources(query({{"uploadId", "id"}, {"part-number-marker", "2"}, {"max-parts", "9"},
                                       {"encoding-type", "url"}}));
    EXPECT_EQ(p.errCode, ErrNone);
    EXPECT_EQ(p.uploadID, "id");
    EXPECT_EQ(p.partNumberMarker, 2);
    EXPECT_EQ(p.maxParts, 9);
    EXPECT_EQ(p.encodingType, "url");
    auto defaults = getObjectResources({});
    EXPECT_EQ(defaults.partNumberMarker, 0);
    EXPECT_EQ(defaults.maxParts, 1000);
    // The marker's own error shows here because max-parts is absent and so cannot fail first.
    EXPECT_EQ(getObjectResources(query({{"part-number-marker", "x"}})).errCode, ErrInvalidPartNumberMarker);
    // max-parts is read first.
    EXPECT_EQ(getObjectResources(query({{"part-number-marker", "x"}, {"max-parts", "y"}})).errCode,
              ErrInvalidMaxParts);
}

}  // namespace
}  // namespace vorex
