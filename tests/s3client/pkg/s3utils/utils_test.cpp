/*
 * Checks the S3 helper functions with tables of inputs and expected results: name validation, path
 * and query encoding, host checks, and recognition of public cloud endpoints. The validators
 * return an Error that tests as true when the name is refused, so EXPECT_FALSE on one means that
 * the name is accepted. The endpoint tests turn their text into a URL through mustURL first, while
 * the other tests pass strings or Values straight in. No state is shared, so the tests can run in
 * any order.
 */
#include "s3client/pkg/s3utils/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace vorex::s3utils {
namespace {

// A parse failure is recorded and an empty URL returned, so the remaining rows still run. EXPECT
// is needed because the fatal ASSERT macros only work in functions returning void.
URL mustURL(const std::string& s) {
    auto u = ParseURL(s);
    EXPECT_TRUE(u.ok()) << s;
    return u.ok() ? *u : URL{};
}

TEST(S3Utils, BucketNames) {
    struct Case {
        std::string name;
        std::string relaxedErr;  // "" passes
        std::string strictErr;
    };
    const std::string tooShort = "Bucket name cannot be smaller than 3 characters";
    const std::string tooLong = "Bucket name cannot be greater than 63 characters";
    const std::string invalid = "Bucket name contains invalid characters";
    const std::string empty = "Bucket name cannot be empty";
    const std::string ip = "Bucket name cannot be an ip address";
    const Case cases[] = {
        {"ab", tooShort, tooShort},
        {std::string(64, 'a'), tooLong, tooLong},
        {std::string(63, 'a'), "", ""},
        {"192.168.1.1", ip, ip},
        {"a..b", invalid, invalid},
        {"a.-b", invalid, invalid},
        {"a-.b", invalid, invalid},
        {"My_Bucket:1", "", invalid},
        {"my-bucket", "", ""},
        {"my.bucket.1", "", ""},
        {"my-bucket-", invalid, invalid},
        {"-mybucket", invalid, invalid},
        {"   ", empty, empty},
        {"", empty, empty},
        {" ab ", invalid, invalid},
        {"abc\xc3\xbc", invalid, invalid},
        {"192.168.1.1a", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A passing check yields an empty message, which is why "" in the table stands for
        // success.
        EXPECT_EQ(CheckValidBucketName(c.name).Message(), c.relaxedErr);
        EXPECT_EQ(CheckValidBucketNameStrict(c.name).Message(), c.strictErr);
        // With true as its second argument the common check must agree with the strict one in each
        // row.
        EXPECT_EQ(checkBucketNameCommon(c.name, true).Message(), c.strictErr);
    }
}

TEST(S3Utils, ObjectNames) {
    EXPECT_FALSE(CheckValidObjectName("a/b/c.txt"));
    // The limit of 1024 is inclusive: this length passes and 1025 fails.
    EXPECT_FALSE(CheckValidObjectName(std::string(1024, 'a')));
    EXPECT_EQ(CheckValidObjectName(std::string(1025, 'a')).Message(),
              "Object name cannot be greater than 1024 characters");
    EXPECT_EQ(CheckValidObjectName("ab\xff").Message(),
              "Object name with non UTF-8 strings are not supported");
    EXPECT_EQ(CheckValidObjectName("").Message(), "Object name cannot be empty");
    EXPECT_EQ(CheckValidObjectName(" \t").Message(), "Object name cannot be empty");
    // A prefix may be empty, unlike an object name, but it must still be valid UTF-8.
    EXPECT_FALSE(CheckValidObjectNamePrefix(""));
    EXPECT_FALSE(CheckValidObjectNamePrefix("\xc3\xbc/"));
    EXPECT_TRUE(CheckValidObjectNamePrefix("\xed\xa0\x80"));  // a surrogate is not valid UTF-8
}

TEST(S3Utils, EncodePath) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Slashes stay as they are, so a whole path can be passed in one call. Other reserved
    // characters are escaped, and a multi-byte character is escaped byte by byte: the two bytes C3
    // BC become %C3%BC. A percent sign is escaped as well, so a path that is already encoded would
    // be encoded twice.
    const Case cases[] = {
        {"", ""},
        {"photos/2019-summer_v1.jpg~", "photos/2019-summer_v1.jpg~"},
        {"a b", "a%20b"},
        {"a+b", "a%2Bb"},
        {"\xc3\xbc", "%C3%BC"},
        {"\xe2\x82\xac/x", "%E2%82%AC/x"},
        {"a?b&c=d#e", "a%3Fb%26c%3Dd%23e"},
        {"%", "%25"},
        {"\xff", "%EF%BF%BD"},  // an invalid byte is the replacement character
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodePath(c.in), c.want) << c.in;
    }
}

TEST(S3Utils, QueryEncode) {
    Values v;
    // Keys come out sorted, delimiter before prefix, while the values of one key keep their given
    // order.
    v["prefix"] = {"a/b", "c"};
    v["delimiter"] = {"/"};
    EXPECT_EQ(QueryEncode(v), "delimiter=%2F&prefix=a%2Fb&prefix=c");

    Values w;
    // A key with an empty list writes nothing, not even its name or a separator. An empty string
    // in the list does count as a value and gives "k%20y=".
    w["empty"] = {};
    w["k y"] = {"v w", ""};
    EXPECT_EQ(QueryEncode(w), "k%20y=v%20w&k%20y=");
    EXPECT_EQ(QueryEncode(Values{}), "");

    Values only;
    only["nothing"] = {};
    EXPECT_EQ(QueryEncode(only), "");
}

TEST(S3Utils, IsValidDomain) {
    struct Case {
        std::string host;
        bool want;
    };
    // Surrounding white space is ignored, but an inner space is accepted, as "a b" shows. A dash
    // or underscore is refused at either end, and a dot at the start. The length limit of 255 is
    // inclusive. A port makes the name fail because of its colon.
    const Case cases[] = {
        {"s3.example.com", true},
        {"  s3.example.com \t", true},
        {"localhost", true},
        {"a..b", true},  // dots and labels are not examined
        {"-s3.example.com", false},
        {"s3.example.com-", false},
        {"_s3.example.com", false},
        {"s3.example.com_", false},
        {".s3.example.com", false},
        {"s3.example.com/path", false},
        {"host:9000", false},
        {"a b", true},
        {"", false},
        {"   ", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.host), c.want) << c.host;
    // Each character is placed between letters, so a refusal comes from the character itself and
    // not from the rules for the first and last position.
    for (char ch : std::string("`~!@#$%^&*()+={}[]|\\\"';:><?/")) {
        EXPECT_FALSE(IsValidDomain(std::string("ab") + ch + "cd")) << ch;
    }
}

TEST(S3Utils, IsValidIP) {
    EXPECT_TRUE(IsValidIP("127.0.0.1"));
    EXPECT_TRUE(IsValidIP("::1"));
    EXPECT_TRUE(IsValidIP("2001:db8::ff00:42:8329"));
    // An IPv4 address mapped into IPv6 counts as valid.
    EXPECT_TRUE(IsValidIP("::ffff:192.0.2.1"));
    EXPECT_FALSE(IsValidIP("256.0.0.1"));
    EXPECT_FALSE(IsValidIP("1.2.3"));
    EXPECT_FALSE(IsValidIP("example.com"));
    EXPECT_FALSE(IsValidIP(""));
}

TEST(S3Utils, PublicCloudEndpoints) {
    struct Case {
        std::string url;
        bool amazon;
        bool gov;
        bool fipsGov;
        bool fipsEastWest;
        bool google;
        std::string region;
    };
    // The flags overlap: a GovCloud host is also an Amazon one, and a FIPS GovCloud host sets all
    // three flags. The region of a FIPS east or west host keeps its "fips." prefix, and
    // "dualstack." too if present, whereas GovCloud regions come out bare. A port such as :443
    // does not disturb the match. The last two rows need the whole host to match and the dots
    // around dualstack to be real dots.
    const Case cases[] = {
        {"https://s3.amazonaws.com", true, false, false, false, false, ""},
        {"https://s3-external-1.amazonaws.com", true, false, false, false, false, ""},
        {"https://s3.us-west-2.amazonaws.com", true, false, false, false, false, "us-west-2"},
        {"https://s3-eu-west-1.amazonaws.com", true, false, false, false, false, "eu-west-1"},
        {"https://s3.dualstack.ap-south-1.amazonaws.com", true, false, false, false, false, "ap-south-1"},
        {"https://s3.cn-north-1.amazonaws.com.cn", true, false, false, false, false, "cn-north-1"},
        {"https://s3-us-gov-west-1.amazonaws.com", true, true, false, false, false, "us-gov-west-1"},
        {"https://s3-fips-us-gov-west-1.amazonaws.com", true, true, true, false, false, "us-gov-west-1"},
        {"https://s3-fips.dualstack.us-gov-west-1.amazonaws.com", true, true, true, false, false,
         "us-gov-west-1"},
        {"https://s3-fips.us-east-1.amazonaws.com:443", true, false, false, true, false, "fips.us-east-1"},
        {"https://s3-fips.dualstack.us-west-2.amazonaws.com", true, false, false, true, false,
         "fips.dualstack.us-west-2"},
        {"https://storage.googleapis.com", false, false, false, false, true, ""},
        {"http://localhost:9000", false, false, false, false, false, ""},
        {"https://s3.amazonaws.com.evil.example", false, false, false, false, false, ""},
        {"https://s3xdualstackxeu-west-1.amazonaws.com", false, false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        URL u = mustURL(c.url);
        EXPECT_EQ(IsAmazonEndpoint(u), c.amazon);
        EXPECT_EQ(IsAmazonGovCloudEndpoint(u), c.gov);
        EXPECT_EQ(IsAmazonFIPSGovCloudEndpoint(u), c.fipsGov);
        EXPECT_EQ(IsAmazonFIPSUSEastWestEndpoint(u), c.fipsEastWest);
        EXPECT_EQ(IsGoogleEndpoint(u), c.google);
        EXPECT_EQ(GetRegionFromURL(u), c.region);
    }
    // An empty URL belongs to no provider and has no region.
    const URL empty;
    EXPECT_FALSE(IsAmazonEndpoint(empty));
    EXPECT_FALSE(IsGoogleEndpoint(empty));
    EXPECT_FALSE(IsAmazonGovCloudEndpoint(empty));
    EXPECT_EQ(GetRegionFromURL(empty), "");
}

TEST(S3Utils, IsVirtualHostSupported) {
    EXPECT_FALSE(IsVirtualHostSupported(URL{}, "bucket"));
    EXPECT_TRUE(IsVirtualHostSupported(mustURL("https://s3.amazonaws.com"), "bucket"));
    // Over https a bucket with a dot is refused, as a wildcard TLS certificate covers a single
    // label and my.bucket would add two. The same bucket is accepted over http below.
    EXPECT_FALSE(IsVirtualHostSupported(mustURL("https://s3.amazonaws.com"), "my.bucket"));
    EXPECT_TRUE(IsVirtualHostSupported(mustURL("http://s3.amazonaws.com"), "my.bucket"));
    EXPECT_TRUE(IsVirtualHostSupported(mustURL("https://storage.googleapis.com"), "bucket"));
    // A host that is neither Amazon nor Google does not get virtual-host addressing, whatever the
    // bucket.
    EXPECT_FALSE(IsVirtualHostSupported(mustURL("http://localhost:9000"), "bucket"));
}

}  // namespace
}  // namespace vorex::s3utils
