// Browser-form uploads through the real router, signatures and
// authorisation, stored on a real erasure set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/scope_guard.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/crypto/crypto_test_util.h"
#include "cmd/crypto/kms.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/sse/object_encryption.h"

namespace vorex::s3test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Describes the one file of a form. The name of the form field and the name of the file are
// separate, since the handler recognises the upload by the former and uses the latter to fill in
// ${filename}.
struct FilePart {
    std::string formName = "file";
    std::string fileName = "photo.png";
    std::string content;
};

// Builds browser-form uploads the way a client does. policyDoc() writes the JSON policy, signV4()
// encodes and signs it, signedForm() joins the two, and body() lays the fields out as a multipart
// document that post() sends. The request itself carries no Authorization header; the signature
// travels in the form. stored() then looks at the result in the object store.
class PostPolicy : public S3Handlers {
protected:
    // A policy of `conditions` (JSON array items) that expires `ttl` from now.
    static std::string policyDoc(const std::string& conditions, Duration ttl = std::chrono::hours(1)) {
        // A negative `ttl` puts the expiration in the past, which is how a test gets a policy that
        // is signed correctly but expired.
        return R"({"expiration":")" + FormatRFC3339(UTCNow().Add(ttl)) + R"(","conditions":[)" + conditions + "]}";
    }
    // The V4 form fields of `policy` signed by `cred` at `now`.
    static Fields signV4(const std::string& policy, const auth::Credentials& cred = sigtest::kOwner,
                         Time now = UTCNow()) {
        // The signature is computed over this base64 text, not over the JSON. The Policy field
        // must therefore carry the very same string.
        const std::string b64 = Base64Encode(io::AsBytes(policy));
        // The signing key is derived from the date of `now`, the region and the service, so the
        // credential scope below has to name the same three.
        const std::string sig = getSignature(getSigningKey(cred.SecretKey, now, sigtest::kRegion, serviceS3), b64);
        // X-Amz-Signature comes last, and FormRefusals relies on that when it alters the final
        // field.
        return {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                {"X-Amz-Credential", cred.AccessKey + "/" + FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request"},
                {"X-Amz-Date", FormatISO8601Basic(now)},
                {"Policy", b64},
                {"X-Amz-Signature", sig}};
    }
    // The signed V4 fields of a policy of `conditions` that also names the
    // signing fields, as clients write it, and expires `ttl` from now.
    static Fields signedForm(const std::string& conditions, const auth::Credentials& cred = sigtest::kOwner,
                             Duration ttl = std::chrono::hours(1)) {
        // One timestamp serves both the conditions and the signed fields. Two readings of the
        // clock could fall in different seconds, and the date condition would then no longer match
        // the X-Amz-Date field.
        const Time now = UTCNow();
        const std::string credential =
            cred.AccessKey + "/" + FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request";
        std::string all = R"({"x-amz-algorithm":"AWS4-HMAC-SHA256"},{"x-amz-credential":")" + credential +
                          R"("},{"x-amz-date":")" + FormatISO8601Basic(now) + R"("})";
        // The comma is added only when something follows, because a trailing comma would make the
        // policy invalid JSON.
        if (!conditions.empty()) all += "," + conditions;
        return signV4(policyDoc(all, ttl), cred, now);
    }
    // Any key at all.
    static constexpr const char* anyKey = R"(["starts-with","$key",""])";
    // Names and values are pasted in raw, and the file part always follows the fields. The XyZ
    // boundary is repeated in the Content-Type header that post() sends; the two have to agree.
    static std::string body(const Fields& fields, const std::optional<FilePart>& file) {
        std::string b;
        for (const auto& [k, v] : fields) {
            b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
        }
        if (file) {
            b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + file->formName + "\"; filename=\"" +
                 file->fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file->content + "\r\n";
        }
        return b + "--XyZ--\r\n";
    }
    utiltest::FakeResponseWriter post(const Fields& fields, const std::optional<FilePart>& file,
                                      const std::string& target = "/photos") {
        // The default target is the bucket itself, with no object in the path; the object's name
        // comes from the form's key field.
        return serve(sigtest::makeRequest("POST", target, "example.com",
                                          {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                          body(fields, file)));
    }
    // Takes `f` by value and appends, so the caller's list is untouched. With a signed form as the
    // second argument, the signature stays the last field.
    static Fields with(Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }
    // Reads the object layer directly, without going through the HTTP handlers. For an encrypted
    // object this gives the bytes as they are stored, and a failed read gives "<missing>", so
    // comparisons fail with a readable message.
    std::string stored(const std::string& object) {
        auto t = testing::getText(*sets, "photos", object);
        return t.ok() ? *t : "<missing>";
    }
};

TEST_F(PostPolicy, StoresTheFileAndAnswersAsTheFormAsks) {
    // The bucket must match exactly and the key must begin with user/. Any further field a request
    // uses has to be added as a condition, as the requests below do for the status and the
    // redirect.
    const std::string policy = R"({"bucket":"photos"},["starts-with","$key","user/"])";
    // 204 by default, with the key's ${filename} replaced.
    auto w = post(with({{"key", "user/${filename}"}}, signedForm(policy)), FilePart{"file", "cat.png", "meow"});
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_EQ(stored("user/cat.png"), "meow");
    EXPECT_FALSE(w.Header().Get("ETag").empty());

    // The part is called "File" here, which shows that the name of the upload field is matched
    // without regard to case.
    w = post(with({{"key", "user/a"}, {"success_action_status", "201"}},
                  signedForm(policy + R"(,{"success_action_status":"201"})")),
             FilePart{"File", "a", "aa"});
    EXPECT_EQ(w.status, 201) << w.body;
    EXPECT_EQ(between(w.body, "<Key>", "</Key>"), "user/a");
    EXPECT_EQ(between(w.body, "<Bucket>", "</Bucket>"), "photos");
    // The quotes around the ETag are escaped as &#34; in the XML, so they are turned back before
    // the comparison with the header.
    EXPECT_EQ(ReplaceAll(between(w.body, "<ETag>", "</ETag>"), "&#34;", "\""), w.Header().Get("ETag"));

    w = post(with({{"key", "user/b"}, {"success_action_status", "200"}},
                  signedForm(policy + R"(,{"success_action_status":"200"})")),
             FilePart{"file", "b", "b"});
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.empty());

    // Both a status and a redirect are asked for, and the redirect wins: the answer is 303, not
    // 201.
    w = post(with({{"key", "user/c"}, {"success_action_status", "201"},
                   {"success_action_redirect", "https://app.example/done?drop=me"}},
                  signedForm(policy + R"(,{"success_action_status":"201"},)"
                                      R"(["starts-with","$success_action_redirect","https://app.example/"])")),
             FilePart{"file", "c", "c"});
    EXPECT_EQ(w.status, 303);
    // The query of the given address is replaced, not extended, so drop=me disappears and bucket,
    // etag and key take its place.
    const std::string loc = w.Header().Get("Location");
    EXPECT_EQ(loc.rfind("https://app.example/done?bucket=photos&etag=%22", 0), 0u) << loc;
    EXPECT_NE(loc.find("&key=user%2Fc"), std::string::npos) << loc;
    EXPECT_EQ(loc.find("drop"), std::string::npos);

    // Without a file part the "file" text field is the content.
    w = post(with({{"key", "user/${filename}"}, {"file", "text content"}}, signedForm(policy)), std::nullopt);
    EXPECT_EQ(w.status, 204) << w.body;
    // A text field has no file name, so ${filename} is not replaced and stays in the key as
    // written.
    EXPECT_EQ(stored("user/${filename}"), "text content");
}

TEST_F(PostPolicy, PolicyRefusals) {
    // An empty `message` means the text is not compared, only the status and code. `conditions`
    // are added to one that accepts any key, and `extra` holds the form fields besides the signed
    // ones.
    struct {
        std::string name;
        std::string conditions;
        Fields extra;
        std::string content;
        Duration ttl;
        int status;
        std::string code;
        std::string message;
    } cases[] = {
        {"expired", "", {{"key", "k"}}, "x", -std::chrono::seconds(1), 403, "AccessDenied",
         "Invalid according to Policy: Policy expired"},
        {"key outside starts-with", R"(["starts-with","$key","user/"])", {{"key", "admin/x"}}, "x",
         std::chrono::hours(1), 403, "AccessDenied", "Invalid according to Policy: Policy Condition failed"},
        {"bucket field replaced", R"(["eq","$bucket","other"])", {{"key", "k"}, {"bucket", "other"}}, "x",
         std::chrono::hours(1), 403, "AccessDenied", "Invalid according to Policy: Policy Condition failed"},
        {"unnamed metadata", "", {{"key", "k"}, {"x-amz-meta-color", "red"}}, "x", std::chrono::hours(1), 403,
         "AccessDenied", "Invalid according to Policy: Extra input fields: X-Amz-Meta-Color"},
        {"too small", R"(["content-length-range",1,100])", {{"key", "k"}}, "", std::chrono::hours(1), 400,
         "EntityTooSmall", ""},
        {"too large", R"(["content-length-range",1,100])", {{"key", "k"}}, std::string(101, 'x'),
         std::chrono::hours(1), 400, "EntityTooLarge", ""},
        {"internal metadata", R"(["starts-with","$x-amz-meta-x-vorex-internal-actual-size",""])",
         {{"key", "k"}, {"x-amz-meta-x-vorex-internal-actual-size", "1"}}, "x", std::chrono::hours(1), 400,
         "InvalidArgument", ""},
    };
    for (const auto& c : cases) {
        // Conditions add up and all must hold. For the key admin/x the first one passes, since
        // every key starts with the empty string, and the added user/ prefix then fails. In the
        // bucket case the policy and the form agree on "other", but the request goes to /photos,
        // and that name is the one compared.
        const std::string conditions = c.conditions.empty() ? anyKey : std::string(anyKey) + "," + c.conditions;
        auto w = post(with(c.extra, signedForm(conditions, sigtest::kOwner, c.ttl)), FilePart{"file", "f", c.content});
        // The size cases sit just outside the range 1 to 100, with 0 and 101 bytes. They give 400,
        // while a failed or expired policy gives 403.
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.name;
        }
        EXPECT_FALSE(exists("k")) << c.name;
    }
    // A range that holds stores the object.
    auto ok = post(with({{"key", "k"}}, signedForm(std::string(anyKey) + R"(,["content-length-range","1","100"])")),
                   FilePart{"file", "f", std::string(100, 'x')});
    // The upper bound is inclusive, as the file has exactly 100 bytes, and the limits may be
    // written as strings instead of numbers.
    EXPECT_EQ(ok.status, 204) << ok.body;
}

TEST_F(PostPolicy, FormRefusals) {
    const std::string policy = anyKey;
    // Each refused before anything is stored.
    auto w = post(with({{"key", "k"}}, signedForm(policy)), FilePart{"upload", "f", "x"});
    // The form is signed and has a file, but the part is called "upload", so it does not count as
    // the one file required.
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(between(w.body, "<Message>", "</Message>"), "POST requires exactly one file upload per request.");

    Fields tampered = with({{"key", "k"}}, signedForm(policy));
    // The last field is the signature. Its first digit becomes b if it was a, and a otherwise, so
    // the value always changes and remains valid hex of the same length.
    tampered.back().second[0] = tampered.back().second[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(codeOf(post(tampered, FilePart{"file", "f", "x"}).body), "SignatureDoesNotMatch");

    // A valid signature over an empty policy binds nothing: refused.
    EXPECT_EQ(codeOf(post(with({{"key", "k"}}, signV4("")), FilePart{"file", "f", "x"}).body),
              "MalformedPOSTRequest");
    // Here too the signature is correct, which leaves the unreadable policy as the cause of the
    // refusal.
    EXPECT_EQ(codeOf(post(with({{"key", "k"}}, signV4("{not json")), FilePart{"file", "f", "x"}).body),
              "MalformedPOSTRequest");
    // The signer must be allowed to write: alice has the readonly policy.
    auto alice = post(with({{"key", "k"}}, signedForm(policy, authtest::kAlice)), FilePart{"file", "f", "x"});
    // The form is signed correctly with alice's own key, so this refusal comes from authorisation
    // and not from the signature check.
    EXPECT_EQ(alice.status, 403);
    EXPECT_EQ(codeOf(alice.body), "AccessDenied");

    // The POST must address the bucket itself.
    EXPECT_EQ(post(with({{"key", "k"}}, signedForm(policy)), FilePart{"file", "f", "x"}, "/photos/k").status, 405);
    http::Request chunked = sigtest::makeRequest("POST", "/photos", "example.com",
                                                 {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "");
    // A length of -1 stands for a body of unknown length, which form uploads do not accept.
    chunked.ContentLength = -1;
    EXPECT_EQ(serve(std::move(chunked)).status, 411);
    // Without a boundary parameter the body cannot be split into parts, whatever it contains.
    http::Request noBoundary = sigtest::makeRequest("POST", "/photos", "example.com",
                                                    {{"Content-Type", "multipart/form-data"}}, "--x--");
    EXPECT_EQ(codeOf(serve(std::move(noBoundary)).body), "MalformedPOSTRequest");
    // SSE-S3 asked for while no key service is configured: refused, never
    // stored in the clear.
    auto sse = post(with({{"key", "k"}, {"x-amz-server-side-encryption", "AES256"}},
                         signedForm(policy + R"(,{"x-amz-server-side-encryption":"AES256"})")),
                    FilePart{"file", "f", "x"});
    EXPECT_GE(sse.status, 400) << sse.body;
    // Covers the whole test: none of the refused forms above may have created the object either.
    EXPECT_FALSE(exists("k"));
}

// What the signed policy does not name, the bearer of the form cannot set:
// an unnamed content type or redirect is refused and nothing is stored.
TEST_F(PostPolicy, FieldsThePolicyDoesNotNameAreRefused) {
    // The table's `extra` member has the same name, but the initialisers below use this string,
    // the start of the expected message. Field names are reported in header form, so
    // success_action_redirect becomes Success_action_redirect.
    const std::string extra = "Invalid according to Policy: Extra input fields: ";
    struct {
        std::string name;
        std::string conditions;
        Fields extra;
        std::string message;
    } cases[] = {
        {"content type", anyKey, {{"Content-Type", "text/html"}}, extra + "Content-Type"},
        {"redirect", anyKey, {{"success_action_redirect", "gopher://evil.example/"}},
         extra + "Success_action_redirect"},
        {"redirect elsewhere",
         std::string(anyKey) + R"(,["starts-with","$success_action_redirect","https://app.example/"])",
         {{"success_action_redirect", "https://evil.example/"}}, "Invalid according to Policy: Policy Condition failed"},
        {"key", "", {}, extra + "Key"},
    };
    for (const auto& c : cases) {
        // An empty `conditions` still signs a policy, but one that names only the signing fields.
        // Even the key then counts as an extra field, which is what the last case expects.
        auto w = post(with(with({{"key", "k"}}, c.extra), signedForm(c.conditions)), FilePart{"file", "f", "x"});
        EXPECT_EQ(w.status, 403) << c.name << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), "AccessDenied") << c.name;
        EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.name;
        EXPECT_FALSE(exists("k")) << c.name;
    }
    // Fields marked for no policy pass.
    auto ok = post(with({{"key", "k"}, {"x-ignore-note", "anything"}}, signedForm(anyKey)), FilePart{"file", "f", "x"});
    // The prefix x-ignore- exempts a field from the rule, so the policy needs no condition for it.
    EXPECT_EQ(ok.status, 204) << ok.body;
    EXPECT_EQ(stored("k"), "x");
}

// Only the field named "file" is the upload: a file name on another field
// does not make it one, and the form is stored as usual.
TEST_F(PostPolicy, OnlyTheFileFieldIsTheUpload) {
    // Written out by hand because body() gives a file name only to the upload part, and here
    // ordinary fields need one as well.
    Fields fields = signedForm(std::string(anyKey) + R"(,["starts-with","$content-type",""])");
    std::string b;
    for (const auto& [k, v] : fields) {
        b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    // The key and the content type look like files but must be read as values. If the first part
    // with a file name were taken for the upload, the object would hold "named/k" instead of
    // "content".
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"key\"; filename=\"key.txt\"\r\n\r\nnamed/k\r\n";
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"Content-Type\"; filename=\"ct\"\r\n\r\ntext/plain\r\n";
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\ncontent\r\n";
    b += "--XyZ--\r\n";
    auto w = serve(sigtest::makeRequest("POST", "/photos", "example.com",
                                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, b));
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_EQ(stored("named/k"), "content");
    auto info = sets->GetObjectInfo(Context::Background(), "photos", "named/k", {});
    ASSERT_TRUE(info.ok());
    // The type comes from the form's Content-Type field, which shows that its file name did not
    // keep the value out of the metadata.
    EXPECT_EQ(info->ContentType, "text/plain");

    // Without any "file" field there is nothing to store.
    auto none = post(with({{"key", "k"}}, signedForm(anyKey)), std::nullopt);
    // Also differs from a "file" text field, which would count as the content: this form has
    // neither kind.
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(between(none.body, "<Message>", "</Message>"), "POST requires exactly one file upload per request.");
    EXPECT_FALSE(exists("k"));
}

TEST_F(PostPolicy, EncryptedUploads) {
    installObjectEncryption();
    crypto::KMSSettings kms;
    // A local key service with a fixed master key, so server-managed encryption works without any
    // outside service.
    kms.Service = crypto::newMasterKeyKMS(crypto::testing::filled(0x5a));
    kms.KeyID = "my-key";
    crypto::setServerKMSSettings(std::move(kms));
    // With MD5s computed, a plain ETag is the content's MD5.
    s3CompatMode.store(true);
    // These settings are shared by the whole process, and FormRefusals expects no key service. The
    // guard also restores them when an ASSERT ends the test early.
    auto restore = makeScopeGuard([] {
        crypto::setServerKMSSettings({});
        s3CompatMode.store(false);
    });
    const std::string data = "secret form content";
    const std::string md5 = HexEncode(std::span<const uint8_t>(MD5Sum(std::string_view(data))));

    auto s3 = post(with({{"key", "s3"}, {"x-amz-server-side-encryption", "AES256"}},
                        signedForm(std::string(anyKey) + R"(,{"x-amz-server-side-encryption":"AES256"})")),
                   FilePart{"file", "f", data});
    ASSERT_EQ(s3.status, 204) << s3.body;
    // The sealed bytes have a different MD5, so the ETag has to be taken from the content before
    // encryption and returned to the client in that form.
    EXPECT_EQ(s3.Header().Get("ETag"), "\"" + md5 + "\"") << "the ETag a client computes";
    auto info = sets->GetObjectInfo(Context::Background(), "photos", "s3", {});
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(isSSES3Metadata(info->UserDefined));
    // stored() goes past the handlers and sees the sealed bytes; the GET below goes through them
    // and gets the content back.
    EXPECT_NE(stored("s3"), data) << "stored sealed";
    EXPECT_EQ(send("GET", "/photos/s3").body, data);

    Fields ssec;
    std::string ssecConditions = anyKey;
    http::Header keyHeaders = crypto::testing::clientKeyHeaders(crypto::testing::filled(7), false);
    // The customer key headers are sent as form fields. Each also needs a condition in the policy,
    // or it would be refused as an extra input field before encryption is even considered.
    for (const auto& h : keyHeaders) {
        ssec.push_back({h.Key, h.Values.front()});
        ssecConditions += R"(,["eq","$)" + ToLower(h.Key) + R"(",")" + h.Values.front() + R"("])";
    }
    // A customer key sent in the clear is refused and nothing is stored.
    auto clear = post(with(with({{"key", "c"}}, ssec), signedForm(ssecConditions)), FilePart{"file", "f", data});
    // TLS is still off at this point. The same fields are accepted below once tlsEnabled is set,
    // so the connection is the only difference.
    EXPECT_EQ(clear.status, 400) << clear.body;
    EXPECT_EQ(between(clear.body, "<Message>", "</Message>"),
              "Requests specifying Server Side Encryption with Customer provided keys must be made over a secure "
              "connection.");
    EXPECT_FALSE(exists("c"));

    tlsEnabled = true;
    // The flag is global, so it is switched back however the test ends.
    auto plainAgain = makeScopeGuard([] { tlsEnabled = false; });
    auto c = post(with(with({{"key", "c"}}, ssec), signedForm(ssecConditions)), FilePart{"file", "f", data});
    ASSERT_EQ(c.status, 204) << c.body;
    authtest::signOpts o;
    // Reading the object needs the same key headers as the upload, this time as headers of a
    // signed request.
    for (const auto& [k, v] : ssec) o.headers.push_back({k, v});
    EXPECT_EQ(send("GET", "/photos/c", o).body, data);
    EXPECT_EQ(send("GET", "/photos/c").status, 400) << "the key is needed";
}

TEST_F(PostPolicy, LargeFilesAreMeasuredBeforeTheyAreStored) {
    // Past the 5 MiB budget the file goes through an unnamed temporary file.
    std::string big(6 * 1024 * 1024 + 17, '\0');
    // The term 31 * i alone repeats every 26 bytes; i / 977 shifts the pattern by one letter every
    // 977 bytes. Byte 977 is therefore 'y' instead of 'x', and a lost or swapped block is likely
    // to show up in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 31 + i / 977) % 26);
    // The odd 17 bytes past 6 MiB leave a short last piece, so the end of the file is checked as
    // well as its full blocks.
    auto w = post(with({{"key", "big"}, {"content-type", "image/png"}, {"x-amz-meta-color", "red"}},
                       signedForm(std::string(anyKey) + R"(,["starts-with","$x-amz-meta-color",""],)"
                                                         R"(["starts-with","$content-type","image/"])")),
                  FilePart{"file", "big.bin", big});
    ASSERT_EQ(w.status, 204) << w.body;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB each.
    EXPECT_TRUE(stored("big") == big);
    auto info = sets->GetObjectInfo(Context::Background(), "photos", "big", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->ContentType, "image/png");
    // The field was sent in lower case and is stored under its canonical header name, so lookups
    // must use that spelling.
    EXPECT_EQ(info->UserDefined.at("X-Amz-Meta-Color"), "red");
}

}  // namespace
}  // namespace vorex::s3test
