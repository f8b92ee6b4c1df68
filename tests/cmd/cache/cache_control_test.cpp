/*
 * Turns an object's metadata into cache decisions: whether it may be cached, when a cached copy is
 * stale and which names are excluded by pattern. getCacheControlOpts reads the cache-control and
 * expires entries into a cacheControl value; filterFromCache and isStaleCache are then checked
 * against the same kinds of header. Bad input is tested closely, because a number that can't be
 * parsed must leave the object cacheable and not stale.
 */
#include "cmd/cache/cache_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "cmd/crypto/crypto_metadata.h"

namespace vorex {
namespace {

using Meta = std::map<std::string, std::string>;

// Builds an expected value. A limit left at 0 stands for one that was not given.
cacheControl directives(bool exclude, int64_t maxAge = 0, int64_t sMaxAge = 0, int64_t minFresh = 0) {
    cacheControl cc;
    cc.exclude = exclude;
    cc.maxAge = maxAge;
    cc.sMaxAge = sMaxAge;
    cc.minFresh = minFresh;
    return cc;
}

// Names are trimmed and lower-cased before they are compared, while a number must follow its
// equals sign directly. A value too large for int64_t, such as the one with twenty nines, is a
// parse error and is not clamped.
TEST(CacheControl, Directives) {
    struct Case {
        Meta meta;
        cacheControl want;
        bool parseError;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{{"content-type", "text/plain"}}, {}, false},
        {{{"cache-control", ""}}, {}, false},
        {{{"cache-control", "no-store"}}, directives(true), false},
        {{{"cache-control", "NO-STORE"}}, directives(true), false},
        {{{"Cache-Control", "no-store"}}, {}, false},  // the key must be lower case
        {{{"cache-control", "no-cache=Set-Cookie"}}, directives(true), false},
        {{{"cache-control", " must-revalidate , max-age=60 "}}, directives(true, 60), false},
        {{{"cache-control", "max-age=60, s-maxage=+30, min-fresh=-5"}}, directives(false, 60, 30, -5), false},
        {{{"cache-control", "max-age =60"}}, {}, false},  // not recognised, no error
        {{{"cache-control", "max-age= 60"}}, {}, true},
        {{{"cache-control", "max-age=ten"}}, {}, true},
        {{{"cache-control", "max-age=1=2"}}, {}, false},  // three parts: ignored
        {{{"cache-control", "private, public, max-age"}}, {}, false},
        // The parse stops at the bad number: what came before stays, what follows is not read.
        {{{"cache-control", "no-store, max-age=x, min-fresh=5"}}, directives(true), true},
        {{{"cache-control", "max-age=99999999999999999999"}}, {}, true},
    };
    for (const auto& c : cases) {
        // Apart from the empty map, each case has one entry, so its value is enough to name the
        // case.
        SCOPED_TRACE(c.meta.empty() ? std::string("{}") : c.meta.begin()->second);
        auto r = getCacheControlOpts(c.meta);
        // Compared even when an error is expected, because the directives read before the bad
        // number are kept in the result.
        EXPECT_EQ(r.cc, c.want);
        EXPECT_EQ(bool(r.err), c.parseError);
        // A bad number keeps the object cacheable, even after an exclusion directive.
        EXPECT_EQ(filterFromCache(c.meta), c.want.exclude && !c.parseError);
    }
}

// The three texts name the same instant, so one expected time serves them all. The two-digit year
// 94 has to be read as 1994.
TEST(CacheControl, ExpiresAcceptsTheThreeHTTPDateForms) {
    const Time want = Time::FromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(getCacheControlOpts({{"expires", text}}).cc.expiry, want);
    }
    // An unreadable date is dropped without an error and leaves the expiry zero, unlike an
    // unreadable number in cache-control.
    auto bad = getCacheControlOpts({{"expires", "tomorrow"}});
    EXPECT_TRUE(bad.cc.expiry.IsZero());
    EXPECT_FALSE(bad.err);
}

// The match is exact, including case and trailing spaces, so the parser has to normalize a
// directive before asking here.
TEST(CacheControl, ExclusionDirectiveNames) {
    for (const char* d : {"no-cache", "no-store", "must-revalidate"})
        EXPECT_TRUE(isCacheExcludeDirective(d)) << d;
    for (const char* d : {"No-Cache", "no-cache ", "private", "", "proxy-revalidate"})
        EXPECT_FALSE(isCacheExcludeDirective(d)) << d;
}

// Age is the given time minus ModTime. At an age of 100 seconds, max-age=60 is stale because 100 >
// 60, and max-age=100 is not. min-fresh works with "at least", so 100 is stale and 101 is not.
// Limits of zero or below are ignored.
TEST(CacheControl, Staleness) {
    const Time now = Time::FromUnix(1600000000);
    struct Case {
        std::string cacheControl;
        std::string expires;
        int ageSeconds;
        bool stale;
    };
    const Case cases[] = {
        {"", "", 100000, false},
        {"max-age=60", "", 100, true},
        {"max-age=600", "", 100, false},
        {"max-age=100", "", 100, false},   // strictly older
        {"min-fresh=100", "", 100, true},  // at least that old
        {"min-fresh=101", "", 100, false},
        {"s-maxage=50, max-age=600", "", 100, true},  // both limits apply
        {"s-maxage=600, max-age=50", "", 100, true},
        {"max-age=0, s-maxage=-1, min-fresh=0", "", 100000, false},
        {"max-age=x, min-fresh=1", "", 100000, false},  // a parse error: not stale
        {"", FormatHTTPDate(now.Add(-std::chrono::seconds(1))), 0, true},
        {"", FormatHTTPDate(now.Add(std::chrono::seconds(60))), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cacheControl + " | " + c.expires);
        ObjectInfo oi;
        oi.ModTime = now.Add(-std::chrono::seconds(c.ageSeconds));
        // Keys are added only when the case has a value, so the first case tests an object without
        // any metadata. The rows with a date use an age of 0, leaving the date as the only
        // possible cause of staleness.
        if (!c.cacheControl.empty()) oi.UserDefined["cache-control"] = c.cacheControl;
        if (!c.expires.empty()) oi.UserDefined["expires"] = c.expires;
        EXPECT_EQ(isStaleCache(oi, now), c.stale);
    }
}

TEST(CacheControl, ExclusionPatterns) {
    struct Case {
        std::vector<std::string> patterns;
        std::string bucket, object;
        bool excluded;
    };
    const Case cases[] = {
        {{}, "photos", "a.jpg", false},
        {{"photos/*"}, "photos", "a.jpg", true},
        {{"photos/*"}, "photos", "2020/01/a.jpg", true},  // any depth
        {{"photos/*"}, "photos-old", "a.jpg", false},     // only a bucket of that name
        {{"photos/2020/*"}, "photos", "2020/01/a.jpg", true},
        {{"photos/2020/*"}, "photos", "2021/a.jpg", false},
        {{"*.pdf"}, "docs", "a/b.pdf", true},
        {{"*.pdf"}, "docs", "a/b.pdfx", false},
        {{"x/*", "*.tmp"}, "y", "z.tmp", true},  // any pattern of the list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket + "/" + c.object);
        EXPECT_EQ(isCacheExclude(c.patterns, c.bucket, c.object), c.excluded);
    }
}

// The plain object is checked before and after unrelated internal keys are added, so a refusal in
// the loop can only come from the encryption key.
TEST(CacheControl, EncryptedObjectsAreNotCacheable) {
    ObjectInfo plain;
    plain.UserDefined["content-type"] = "text/plain";
    EXPECT_TRUE(IsCacheable(plain));
    // Each encryption key alone, beside other internal keys and keys sorted
    // around them; internal keys that are not about encryption keep it cacheable.
    plain.UserDefined["X-Vorex-Internal-actual-size"] = "5";
    plain.UserDefined["X-Vorex-Internal-Z"] = "";
    plain.UserDefined["x-amz-meta-a"] = "1";
    EXPECT_TRUE(IsCacheable(plain));
    for (std::string_view key : {crypto::MetaIV, crypto::MetaAlgorithm, crypto::MetaMultipart, crypto::MetaSealedKeyS3,
                                 crypto::MetaKeyID, crypto::MetaDataEncryptionKey, crypto::MetaSealedKeySSEC}) {
        // A fresh copy for each key keeps one encryption key from hiding that another is not
        // recognised.
        ObjectInfo sealed = plain;
        sealed.UserDefined[std::string(key)] = "c2VhbGVk";
        EXPECT_FALSE(IsCacheable(sealed)) << key;
    }
}

}  // namespace
}  // namespace vorex
