/*
 * Checks how a published key set becomes usable public keys, from the base64url step through
 * single keys and whole documents to the HTTP fetch and the refresh of a JWKSArgs. The first tests
 * parse in memory; the later ones start a loopback jwksServer and switch its mode or document
 * between fetches, so the order of their statements matters. Key pairs come from sharedKeys(),
 * which are made once per process and only read here. A fetch result carries an error and a key
 * map side by side, and both are checked because an error may still come with keys.
 */
#include "pkg/iam/validator/jwks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "pkg/iam/validator/jwks_test_server.h"

namespace vorex::validator {
namespace {

using jwttest::jwksServer;

TEST(JWKS, SafeDecodeTakesPaddedAndUnpaddedBase64URL) {
    struct Case {
        std::string in;
        bool ok;
        std::string want;
    };
    // "_-8" traces as 63, 62, 60 in six bits each: 111111 111110 111100, which regroups to ff ef
    // with two spare zero bits. The first row gives its length of 3 because a plain literal would
    // end at the zero byte.
    const Case cases[] = {
        {"AQAB", true, std::string("\x01\x00\x01", 3)},
        {"AQ", true, "\x01"},
        {"AQ==", true, "\x01"},
        {"_-8", true, "\xff\xef"},
        {"+/8", false, ""},  // the standard alphabet is not taken
        {"A", false, ""},    // a length of 1 modulo 4 never decodes
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = safeDecode(c.in);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
        }
    }
}

TEST(JWKS, DecodesRSAAndECKeysAndRefusesMalformedOnes) {
    const auto& k = jwttest::sharedKeys();
    // Wraps one key in a document and dumps it to text, so each key also passes through the JSON
    // parser. The inner braces give an array of one element.
    auto decode = [](const nlohmann::json& j) {
        auto doc = parseJWKS(nlohmann::json{{"keys", {j}}}.dump());
        EXPECT_TRUE(doc.ok());
        return doc->Keys.at(0).DecodePublicKey();
    };
    auto rsa = decode(k.rsa.jwk("a"));
    ASSERT_TRUE(rsa.ok()) << rsa.err().Message();
    // The exponent is the bytes 01 00 01, or 0x010001. The modulus of a 2048-bit key takes 2048 /
    // 8 = 256 bytes.
    EXPECT_EQ(rsa->E, 65537u);
    EXPECT_EQ(rsa->N.size(), 256u);
    EXPECT_TRUE(rsa->key.usable());
    auto ec = decode(k.p384.jwk("b"));
    ASSERT_TRUE(ec.ok());
    EXPECT_EQ(ec->Curve, "P-384");
    EXPECT_TRUE(ec->key.usable());

    nlohmann::json e1 = k.rsa.jwk("a");
    e1["e"] = "AQ";
    EXPECT_EQ(decode(e1)->E, 1u);
    nlohmann::json e5 = k.rsa.jwk("a");
    // The first four bytes read big-endian are 0x00010001 = 65537; the trailing 9 plays no part.
    e5["e"] = Base64RawURLEncode(std::vector<uint8_t>{0, 1, 0, 1, 9});
    EXPECT_EQ(decode(e5)->E, 65537u) << "of five bytes the first four count";

    struct Case {
        std::string name;
        nlohmann::json key;
        std::string want;
    };
    // Takes the key by value, so the caller's JSON is left alone. A null value removes the member,
    // which means this helper cannot set one to JSON null.
    auto with = [](nlohmann::json j, const std::string& member, const nlohmann::json& v) {
        if (v.is_null()) {
            j.erase(member);
        } else {
            j[member] = v;
        }
        return j;
    };
    // Errors name the key family, not the member at fault, so several rows share a text. "kty" is
    // compared by case, and an absent one counts as empty, which leaves the message ending in a
    // space.
    const Case cases[] = {
        {"EC without x", with(k.p256.jwk("a"), "x", nullptr), "malformed JWK EC key"},
        {"EC without crv", with(k.p256.jwk("a"), "crv", nullptr), "malformed JWK EC key"},
        {"EC x not base64url", with(k.p256.jwk("a"), "x", "a+b/"), "malformed JWK EC key"},
        {"EC unknown curve", with(k.p256.jwk("a"), "crv", "P-192"), "Unknown curve type: P-192"},
        {"RSA without e", with(k.rsa.jwk("a"), "e", nullptr), "malformed JWK RSA key"},
        {"RSA n not base64url", with(k.rsa.jwk("a"), "n", "A"), "malformed JWK RSA key"},
        {"RSA e not base64url", with(k.rsa.jwk("a"), "e", "A+A+"), "malformed JWK RSA key"},
        {"symmetric key", {{"kty", "oct"}, {"k", "c2VjcmV0"}}, "Unknown JWK key type oct"},
        {"no type", {{"kid", "x"}}, "Unknown JWK key type "},
        {"type in lower case", with(k.rsa.jwk("a"), "kty", "rsa"), "Unknown JWK key type rsa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(c.key);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), c.want);
    }
    // Besides the text, the errors equal named values, so callers can compare with == instead of
    // matching strings.
    EXPECT_EQ(decode(with(k.p256.jwk("a"), "x", nullptr)).err(), errMalformedJWKECKey);
    EXPECT_EQ(decode(with(k.rsa.jwk("a"), "n", nullptr)).err(), errMalformedJWKRSAKey);
}

TEST(JWKS, DocumentDecoding) {
    EXPECT_FALSE(parseJWKS("not json").ok());
    EXPECT_FALSE(parseJWKS("[1]").ok());
    EXPECT_FALSE(parseJWKS(R"({"keys": {"kty": "RSA"}})").ok());
    EXPECT_FALSE(parseJWKS(R"({"keys": [{"kty": 5}]})").ok()) << "a member of the wrong kind";
    // Unknown members, and keys inside a key, are ignored.
    auto d = parseJWKS(R"({"other": 1, "keys": [{"kty": "EC", "x5c": ["a"], "keys": [1]}]})");
    ASSERT_TRUE(d.ok()) << d.err().Message();
    ASSERT_EQ(d->Keys.size(), 1u);
    EXPECT_EQ(d->Keys[0].Kty, "EC");
    EXPECT_TRUE(d->Keys[0].Keys.empty());
    // No "keys": no keys, and no error.
    auto none = decodeJWKS("{}");
    EXPECT_FALSE(none.err);
    ASSERT_TRUE(none.keys);
    EXPECT_TRUE(none.keys->empty());
    // A repeated kid: the later key wins; no kid: the empty one.
    const auto& k = jwttest::sharedKeys();
    nlohmann::json noKid = k.p384.jwk("");
    noKid.erase("kid");
    // Three keys give two entries: the P-256 key takes the place of the RSA key under "a", and the
    // curve shows which one stayed.
    auto rep = decodeJWKS(nlohmann::json{{"keys", {k.rsa.jwk("a"), k.p256.jwk("a"), noKid}}}.dump());
    ASSERT_FALSE(rep.err);
    ASSERT_EQ(rep.keys->size(), 2u);
    EXPECT_EQ(rep.keys->at("a").Curve, "P-256");
    EXPECT_EQ(rep.keys->at("").Curve, "P-384");
}

TEST(JWKS, FetchFromTheProvider) {
    jwksServer idp;
    auto r = fetchJWKS(idp.url());
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.keys);
    EXPECT_EQ(r.keys->size(), 3u);
    EXPECT_TRUE(r.keys->contains("rsa1"));
    EXPECT_TRUE(r.keys->contains("ec256"));

    // The handler reads the mode on each request, so a change applies from the next fetch without
    // a restart.
    idp.setMode(jwksServer::Mode::NotFound);
    r = fetchJWKS(idp.url());
    // The text is the HTTP status, not the body, which the server sends as "404 page not found".
    EXPECT_EQ(r.err.Message(), "404 Not Found");
    EXPECT_FALSE(r.keys) << "nothing to install";

    idp.setMode(jwksServer::Mode::BadJSON);
    r = fetchJWKS(idp.url());
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.keys);

    // A symmetric key among RSA keys: the keys before it are installed, those after it not.
    const auto& k = jwttest::sharedKeys();
    idp.setMode(jwksServer::Mode::Serve);
    idp.setDocument({{"keys", {k.rsa.jwk("before"), {{"kty", "oct"}, {"kid", "sym"}, {"k", "c2VjcmV0"}},
                               k.rsa.jwk("after")}}});
    r = fetchJWKS(idp.url());
    // The error and the shortened set come together: a caller must look at keys even when err is
    // set.
    EXPECT_EQ(r.err.Message(), "Unknown JWK key type oct");
    ASSERT_TRUE(r.keys);
    EXPECT_EQ(r.keys->size(), 1u);
    EXPECT_TRUE(r.keys->contains("before"));

    // A nothing-listens address is the exchange's error.
    auto refused = net::ParseURL("http://127.0.0.1:1/jwks");
    ASSERT_TRUE(refused.ok());
    r = fetchJWKS(*refused);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.keys);
}

TEST(JWKS, FetchIsBoundedInSizeAndTime) {
    jwksServer idp;
    // A document past the bound is refused whole.
    const auto& k = jwttest::sharedKeys();
    // The padding alone takes the body past 1000 bytes while the key list stays valid, so only the
    // size can be the reason for the refusal. The same document passes below under the default
    // bound.
    nlohmann::json big = {{"keys", {k.rsa.jwk("a")}}, {"padding", std::string(2000, 'x')}};
    idp.setDocument(big);
    jwksFetchOptions small;
    small.maxBytes = 1000;
    auto r = fetchJWKS(idp.url(), small);
    EXPECT_EQ(r.err, errJWKSTooLarge);
    EXPECT_FALSE(r.keys);
    EXPECT_FALSE(fetchJWKS(idp.url()).err) << "within the default 1 MiB";

    // A provider that never answers becomes an error once the deadline passes.
    idp.setMode(jwksServer::Mode::Hang);
    jwksFetchOptions quick;
    // Far below the 20 seconds the server may hold an answer, so it is the client's deadline that
    // ends the exchange.
    quick.timeout = std::chrono::milliseconds(200);
    r = fetchJWKS(idp.url(), quick);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.keys);
    // Wakes the handler still waiting for this request. The flag stays set, so a later Hang on the
    // same server would no longer hold.
    idp.release();
}

TEST(JWKS, PopulateKeepsThePreviousKeysOnFailure) {
    jwksServer idp;
    JWKSArgs args;
    args.URL = idp.url();
    ASSERT_FALSE(args.PopulatePublicKey());
    ASSERT_TRUE(args.publicKeys);
    // Kept to compare with after the failed refresh: a 404 must leave the member as it was, or
    // tokens under known keys would stop passing.
    auto before = args.publicKeys;
    idp.setMode(jwksServer::Mode::NotFound);
    EXPECT_EQ(args.PopulatePublicKey().Message(), "404 Not Found");
    EXPECT_EQ(args.publicKeys, before);
    // No URL: nothing is fetched.
    JWKSArgs none;
    EXPECT_FALSE(none.PopulatePublicKey());
    EXPECT_FALSE(none.publicKeys);
}

}  // namespace
}  // namespace vorex::validator
