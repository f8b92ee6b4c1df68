// The multipart handlers through the real S3 router and authorisation, on a
// four-drive erasure set on temporary directories.
#include "cmd/object/object_multipart_handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/router.h"
#include "base/strings.h"
#include "cmd/api/api_router.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/config/compression.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using authtest::kAlice;
using authtest::signOpts;
using sigtest::kOwner;

constexpr std::string_view prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr size_t MiB = 1 << 20;
const std::string streaming = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

signOpts so(std::vector<std::pair<std::string, std::string>> headers, std::string body = "",
            std::string payload = "") {
    signOpts o;
    o.headers = std::move(headers);
    o.body = std::move(body);
    o.payload = std::move(payload);
    return o;
}

// A response writer that the keep-alive task and the handler may write from
// different threads; the test waits on what has arrived.
class syncWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }
    void WriteHeader(int code) override {
        std::lock_guard l(mu);
        if (written) return;
        written = true;
        status = code;
        sentHeader = header;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        WriteHeader(200);
        std::lock_guard l(mu);
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        cv.notify_all();
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override {
        std::lock_guard l(mu);
        return written;
    }
    void waitForBody(const std::string& want) {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return body == want; })) << body;
    }

    http::Header header;
    http::Header sentHeader;
    std::string body;
    int status = 0;
    bool written = false;

private:
    mutable std::mutex mu;
    std::condition_variable cv;
};

// The erasure set with a hook that runs before each completion.
class hookedXL final : public xlObjects {
public:
    std::function<void()> beforeComplete;
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                               const std::string& uploadID, const CompletedParts& parts,
                                               const ObjectOptions& opts) override {
        if (beforeComplete) beforeComplete();
        return xlObjects::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
    }
};

std::string between(const std::string& body, const std::string& tag) {
    auto a = body.find("<" + tag + ">");
    auto b = body.find("</" + tag + ">");
    if (a == std::string::npos || b == std::string::npos) return "";
    a += tag.size() + 2;
    return body.substr(a, b - a);
}

std::string md5Hex(const std::string& s) {
    return HexEncode(std::span<const uint8_t>(MD5Sum(io::AsBytes(s))));
}

std::string md5Base64(const std::string& s) {
    return Base64Encode(std::span<const uint8_t>(MD5Sum(io::AsBytes(s))));
}

class MultipartHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        static_cast<xlObjects&>(*layer) = set.xl;
        ASSERT_FALSE(layer->MakeBucketWithLocation(Context::Background(), "photos", ""));
        publish(true);
        registerAPIRouter(router, true, false);
        ASSERT_FALSE(router.Err());
    }
    void TearDown() override {
        publish(false);
        completeKeepAlive.Store({});
        setGlobalCompressionConfig({});
        wormEnabled.store(false);
    }
    void publish(bool on) { setObjectLayer(on ? std::shared_ptr<ObjectLayer>(layer) : nullptr); }

    struct answer {
        int status = 0;
        http::Header header;
        std::string body;
        std::string code() const { return between(body, "Code"); }
        std::string message() const { return between(body, "Message"); }
    };

    void serveInto(syncWriter& w, const std::string& method, const std::string& target, signOpts o = {},
                   const auth::Credentials& cred = kOwner) {
        http::Request r = authtest::signedV4(method, target, cred, std::move(o));
        router.ServeHTTP(w, r);
    }
    answer serve(const std::string& method, const std::string& target, signOpts o = {},
                 const auth::Credentials& cred = kOwner) {
        syncWriter w;
        serveInto(w, method, target, std::move(o), cred);
        return {w.status, w.sentHeader, w.body};
    }

    std::string initiate(const std::string& object, signOpts o = {}) {
        answer a = serve("POST", "/photos/" + object + "?uploads", std::move(o));
        EXPECT_EQ(a.status, 200) << a.body;
        return between(a.body, "UploadId");
    }
    // The part's ETag as answered (unquoted), "" on failure.
    std::string putPart(const std::string& object, const std::string& id, int n, const std::string& data) {
        signOpts o;
        o.body = data;
        o.headers = {{"Content-Md5", md5Base64(data)}};
        answer a = serve("PUT", "/photos/" + object + "?partNumber=" + std::to_string(n) + "&uploadId=" + id, o);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, "");
        std::string etag = a.header.Get("ETag");
        EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
        return etag.size() > 2 ? etag.substr(1, etag.size() - 2) : "";
    }
    static std::string completeBody(const std::vector<std::pair<int, std::string>>& parts) {
        std::string b = "<CompleteMultipartUpload>";
        for (const auto& [n, etag] : parts) {
            b += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
        }
        return b + "</CompleteMultipartUpload>";
    }
    answer complete(const std::string& object, const std::string& id, const std::string& body) {
        signOpts o;
        o.body = body;
        return serve("POST", "/photos/" + object + "?uploadId=" + id, o);
    }
    Result<ListPartsInfo> listParts(const std::string& object, const std::string& id) {
        return layer->ListObjectParts(Context::Background(), "photos", object, id, 0, 1000, {});
    }

    authtest::authEnv env;
    testing::XLSet set{4};
    std::shared_ptr<hookedXL> layer = std::make_shared<hookedXL>();
    http::Router router;
};

TEST(CompleteMultipartBody, Parses) {
    struct Case {
        std::string body;
        bool ok;
        std::vector<std::pair<int, std::string>> parts;
    } cases[] = {
        {"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part>"
         "<Part><ETag>b</ETag><PartNumber> 3 </PartNumber><Other>x</Other></Part></CompleteMultipartUpload>",
         true,
         {{1, "\"a\""}, {3, "b"}}},
        // The root's name is not checked; elements of other names are ignored.
        {"<Anything><Skip/><Part><PartNumber>2</PartNumber></Part></Anything>", true, {{2, ""}}},
        {"<X><Part><PartNumber></PartNumber><ETag>e</ETag></Part></X>", true, {{0, "e"}}},
        {"<X></X>", true, {}},
        {"<X><Part><PartNumber>one</PartNumber></Part></X>", false, {}},
        {"<X><Part><PartNumber>99999999999</PartNumber></Part></X>", false, {}},
        {"<X><Part>", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        auto r = parseCompleteMultipartUpload(io::AsBytes(c.body));
        ASSERT_EQ(r.ok(), c.ok) << c.body;
        if (!r.ok()) continue;
        std::vector<std::pair<int, std::string>> got;
        for (const auto& p : r->Parts) got.emplace_back(p.PartNumber, p.ETag);
        EXPECT_EQ(got, c.parts) << c.body;
    }
}

// Initiate, parts out of order, list with markers, complete a subset in
// order; the object holds exactly those parts.
TEST_F(MultipartHandlers, UploadListCompleteSubset) {
    answer init = serve("POST", "/photos/dir/my%20file.bin?uploads",
                        so({{"X-Amz-Meta-Color", "blue"}}));
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.header.Get("Content-Type"), "application/xml");
    const std::string id = between(init.body, "UploadId");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(init.body, std::string(prolog) +
                             "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                             "<Bucket>photos</Bucket><Key>dir/my file.bin</Key><UploadId>" +
                             id + "</UploadId></InitiateMultipartUploadResult>");

    const std::string object = "dir/my%20file.bin";
    const std::string p1(5 * MiB, 'a'), p2(5 * MiB + 7, 'b'), p3(100, 'c'), p4(1234, 'd');
    std::map<int, std::string> etags;
    etags[4] = putPart(object, id, 4, p4);
    etags[2] = putPart(object, id, 2, p2);
    etags[1] = putPart(object, id, 1, p1);
    etags[3] = putPart(object, id, 3, p3);
    EXPECT_EQ(etags[1], md5Hex(p1));
    EXPECT_EQ(etags[4], md5Hex(p4));

    auto info = listParts("dir/my file.bin", id);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->UserDefined.at("X-Amz-Meta-Color"), "blue");

    answer page1 = serve("GET", "/photos/" + object + "?uploadId=" + id + "&max-parts=2");
    ASSERT_EQ(page1.status, 200) << page1.body;
    EXPECT_EQ(between(page1.body, "IsTruncated"), "true");
    EXPECT_EQ(between(page1.body, "NextPartNumberMarker"), "2");
    EXPECT_NE(page1.body.find("<PartNumber>1</PartNumber>"), std::string::npos);
    EXPECT_NE(page1.body.find("<PartNumber>2</PartNumber>"), std::string::npos);
    EXPECT_EQ(page1.body.find("<PartNumber>3</PartNumber>"), std::string::npos);
    answer page2 = serve("GET", "/photos/" + object + "?uploadId=" + id + "&part-number-marker=2");
    ASSERT_EQ(page2.status, 200) << page2.body;
    EXPECT_EQ(between(page2.body, "IsTruncated"), "false");
    EXPECT_EQ(page2.body.find("<PartNumber>2</PartNumber>"), std::string::npos);
    EXPECT_NE(page2.body.find("<ETag>&#34;" + etags[3] + "&#34;</ETag>"), std::string::npos) << page2.body;
    EXPECT_NE(page2.body.find("<PartNumber>4</PartNumber>"), std::string::npos);

    // Quoted and bare ETags alike; part 3 is left out.
    answer done = complete(object, id, completeBody({{1, "\"" + etags[1] + "\""}, {2, etags[2]}, {4, etags[4]}}));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.header.Get("Content-Type"), "application/xml");
    const std::string etag = between(done.body, "ETag");
    EXPECT_TRUE(HasSuffix(etag, "-3")) << etag;
    EXPECT_EQ(done.header.Get("ETag"), "\"" + etag + "\"");
    EXPECT_TRUE(HasPrefix(done.body, std::string(prolog) + "<CompleteMultipartUploadResult xmlns=")) << done.body;
    EXPECT_TRUE(HasPrefix(between(done.body, "Location"), "http://example.com/photos/dir/my")) << done.body;
    EXPECT_EQ(between(done.body, "Key"), "dir/my file.bin");

    auto data = set.get("photos", "dir/my file.bin");
    ASSERT_TRUE(data.ok());
    EXPECT_TRUE(*data == p1 + p2 + p4);
    EXPECT_EQ(serve("GET", "/photos/" + object + "?uploadId=" + id).code(), "NoSuchUpload");
}

// Refused completions leave the upload as it was.
TEST_F(MultipartHandlers, CompletionErrors) {
    const std::string id = initiate("obj");
    const std::string e1 = putPart("obj", id, 1, "small one");
    const std::string e2 = putPart("obj", id, 2, "small two");
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string code;
    } cases[] = {
        {"wrong etag", completeBody({{1, std::string(32, 'f')}}), 400, "InvalidPart"},
        {"missing part", completeBody({{3, e2}}), 400, "InvalidPart"},
        {"decreasing", completeBody({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
        {"a part named twice", completeBody({{1, e1}, {1, e1}, {2, e2}}), 400, "InvalidPartOrder"},
        {"small part not last", completeBody({{1, e1}, {2, e2}}), 400, "EntityTooSmall"},
        {"no parts", "<CompleteMultipartUpload></CompleteMultipartUpload>", 400, "MalformedXML"},
        {"not a number", "<C><Part><PartNumber>x</PartNumber><ETag>a</ETag></Part></C>", 400, "MalformedXML"},
        {"not xml", "parts please", 400, "MalformedXML"},
        {"too large", std::string(maxCompleteMultipartBody + 1, ' '), 400, "EntityTooLarge"},
    };
    for (const Case& c : cases) {
        answer a = complete("obj", id, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.name;
        auto parts = listParts("obj", id);
        ASSERT_TRUE(parts.ok()) << c.name;
        EXPECT_EQ(parts->Parts.size(), 2u) << c.name;
    }
    EXPECT_EQ(complete("obj", "no-such-upload", completeBody({{1, e1}})).code(), "NoSuchUpload");
    // A single small part is also the last one.
    answer ok = complete("obj", id, completeBody({{1, e1}}));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(HasSuffix(between(ok.body, "ETag"), "-1"));
    // The upload is gone once it is an object: a repeated completion finds none.
    EXPECT_EQ(complete("obj", id, completeBody({{1, e1}})).code(), "NoSuchUpload");
}

TEST_F(MultipartHandlers, PartRequestChecks) {
    const std::string id = initiate("obj");
    const std::string q = "/photos/obj?uploadId=" + id + "&partNumber=";
    struct Case {
        std::string name;
        std::string target;
        signOpts opts;
        int status;
        std::string code;
        std::string message;  // checked when set
    } cases[] = {
        {"part 0", q + "0", {}, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive"},
        {"part 10001", q + "10001", {}, 400, "InvalidArgument",
         "Argument max-parts must be an integer between 0 and 2147483647"},
        {"twenty digits", q + "12345678901234567890", {}, 400, "InvalidPart", ""},
        {"unknown upload", "/photos/obj?uploadId=nope&partNumber=1", so({}, "x"), 404, "NoSuchUpload", ""},
        {"copy source", q + "1", so({{"X-Amz-Copy-Source", "nothing"}}), 400, "InvalidArgument",
         "Copy Source must mention the source bucket and key: sourcebucket/sourcekey."},
        {"bad md5", q + "1", so({{"Content-Md5", "not base64!"}}, "x"), 400, "InvalidDigest", ""},
        {"md5 mismatch", q + "1", so({{"Content-Md5", md5Base64("y")}}, "x"), 400, "BadDigest", ""},
        {"sha256 mismatch", q + "1", so({}, "x", authtest::sha256Hex("y")), 400,
         "XAmzContentSHA256Mismatch", ""},
        {"kms", q + "1", so({{"X-Amz-Server-Side-Encryption", "aws:kms"}}, "x"), 501,
         "NotImplemented", ""},
        {"negative decoded length", q + "1",
         so({{"X-Amz-Decoded-Content-Length", "-5"}}, "", streaming),
         400, "InvalidArgument", "X-Amz-Decoded-Content-Length must be a non-negative decimal integer"},
        {"decoded length no number", q + "1",
         so({{"X-Amz-Decoded-Content-Length", "12abc"}}, "", streaming),
         400, "InvalidArgument", ""},
        {"decoded length empty", q + "1",
         so({{"X-Amz-Decoded-Content-Length", ""}}, "", streaming), 411,
         "MissingContentLength", ""},
    };
    for (const Case& c : cases) {
        answer a = serve("PUT", c.target, c.opts);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(a.message(), c.message) << c.name;
        }
    }
    answer denied = serve("PUT", q + "1", so({}, "x"), kAlice);
    EXPECT_EQ(denied.code(), "AccessDenied");
    auto parts = listParts("obj", id);
    ASSERT_TRUE(parts.ok());
    EXPECT_TRUE(parts->Parts.empty());

    // 10000 is the last number accepted; without Content-Md5 the ETag is
    // random hex ending in "-1".
    answer last = serve("PUT", q + "10000", so({}, "tail"));
    EXPECT_EQ(last.status, 200) << last.body;
    EXPECT_TRUE(HasSuffix(last.header.Get("ETag"), "-1\"")) << last.header.Get("ETag");
    EXPECT_FALSE(last.header.Has("X-Amz-Server-Side-Encryption"));
}

// A chunk-signed part: the chunks are checked as the object layer reads
// them, and a bad chunk stores nothing.
TEST_F(MultipartHandlers, StreamingSignedPart) {
    const std::string id = initiate("obj");
    auto upload = [&](const std::vector<std::string>& chunks, bool tamper) {
        std::string data;
        for (const auto& c : chunks) data += c;
        http::Request r = authtest::signedV4(
            "PUT", "/photos/obj?partNumber=1&uploadId=" + id, kOwner,
            so({{"X-Amz-Decoded-Content-Length", std::to_string(data.size())}}, "", streaming));
        const std::string auth = r.Header.Get("Authorization");
        std::string prev = auth.substr(auth.find("Signature=") + 10);
        const Time date = *ParseISO8601Basic(r.Header.Get("X-Amz-Date"));
        std::string body;
        std::vector<std::string> all = chunks;
        all.emplace_back();
        for (const std::string& c : all) {
            std::string sig = getChunkSignature(kOwner, prev, sigtest::kRegion, date, authtest::sha256Hex(c));
            prev = sig;
            if (tamper && !c.empty()) sig[0] = sig[0] == '0' ? '1' : '0';
            char size[32];
            std::snprintf(size, sizeof size, "%zx", c.size());
            body += std::string(size) + ";chunk-signature=" + sig + "\r\n" + c + "\r\n";
        }
        r.Body = io::NopCloser(std::make_unique<io::StringReader>(body));
        r.ContentLength = int64_t(body.size());
        syncWriter w;
        router.ServeHTTP(w, r);
        return answer{w.status, w.sentHeader, w.body};
    };
    answer bad = upload({"first chunk ", "second"}, true);
    EXPECT_EQ(bad.status, 403) << bad.body;
    EXPECT_EQ(bad.code(), "SignatureDoesNotMatch");
    auto parts = listParts("obj", id);
    ASSERT_TRUE(parts.ok());
    EXPECT_TRUE(parts->Parts.empty());

    answer good = upload({"first chunk ", "second"}, false);
    ASSERT_EQ(good.status, 200) << good.body;
    parts = listParts("obj", id);
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts->Parts.size(), 1u);
    EXPECT_EQ(parts->Parts[0].Size, int64_t(std::string("first chunk second").size()));
}

TEST_F(MultipartHandlers, InitiateChecks) {
    // SSE-S3 without a key-management service: refused, and nothing is created.
    const std::vector<std::pair<std::string, std::string>> sseS3 = {{"X-Amz-Server-Side-Encryption", "AES256"}};
    answer s3 = serve("POST", "/photos/obj?uploads", so(sseS3));
    EXPECT_EQ(s3.status, 400) << s3.body;
    EXPECT_EQ(s3.message(), "Server side encryption specified but KMS is not configured");
    const std::vector<std::pair<std::string, std::string>> sseC = {
        {"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"},
        {"X-Amz-Server-Side-Encryption-Customer-Key", Base64Encode(std::string(32, 'k'))},
        {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", md5Base64(std::string(32, 'k'))}};
    // Malformed SSE-C headers: the status alone.
    answer noMD5 = serve("POST", "/photos/obj?uploads", so({sseC[0], sseC[1]}));
    EXPECT_EQ(noMD5.status, 400);
    EXPECT_EQ(noMD5.body, "");
    auto uploads = layer->ListMultipartUploads(Context::Background(), "photos", "", "", "", "", 100);
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads->Uploads.empty());

    struct Case {
        std::string name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string code;
    } cases[] = {
        {"lower-case class", "/photos/obj?uploads", {{"X-Amz-Storage-Class", "standard"}}, 400, "InvalidStorageClass"},
        {"empty class", "/photos/obj?uploads", {{"X-Amz-Storage-Class", ""}}, 400, "InvalidStorageClass"},
        {"no bucket", "/nobucket/obj?uploads", {}, 404, "NoSuchBucket"},
        {"rrs", "/photos/obj?uploads", {{"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"}}, 200, ""},
    };
    for (const Case& c : cases) {
        answer a = serve("POST", c.target, so(c.headers));
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.name;
    }
    EXPECT_EQ(serve("POST", "/photos/obj?uploads", {}, kAlice).code(), "AccessDenied");
    publish(false);
    EXPECT_EQ(serve("POST", "/photos/obj?uploads").code(), "XVorexServerNotInitialized");
}

TEST_F(MultipartHandlers, InitiateWriteOnce) {
    ASSERT_TRUE(set.put("photos", "taken", "x").ok());
    wormEnabled.store(true);
    EXPECT_EQ(serve("POST", "/photos/taken?uploads").code(), "MethodNotAllowed");
    EXPECT_FALSE(initiate("free").empty());
}

TEST_F(MultipartHandlers, CompressedUploads) {
    CompressionConfig cfg;
    cfg.compressionEnabled = true;
    setGlobalCompressionConfig(cfg);
    const std::string id = initiate("log.txt");
    auto info = listParts("log.txt", id);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->UserDefined.at(std::string(compressionKey)), compressionAlgorithmV1);
    EXPECT_FALSE(info->UserDefined.contains(std::string(actualSizeKey)));

    const std::string text(200000, 'z');
    // The compressor stands between the client's digest and the ETag.
    const std::string etag = putPart("log.txt", id, 1, text);
    EXPECT_TRUE(HasSuffix(etag, "-1")) << etag;
    info = listParts("log.txt", id);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info->Parts.size(), 1u);
    EXPECT_LT(info->Parts[0].Size, int64_t(text.size()));
    answer done = complete("log.txt", id, completeBody({{1, etag}}));
    ASSERT_EQ(done.status, 200) << done.body;
    auto oi = layer->GetObjectInfo(Context::Background(), "photos", "log.txt", {});
    ASSERT_TRUE(oi.ok());
    EXPECT_EQ(oi->UserDefined[std::string(actualSizeKey)], std::to_string(text.size()));
    EXPECT_LT(oi->Size, int64_t(text.size()));
}

TEST_F(MultipartHandlers, AbortAndListArguments) {
    const std::string id = initiate("obj");
    putPart("obj", id, 1, "one");
    struct Case {
        std::string method;
        std::string query;
        std::string message;
    } cases[] = {
        {"DELETE", "&max-parts=abc", "Argument max-parts must be an integer between 0 and 2147483647"},
        {"DELETE", "&part-number-marker=x", "Argument partNumberMarker must be an integer."},
        {"GET", "&max-parts=-1", "Argument max-parts must be an integer between 0 and 2147483647"},
        {"GET", "&max-parts=word", "Argument max-parts must be an integer between 0 and 2147483647"},
        {"GET", "&part-number-marker=-5", "Argument partNumberMarker must be an integer."},
    };
    for (const Case& c : cases) {
        answer a = serve(c.method, "/photos/obj?uploadId=" + id + c.query);
        EXPECT_EQ(a.status, 400) << c.method << c.query << ": " << a.body;
        EXPECT_EQ(a.code(), "InvalidArgument");
        EXPECT_EQ(a.message(), c.message) << c.method << c.query;
    }
    ASSERT_TRUE(listParts("obj", id).ok());
    EXPECT_EQ(serve("DELETE", "/photos/obj?uploadId=" + id, {}, kAlice).code(), "AccessDenied");

    answer aborted = serve("DELETE", "/photos/obj?uploadId=" + id);
    EXPECT_EQ(aborted.status, 204) << aborted.body;
    EXPECT_EQ(aborted.body, "");
    EXPECT_FALSE(aborted.header.Has("Content-Type"));
    EXPECT_EQ(serve("DELETE", "/photos/obj?uploadId=" + id).code(), "NoSuchUpload");
    EXPECT_EQ(serve("GET", "/photos/obj?uploadId=" + id).code(), "NoSuchUpload");
    // An upload id is a name on the drives: one that is no upload id names nothing.
    for (const std::string bad : {"..%2F..%2Fphotos", "%2Fetc", ""}) {
        EXPECT_EQ(serve("DELETE", "/photos/obj?uploadId=" + bad).code(), "NoSuchUpload") << bad;
        EXPECT_EQ(serve("GET", "/photos/obj?uploadId=" + bad).code(), "NoSuchUpload") << bad;
        EXPECT_EQ(serve("PUT", "/photos/obj?partNumber=1&uploadId=" + bad, so({}, "x")).code(), "NoSuchUpload")
            << bad;
        EXPECT_EQ(complete("obj", bad, completeBody({{1, "e"}})).code(), "NoSuchUpload") << bad;
    }
}

// A completion that outlasts the keep-alive interval: 200 and the stream's
// content type go out with the first whitespace, then the document follows
// without a second prolog; a late failure is an error document there.
TEST_F(MultipartHandlers, SlowCompletionKeepsAlive) {
    ManualClock clock;
    completeKeepAlive.Store({&clock, std::chrono::seconds(10)});
    syncWriter* current = nullptr;
    layer->beforeComplete = [&] {
        clock.WaitForTimers(1);
        clock.Advance(std::chrono::seconds(10));
        current->waitForBody(std::string(prolog) + " ");
        clock.Advance(std::chrono::seconds(10));
        current->waitForBody(std::string(prolog) + "  ");
    };

    const std::string id = initiate("slow");
    const std::string etag = putPart("slow", id, 1, "only part");

    syncWriter bad;
    current = &bad;
    serveInto(bad, "POST", "/photos/slow?uploadId=" + id,
              so({}, completeBody({{1, std::string(32, '0')}})));
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.sentHeader.Get("Content-Type"), "text/event-stream");
    ASSERT_TRUE(HasPrefix(bad.body, std::string(prolog) + "  <Error><Code>InvalidPart</Code>")) << bad.body;
    EXPECT_EQ(bad.body.find("<?xml", 1), std::string::npos);

    syncWriter good;
    current = &good;
    serveInto(good, "POST", "/photos/slow?uploadId=" + id, so({}, completeBody({{1, etag}})));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.sentHeader.Get("Content-Type"), "text/event-stream");
    EXPECT_FALSE(good.sentHeader.Has("ETag"));
    const std::string prefix = std::string(prolog) + "  <CompleteMultipartUploadResult xmlns=";
    ASSERT_TRUE(HasPrefix(good.body, prefix)) << good.body;
    EXPECT_EQ(good.body.find("<?xml", 1), std::string::npos);
    EXPECT_TRUE(HasSuffix(between(good.body, "ETag"), "-1"));
    EXPECT_TRUE(set.get("photos", "slow").ok());
}

// The keep-alive task alone: nothing before the first tick, and Done says
// whether the prolog went out.
TEST(WhiteSpaceKeepAlive, NothingBeforeTheFirstTick) {
    ManualClock clock;
    completeKeepAlive.Store({&clock, std::chrono::seconds(10)});
    syncWriter w;
    whiteSpaceWriter ww(w);
    auto task = sendWhiteSpace(ww);
    clock.Advance(std::chrono::seconds(9));
    EXPECT_FALSE(task->Done());
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(ww.Written());
    // The wrapper passes a status only while nothing was written.
    ww.WriteHeader(404);
    EXPECT_EQ(w.status, 404);
    completeKeepAlive.Store({});
}

}  // namespace
}  // namespace vorex
