/*
 * Exercises the multi-object delete request end to end, from a signed POST to the objects left in
 * the store, and then its XML parser alone. The fixture adds a user with a partial delete policy,
 * and its post() supplies the matching Content-MD5 that a request needs unless it carries a
 * checksum header. Refusals fall into two kinds: a fault in the request as a whole gives an error
 * status and deletes nothing, while a key the caller may not delete is listed as an error inside a
 * 200 answer. Write-once mode and the object layer are shared state, so the tests change them late
 * and the fixture resets the first.
 */
#include "cmd/api/multi_delete_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/xml.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/checksum.h"
#include "pkg/iam/policy/policy.h"

namespace vorex {
namespace {

using s3test::S3Handlers;

const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Keys are pasted in without XML escaping, so callers must not pass names containing & or <. An
// empty `quiet` leaves the Quiet element out altogether, which differs from sending an empty one.
std::string deleteBody(const std::vector<std::string>& keys, const std::string& quiet = "") {
    std::string b = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (!quiet.empty()) b += "<Quiet>" + quiet + "</Quiet>";
    for (const auto& k : keys) b += "<Object><Key>" + k + "</Key></Object>";
    return b + "</Delete>";
}

// Content-MD5 carries the base64 of the raw 16 digest bytes, not of their hex form.
std::string md5Of(const std::string& body) {
    auto sum = MD5Sum(body);
    return Base64Encode(std::span<const uint8_t>(sum));
}

std::string crc32Of(std::string_view body) {
    auto h = hash::newChecksumHasher(hash::ChecksumAlgorithm::CRC32);
    h->Write(body);
    return Base64Encode(h->Sum());
}

std::string sha256Base64(std::string_view body) {
    auto sum = SHA256Sum(body);
    return Base64Encode(std::span<const uint8_t>(sum));
}

// A user whose policy allows deleting everything in "photos" but one key.
const auth::Credentials kBob = *auth::CreateCredentials("bobkey", "bob-secret-12345");

// Adds the user kBob with the "deleter" policy to the shared handler environment. Requests go out
// as the owner unless a test passes kBob, so only tests that do so see per-key refusals.
class MultiDelete : public S3Handlers {
protected:
    void SetUp() override {
        S3Handlers::SetUp();
        // The Allow covers all of photos/, and the explicit Deny wins over it for keep/secret.
        // That gives one key that is refused among many that are not.
        auto parsed = iampolicy::ParseConfig(
            R"({"Version":"2012-10-17","Statement":[)"
            R"({"Effect":"Allow","Action":["s3:DeleteObject"],"Resource":["arn:aws:s3:::photos/*"]},)"
            R"({"Effect":"Deny","Action":["s3:DeleteObject"],"Resource":["arn:aws:s3:::photos/keep/secret"]}]})");
        ASSERT_FALSE(parsed.err) << parsed.err.Message();
        ASSERT_FALSE(env.iam->SetPolicy("deleter", *parsed.policy));
        ASSERT_FALSE(env.iam->SetUser(kBob.AccessKey, UserInfo{kBob.SecretKey, "", "enabled"}));
        ASSERT_FALSE(env.iam->SetUserPolicy(kBob.AccessKey, "deleter"));
    }
    void TearDown() override {
        // Reset here as well as in the test, because a failed ASSERT leaves the test body early
        // and would otherwise leave later tests in write-once mode.
        wormEnabled = false;
        S3Handlers::TearDown();
    }

    // A signed POST of `body` with its own Content-MD5.
    utiltest::FakeResponseWriter post(const std::string& body, const auth::Credentials& cred = sigtest::kOwner,
                                      authtest::signOpts o = {}) {
        // Any body in `o` is overwritten, while its headers are kept and the digest is appended to
        // them before signing.
        o.body = body;
        o.headers.push_back({"Content-Md5", md5Of(body)});
        return send("POST", "/photos?delete", std::move(o), cred);
    }
};

TEST_F(MultiDelete, ThousandNamesSomeMissingOneRefused) {
    std::vector<std::string> keys, present;
    for (int i = 0; i < 1000; i++) {
        const std::string k = "batch/" + std::to_string(i);
        keys.push_back(k);
        // Indexes 0, 3, 6 and so on are left out, so 666 of the 1000 names are stored and 334 are
        // missing.
        if (i % 3 != 0) present.push_back(k);  // every third one is missing
    }
    putMany(present);
    // Replaced only after putMany, so batch/500 is in the store (500 % 3 is 2) but is not named in
    // the request. The refused key sits in the middle to show that the names after it are still
    // handled.
    keys[500] = "keep/secret";
    put("keep/secret");

    auto w = post(deleteBody(keys), kBob);
    // The answer lists about a thousand entries, so a failure prints only its beginning.
    ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/xml");
    std::vector<std::string> deleted;
    for (const auto& d : all(w.body, "Deleted")) deleted.push_back(between(d, "<Key>", "</Key>"));
    // Expected are the 999 other names, each in the place it had in the request.
    std::vector<std::string> wantDeleted = keys;
    wantDeleted.erase(wantDeleted.begin() + 500);
    EXPECT_EQ(deleted, wantDeleted);  // missing keys count as deleted, in request order
    auto errors = all(w.body, "Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "<Code>AccessDenied</Code><Message>Access Denied.</Message><Key>keep/secret</Key>");

    EXPECT_TRUE(exists("keep/secret"));
    for (int i = 0; i < 1000; i++) {
        if (i != 500) {
            EXPECT_FALSE(exists(keys[size_t(i)])) << keys[size_t(i)];
        }
    }
}

TEST_F(MultiDelete, QuietModeListsOnlyErrors) {
    put("q/1");
    put("keep/secret");
    // Blanks around the Quiet value are ignored. The missing key and the repeated q/1 both count
    // as deleted, so in quiet mode neither shows up and only the refused key remains.
    auto w = post(deleteBody({"q/1", "q/missing", "keep/secret", "q/1"}, " true "), kBob);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, std::string(xmlHead) +
                          "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Error><Code>AccessDenied"
                          "</Code><Message>Access Denied.</Message><Key>keep/secret</Key></Error></DeleteResult>");
    EXPECT_FALSE(exists("q/1"));

    // All deleted: an empty result. No objects named: an empty result too.
    put("q/2");
    // These go out as the owner, who is refused nothing. The second body has no Quiet element, so
    // its result is empty because it names no object.
    for (const std::string& body : {deleteBody({"q/2"}, "1"), deleteBody({}, "")}) {
        w = post(body);
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_EQ(w.body, std::string(xmlHead) +
                              "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></DeleteResult>");
    }
    EXPECT_FALSE(exists("q/2"));
    // Not quiet, the same key twice appears twice.
    put("q/3");
    w = post(deleteBody({"q/3", "q/3"}, "false"));
    ASSERT_EQ(w.status, 200) << w.body;
    // The second q/3 finds nothing left to delete and is reported like any missing key; duplicates
    // are not merged.
    EXPECT_EQ(all(w.body, "Deleted"), (std::vector<std::string>{"<Key>q/3</Key>", "<Key>q/3</Key>"}));
}

// Every refusal before the deletion leaves every object in place.
// Current S3 clients send an x-amz-checksum header instead of Content-Md5.
TEST_F(MultiDelete, AChecksumStandsInForContentMD5) {
    put("c/1");
    put("c/2");
    // Each algorithm gets its own key, so the second round cannot pass on the strength of the
    // first deletion.
    for (const auto& [field, key] : {std::pair<std::string, std::string>{"x-amz-checksum-crc32", "c/1"},
                                     {"x-amz-checksum-sha256", "c/2"}}) {
        const std::string body = deleteBody({key});
        authtest::signOpts o;
        o.body = body;
        // Sent without post(), which would add a Content-MD5 and hide whether the checksum is
        // enough by itself.
        o.headers = {{field, field == "x-amz-checksum-crc32" ? crc32Of(body) : sha256Base64(body)}};
        auto w = send("POST", "/photos?delete", std::move(o), sigtest::kOwner);
        ASSERT_EQ(w.status, 200) << field << ": " << w.body;
        EXPECT_FALSE(exists(key)) << field;
    }
}

TEST_F(MultiDelete, RefusalsDeleteNothing) {
    // All the cases share this one object. None may remove it, and a case that did would also make
    // the checks after it fail.
    put("r/1");
    const std::string body = deleteBody({"r/1"});
    struct Case {
        std::string name;
        http::Request req;
        int status;
        std::string code;
    };
    // Builds a request without adding any digest, so each case states exactly the headers it
    // wants. A non-empty `payload` is the body hash to sign in place of the real one.
    auto signedReq = [&](const std::string& b, std::vector<std::pair<std::string, std::string>> headers,
                         std::string payload = "", auth::Credentials cred = sigtest::kOwner) {
        authtest::signOpts o;
        o.body = b;
        o.headers = std::move(headers);
        o.payload = std::move(payload);
        return authtest::signedV4("POST", "/photos?delete", cred, std::move(o));
    };
    // The access key stays the owner's, so the user is found and it is the signature that fails to
    // match.
    auth::Credentials wrongSecret = sigtest::kOwner;
    wrongSecret.SecretKey = "not-the-owner-secret";
    std::vector<Case> cases;
    cases.push_back({"no Content-Md5", signedReq(body, {}), 400, "MissingContentMD5"});
    // The digest is checked against the body that is read.
    cases.push_back({"wrong Content-Md5", signedReq(body, {{"Content-Md5", md5Of("other")}}), 400, "BadDigest"});
    // An undecodable Content-Md5 has its own code, InvalidDigest, whereas an undecodable checksum
    // header is answered with InvalidRequest. A well-formed value of either kind that does not
    // match gives BadDigest.
    cases.push_back({"Content-Md5 not base64", signedReq(body, {{"Content-Md5", "!!"}}), 400, "InvalidDigest"});
    // A checksum in place of Content-Md5 is checked just the same.
    cases.push_back({"wrong checksum", signedReq(body, {{"x-amz-checksum-crc32", crc32Of("other")}}), 400,
                     "BadDigest"});
    cases.push_back({"checksum no digest", signedReq(body, {{"x-amz-checksum-crc32", "!!"}}), 400,
                     "InvalidRequest"});
    // When both headers are sent both must hold; a correct MD5 does not make up for a wrong
    // checksum.
    cases.push_back({"right MD5, wrong checksum",
                     signedReq(body, {{"Content-Md5", md5Of(body)}, {"x-amz-checksum-sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}}),
                     400, "BadDigest"});
    // The signature covers a hash that is not the body's.
    cases.push_back({"signed hash of another body",
                     signedReq(body, {{"Content-Md5", md5Of(body)}}, authtest::sha256Hex("other")), 400,
                     "XAmzContentSHA256Mismatch"});
    cases.push_back({"wrong secret", signedReq(body, {{"Content-Md5", md5Of(body)}}, "", wrongSecret), 403,
                     "SignatureDoesNotMatch"});
    // The digest matches the broken text, so the request gets past the integrity check and fails
    // in the XML parser.
    cases.push_back({"not XML", signedReq("<Delete><Object>", {{"Content-Md5", md5Of("<Delete><Object>")}}), 400,
                     "MalformedXML"});
    const std::string yes = deleteBody({"r/1"}, "yes");
    cases.push_back({"Quiet not a boolean", signedReq(yes, {{"Content-Md5", md5Of(yes)}}), 400, "MalformedXML"});
    {
        // More keys than one request may list.
        std::vector<std::string> keys{"r/1"};
        // Adds maxDeleteList names to the one already present, which makes the list exactly one
        // too long. The real r/1 comes first, so deleting while parsing would be noticed.
        for (size_t i = 1; i <= maxDeleteList; i++) keys.push_back("r/" + std::to_string(i + 1));
        const std::string many = deleteBody(keys);
        cases.push_back({"1001 keys", signedReq(many, {{"Content-Md5", md5Of(many)}}), 400, "MalformedXML"});
    }
    {
        // Elements nested far deeper than any request document.
        std::string deep = "<Delete><Object><Key>r/1</Key></Object>";
        // Unknown elements are normally skipped, so it is the depth that has to be refused here. A
        // parser that recursed without a limit could exhaust the stack on 100,000 open elements.
        for (int i = 0; i < 100000; i++) deep += "<a>";
        for (int i = 0; i < 100000; i++) deep += "</a>";
        deep += "</Delete>";
        cases.push_back({"deep nest", signedReq(deep, {{"Content-Md5", md5Of(deep)}}), 400, "MalformedXML"});
    }
    {
        http::Request r = signedReq(body, {{"Content-Md5", md5Of(body)}});
        // Changed after signing, as is the length of the short body below; the rest of the request
        // stays valid, so the length alone decides the answer.
        r.ContentLength = 0;
        cases.push_back({"no Content-Length", std::move(r), 411, "MissingContentLength"});
    }
    {
        // Longer than the bound: refused unread rather than cut.
        std::string big = deleteBody({"r/1"});
        // Trailing blanks keep the document well formed. Cutting it at the bound would leave a
        // valid request for r/1, and the object would then be deleted.
        big += std::string(size_t(maxDeleteObjectsBodySize), ' ');
        cases.push_back({"body above the bound", signedReq(big, {{"Content-Md5", md5Of(big)}}), 400,
                         "MalformedXML"});
    }
    {
        http::Request r = signedReq(body, {{"Content-Md5", md5Of(body)}});
        // The reader runs out ten bytes before the announced end, which has to be told apart from
        // a wrong digest.
        r.ContentLength = int64_t(body.size()) + 10;  // the body ends early
        cases.push_back({"short body", std::move(r), 400, "IncompleteBody"});
    }
    for (Case& c : cases) {
        auto w = serve(std::move(c.req));
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.name;
        EXPECT_TRUE(exists("r/1")) << c.name;
    }

    // Write-once mode refuses once the body has been read.
    wormEnabled = true;
    // The owner's request is complete and correct, so write-once mode is the only reason left to
    // refuse it.
    auto w = post(body);
    EXPECT_EQ(w.status, 405) << w.body;
    EXPECT_EQ(codeOf(w.body), "MethodNotAllowed");
    wormEnabled = false;
    EXPECT_TRUE(exists("r/1"));

    // Anonymous: the MD5 is still checked; then each key is refused.
    auto anon = authtest::anonymous("POST", "/photos?delete", {{"Content-Md5", md5Of("x")}}, body);
    w = serve(std::move(anon));
    EXPECT_EQ(codeOf(w.body), "BadDigest") << w.body;
    // With a matching digest the request itself is accepted: the status is 200 and the refusal
    // appears as an entry for the key, not as an error answer.
    anon = authtest::anonymous("POST", "/photos?delete", {{"Content-Md5", md5Of(body)}}, body);
    w = serve(std::move(anon));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(between(w.body, "<Code>", "</Code>"), "AccessDenied");
    EXPECT_TRUE(exists("r/1"));

    // Taken away at the very end, since the requests above need the object layer to get their
    // answers.
    setObjectLayer(nullptr);
    w = post(body);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(codeOf(w.body), "XVorexServerNotInitialized");
}

TEST(DeleteObjectsRequest, Parse) {
    auto parse = [](const std::string& s) {
        return parseDeleteObjectsRequest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                                                  s.size()));
    };
    // The parser accepts any root name, ignores the namespace prefix on Quiet and skips elements
    // it does not know. Entities in a key are decoded, and an Object without a Key is kept with an
    // empty name rather than dropped.
    auto r = parse("<Anything><x:Quiet>T</x:Quiet><Unknown/><Object><Key>a &amp; b</Key><VersionId>1</VersionId>"
                   "</Object><Object></Object></Anything>");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_TRUE(r->Quiet);
    ASSERT_EQ(r->Objects.size(), 2u);
    EXPECT_EQ(r->Objects[0].ObjectName, "a & b");
    EXPECT_EQ(r->Objects[1].ObjectName, "");
    for (const std::string q : {"true", "True", "TRUE", "t", "1", " true\n"}) {
        EXPECT_TRUE(parse("<D><Quiet>" + q + "</Quiet></D>")->Quiet) << q;
    }
    // An empty or blank Quiet means false and is not an error, whereas a word such as "yes" fails
    // the whole document.
    for (const std::string q : {"false", "F", "0", "", "  "}) {
        auto p = parse("<D><Quiet>" + q + "</Quiet></D>");
        ASSERT_TRUE(p.ok()) << q;
        EXPECT_FALSE(p->Quiet) << q;
    }
    // Empty input and an unclosed root are errors too, so a body that was cut off cannot pass for
    // a shorter list.
    for (const std::string bad : {"", "<D>", "<D><Quiet>yes</Quiet></D>", "not xml"}) {
        EXPECT_FALSE(parse(bad).ok()) << bad;
    }
}

TEST(DeleteObjectsRequest, AtMostAThousandKeys) {
    auto parse = [](const std::string& s) {
        return parseDeleteObjectsRequest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                                                  s.size()));
    };
    std::vector<std::string> keys;
    // Fills the list to exactly the limit, which must still parse; the name pushed afterwards is
    // the first one too many.
    for (size_t i = 0; i < maxDeleteList; i++) keys.push_back("k" + std::to_string(i));
    auto r = parse(deleteBody(keys));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->Objects.size(), maxDeleteList);
    keys.push_back("one-more");
    EXPECT_FALSE(parse(deleteBody(keys)).ok());
    // Forty thousand keys fit in the body bound; they are refused as well.
    keys.resize(40000, "k");
    EXPECT_FALSE(parse(deleteBody(keys)).ok());
}

}  // namespace
}  // namespace vorex
