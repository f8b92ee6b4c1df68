// The bucket-policy handlers over a real HTTP server on loopback, with real
// signatures, the identity store and the object layer on a four-drive
// erasure set published through the object-layer accessor. The router is
// not part of this test: a small dispatcher calls the handler operations.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_util.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

using authtest::kAlice;
using authtest::signOpts;
using sigtest::kOwner;

// Remembers what the other servers would have been told.
class recordingNotifier final : public BucketPolicyNotifier {
public:
    void SetBucketPolicy(const Context&, const std::string& bucket, std::shared_ptr<const policy::Policy> p) override {
        std::lock_guard l(mu);
        calls.push_back("set " + bucket + (p ? "" : " null"));
    }
    void RemoveBucketPolicy(const Context&, const std::string& bucket) override {
        std::lock_guard l(mu);
        calls.push_back("remove " + bucket);
    }
    void DeleteBucket(const Context&, const std::string& bucket) override {
        std::lock_guard l(mu);
        calls.push_back("delete " + bucket);
    }
    std::vector<std::string> Calls() {
        std::lock_guard l(mu);
        return calls;
    }

private:
    std::mutex mu;
    std::vector<std::string> calls;
};

struct answer {
    int status = 0;
    std::string body;
    http::Header header;
    // The S3 error code of an error document, "" otherwise.
    std::string code() const {
        auto a = body.find("<Code>");
        auto b = body.find("</Code>");
        return a == std::string::npos || b == std::string::npos ? "" : body.substr(a + 6, b - a - 6);
    }
};

class handlerFixture {
public:
    handlerFixture() {
        setObjectLayer(env.fx.obj);
        notifier = std::make_shared<recordingNotifier>();
        bucketPolicyNotifier.store(notifier);
        EXPECT_FALSE(env.fx.obj->MakeBucketWithLocation(Context::Background(), "photos", ""));
        handlers.ObjectAPI = newObjectLayerFn;
        server = http::testing::startServer([this](http::ResponseWriter& w, http::Request& r) { dispatch(w, r); });
        addr = server->Addr();
    }
    ~handlerFixture() {
        server->Close();
        setObjectLayer(nullptr);
        bucketPolicyNotifier.store(nullptr);
    }

    // What the router would do for the few routes of this test.
    void dispatch(http::ResponseWriter& w, http::Request& r) {
        BucketObject names = urlPath2BucketObjectName(r.URL.Path);
        r.Vars["bucket"] = names.bucket;
        if (!names.object.empty()) r.Vars["object"] = names.object;
        if (r.Query().Has("policy")) {
            if (r.Method == "PUT") return handlers.PutBucketPolicyHandler(w, r);
            if (r.Method == "GET") return handlers.GetBucketPolicyHandler(w, r);
            if (r.Method == "DELETE") return handlers.DeleteBucketPolicyHandler(w, r);
        }
        // An object read asks the same authorisation as the object handlers.
        const Context ctx = newContext(r, w, "GetObject");
        APIErrorCode code = checkRequestAuthType(ctx, r, "s3:GetObject", names.bucket, names.object);
        if (code != ErrNone) return writeErrorResponse(ctx, w, ToAPIErr(code), r.URL, false);
        writeResponse(w, 200, std::string("allowed"), mimeNone);
    }

    answer send(const http::Request& signedOrNot, std::string body = "", int64_t contentLength = -2) {
        http::ClientRequest req;
        req.Method = signedOrNot.Method;
        req.URL = "http://" + addr + signedOrNot.RequestURI;
        for (const auto& f : signedOrNot.Header) {
            for (const auto& v : f.Values) req.Header.Add(f.Key, v);
        }
        io::StringReader rd(body);
        req.Body = &rd;
        req.ContentLength = contentLength == -2 ? static_cast<int64_t>(body.size()) : contentLength;
        http::Client client;
        auto resp = client.Do(Context::Background(), std::move(req));
        EXPECT_TRUE(resp.ok()) << resp.err().Message();
        if (!resp.ok()) return {};
        auto data = io::ReadAll(*resp->Body);
        return {resp->StatusCode, data.ok() ? std::string(data->begin(), data->end()) : "", resp->Header};
    }
    // Signed by `cred` for this server, over `body`.
    answer signedSend(const std::string& method, const std::string& target, const auth::Credentials& cred,
                      const std::string& body = "", int64_t contentLength = -2) {
        signOpts o;
        o.body = body;
        o.host = addr;
        if (contentLength != -2) o.payload = std::string(unsignedPayload);
        return send(authtest::signedV4(method, target, cred, o), body, contentLength);
    }
    answer anonymousSend(const std::string& method, const std::string& target, const std::string& body = "") {
        return send(sigtest::makeRequest(method, target, addr, {}, body), body);
    }

    authtest::authEnv env;
    std::shared_ptr<recordingNotifier> notifier;
    objectAPIHandlers handlers;
    std::unique_ptr<http::SimpleServer> server;
    std::string addr;
};

const std::string publicRead = R"({"Version": "2012-10-17", "Statement": [{"Sid": "", "Effect": "Allow",
    "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::photos/*"]}]})";

TEST(BucketPolicyHandlers, PutGetDeleteAndWhatAnonymousReadersSee) {
    handlerFixture f;
    EXPECT_EQ(f.anonymousSend("GET", "/photos/a.txt").code(), "AccessDenied");

    answer put = f.signedSend("PUT", "/photos?policy", kOwner, publicRead);
    EXPECT_EQ(put.status, 204) << put.body;
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(f.notifier->Calls(), std::vector<std::string>{"set photos"});

    answer read = f.anonymousSend("GET", "/photos/a.txt");
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body, "allowed");
    // Other actions stay refused.
    EXPECT_EQ(f.anonymousSend("GET", "/photos?policy").code(), "AccessDenied");

    // The stored form, not the bytes sent.
    answer got = f.signedSend("GET", "/photos?policy", kOwner);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body,
              R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
              R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})");
    EXPECT_EQ(got.header.Get("Content-Type"), "");

    // A restart loads it from the drives.
    PolicySys restarted;
    ASSERT_FALSE(restarted.Init(f.env.fx.obj));
    policy::Args anon;
    anon.Action = policy::GetObjectAction;
    anon.BucketName = "photos";
    anon.ObjectName = "a.txt";
    EXPECT_TRUE(restarted.IsAllowed(anon));

    answer del = f.signedSend("DELETE", "/photos?policy", kOwner);
    EXPECT_EQ(del.status, 204) << del.body;
    EXPECT_EQ(f.notifier->Calls(), (std::vector<std::string>{"set photos", "remove photos"}));
    EXPECT_EQ(f.anonymousSend("GET", "/photos/a.txt").code(), "AccessDenied");
    answer again = f.signedSend("DELETE", "/photos?policy", kOwner);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.code(), "NoSuchBucketPolicy");
    EXPECT_EQ(f.signedSend("GET", "/photos?policy", kOwner).code(), "NoSuchBucketPolicy");
}

TEST(BucketPolicyHandlers, RefusedPuts) {
    handlerFixture f;
    logger::LoggerTestPeer::Scope logScope;
    const std::string noVersion = R"({"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject",
        "Resource": "arn:aws:s3:::photos/*"}]})";
    const std::string otherBucket = R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": "s3:GetObject", "Resource": "arn:aws:s3:::other/*"}]})";
    const std::string unknownMember = R"({"Version": "2012-10-17", "Colour": "red", "Statement": [{"Effect": "Allow",
        "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/*"}]})";
    struct Case {
        const char* name;
        std::string body;
        int64_t contentLength;  // -2: the body's length; -1: chunked
        int status;
        std::string code;
    } cases[] = {
        {"empty", "", 0, 411, "MissingContentLength"},
        {"chunked", publicRead, -1, 411, "MissingContentLength"},
        {"too large", publicRead + std::string(20481 - publicRead.size(), ' '), -2, 400, "PolicyTooLarge"},
        {"not JSON", "{", -2, 400, "MalformedPolicy"},
        {"no version", noVersion, -2, 400, "MalformedPolicy"},
        {"another bucket", otherBucket, -2, 400, "MalformedPolicy"},
        {"unknown member", unknownMember, -2, 400, "MalformedPolicy"},
    };
    for (const Case& c : cases) {
        answer a = f.signedSend("PUT", "/photos?policy", kOwner, c.body, c.contentLength);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.name;
        if (c.code == "MalformedPolicy") {
            EXPECT_NE(a.body.find("<Message>Policy has invalid resource.</Message>"), std::string::npos) << a.body;
        }
    }
    // Nothing was stored, nobody was told.
    EXPECT_EQ(f.signedSend("GET", "/photos?policy", kOwner).code(), "NoSuchBucketPolicy");
    EXPECT_TRUE(f.notifier->Calls().empty());

    // Exactly 20480 bytes is accepted.
    answer limit = f.signedSend("PUT", "/photos?policy", kOwner, publicRead + std::string(20480 - publicRead.size(), ' '));
    EXPECT_EQ(limit.status, 204) << limit.body;

    // A body that does not match its signed hash is never stored.
    signOpts lying;
    lying.body = publicRead;
    lying.host = f.addr;
    lying.payload = authtest::sha256Hex("something else");
    ASSERT_EQ(f.signedSend("DELETE", "/photos?policy", kOwner).status, 204);
    answer tampered = f.send(authtest::signedV4("PUT", "/photos?policy", kOwner, lying), publicRead);
    EXPECT_EQ(tampered.status, 400) << tampered.body;
    EXPECT_EQ(f.signedSend("GET", "/photos?policy", kOwner).code(), "NoSuchBucketPolicy");

    // Who may not, and where there is no bucket.
    EXPECT_EQ(f.anonymousSend("PUT", "/photos?policy", publicRead).code(), "AccessDenied");
    EXPECT_EQ(f.signedSend("PUT", "/photos?policy", kAlice, publicRead).code(), "AccessDenied");
    answer missing = f.signedSend("PUT", "/nosuch?policy", kOwner, "not even JSON");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.code(), "NoSuchBucket");
}

TEST(BucketPolicyHandlers, TheBucketsOwnPolicyMayOpenThePolicyItself) {
    handlerFixture f;
    const std::string openPolicy = R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": "s3:GetBucketPolicy", "Resource": "arn:aws:s3:::photos"}]})";
    ASSERT_EQ(f.signedSend("PUT", "/photos?policy", kOwner, openPolicy).status, 204);
    answer got = f.anonymousSend("GET", "/photos?policy");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find("s3:GetBucketPolicy"), std::string::npos);
    EXPECT_EQ(f.anonymousSend("DELETE", "/photos?policy").code(), "AccessDenied");
}

TEST(BucketPolicyHandlers, EveryAnswerIsAudited) {
    handlerFixture f;
    logger::LoggerTestPeer::Scope logScope;
    auto audit = std::make_shared<logger::CaptureTarget>();
    logger::AddAuditTarget(audit);
    const auth::Credentials temp = f.env.tempUser();
    signOpts o;
    o.body = publicRead;
    o.host = f.addr;
    o.headers = {{"X-Amz-Security-Token", temp.SessionToken}};
    EXPECT_EQ(f.send(authtest::signedV4("PUT", "/photos?policy", temp, o), publicRead).status, 204);
    EXPECT_EQ(f.anonymousSend("DELETE", "/photos?policy").code(), "AccessDenied");
    // The entry is written as the handler returns, just after its answer.
    ASSERT_TRUE(testing::eventually([&] { return audit->Entries().size() == 2; }));
    const auto entries = audit->JSON();
    EXPECT_NE(entries[0].find("PutBucketPolicy"), std::string::npos) << entries[0];
    // The token's claims are recorded, the token itself is not.
    EXPECT_NE(entries[0].find("readwrite"), std::string::npos) << entries[0];
    EXPECT_EQ(entries[0].find(temp.SessionToken), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find("DeleteBucketPolicy"), std::string::npos) << entries[1];
}

TEST(BucketPolicyHandlers, BeforeTheObjectLayerIsPublished) {
    handlerFixture f;
    setObjectLayer(nullptr);
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
        answer a = f.anonymousSend(method, "/photos?policy", method == "PUT" ? publicRead : "");
        EXPECT_EQ(a.status, 503) << method;
        EXPECT_EQ(a.code(), "XVorexServerNotInitialized") << method;
    }
}

TEST(BucketPolicyHandlers, ABucketNameIsCheckedBeforeItBecomesAPath) {
    handlerFixture f;
    for (const std::string bucket : {"..", ".", "a/../../config"}) {
        http::Request r = authtest::signedV4("GET", "/x?policy", kOwner);
        r.Vars["bucket"] = bucket;
        utiltest::FakeResponseWriter w;
        f.handlers.GetBucketPolicyHandler(w, r);
        EXPECT_EQ(w.status, 400) << bucket << ": " << w.body;
        EXPECT_NE(w.body.find("<Code>InvalidBucketName</Code>"), std::string::npos) << w.body;
    }
}

}  // namespace
}  // namespace vorex
