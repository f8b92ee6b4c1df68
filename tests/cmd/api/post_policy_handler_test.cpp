// Browser-form uploads through the real router, signatures and
// authorisation, stored on a real erasure set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "cmd/api/s3_handler_test_env.h"
#include "cmd/auth/signature_v4.h"

namespace vorex::s3test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FilePart {
    std::string formName = "file";
    std::string fileName = "photo.png";
    std::string content;
};

class PostPolicy : public S3Handlers {
protected:
    // A policy of `conditions` (JSON array items) that expires `ttl` from now.
    static std::string policyDoc(const std::string& conditions, Duration ttl = std::chrono::hours(1)) {
        return R"({"expiration":")" + FormatRFC3339(UTCNow().Add(ttl)) + R"(","conditions":[)" + conditions + "]}";
    }
    // The V4 form fields of `policy` signed by `cred`.
    static Fields signV4(const std::string& policy, const auth::Credentials& cred = sigtest::kOwner) {
        const Time now = UTCNow();
        const std::string b64 = Base64Encode(io::AsBytes(policy));
        const std::string sig = getSignature(getSigningKey(cred.SecretKey, now, sigtest::kRegion, serviceS3), b64);
        return {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                {"X-Amz-Credential", cred.AccessKey + "/" + FormatDate(now) + "/" + sigtest::kRegion + "/s3/aws4_request"},
                {"X-Amz-Date", FormatISO8601Basic(now)},
                {"Policy", b64},
                {"X-Amz-Signature", sig}};
    }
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
        return serve(sigtest::makeRequest("POST", target, "example.com",
                                          {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                          body(fields, file)));
    }
    static Fields with(Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }
    std::string stored(const std::string& object) {
        auto t = testing::getText(*sets, "photos", object);
        return t.ok() ? *t : "<missing>";
    }
};

TEST_F(PostPolicy, StoresTheFileAndAnswersAsTheFormAsks) {
    const std::string policy = policyDoc(R"({"bucket":"photos"},["starts-with","$key","user/"])");
    // 204 by default, with the key's ${filename} replaced.
    auto w = post(with({{"key", "user/${filename}"}}, signV4(policy)), FilePart{"file", "cat.png", "meow"});
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_EQ(stored("user/cat.png"), "meow");
    EXPECT_FALSE(w.Header().Get("ETag").empty());

    w = post(with({{"key", "user/a"}, {"success_action_status", "201"}}, signV4(policy)), FilePart{"File", "a", "aa"});
    EXPECT_EQ(w.status, 201) << w.body;
    EXPECT_EQ(between(w.body, "<Key>", "</Key>"), "user/a");
    EXPECT_EQ(between(w.body, "<Bucket>", "</Bucket>"), "photos");
    EXPECT_EQ(ReplaceAll(between(w.body, "<ETag>", "</ETag>"), "&#34;", "\""), w.Header().Get("ETag"));

    w = post(with({{"key", "user/b"}, {"success_action_status", "200"}}, signV4(policy)), FilePart{"file", "b", "b"});
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.empty());

    w = post(with({{"key", "user/c"}, {"success_action_status", "201"},
                   {"success_action_redirect", "https://app.example/done?drop=me"}},
                  signV4(policy)),
             FilePart{"file", "c", "c"});
    EXPECT_EQ(w.status, 303);
    const std::string loc = w.Header().Get("Location");
    EXPECT_EQ(loc.rfind("https://app.example/done?bucket=photos&etag=%22", 0), 0u) << loc;
    EXPECT_NE(loc.find("&key=user%2Fc"), std::string::npos) << loc;
    EXPECT_EQ(loc.find("drop"), std::string::npos);

    // Without a file part the "file" text field is the content.
    w = post(with({{"key", "user/${filename}"}, {"file", "text content"}}, signV4(policy)), std::nullopt);
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_EQ(stored("user/${filename}"), "text content");
}

TEST_F(PostPolicy, PolicyRefusals) {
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
        auto w = post(with(c.extra, signV4(policyDoc(c.conditions, c.ttl))), FilePart{"file", "f", c.content});
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(between(w.body, "<Message>", "</Message>"), c.message) << c.name;
        }
        EXPECT_FALSE(exists("k")) << c.name;
    }
    // A range that holds stores the object.
    auto ok = post(with({{"key", "k"}}, signV4(policyDoc(R"(["content-length-range","1","100"])"))),
                   FilePart{"file", "f", std::string(100, 'x')});
    EXPECT_EQ(ok.status, 204) << ok.body;
}

TEST_F(PostPolicy, FormRefusals) {
    const std::string policy = policyDoc("");
    // Each refused before anything is stored.
    auto w = post(with({{"key", "k"}}, signV4(policy)), FilePart{"upload", "f", "x"});
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(between(w.body, "<Message>", "</Message>"), "POST requires exactly one file upload per request.");

    Fields tampered = with({{"key", "k"}}, signV4(policy));
    tampered.back().second[0] = tampered.back().second[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(codeOf(post(tampered, FilePart{"file", "f", "x"}).body), "SignatureDoesNotMatch");

    // A valid signature over an empty policy binds nothing: refused.
    EXPECT_EQ(codeOf(post(with({{"key", "k"}}, signV4("")), FilePart{"file", "f", "x"}).body),
              "MalformedPOSTRequest");
    EXPECT_EQ(codeOf(post(with({{"key", "k"}}, signV4("{not json")), FilePart{"file", "f", "x"}).body),
              "MalformedPOSTRequest");
    // The signer must be allowed to write: alice has the readonly policy.
    auto alice = post(with({{"key", "k"}}, signV4(policy, authtest::kAlice)), FilePart{"file", "f", "x"});
    EXPECT_EQ(alice.status, 403);
    EXPECT_EQ(codeOf(alice.body), "AccessDenied");

    // The POST must address the bucket itself.
    EXPECT_EQ(post(with({{"key", "k"}}, signV4(policy)), FilePart{"file", "f", "x"}, "/photos/k").status, 405);
    http::Request chunked = sigtest::makeRequest("POST", "/photos", "example.com",
                                                 {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "");
    chunked.ContentLength = -1;
    EXPECT_EQ(serve(std::move(chunked)).status, 411);
    http::Request noBoundary = sigtest::makeRequest("POST", "/photos", "example.com",
                                                    {{"Content-Type", "multipart/form-data"}}, "--x--");
    EXPECT_EQ(codeOf(serve(std::move(noBoundary)).body), "MalformedPOSTRequest");
    auto sse = post(with({{"key", "k"}, {"x-amz-server-side-encryption", "AES256"}}, signV4(policy)),
                    FilePart{"file", "f", "x"});
    EXPECT_EQ(sse.status, 501) << "never stored in the clear";
    EXPECT_FALSE(exists("k"));
}

TEST_F(PostPolicy, LargeFilesAreMeasuredBeforeTheyAreStored) {
    // Past the 5 MiB budget the file goes through an unnamed temporary file.
    std::string big(6 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 31 + i / 977) % 26);
    auto w = post(with({{"key", "big"}, {"content-type", "image/png"}, {"x-amz-meta-color", "red"}},
                       signV4(policyDoc(R"(["starts-with","$x-amz-meta-color",""])"))),
                  FilePart{"file", "big.bin", big});
    ASSERT_EQ(w.status, 204) << w.body;
    EXPECT_TRUE(stored("big") == big);
    auto info = sets->GetObjectInfo(Context::Background(), "photos", "big", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->ContentType, "image/png");
    EXPECT_EQ(info->UserDefined.at("X-Amz-Meta-Color"), "red");
}

}  // namespace
}  // namespace vorex::s3test
