/*
 * Checks how bucket policies are stored, loaded into memory and asked, and which request values
 * their conditions see. The tests of the policy store run on a real erasure set: documents are
 * written under "buckets/", Init reads them into a map, and IsAllowed answers from that map. The
 * listing of buckets can be made to fail, which drives the retries of Init. The remaining tests
 * build requests by hand and check that a client cannot supply values that are the server's to
 * set.
 */
#include "cmd/policy/policy_sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/http/handler.h"
#include "base/task.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/config/config_object.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/handlers/source_ip.h"
#include "pkg/policy/condition/condition_values.h"

namespace vorex {

// IsAllowed answers false both for a missing entry and for a policy that does not match; this
// looks into the map to tell them apart, under the store's own lock. It stands outside the unnamed
// namespace because a type in there could not be named from other files, as a friend declaration
// must.
struct PolicySysTestPeer {
    static size_t entries(const PolicySys& s) {
        std::shared_lock l(s.mu_);
        return s.bucketPolicyMap.size();
    }
    static bool has(const PolicySys& s, const std::string& bucket) {
        std::shared_lock l(s.mu_);
        return s.bucketPolicyMap.contains(bucket);
    }
};

namespace {

using testing::XLSet;

// A parse failure is reported but does not stop the test: the caller gets an empty policy, which
// PolicySys::Set treats as a removal.
policy::Policy parse(const std::string& text, const std::string& bucket) {
    policy::ParsedPolicy p = policy::ParseConfig(text, bucket);
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(policy::Policy{});
}

std::string publicRead(const std::string& bucket, const std::string& version = "2012-10-17") {
    return R"({"Version": ")" + version + R"(", "Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": "s3:GetObject", "Resource": "arn:aws:s3:::)" + bucket + R"(/*"}]})";
}

policy::Args anonymousGet(const std::string& bucket, bool owner = false) {
    policy::Args a;
    a.Action = policy::GetObjectAction;
    a.BucketName = bucket;
    a.ObjectName = "a.txt";
    a.IsOwner = owner;
    return a;
}

// One erasure set whose bucket listing can be made to fail.
struct policyTestObjects : xlObjects {
    // Asked before each listing. Unset, or returning an empty Error, it lets the real listing run.
    std::function<Error()> listFault;
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override {
        if (listFault) {
            if (Error err = listFault()) return err;
        }
        return xlObjects::ListBuckets(ctx);
    }
};

class policyFixture {
public:
    // Assigns only the xlObjects part, so the object works on the set's storage while its
    // ListBuckets override and listFault stay in place.
    policyFixture() { static_cast<xlObjects&>(*obj) = set.xl; }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void makeBucket(const std::string& b) {
        Error err = obj->MakeBucketWithLocation(Context::Background(), b, "");
        ASSERT_FALSE(err) << err.Message();
    }
    // Writes the document as stored bytes, bypassing every check.
    void storeRaw(const std::string& bucket, const std::string& text) {
        // The length is passed on, so an empty text is stored as an object of no bytes, which is a
        // different case from no object at all.
        Error err = saveConfig(Context::Background(), *obj, "buckets/" + bucket + "/policy.json",
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        ASSERT_FALSE(err) << err.Message();
    }
    // A read failure comes back as text, so a failed comparison prints the reason.
    std::string storedText(const std::string& bucket) {
        auto d = readConfig(Context::Background(), *obj, "buckets/" + bucket + "/policy.json");
        if (!d.ok()) return "error: " + d.err().Message();
        return std::string(d->begin(), d->end());
    }

    XLSet set{4};
    std::shared_ptr<policyTestObjects> obj = std::make_shared<policyTestObjects>();
};

// Walks one bucket through no entry, a policy, an empty policy and removal, asking as owner and as
// anonymous in between.
TEST(PolicySys, EntriesAndTheOwnerFlag) {
    PolicySys s;
    // No entry: the owner is allowed everything, anyone else nothing.
    EXPECT_FALSE(s.IsAllowed(anonymousGet("photos")));
    EXPECT_TRUE(s.IsAllowed(anonymousGet("photos", true)));

    s.Set("photos", parse(publicRead("photos"), "photos"));
    EXPECT_TRUE(s.IsAllowed(anonymousGet("photos")));
    EXPECT_FALSE(s.IsAllowed(anonymousGet("other")));

    // A policy without statements removes the entry.
    s.Set("photos", policy::Policy{{}, "2012-10-17", {}});
    // Checked in the map, because an entry holding an empty policy would give the same answers.
    EXPECT_FALSE(PolicySysTestPeer::has(s, "photos"));
    EXPECT_FALSE(s.IsAllowed(anonymousGet("photos")));
    EXPECT_TRUE(s.IsAllowed(anonymousGet("photos", true)));

    // The empty policy has just removed the entry, so it is set again for Remove to have something
    // to take away.
    s.Set("photos", parse(publicRead("photos"), "photos"));
    s.Remove("photos");
    s.Remove("photos");  // nothing left: nothing happens
    EXPECT_FALSE(s.IsAllowed(anonymousGet("photos")));
}

TEST(PolicySys, InitLoadsMigratesSkipsAndDrops) {
    logger::LoggerTestPeer::Scope logScope;
    policyFixture f;
    // One bucket for each outcome: a good policy, one without version, one that is invalid, an
    // empty document, and no document.
    for (auto b : {"photos", "legacy", "broken", "empty", "plain"}) f.makeBucket(b);
    f.storeRaw("photos", publicRead("photos"));
    f.storeRaw("legacy", publicRead("legacy", ""));
    // Names another bucket's objects: no longer valid for this one.
    f.storeRaw("broken", publicRead("photos"));
    f.storeRaw("empty", "");

    PolicySys s;
    // An entry for a bucket that does not exist any more.
    s.Set("gone", parse(publicRead("gone"), "gone"));
    std::string out;
    {
        // The text is fetched while the capture is still alive; the block then ends the capture
        // before the checks run.
        logger::CaptureStdout capture;
        Error err = s.Init(f.obj);
        ASSERT_FALSE(err) << err.Message();
        out = capture.str();
    }
    EXPECT_TRUE(s.IsAllowed(anonymousGet("photos")));
    EXPECT_TRUE(s.IsAllowed(anonymousGet("legacy")));
    EXPECT_FALSE(PolicySysTestPeer::has(s, "broken"));
    EXPECT_FALSE(PolicySysTestPeer::has(s, "empty"));
    EXPECT_FALSE(PolicySysTestPeer::has(s, "plain"));
    // Init also clears what was in the map before: "gone" is not among the listed buckets.
    EXPECT_FALSE(PolicySysTestPeer::has(s, "gone"));
    // Only "photos" and "legacy" are left of the five buckets and the old entry.
    EXPECT_EQ(PolicySysTestPeer::entries(s), 2u);

    // The policy without version was written back with one, and the line names its bucket.
    EXPECT_NE(out.find("Found in-consistent bucket policies, Migrating them for Bucket: (legacy)"), std::string::npos)
        << out;
    // The stored text had a space after "Version":, the expected one has none, so a match also
    // shows that the document was encoded anew.
    EXPECT_NE(f.storedText("legacy").find(R"("Version":"2012-10-17")"), std::string::npos) << f.storedText("legacy");

    // A restart: a new store over the same drives answers the same.
    PolicySys restarted;
    ASSERT_FALSE(restarted.Init(f.obj));
    EXPECT_TRUE(restarted.IsAllowed(anonymousGet("photos")));
    EXPECT_TRUE(restarted.IsAllowed(anonymousGet("legacy")));
    EXPECT_EQ(PolicySysTestPeer::entries(restarted), 2u);
}

TEST(PolicySys, InitWaitsWhileStorageIsAssembling) {
    // Outlives the retry timer's task, which ends just after Init returns.
    static ManualClock retryClock;
    logger::LoggerTestPeer::Scope logScope;
    policyFixture f;
    f.makeBucket("photos");
    f.storeRaw("photos", publicRead("photos"));
    // The listing fails three times: the counter reads 3 (disk not found), then 2 and 1 (no write
    // quorum), and from 0 downwards the listing works.
    std::atomic<int> fails{3};
    f.obj->listFault = [&]() -> Error {
        const int n = fails.fetch_sub(1);
        if (n == 3) return errDiskNotFound;
        if (n > 0) return InsufficientWriteQuorum();
        return {};
    };
    PolicySys::Options o;
    // The waits between attempts run on the manual clock and the random part is fixed at 0, so no
    // real time has to pass.
    o.retry.clock = &retryClock;
    o.retry.random = [] { return 0.0; };
    PolicySys s(o);
    std::atomic<bool> done{false};
    // A plain variable shared by two threads: it is written before done is set and read after done
    // is seen, and that order makes the value visible.
    Error initErr;
    std::string out;
    {
        logger::CaptureStdout capture;
        go([&] {
            initErr = s.Init(f.obj);
            done = true;
        });
        // The test cannot know when Init starts its next wait, and a single step could come too
        // early, so the clock moves until Init is done. The loop must also finish before this
        // block is left, since the task uses locals by reference.
        while (!done.load()) {
            retryClock.Advance(std::chrono::seconds(1));
            std::this_thread::yield();
        }
        out = capture.str();
    }
    EXPECT_FALSE(initErr) << initErr.Message();
    EXPECT_TRUE(s.IsAllowed(anonymousGet("photos")));
    EXPECT_NE(out.find("Waiting for policy subsystem to be initialized.."), std::string::npos) << out;

    // Any other failure ends Init at once; no object layer is refused.
    f.obj->listFault = [] { return Error::New("bad drive format"); };
    // The default options use no manual clock here, so Init has to return without a retry for this
    // line to finish on its own.
    EXPECT_EQ(PolicySys().Init(f.obj).Message(), "bad drive format");
    EXPECT_EQ(PolicySys().Init(nullptr), errInvalidArguments);
}

TEST(PolicyConfig, StoredObjectOperations) {
    policyFixture f;
    f.makeBucket("photos");
    ObjectLayer& obj = *f.obj;
    EXPECT_TRUE(getPolicyConfig(obj, "photos").err().As<BucketPolicyNotFound>());
    // Removing a stored policy that is not there is an error, whereas PolicySys::Remove passes
    // over a missing entry.
    EXPECT_TRUE(removePolicyConfig(Context::Background(), obj, "photos").As<BucketPolicyNotFound>());
    ASSERT_FALSE(savePolicyConfig(Context::Background(), obj, "photos", parse(publicRead("photos"), "photos")));
    // Position 0 means that the text starts this way: compact, with Version first and no ID.
    EXPECT_EQ(f.storedText("photos").find(R"({"Version":"2012-10-17","Statement":[)"), 0u) << f.storedText("photos");
    EXPECT_TRUE(getPolicyConfig(obj, "photos").ok());
    EXPECT_FALSE(removePolicyConfig(Context::Background(), obj, "photos"));
    EXPECT_TRUE(getPolicyConfig(obj, "photos").err().As<BucketPolicyNotFound>());
    // A name that would leave "buckets/" is never joined into a path.
    for (const std::string bad : {"..", "../config", "a/b"}) {
        // Joined as it stands, "../config" would give "buckets/../config/policy.json", which is
        // "config/policy.json". The error type shows that the name was refused, not that a bucket
        // or policy was missing.
        EXPECT_TRUE(savePolicyConfig(Context::Background(), obj, bad, policy::Policy{}).As<BucketNameInvalid>()) << bad;
        EXPECT_TRUE(getPolicyConfig(obj, bad).err().As<BucketNameInvalid>()) << bad;
        EXPECT_TRUE(removePolicyConfig(Context::Background(), obj, bad).As<BucketNameInvalid>()) << bad;
    }
}

// The address carries a port, which the SourceIp value must not.
http::Request conditionRequest(const std::string& rawQuery) {
    http::Request r;
    r.Method = "GET";
    r.URL.Path = "/photos/a.txt";
    r.URL.RawQuery = rawQuery;
    r.RemoteAddr = "192.0.2.10:50000";
    return r;
}

TEST(GetConditionValues, FixedEntriesAreTheServersOwn) {
    const Time now = Time::Date(2019, 7, 1, 12, 30, 5);
    // The query and the headers use names of the server's own entries with made-up values; none of
    // these may show up under the server's keys.
    http::Request r = conditionRequest("username=alice&SourceIp=10.9.9.9&prefix=a&prefix=b&userid=x");
    r.Header.Add("Referer", "http://spoofed.example/");
    r.Header.Add("Referer", "http://second.example/");
    r.Header.Add("User-Agent", "client/1.0");
    r.Header.Add("X-Forwarded-For", "10.1.1.1");
    r.Header.Add("X-Amz-Copy-Source", "/a/b");
    r.Header.Add("X-Amz-Copy-Source", "/c/d");
    r.Header.Add("principaltype", "User");

    auto m = getConditionValues(r, "", "", now);
    using V = std::vector<std::string>;
    EXPECT_EQ(m["CurrentTime"], V{"2019-07-01T12:30:05Z"});
    EXPECT_EQ(m["EpochTime"], V{std::to_string(now.Unix())});
    // An empty access key means an anonymous request.
    EXPECT_EQ(m["principaltype"], V{"Anonymous"});
    EXPECT_EQ(m["SecureTransport"], V{"false"});
    // The connection's address: the client is no trusted proxy.
    EXPECT_EQ(m["SourceIp"], V{"192.0.2.10"});
    EXPECT_EQ(m["UserAgent"], V{"client/1.0"});
    EXPECT_EQ(m["Referer"], V{"http://spoofed.example/"});
    // The key is present with one empty value, so the query's "x" has no gap to fill.
    EXPECT_EQ(m["userid"], V{""});
    EXPECT_EQ(m["username"], V{""});
    // Headers under their canonical names, parameters as sent, all values
    // in order; the keys a handler reads hold the one value it uses.
    EXPECT_EQ(m["X-Amz-Copy-Source"], V{"/a/b"});
    EXPECT_EQ(m["X-Forwarded-For"], V{"10.1.1.1"});
    // The header was added as "principaltype" and is stored under its canonical name, which
    // differs in case from the server's key and so cannot replace it.
    EXPECT_EQ(m["Principaltype"], V{"User"});
    EXPECT_EQ(m["prefix"], V{"a"});
    // With an empty location the key is left out altogether, not set to an empty value.
    EXPECT_FALSE(m.contains("LocationConstraint"));

    // The same request with a location and an access key: the access key fills both username and
    // userid.
    auto user = getConditionValues(r, "eu-west-1", "alice-key", now);
    EXPECT_EQ(user["principaltype"], V{"User"});
    EXPECT_EQ(user["username"], V{"alice-key"});
    EXPECT_EQ(user["userid"], V{"alice-key"});
    EXPECT_EQ(user["LocationConstraint"], V{"eu-west-1"});

    http::Request tls = conditionRequest("LocationConstraint=x");
    // An empty TLS state is enough: its presence decides, not its content.
    tls.TLS = http::TLSState{};
    auto t = getConditionValues(tls, "us-east-1", "", now);
    EXPECT_EQ(t["SecureTransport"], V{"true"});
    EXPECT_EQ(t["LocationConstraint"], V{"us-east-1"});
}

// A key is answered by what its handler reads: the listing arguments by the
// query, the "X-Amz-" keys by the headers, the location by the body. A
// look-alike header or parameter, which the look-up would try first, is
// never taken for one.
TEST(GetConditionValues, RequestCarriedKeysHoldWhatTheHandlerReads) {
    using V = std::vector<std::string>;
    // Goes through the look-up that conditions use instead of reading the map, so its choice
    // between several spellings of a key is tested too.
    auto values = [](const condition::Key& k, const condition::ConditionValues& m) {
        auto v = condition::lookupValues(k, m);
        return V(v.begin(), v.end());
    };
    // The names here are misplaced or in the wrong case: "Delimiter" and "Max-Keys" are not the
    // listing's parameters, and the "X-Amz-" names belong in headers. Of the two prefix values the
    // first, empty one is what the handler uses.
    http::Request r = conditionRequest(
        "prefix=&prefix=public/&Delimiter=/&X-Amz-Copy-Source=/pub/x&x-amz-storage-class=STANDARD&"
        "Max-Keys=5&LocationConstraint=us-east-1");
    r.Header.Add("Prefix", "public/");
    r.Header.Add("Max-Keys", "1");
    r.Header.Add("X-Amz-Metadata-Directive", "COPY");
    r.Header.Add("X-Amz-Metadata-Directive", "REPLACE");
    r.Header.Add("LocationConstraint", "eu-west-1");
    auto m = getConditionValues(r, "", "");
    // V{""} is one empty value, V{} is no value at all. The empty prefix must win over both the
    // second parameter and the Prefix header.
    EXPECT_EQ(values(condition::S3Prefix, m), V{""});
    EXPECT_EQ(values(condition::S3Delimiter, m), V{});
    EXPECT_EQ(values(condition::S3MaxKeys, m), V{});
    EXPECT_EQ(values(condition::S3XAmzCopySource, m), V{});
    EXPECT_EQ(values(condition::S3XAmzStorageClass, m), V{});
    EXPECT_EQ(values(condition::S3XAmzMetadataDirective, m), V{"COPY"});
    EXPECT_EQ(values(condition::S3LocationConstraint, m), V{});
    // The location given by the caller is the only source; the header's and the query's values
    // stay unused.
    EXPECT_EQ(values(condition::S3LocationConstraint, getConditionValues(r, "ap-south-1", "")), V{"ap-south-1"});

    // The counterpart: the same keys sent where the handlers read them are found. A header may be
    // written in lower case, since its name is made canonical.
    http::Request handlerForms = conditionRequest("delimiter=/&max-keys=5");
    handlerForms.Header.Add("X-Amz-Copy-Source", "/pub/x");
    handlerForms.Header.Add("x-amz-storage-class", "STANDARD");
    auto h = getConditionValues(handlerForms, "", "");
    EXPECT_EQ(values(condition::S3Delimiter, h), V{"/"});
    EXPECT_EQ(values(condition::S3MaxKeys, h), V{"5"});
    EXPECT_EQ(values(condition::S3XAmzCopySource, h), V{"/pub/x"});
    EXPECT_EQ(values(condition::S3XAmzStorageClass, h), V{"STANDARD"});
}

TEST(GetConditionValues, SourceIpThroughATrustedProxy) {
    http::Request r = conditionRequest("");
    r.Header.Add("X-Forwarded-For", "203.0.113.7, 192.0.2.10");
    // The list is shared by the process, so it is emptied again as soon as the values are taken.
    handlers::SetTrustedProxies({"192.0.2.10"});
    auto m = getConditionValues(r, "", "");
    handlers::SetTrustedProxies({});
    EXPECT_EQ(m["SourceIp"], std::vector<std::string>{"203.0.113.7"});
    // The same request with no proxy listed: the forwarded header is ignored and the connection's
    // address counts.
    EXPECT_EQ(getConditionValues(r, "", "")["SourceIp"], std::vector<std::string>{"192.0.2.10"});
}

}  // namespace
}  // namespace vorex
