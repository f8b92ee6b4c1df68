/*
 * Sends bucket listing requests through the S3 handlers and checks the status and XML of the
 * answers, for both versions of the object listing and for the listing of multipart uploads. The
 * fixture stores a small set of objects before each test, and tests that need special names or
 * metadata add their own. Answers are taken apart as text, by tag, and compared with values worked
 * out from the stored names. The object layer and the object decryption are replaced through
 * setters during some tests, so the place of those calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/url.h"
#include "cmd/api/api_utils.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorex {
namespace {

using s3test::S3Handlers;

// The stored names hold two directories, one nested level and a key at the root, so that a
// delimiter, a prefix and a marker each select a different part of them. They are written in byte
// order, which is the order the listings are expected to return.
class Listings : public S3Handlers {
protected:
    void SetUp() override {
        S3Handlers::SetUp();
        for (const char* name : {"a/1", "a/2", "a/b/3", "b/1", "c"}) put(name);
    }
};

// Each row gives only what differs from a complete, default answer: not truncated, and 1000 as the
// reported maximum.
TEST_F(Listings, ArgumentsAndAnswers) {
    struct Case {
        std::string target;
        std::vector<std::string> keys;      // Contents/Key in order
        std::vector<std::string> prefixes;  // CommonPrefixes/Prefix in order
        std::string truncated = "false";
        // Kept as text because it is compared with the element's content. It is the count
        // reported, not the number of keys returned: max-keys=5000 reports 5000 with five keys.
        std::string maxKeys = "1000";
    } cases[] = {
        {"/photos", {"a/1", "a/2", "a/b/3", "b/1", "c"}, {}},
        {"/photos?delimiter=/", {"c"}, {"a/", "b/"}},
        {"/photos?prefix=a/&delimiter=/", {"a/1", "a/2"}, {"a/b/"}},
        {"/photos?prefix=a/&marker=a/1", {"a/2", "a/b/3"}, {}},
        {"/photos?max-keys=0", {}, {}, "false", "0"},
        {"/photos?max-keys=1", {"a/1"}, {}, "true", "1"},
        // The page is bounded by the object layer; the count asked is repeated.
        {"/photos?max-keys=5000", {"a/1", "a/2", "a/b/3", "b/1", "c"}, {}, "false", "5000"},
        {"/photos?max-keys=2147483647", {"a/1", "a/2", "a/b/3", "b/1", "c"}, {}, "false", "2147483647"},
        {"/photos?encoding-type=URL&prefix=b", {"b/1"}, {}},
        {"/photos?list-type=2", {"a/1", "a/2", "a/b/3", "b/1", "c"}, {}},
        {"/photos?list-type=2&delimiter=/", {"c"}, {"a/", "b/"}},
        {"/photos?list-type=2&start-after=a/b/3", {"b/1", "c"}, {}},
        {"/photos?list-type=2&max-keys=0", {}, {}, "false", "0"},
        {"/photos?list-type=2&max-keys=2&prefix=a/", {"a/1", "a/2"}, {}, "true", "2"},
    };
    for (const Case& c : cases) {
        auto w = send("GET", c.target);
        // Stops at the first refused request, since the checks below would only compare an error
        // document with listing values.
        ASSERT_EQ(w.status, 200) << c.target << ": " << w.body;
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml") << c.target;
        // Markers are exclusive: marker=a/1 under prefix a/ starts at a/2, and start-after=a/b/3
        // starts at b/1.
        EXPECT_EQ(all(w.body, "Key"), c.keys) << c.target;
        std::vector<std::string> prefixes;
        // The answer also carries a Prefix element for the requested prefix, so the common ones
        // are read from inside their own blocks. With prefix=a/ and delimiter=/, a/1 and a/2 stay
        // keys while a/b/3 is folded into a/b/.
        for (const auto& cp : all(w.body, "CommonPrefixes")) prefixes.push_back(between(cp, "<Prefix>", "</Prefix>"));
        EXPECT_EQ(prefixes, c.prefixes) << c.target;
        // A maximum of 0 answers false although objects exist; a maximum of 1 leaves four keys
        // behind and answers true.
        EXPECT_EQ(between(w.body, "<IsTruncated>", "</IsTruncated>"), c.truncated) << c.target;
        EXPECT_EQ(between(w.body, "<MaxKeys>", "</MaxKeys>"), c.maxKeys) << c.target;
    }
}

TEST_F(Listings, RefusedArgumentsAndMissingBuckets) {
    // The upper bound is the largest signed 32-bit number. Cut to 32 bits, 4294967297 would turn
    // into 1 and 9223372036854775807 into -1, so the range has to be tested on the wider value.
    const std::string maxKeys = "Argument maxKeys must be an integer between 0 and 2147483647";
    struct Case {
        std::string target;
        int status;
        std::string code;
        // Left empty where only the status and the code are checked.
        std::string message;
    } cases[] = {
        {"/photos?max-keys=-1", 400, "InvalidArgument", maxKeys},
        {"/photos?max-keys=abc", 400, "InvalidArgument", maxKeys},
        // Above what the object layer can take: refused, never wrapped round.
        {"/photos?max-keys=2147483648", 400, "InvalidArgument", maxKeys},
        {"/photos?max-keys=4294967297", 400, "InvalidArgument", maxKeys},
        {"/photos?list-type=2&max-keys=-5", 400, "InvalidArgument", maxKeys},
        {"/photos?list-type=2&max-keys=9223372036854775807", 400, "InvalidArgument", maxKeys},
        {"/photos?encoding-type=gzip", 400, "InvalidArgument", "Invalid Encoding Method specified in Request"},
        {"/photos?list-type=2&encoding-type=gzip", 400, "InvalidArgument",
         "Invalid Encoding Method specified in Request"},
        {"/photos?list-type=2&continuation-token=", 400, "InvalidArgument",
         "The continuation token provided is incorrect"},
        {"/photos?prefix=a/&marker=b", 501, "NotImplemented", ""},
        {"/nobucket", 404, "NoSuchBucket", ""},
        {"/nobucket?list-type=2", 404, "NoSuchBucket", ""},
        {"/nobucket?uploads", 404, "NoSuchBucket", ""},
        {"/photos?uploads&max-uploads=-1", 400, "InvalidArgument",
         "Argument max-uploads must be an integer between 0 and 2147483647"},
        {"/photos?uploads&max-uploads=2147483648", 400, "InvalidArgument",
         "Argument max-uploads must be an integer between 0 and 2147483647"},
        {"/photos?uploads&prefix=a&key-marker=b", 501, "NotImplemented", ""},
    };
    for (const Case& c : cases) {
        auto w = send("GET", c.target);
        // Non-fatal checks let the remaining rows run, and the target in the message tells which
        // one failed.
        EXPECT_EQ(w.status, c.status) << c.target << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.target;
        if (!c.message.empty()) {
            EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.target;
        }
    }
    // Without credentials or rights, before anything is listed.
    for (const std::string target : {"/photos", "/photos?list-type=2", "/photos?uploads"}) {
        // The request carries no signature, and no bucket policy has been set in this test, so
        // nothing grants the listing.
        auto w = serve(authtest::anonymous("GET", target));
        EXPECT_EQ(w.status, 403) << target;
        EXPECT_EQ(codeOf(w.body), "AccessDenied") << target;
    }
    // Must stay the last step: the requests above need the object layer to tell a bad argument or
    // a missing bucket from a server that is not ready.
    setObjectLayer(nullptr);
    auto w = send("GET", "/photos");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(codeOf(w.body), "XVorexServerNotInitialized");
}

// A listing allowed only under "public/" (to anyone by the bucket policy,
// to one user by an identity policy) answers for the prefix the handler
// lists: a second "prefix", or a look-alike header or parameter, never
// widens it.
TEST_F(Listings, PrefixConditionsSeeThePrefixTheHandlerLists) {
    // Gives the permitted prefix an object of its own. The key c lies outside it, which makes c
    // the sign of a listing that was widened.
    put("public/p");
    // The common tail of both policies: it ends the statement, the statement array and the
    // document, so each head below must leave exactly those open.
    const std::string statement =
        R"("Action":["s3:ListBucket"],"Resource":["arn:aws:s3:::photos"],)"
        R"("Condition":{"StringEquals":{"s3:prefix":["public/"]}}}]})";
    auto bucketPolicy = policy::ParseConfig(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)" + statement, "photos");
    ASSERT_FALSE(bucketPolicy.err) << bucketPolicy.err.Message();
    env.policies->Set("photos", *bucketPolicy.policy);
    // The same rights without a Principal, since an identity policy applies to the user it is
    // attached to.
    auto userPolicy = iampolicy::ParseConfig(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)" + statement);
    ASSERT_FALSE(userPolicy.err) << userPolicy.err.Message();
    const auth::Credentials lister = *auth::CreateCredentials("listerkey", "lister-secret-123");
    // The last of these three calls links the user to the policy by their names, so both are
    // stored before it.
    ASSERT_FALSE(env.iam->SetPolicy("public-lister", *userPolicy.policy));
    ASSERT_FALSE(env.iam->SetUser(lister.AccessKey, UserInfo{lister.SecretKey, "", "enabled"}));
    ASSERT_FALSE(env.iam->SetUserPolicy(lister.AccessKey, "public-lister"));

    // One expected result serves both callers. A repeated prefix is refused with 400 whichever
    // value comes first, even if one of them is public/, while a single prefix other than public/,
    // or none, is refused with 403.
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // Empty for a successful listing, whose body holds no error code.
        std::string code;
    } cases[] = {
        {"/photos?prefix=public/", {}, 200, ""},
        {"/photos?list-type=2&prefix=public/", {}, 200, ""},
        {"/photos?prefix=&prefix=public/", {}, 400, "InvalidArgument"},
        {"/photos?prefix=public/&prefix=", {}, 400, "InvalidArgument"},
        {"/photos?list-type=2&prefix=a/&prefix=public/", {}, 400, "InvalidArgument"},
        {"/photos?prefix=", {{"Prefix", "public/"}}, 403, "AccessDenied"},
        {"/photos", {{"Prefix", "public/"}}, 403, "AccessDenied"},
        {"/photos?Prefix=public/", {}, 403, "AccessDenied"},
        {"/photos?prefix=a/", {}, 403, "AccessDenied"},
    };
    for (const Case& c : cases) {
        // An unsigned request can gain the right to list only from the bucket policy.
        auto anon = serve(authtest::anonymous("GET", c.target, c.headers));
        EXPECT_EQ(anon.status, c.status) << c.target << ": " << anon.body;
        EXPECT_EQ(codeOf(anon.body), c.code) << c.target;
        EXPECT_EQ(anon.body.find("<Key>c</Key>"), std::string::npos) << c.target;

        authtest::signOpts o;
        // The look-alike header goes into the signed request too, so both callers are tested with
        // the same input.
        o.headers = c.headers;
        // Signed with the restricted user's credentials in place of the default ones.
        auto user = send("GET", c.target, o, lister);
        EXPECT_EQ(user.status, c.status) << c.target << ": " << user.body;
        EXPECT_EQ(codeOf(user.body), c.code) << c.target;
        EXPECT_EQ(user.body.find("<Key>c</Key>"), std::string::npos) << c.target;
    }
}

// Every name once, in order, whichever way the pages are followed.
TEST_F(Listings, TwentyFiveHundredObjectsPageByPage) {
    std::vector<std::string> want = {"a/1", "a/2", "a/b/3", "b/1", "c"};
    std::vector<std::string> names;
    // Zero padding makes byte order equal to numeric order: without it many/10 would sort before
    // many/2. The numbers run from 00000 to 02499.
    for (int i = 0; i < 2500; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "many/%05d", i);
        names.push_back(name);
    }
    putMany(names);
    want.insert(want.end(), names.begin(), names.end());
    // Listings come in byte order, so the expectation is sorted the same way and does not depend
    // on how the two groups of names were joined.
    std::sort(want.begin(), want.end());

    // Version 1: the next page starts after NextMarker.
    std::vector<std::string> got;
    std::string marker;
    int pages = 0;
    for (;; pages++) {
        // Bounds the loop, so that a marker that does not move forward fails the test and does not
        // run for ever.
        ASSERT_LT(pages, 10);
        auto w = send("GET", "/photos" + (marker.empty() ? "" : "?marker=" + QueryEscape(marker)));
        ASSERT_EQ(w.status, 200) << w.body;
        auto keys = all(w.body, "Key");
        EXPECT_LE(keys.size(), 1000u);
        got.insert(got.end(), keys.begin(), keys.end());
        if (between(w.body, "<IsTruncated>", "</IsTruncated>") != "true") break;
        marker = between(w.body, "<NextMarker>", "</NextMarker>");
        // Without a delimiter the marker has to be the last key of the page; an earlier one would
        // repeat names and a later one would skip some.
        ASSERT_EQ(marker, keys.back());
    }
    // The break leaves the loop before the counter moves, hence the added one. The 2505 names fill
    // pages of 1000, 1000 and 505.
    EXPECT_EQ(pages + 1, 3);
    EXPECT_EQ(got, want);

    // Version 2: continuation tokens, a page size of 700, and the token sent
    // repeated in the answer.
    got.clear();
    std::string token;
    for (pages = 0;; pages++) {
        ASSERT_LT(pages, 10);
        std::string target = "/photos?list-type=2&max-keys=700";
        if (!token.empty()) target += "&continuation-token=" + QueryEscape(token);
        auto w = send("GET", target);
        ASSERT_EQ(w.status, 200) << w.body;
        // The first round sends no token and expects an empty string here.
        EXPECT_EQ(between(w.body, "<ContinuationToken>", "</ContinuationToken>"), token);
        auto keys = all(w.body, "Key");
        // KeyCount belongs to this page alone and is not a running total.
        EXPECT_EQ(between(w.body, "<KeyCount>", "</KeyCount>"), std::to_string(keys.size()));
        got.insert(got.end(), keys.begin(), keys.end());
        if (between(w.body, "<IsTruncated>", "</IsTruncated>") != "true") break;
        token = between(w.body, "<NextContinuationToken>", "</NextContinuationToken>");
        // An empty token would be left out of the next request, which would then begin again at
        // the first name.
        ASSERT_FALSE(token.empty());
    }
    // 2505 names at 700 a page give 700, 700, 700 and 405.
    EXPECT_EQ(pages + 1, 4);
    EXPECT_EQ(got, want);

    // A token wins over start-after, which is only written back.
    auto w = send("GET", "/photos?list-type=2&max-keys=1&start-after=c&continuation-token=" +
                             QueryEscape(want[10]));
    ASSERT_EQ(w.status, 200) << w.body;
    // The five short names take indexes 0 to 4, so want[10] is many/00005 and the one key expected
    // is many/00006. Had start-after=c won, the answer would be many/00000.
    EXPECT_EQ(all(w.body, "Key"), std::vector<std::string>{want[11]});
    EXPECT_EQ(between(w.body, "<StartAfter>", "</StartAfter>"), "c");
}

TEST_F(Listings, URLEncodingOfNames) {
    // Covers a space, non-ASCII bytes, a percent sign, a plus and an ampersand. The literal with
    // the hex escapes is split because the d and e that follow are hex digits and would be read as
    // part of the last escape.
    const std::vector<std::string> names = {"odd/a b.txt", "odd/\xc3\xbcnic\xc3\xb6" "de.txt", "odd/100%.txt",
                                            "odd/plus+amp&.txt", "odd/sub dir/x"};
    for (const auto& n : names) put(n);

    auto w = send("GET", "/photos?prefix=odd/&encoding-type=url");
    ASSERT_EQ(w.status, 200) << w.body;
    std::set<std::string> want, decoded;
    for (const auto& n : names) want.insert(n);
    for (const auto& k : all(w.body, "Key")) {
        // Encoded names must be plain ASCII without spaces. Where char is signed, the bytes of an
        // unencoded UTF-8 letter are negative and fail the second test.
        EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char ch) { return ch != ' ' && ch > 0; })) << k;
        auto d = QueryUnescape(k);
        ASSERT_TRUE(d.ok()) << k;
        decoded.insert(*d);
    }
    // Comparing the decoded names as sets shows that each one survives the round trip, whatever
    // order they came in.
    EXPECT_EQ(decoded, want);
    EXPECT_EQ(between(w.body, "<EncodingType>", "</EncodingType>"), "url");
    // The name with the digit comes first because digits sort before letters in byte order.
    EXPECT_EQ(all(w.body, "Key")[0], s3URLEncode("odd/100%.txt"));

    // Prefix and delimiter go to the object layer as read, and come back encoded.
    w = send("GET", "/photos?list-type=2&prefix=" + QueryEscape("odd/sub d") + "&delimiter=/&encoding-type=url");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(between(w.body, "<Prefix>", "</Prefix>"), s3URLEncode("odd/sub d"));
    // The delimiter is searched for after the prefix, even when the prefix ends in the middle of a
    // name: after "odd/sub d" the rest of the key is "ir/x", so the group is "odd/sub dir/".
    EXPECT_EQ(between(between(w.body, "<CommonPrefixes>", "</CommonPrefixes>"), "<Prefix>", "</Prefix>"),
              s3URLEncode("odd/sub dir/"));

    // Without the encoding the names are written raw (XML-escaped).
    w = send("GET", "/photos?prefix=odd/plus");
    ASSERT_EQ(w.status, 200) << w.body;
    // The helper returns the text between the tags as it stands, so the ampersand is still escaped
    // for XML while the plus is unchanged.
    EXPECT_EQ(all(w.body, "Key"), std::vector<std::string>{"odd/plus+amp&amp;.txt"});
}

// What stands in for the encryption subsystem's size and ETag rules.
class fixedDecryption final : public ObjectDecryption {
public:
    DecryptedRange GetDecryptedRange(const ObjectInfo&, const HTTPRangeSpec*) const override { return {}; }
    // Takes a fixed 32 bytes off the stored size: 100 becomes 68. Anything below 32 is an error,
    // because the subtraction would give a negative size.
    Result<int64_t> DecryptedSize(const ObjectInfo& oi) const override {
        if (oi.Size < 32) return errObjectTampered;
        return oi.Size - 32;
    }
    // A constant that differs from any stored ETag, so its appearance in a listing shows that this
    // method was asked.
    std::string getDecryptedETag(const http::Header&, const ObjectInfo&, bool) const override {
        return "client-etag";
    }
    // Fails on purpose: the listing is expected to work from object information, without reading
    // content.
    Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader>, const http::Header&,
                                                              int64_t, int64_t, uint32_t, int, const ObjectInfo&,
                                                              bool) const override {
        return errSSEUnavailable;
    }
    std::vector<uint8_t> SealETag(const crypto::ObjectKey&, std::span<const uint8_t> etag) const override {
        return {etag.begin(), etag.end()};
    }
    inline static const Error errObjectTampered = Error::New("tampered");
};

TEST_F(Listings, ClientSizesOfCompressedAndEncryptedObjects) {
    // Six bytes are stored but the metadata claims 10485760, so the listing shows which of the two
    // it reports.
    put("z/compressed", "stored", {{std::string(compressionKey), std::string(compressionAlgorithmV1)},
                                   {std::string(actualSizeKey), "10485760"}});
    // The body is not real ciphertext; the metadata entry is what marks the object as encrypted.
    put("z/encrypted", std::string(100, 'e'), {{"X-Vorex-Internal-Server-Side-Encryption-Iv", "aXY="}});
    put("z/plain", "plain");
    // Kept because the setter replaces the instance in use; the last line puts this one back.
    const auto prevDecryption = objectDecryption();
    setObjectDecryption(std::make_shared<fixedDecryption>());

    for (const std::string target : {"/photos?prefix=z/", "/photos?list-type=2&prefix=z/"}) {
        auto w = send("GET", target);
        ASSERT_EQ(w.status, 200) << w.body;
        // In key order: the size from the metadata, 100 less 32, and the five bytes stored as they
        // are.
        EXPECT_EQ(all(w.body, "Size"), (std::vector<std::string>{"10485760", "68", "5"})) << target;
        // The quotes belong to the ETag and appear in their XML-escaped form. Index 1 is
        // z/encrypted.
        EXPECT_EQ(all(w.body, "ETag")[1], "&#34;client-etag&#34;") << target;
    }
    // Nothing of it is stored.
    auto info = sets->GetObjectInfo(Context::Background(), "photos", "z/encrypted", ObjectOptions{});
    ASSERT_TRUE(info.ok());
    // Read directly from the object layer, which still has the sealed size: the 68 was computed
    // for the answer only.
    EXPECT_EQ(info->Size, 100);

    // An encrypted object whose size fits no sealed stream fails the listing.
    put("z/short", "tiny", {{"X-Vorex-Internal-Server-Side-Encryption-Iv", "aXY="}});
    auto w = send("GET", "/photos?prefix=z/");
    // Four bytes are below the 32 that DecryptedSize requires, and its error fails the whole
    // answer, not just this entry.
    EXPECT_EQ(w.status, 500) << w.body;
    // So does a compressed object without its actual size.
    put("z/broken", "stored", {{std::string(compressionKey), std::string(compressionAlgorithmV1)}});
    // The prefix z/b leaves out z/short, whose own failure would otherwise be in the same listing.
    w = send("GET", "/photos?list-type=2&prefix=z/b");
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(codeOf(w.body), "XVorexInvalidDecompressedSize");
    setObjectDecryption(prevDecryption);
}

// The erasure layer lists the uploads of the one key named by the prefix.
TEST_F(Listings, MultipartUploadsWithMarkers) {
    std::set<std::string> ids;
    // Three uploads of one key can be told apart by their ids only; up/a is there to show that the
    // prefix excludes it.
    for (const char* key : {"up/b", "up/b", "up/b", "up/a"}) {
        auto id = sets->NewMultipartUpload(Context::Background(), "photos", key, ObjectOptions{});
        ASSERT_TRUE(id.ok()) << id.err().Message();
        if (std::string(key) == "up/b") ids.insert(*id);
    }
    auto w = send("GET", "/photos?uploads&prefix=up/b");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(all(w.body, "Key"), (std::vector<std::string>{"up/b", "up/b", "up/b"}));
    EXPECT_EQ(between(w.body, "<IsTruncated>", "</IsTruncated>"), "false");

    // One at a time, following the markers.
    std::set<std::string> seen;
    std::string keyMarker, idMarker;
    int pages = 0;
    for (;; pages++) {
        ASSERT_LT(pages, 10);
        std::string target = "/photos?uploads&prefix=up/b&max-uploads=1";
        // A marker is sent only once an earlier page has supplied one.
        if (!keyMarker.empty()) target += "&key-marker=" + QueryEscape(keyMarker);
        if (!idMarker.empty()) target += "&upload-id-marker=" + QueryEscape(idMarker);
        w = send("GET", target);
        ASSERT_EQ(w.status, 200) << target << ": " << w.body;
        for (const auto& id : all(w.body, "UploadId")) seen.insert(id);
        // Both markers come back as sent, and are empty on the first page.
        EXPECT_EQ(between(w.body, "<KeyMarker>", "</KeyMarker>"), keyMarker);
        EXPECT_EQ(between(w.body, "<UploadIdMarker>", "</UploadIdMarker>"), idMarker);
        if (between(w.body, "<IsTruncated>", "</IsTruncated>") != "true") break;
        keyMarker = between(w.body, "<NextKeyMarker>", "</NextKeyMarker>");
        // Both markers have to move together: the three uploads share a key, so the key marker
        // alone could not say where to go on.
        idMarker = between(w.body, "<NextUploadIdMarker>", "</NextUploadIdMarker>");
    }
    EXPECT_EQ(seen, ids);
    // Three uploads at one a page, the last page reporting that it is not truncated.
    EXPECT_EQ(pages + 1, 3);

    // The encoding type is not tested here: names stay raw, the value is written back.
    w = send("GET", "/photos?uploads&prefix=up/a&encoding-type=gzip");
    ASSERT_EQ(w.status, 200) << w.body;
    // The object listings refuse this same value with 400.
    EXPECT_EQ(between(w.body, "<EncodingType>", "</EncodingType>"), "gzip");
    EXPECT_EQ(all(w.body, "Key"), std::vector<std::string>{"up/a"});
    // An upload-id marker that names no upload; one after a directory marker.
    w = send("GET", "/photos?uploads&key-marker=up/a&upload-id-marker=00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(w.status, 404) << w.body;
    EXPECT_EQ(codeOf(w.body), "NoSuchUpload");
    // So does one that is no upload id at all.
    w = send("GET", "/photos?uploads&upload-id-marker=zzz&key-marker=up/a");
    EXPECT_EQ(w.status, 404) << w.body;
    EXPECT_EQ(codeOf(w.body), "NoSuchUpload");
    // A key marker ending in a slash cannot be combined with an upload id marker, and is answered
    // with 501, not with the 404 of an unknown upload.
    w = send("GET", "/photos?uploads&key-marker=up/&upload-id-marker=00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(w.status, 501) << w.body;
    // The object layer takes delimiter "/" alone.
    w = send("GET", "/photos?uploads&delimiter=x");
    EXPECT_EQ(w.status, 501) << w.body;
}

}  // namespace
}  // namespace vorex
