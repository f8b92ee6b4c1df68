/*
 * Checks listing and removal of objects by calling the web handler methods directly on a file
 * system layer, without a router. The fixture swaps in a known owner and an empty policy store,
 * logs in for a token, and fills one bucket with a file and a nested folder. Tests then send
 * requests with or without the token and compare both the error text and what is left on the
 * layer. The owner, the policies and the write-once flag are process-wide, so they are reset after
 * each test.
 */
#include "cmd/web/web_bucket_handlers.h"

#include <gtest/gtest.h>

#include "cmd/auth/accounts.h"
#include "cmd/auth/web_token.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_handlers.h"
#include "pkg/policy/policy.h"

namespace vorex {
namespace {

// The methods called directly over an FS layer, as the owner (with a token)
// or anonymously.
class WebObjectView : public ::testing::Test {
protected:
    // The owner must be stored before authenticateWeb, which is given the same keys and has to
    // accept them. The fresh PolicySys leaves "bkt" without a policy until a test sets one.
    void SetUp() override {
        ownerCredential.store(std::make_shared<const auth::Credentials>(owner_));
        savedPolicies_ = bucketPolicyStore.load();
        bucketPolicyStore.store(std::make_shared<PolicySys>());
        h_.ObjectAPI = [this] { return std::static_pointer_cast<ObjectLayer>(layer_.fs); };
        auto token = authenticateWeb(owner_.AccessKey, owner_.SecretKey);
        ASSERT_TRUE(token.ok()) << token.err().Message();
        token_ = *token;
        ASSERT_FALSE(layer_.fs->MakeBucketWithLocation(Context::Background(), "bkt", ""));
        for (const char* name : {"a.txt", "d/x", "d/deep/y"}) ASSERT_TRUE(layer_.put("bkt", name, name).ok());
    }
    // Runs even when an assertion in SetUp fails, so the globals do not leak into later tests. The
    // policies go back to the saved store, while the owner is set to empty credentials.
    void TearDown() override {
        wormEnabled = false;
        bucketPolicyStore.store(savedPolicies_);
        ownerCredential.store(std::make_shared<const auth::Credentials>());
    }

    http::Request request(bool withToken) const {
        http::Request r = utiltest::bodyRequest("", 0);
        r.Method = "POST";
        r.URL.Path = "/vorex/webrpc";
        if (withToken) r.Header.Set("Authorization", "Bearer " + token_);
        return r;
    }
    // Keeps three outcomes apart: success gives "", an RPC error gives its message, and another
    // error gives its message after "bare: ". Tests can thus tell whether a handler wrapped its
    // error.
    static std::string messageOf(const Error& err) {
        if (!err) return "";
        if (auto* rpc = err.As<jsonrpc::RPCError>()) return rpc->Object().message;
        return "bare: " + err.Message();
    }
    Error remove(std::vector<std::string> names, bool withToken = true) {
        RemoveObjectArgs args;
        args.BucketName = "bkt";
        args.Objects = std::move(names);
        WebGenericRep rep;
        http::Request r = request(withToken);
        return h_.RemoveObject(r, args, rep);
    }
    // Asks the layer itself, so the answer does not depend on the handler under test.
    bool exists(const std::string& name) {
        return layer_.fs->GetObjectInfo(Context::Background(), "bkt", name, {}).ok();
    }

    const auth::Credentials owner_{"webowner", "web-owner-secret", Time{}, "", "enabled"};
    testing::FSLayer layer_;
    webAPIHandlers h_;
    std::string token_;
    std::shared_ptr<PolicySys> savedPolicies_;
};

TEST_F(WebObjectView, AnUploadOnlyFolderListsNothingButIsWritable) {
    const std::string doc = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
                            R"("Action":["s3:PutObject"],"Resource":["arn:aws:s3:::bkt/up/*"]}]})";
    // The policy lets anyone put objects below up/ and grants no listing, so write access alone
    // must make the first call succeed.
    policy::ParsedPolicy parsed = policy::ParseConfig(doc, "bkt");
    ASSERT_FALSE(parsed.err) << parsed.err.Message();
    bucketPolicyStore.load()->Set("bkt", *parsed.policy);

    ListObjectsArgs args;
    args.BucketName = "bkt";
    args.Prefix = "up/";
    ListObjectsRep rep;
    http::Request r = request(false);
    ASSERT_FALSE(h_.ListObjects(r, args, rep));
    EXPECT_TRUE(rep.Objects.empty());
    EXPECT_TRUE(rep.Writable);

    // Nothing is granted under d/, so the same anonymous caller gets an error, and an unwrapped
    // one.
    args.Prefix = "d/";
    ListObjectsRep refused;
    http::Request again = request(false);
    EXPECT_EQ(messageOf(h_.ListObjects(again, args, refused)),
              "bare: Do not have enough permissions to access this resource");
}

// A folder counts as existing when objects lie under it, so "d/" is refused just like "a.txt".
TEST_F(WebObjectView, WriteOnceRefusesExistingObjectsAndFolders) {
    wormEnabled = true;
    const std::string refused = "The specified method is not allowed against this resource.";
    EXPECT_EQ(messageOf(remove({"a.txt"})), refused);
    EXPECT_EQ(messageOf(remove({"d/"})), refused);
    EXPECT_EQ(messageOf(remove({"missing.txt"})), "");  // nothing there to protect
    EXPECT_TRUE(exists("a.txt") && exists("d/x") && exists("d/deep/y"));
}

TEST_F(WebObjectView, RemovalTakesFoldersAtEveryDepthAndRefusesFoldingNames) {
    for (const char* bad : {"d/../a.txt", "d//x", "./a.txt"}) {
        // The same answer with and without a token shows that a bad name is reported ahead of any
        // access failure.
        EXPECT_EQ(messageOf(remove({bad})), "Invalid arguments specified") << bad;
        EXPECT_EQ(messageOf(remove({bad}, false)), "Invalid arguments specified") << bad;
    }
    EXPECT_TRUE(exists("a.txt"));
    // Anonymous: the bucket has no policy.
    EXPECT_EQ(messageOf(remove({"a.txt"}, false)), "Authentication failed, check your access credentials");
    // The missing name comes first to show that it neither fails the call nor stops the folder
    // after it from being removed.
    ASSERT_EQ(messageOf(remove({"missing.txt", "d/"})), "");
    EXPECT_FALSE(exists("d/x"));
    EXPECT_FALSE(exists("d/deep/y"));
    EXPECT_TRUE(exists("a.txt"));
}

}  // namespace
}  // namespace vorex
