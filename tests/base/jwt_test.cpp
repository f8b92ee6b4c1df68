/*
 * Exercises the signing and parsing of tokens, first with shared HMAC secrets and then with RSA
 * and elliptic-curve public keys. A typical test mints a token, alters one part and parses it at a
 * time fixed by at(), so the results do not hang on the machine's clock. Where a refusal is
 * compared with an exact error, a refusal for the wrong reason fails too. Keys reach the parser
 * through callbacks: one form sees the claims, another also the algorithm name, and the look-up
 * form returns a typed verification key. The public-key tests share one set of key pairs, built on
 * first use and constant afterwards.
 */
#include "base/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/io.h"
#include "base/jwt_test_keys.h"

namespace vorex {
namespace {

// Hands out the same key whatever the claims say. The key is captured by value, so the returned
// function can outlive the argument.
JWTKeyFunc keyOf(std::string key) {
    return [key](const StandardClaims&) -> Result<std::string> { return key; };
}

// Sets the verifier's clock to a given Unix second. Pass false for requireExpiry when the token
// may lack an exp claim, or parsing ends in errJWTNoExpiry.
JWTVerifyOptions at(int64_t unix, bool requireExpiry = true) {
    JWTVerifyOptions o;
    o.now = Time::FromUnix(unix);
    o.requireExpiry = requireExpiry;
    return o;
}

// Unpadded URL-safe base64, the form of every token segment; used to build headers and payloads by
// hand.
std::string b64(std::string_view s) {
    return Base64RawURLEncode(io::AsBytes(s));
}

TEST(JWT, VerifiesAWidelyPublishedToken) {
    // The common HS256 example token, made by another implementation.
    const std::string token =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
        "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
        "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    auto p = ParseJWT(token, keyOf("your-256-bit-secret"), at(1516239022, false));
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ(p->algorithm, JWTAlgorithm::HS256);
    EXPECT_EQ(p->claims.Subject, "1234567890");
    EXPECT_EQ(p->claims.IssuedAt, 1516239022);
    // The decoded payload text is kept beside the parsed claims, so a caller can read further
    // claims from it.
    EXPECT_NE(p->payloadJSON.find("John Doe"), std::string::npos);
    EXPECT_EQ(ParseJWT(token, keyOf("other-secret"), at(0, false)).err(), errJWTSignatureInvalid);
}

TEST(JWT, SignAndVerifyEveryAlgorithm) {
    StandardClaims c;
    c.Subject = "owner";
    c.Issuer = "vorex";
    c.ExpiresAt = 2000;
    c.IssuedAt = 1000;
    for (JWTAlgorithm a : {JWTAlgorithm::HS256, JWTAlgorithm::HS384, JWTAlgorithm::HS512}) {
        SCOPED_TRACE(std::string(JWTAlgorithmName(a)));
        auto t = SignJWT(a, c, "secret-key");
        ASSERT_TRUE(t.ok()) << t.err().Message();
        auto p = ParseJWT(*t, keyOf("secret-key"), at(1500));
        ASSERT_TRUE(p.ok()) << p.err().Message();
        EXPECT_EQ(p->algorithm, a);
        EXPECT_EQ(p->claims.Subject, "owner");
        EXPECT_EQ(p->claims.Issuer, "vorex");
        EXPECT_EQ(p->claims.ExpiresAt, 2000);

        // Key, claims and time stay the same and only the allowed list shrinks, so the HS384 and
        // HS512 tokens must now fail. A header cannot bring in an algorithm that the caller left
        // out.
        JWTVerifyOptions only256 = at(1500);
        only256.algorithms = {JWTAlgorithm::HS256};
        EXPECT_EQ(ParseJWT(*t, keyOf("secret-key"), only256).ok(), a == JWTAlgorithm::HS256);
    }
    // An empty secret is refused at signing time, before any token exists.
    EXPECT_EQ(SignJWT(JWTAlgorithm::HS256, c, "").err(), errJWTKeyMissing);
}

// The token is valid from 1000 to 2000 with both ends included: 999 is too early and 2001 too
// late. The leeway stretches this window, so 2030 with 30 seconds of leeway still passes, as 2030
// - 30 = 2000.
TEST(JWT, TimeClaims) {
    StandardClaims c;
    c.Subject = "s";
    c.ExpiresAt = 2000;
    c.NotBefore = 1000;
    auto t = SignJWT(JWTAlgorithm::HS512, c, "k");
    ASSERT_TRUE(t.ok());
    struct Case {
        int64_t now;
        Duration leeway;
        Error want;
    };
    const Case cases[] = {
        {2000, Duration{0}, {}},  // the expiry second itself still counts
        {2001, Duration{0}, errJWTExpired},
        {2030, std::chrono::seconds(30), {}},
        {999, Duration{0}, errJWTNotValidYet},
        {1000, Duration{0}, {}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.now);
        JWTVerifyOptions o = at(cs.now);
        o.leeway = cs.leeway;
        auto p = ParseJWT(*t, keyOf("k"), o);
        // Success is mapped to an empty Error, so one comparison covers the rows that pass and
        // those that fail.
        EXPECT_EQ(p.ok() ? Error() : p.err(), cs.want);
    }

    StandardClaims noExp;
    noExp.Subject = "s";
    auto t2 = SignJWT(JWTAlgorithm::HS256, noExp, "k");
    ASSERT_TRUE(t2.ok());
    // A missing expiry has an error of its own. The clock stands at 0 here, so the refusal cannot
    // come from the token being out of date.
    EXPECT_EQ(ParseJWT(*t2, keyOf("k"), at(0)).err(), errJWTNoExpiry);
    EXPECT_TRUE(ParseJWT(*t2, keyOf("k"), at(0, false)).ok());
}

TEST(JWT, TamperedAndForeignTokensAreRefused) {
    StandardClaims c;
    c.Subject = "owner";
    c.ExpiresAt = 2000;
    auto t = SignJWT(JWTAlgorithm::HS256, c, "k");
    ASSERT_TRUE(t.ok());
    const std::string& tok = *t;
    const size_t d1 = tok.find('.'), d2 = tok.rfind('.');
    // The payload lies between the first and the last dot; the length d2 - d1 - 1 leaves out both
    // of them.
    const std::string header = tok.substr(0, d1), payload = tok.substr(d1 + 1, d2 - d1 - 1),
                      sig = tok.substr(d2 + 1);

    struct Case {
        std::string name;
        std::string token;
        Error want;
    };
    // Keeps the expiry and changes only the subject, so this payload is well formed and in date,
    // and nothing but the signature can give it away.
    const std::string otherPayload = b64(R"({"exp":2000,"sub":"admin"})");
    // The last three rows carry a signature that does not match their payload, yet expect
    // errJWTMalformed: a payload that cannot be read is reported ahead of a bad signature. In the
    // same way, a name outside the HMAC family is reported as an unexpected algorithm, not as a
    // signature failure.
    const Case cases[] = {
        {"payload swapped", header + "." + otherPayload + "." + sig, errJWTSignatureInvalid},
        {"signature dropped", header + "." + payload + ".", errJWTSignatureInvalid},
        {"two segments", header + "." + payload, errJWTSegments},
        {"four segments", tok + ".x", errJWTSegments},
        {"alg none", b64(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", errJWTUnexpectedAlgorithm},
        {"alg RS256", b64(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + "." + sig,
         errJWTUnexpectedAlgorithm},
        {"header not base64", "@@." + payload + "." + sig, errJWTMalformed},
        {"payload not JSON", header + "." + b64("not json") + "." + sig, errJWTMalformed},
        {"payload not an object", header + "." + b64("[1]") + "." + sig, errJWTMalformed},
        {"exp not a number", header + "." + b64(R"({"exp":"2000"})") + "." + sig, errJWTMalformed},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        auto p = ParseJWT(c2.token, keyOf("k"), at(1500));
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.err(), c2.want) << p.err().Message();
    }
    // The key function decides which key applies; its refusal is passed on.
    Error noUser = Error::New("no such user");
    // The token itself is valid, so the error can only stem from the callback, and it must come
    // back unchanged.
    auto p = ParseJWT(
        tok, [&](const StandardClaims&) -> Result<std::string> { return noUser; }, at(1500));
    EXPECT_EQ(p.err(), noUser);
}

TEST(JWT, SignsAnyClaimsPayload) {
    const std::string payload = R"({"exp":2000,"policy":"readwrite","accessKey":"AK"})";
    auto t = SignJWTPayload(JWTAlgorithm::HS512, payload, "k");
    ASSERT_TRUE(t.ok());
    // Compares the encoded text, so member order and spacing count: alg first, then typ, without
    // blanks. The header is part of the signed input, and another spelling would change every
    // signature.
    EXPECT_EQ(t->substr(0, t->find('.')), b64(R"({"alg":"HS512","typ":"JWT"})"));
    auto p = ParseJWT(*t, keyOf("k"), at(1500));
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ(p->claims.ExpiresAt, 2000);
    EXPECT_NE(p->payloadJSON.find("readwrite"), std::string::npos);
    EXPECT_EQ(SignJWTPayload(JWTAlgorithm::HS512, payload, "").err(), errJWTKeyMissing);
}

TEST(JWT, HeaderKeyFunctionSeesTheAlgorithm) {
    StandardClaims c;
    c.Subject = "owner";
    c.ExpiresAt = 2000;
    auto t = SignJWT(JWTAlgorithm::HS384, c, "k");
    ASSERT_TRUE(t.ok());
    const std::string& tok = *t;
    // Starts at the first dot and so keeps the payload and the HS384 signature, ready for another
    // header to be put in front.
    const std::string rest = tok.substr(tok.find('.'));
    std::string seen;
    // Leaves the name it was given in seen, which shows both that the callback ran and what it was
    // told.
    auto recording = [&](std::string_view alg, const StandardClaims&) -> Result<std::string> {
        seen = std::string(alg);
        return std::string("k");
    };
    ASSERT_TRUE(ParseJWT(tok, JWTHeaderKeyFunc(recording), at(1500)).ok());
    EXPECT_EQ(seen, "HS384");

    // A defined public-key name reaches the key function, and is still never
    // verified with the key it returns.
    const std::string rs = b64(R"({"alg":"RS256","typ":"JWT"})") + rest;
    EXPECT_EQ(ParseJWT(rs, JWTHeaderKeyFunc(recording), at(1500)).err(), errJWTUnexpectedAlgorithm);
    EXPECT_EQ(seen, "RS256");
    Error foreign = Error::New("foreign");
    auto refusing = [&](std::string_view, const StandardClaims&) -> Result<std::string> { return foreign; };
    // The same token now yields the callback's error instead of errJWTUnexpectedAlgorithm, so the
    // callback is asked before the algorithm is turned down.
    EXPECT_EQ(ParseJWT(rs, JWTHeaderKeyFunc(refusing), at(1500)).err(), foreign);

    // Undefined names and "none" never reach it.
    for (const char* header : {R"({"alg":"none"})", R"({"alg":"HS999"})", R"({"typ":"JWT"})", R"({"alg":5})"}) {
        SCOPED_TRACE(header);
        // Without this reset, a name left by an earlier call would look like a new call of the
        // callback.
        seen.clear();
        // A header with no alg and one whose alg is a number are treated like an unknown name, not
        // as malformed tokens.
        EXPECT_EQ(ParseJWT(b64(header) + rest, JWTHeaderKeyFunc(recording), at(1500)).err(),
                  errJWTUnexpectedAlgorithm);
        EXPECT_TRUE(seen.empty());
    }
}

TEST(JWT, ClaimsValidationCanBeLeftToTheCaller) {
    StandardClaims c;
    c.Subject = "s";
    c.ExpiresAt = 1000;
    auto t = SignJWT(JWTAlgorithm::HS256, c, "k");
    ASSERT_TRUE(t.ok());
    JWTVerifyOptions o = at(5000);
    // The baseline: at 5000 the token is 4000 seconds past its expiry, so the success after the
    // next change is due to that flag alone.
    EXPECT_EQ(ParseJWT(*t, keyOf("k"), o).err(), errJWTExpired);
    o.skipClaimsValidation = true;
    EXPECT_TRUE(ParseJWT(*t, keyOf("k"), o).ok());
    // The signature is checked all the same.
    EXPECT_EQ(ParseJWT(*t, keyOf("other"), o).err(), errJWTSignatureInvalid);
}

// Keys made once for the public-key tests (RSA generation is slow).
struct jwtKeys {
    jwttest::keyPair rsa = jwttest::keyPair::RSA(2048);
    // Each ES algorithm is tied to one curve and needs a pair of its own, while the single RSA
    // pair serves all RS and PS algorithms.
    jwttest::keyPair p256 = jwttest::keyPair::EC("P-256");
    jwttest::keyPair p384 = jwttest::keyPair::EC("P-384");
    jwttest::keyPair p521 = jwttest::keyPair::EC("P-521");
};
// The static is built on the first call, so a run that skips these tests does not pay for key
// generation. It is handed out as const because all the public-key tests share it.
const jwtKeys& keys() {
    static const jwtKeys k;
    return k;
}

// Ignores the algorithm, header and claims and always returns this key, which leaves it to the
// parser to judge whether key and algorithm fit. The key is copied into the lambda, so a temporary
// may be passed.
JWTKeyLookup publicKeyOf(const JWTPublicKey& k) {
    return [k](std::string_view, const nlohmann::json&, const StandardClaims&) -> Result<JWTVerificationKey> {
        return JWTVerificationKey(k);
    };
}

TEST(JWTPublicKey, EveryAlgorithmVerifiesWithItsKindOfKey) {
    const nlohmann::json claims = {{"sub", "alice"}, {"exp", 2000}};
    struct Case {
        const char* alg;
        const jwttest::keyPair* key;
    };
    const jwtKeys& k = keys();
    const Case cases[] = {
        {"RS256", &k.rsa}, {"RS384", &k.rsa}, {"RS512", &k.rsa}, {"PS256", &k.rsa},  {"PS384", &k.rsa},
        {"PS512", &k.rsa}, {"ES256", &k.p256}, {"ES384", &k.p384}, {"ES512", &k.p521},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        const std::string tok = c.key->sign(c.alg, "k1", claims);
        auto p = ParseJWTWithKey(tok, publicKeyOf(c.key->publicKey()), at(1500));
        ASSERT_TRUE(p.ok()) << p.err().Message();
        EXPECT_EQ(JWTAlgorithmName(p->algorithm), c.alg);
        EXPECT_EQ(p->claims.Subject, "alice");

        // One flipped bit anywhere in the signed part or the signature.
        std::string tampered = tok;
        // Hits the third payload character. The change may spoil the JSON itself and not just the
        // signature, so only the failure is asserted and not which error it is.
        tampered[tok.find('.') + 3] ^= 1;
        EXPECT_FALSE(ParseJWTWithKey(tampered, publicKeyOf(c.key->publicKey()), at(1500)).ok());
        std::string badSig = tok;
        // Stays clear of the last character, whose low bits can be padding that a decoder drops,
        // leaving the bytes unchanged. Swapping to A or B always makes a difference and stays
        // inside the base64 alphabet.
        badSig[tok.size() - 5] = badSig[tok.size() - 5] == 'A' ? 'B' : 'A';
        EXPECT_EQ(ParseJWTWithKey(badSig, publicKeyOf(c.key->publicKey()), at(1500)).err(), errJWTSignatureInvalid);

        // Another key of the same kind does not verify it.
        const jwttest::keyPair other = c.key->isRSA() ? k.rsa : jwttest::keyPair::EC(c.key == &k.p256 ? "P-256"
                                                                                   : c.key == &k.p384 ? "P-384"
                                                                                                      : "P-521");
        // For RSA, other is a copy of the signing pair and would verify, so this check is for the
        // curves alone.
        if (!c.key->isRSA()) {
            EXPECT_EQ(ParseJWTWithKey(tok, publicKeyOf(other.publicKey()), at(1500)).err(), errJWTSignatureInvalid);
        }
        // An expired token is refused after its signature verified.
        EXPECT_EQ(ParseJWTWithKey(tok, publicKeyOf(c.key->publicKey()), at(2001)).err(), errJWTExpired);
    }
}

TEST(JWTPublicKey, TheAlgorithmIsBoundToTheKeyKind) {
    const nlohmann::json claims = {{"sub", "alice"}, {"exp", 2000}};
    const jwtKeys& k = keys();
    struct Case {
        std::string name;
        std::string token;
        JWTPublicKey key;
    };
    // sign() takes only the digest from the header's alg, while the form of the signature follows
    // the key. That is how a token can carry a name that does not belong to its key.
    const Case cases[] = {
        // An RSA signature under an "ES256" header, and the other way round.
        {"ES256 header, RSA key", k.rsa.sign(nlohmann::json{{"alg", "ES256"}}, claims), k.rsa.publicKey()},
        {"RS256 header, EC key", k.p256.sign(nlohmann::json{{"alg", "RS256"}}, claims), k.p256.publicKey()},
        // ES384 needs P-384: a P-256 key is refused before any verification.
        {"ES384 with a P-256 key", k.p256.sign("ES384", "", claims), k.p256.publicKey()},
        {"ES256 with a P-384 key", k.p384.sign("ES256", "", claims), k.p384.publicKey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseJWTWithKey(c.token, publicKeyOf(c.key), at(1500)).err(), errJWTUnexpectedAlgorithm);
    }

    // A token HMAC-signed with the public key's published bytes as the secret
    // is refused: a public key never serves as an HMAC secret.
    const std::string n = k.rsa.jwk("k1")["n"];
    // The secret is the modulus as base64url text, just as it stands in the key-set entry, not its
    // decoded bytes.
    const std::string forged = jwttest::signHMAC({{"alg", "HS256"}, {"typ", "JWT"}}, claims, n);
    EXPECT_EQ(ParseJWTWithKey(forged, publicKeyOf(k.rsa.publicKey()), at(1500)).err(), errJWTUnexpectedAlgorithm);
    // "none" is not an algorithm at all.
    EXPECT_EQ(ParseJWTWithKey(jwttest::unsignedToken(claims), publicKeyOf(k.rsa.publicKey()), at(1500)).err(),
              errJWTUnexpectedAlgorithm);
    // The algorithm list is applied before the look-up.
    JWTVerifyOptions onlyES = at(1500);
    onlyES.algorithms = {JWTAlgorithm::ES256};
    // A refusal after the look-up could carry the same error, so only this flag shows that the
    // callback was not reached.
    bool looked = false;
    auto lookup = [&](std::string_view, const nlohmann::json&, const StandardClaims&) -> Result<JWTVerificationKey> {
        looked = true;
        return JWTVerificationKey(k.rsa.publicKey());
    };
    EXPECT_EQ(ParseJWTWithKey(k.rsa.sign("RS256", "", claims), lookup, onlyES).err(), errJWTUnexpectedAlgorithm);
    EXPECT_FALSE(looked);
}

TEST(JWTPublicKey, UnusableKeysVerifyNothing) {
    const jwtKeys& k = keys();
    const nlohmann::json claims = {{"exp", 2000}};
    const std::string es = k.p256.sign("ES256", "", claims);
    const std::vector<uint8_t> one = {1}, big(40, 0xff);
    // A point off the curve, coordinates too long, an unknown curve, no modulus.
    for (const JWTPublicKey& bad : {JWTPublicKey::NewEC("P-256", one, one), JWTPublicKey::NewEC("P-256", big, one),
                                    JWTPublicKey::NewEC("P-999", one, one)}) {
        // The constructors do not refuse bad input; they return a key whose usable() is false, and
        // verification with it has to fail.
        EXPECT_FALSE(bad.usable());
        EXPECT_FALSE(ParseJWTWithKey(es, publicKeyOf(bad), at(1500)).ok());
    }
    // Even without a modulus this is a key of the RSA kind, so RS256 fits it and the refusal comes
    // as a signature error, not as an algorithm mismatch.
    const JWTPublicKey noModulus = JWTPublicKey::NewRSA({}, 65537);
    EXPECT_FALSE(noModulus.usable());
    EXPECT_EQ(ParseJWTWithKey(k.rsa.sign("RS256", "", claims), publicKeyOf(noModulus), at(1500)).err(),
              errJWTSignatureInvalid);
    // An ECDSA signature of the wrong length.
    const std::string shortSig = es.substr(0, es.rfind('.') + 1) + b64("short");
    // The last dot is kept and followed by five bytes, where ES256 needs 64: 32 each for R and S.
    EXPECT_EQ(ParseJWTWithKey(shortSig, publicKeyOf(k.p256.publicKey()), at(1500)).err(), errJWTSignatureInvalid);
}

TEST(JWTPublicKey, IssuedAtInTheFutureIsRefusedWhenAsked) {
    const jwtKeys& k = keys();
    // Issued 100 seconds after the verifier's clock. There is no exp claim, so expiry must not be
    // required, or that error would hide the one under test.
    const std::string tok = k.p256.sign("ES256", "", {{"iat", 1600}});
    JWTVerifyOptions o = at(1500, false);
    // A future iat alone does not refuse a token unless checkIssuedAt is set.
    EXPECT_TRUE(ParseJWTWithKey(tok, publicKeyOf(k.p256.publicKey()), o).ok());
    o.checkIssuedAt = true;
    EXPECT_EQ(ParseJWTWithKey(tok, publicKeyOf(k.p256.publicKey()), o).err(), errJWTIssuedInFuture);
    EXPECT_TRUE(ParseJWTWithKey(tok, publicKeyOf(k.p256.publicKey()), at(1600, false)).ok());
}

}  // namespace
}  // namespace vorex
