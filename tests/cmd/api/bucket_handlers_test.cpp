// The bucket handlers through the real S3 router and authorisation, on an
// erasure set of four temporary drives published as the object layer; the
// bucket DNS store of federation is a fake that records what it is asked.
#include "cmd/api/bucket_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "cmd/api/api_router.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/config/config_etcd.h"
#include "cmd/config/config_object.h"
#include "cmd/config/config_test_util.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/notify/notification_store.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorex {
namespace {

using authtest::kAlice;
using sigtest::kOwner;

// SetUp gives this user the single right s3:ListAllMyBuckets. It complements kAlice, whose
// "readonly" policy can read a location but not list the buckets.
const auth::Credentials kLister = *auth::CreateCredentials("listerkey", "lister-secret-1234");

// A record at port 9000.
dns::SrvRecord srv(std::string host, Time created = {}) {
    dns::SrvRecord r;
    r.Host = std::move(host);
    r.Port = 9000;
    r.CreationDate = created;
    return r;
}

// The bucket DNS store as a map from bucket to records; each operation can
// be made to fail.
class fakeDNSStore final : public dns::Config {
public:
    // The addresses play the part of this cluster's own servers: Put writes one record for each of
    // them.
    explicit fakeDNSStore(std::vector<std::string> ownIPs) : ownIPs_(std::move(ownIPs)) {}

    // The call is noted before the failure switch is looked at, so a lookup that fails still shows
    // in Calls(). A bucket with an empty record list is reported like an absent one, as
    // errNoEntriesFound.
    Result<std::vector<dns::SrvRecord>> Get(const std::string& bucket) override {
        std::lock_guard l(mu);
        calls.push_back("get " + bucket);
        if (failGet) return failGet;
        auto it = records.find(bucket);
        if (it == records.end() || it->second.empty()) return dns::errNoEntriesFound;
        return it->second;
    }
    // Appends and does not replace: with two addresses, a second Put for the same bucket leaves
    // four records. The start-up test relies on this to notice a bucket that was published again.
    Error Put(const std::string& bucket) override {
        std::lock_guard l(mu);
        calls.push_back("put " + bucket);
        if (failPut) return failPut;
        for (const auto& ip : ownIPs_) records[bucket].push_back(srv(ip, Time::FromUnix(1000, 0)));
        return {};
    }
    // Flattens the map into one list, ordered by bucket name, with one entry per address. Unlike
    // the other operations it leaves no trace in `calls`.
    Result<std::vector<dns::SrvRecord>> List() override {
        std::lock_guard l(mu);
        if (failList) return failList;
        std::vector<dns::SrvRecord> out;
        for (const auto& [bucket, recs] : records) {
            // Taken by value, so that setting Key marks the copy and leaves the stored record as
            // the test wrote it.
            for (auto rec : recs) {
                rec.Key = bucket;
                out.push_back(rec);
            }
        }
        // An empty store answers with an error, not an empty list; the listing handler has to tell
        // this error from a real failure.
        if (out.empty()) return dns::errNoEntriesFound;
        return out;
    }
    // Drops all records of the bucket at once, whichever cluster's address they hold. A set
    // failDelete returns before the erase, so the records are still there after a failed deletion.
    Error Delete(const std::string& bucket) override {
        std::lock_guard l(mu);
        calls.push_back("delete " + bucket);
        if (failDelete) return failDelete;
        if (records.erase(bucket) == 0) return dns::errNoEntriesFound;
        return {};
    }

    std::vector<std::string> Calls() {
        std::lock_guard l(mu);
        return calls;
    }
    // True for a key with an empty record list too, although Get reports such a bucket as not
    // found.
    bool Has(const std::string& bucket) {
        std::lock_guard l(mu);
        return records.contains(bucket);
    }

    std::mutex mu;
    std::map<std::string, std::vector<dns::SrvRecord>> records;  // guarded by mu
    std::vector<std::string> calls;                               // guarded by mu
    // A default Error means no failure. A test assigns an error to make the operation fail from
    // then on, and assigns {} to let it work again.
    Error failGet, failPut, failList, failDelete;                 // set before use

private:
    const std::vector<std::string> ownIPs_;
};

// Deliberately different from dns::errNoEntriesFound: that one means "no such bucket", an ordinary
// answer, while this one stands for a store that cannot answer.
const Error errStoreDown = Error::New("etcd: connection refused");

// Each test gets its own accounts, drives and router, while the object layer, the DNS store and
// the domain addresses are published process-wide. The handlers find them there at each request,
// so a test can swap or withdraw one while the routes stay registered. Federation is off unless
// the test calls federate().
class BucketHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The set was already built by the member initialiser; a failure stops here, before a null
        // object layer is published, and the test body is then not run.
        ASSERT_TRUE(obj_);
        setObjectLayer(obj_);
        registerAPIRouter(router_, true, false);
        // Route registration reports its errors through the router, so they are asked for once all
        // routes are in.
        ASSERT_FALSE(router_.Err());
        // A user allowed to list every bucket, and nothing else.
        auto p = iampolicy::ParseConfig(
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:ListAllMyBuckets"],)"
            R"("Resource":["arn:aws:s3:::*"]}]})");
        ASSERT_FALSE(p.err);
        ASSERT_FALSE(env_.iam->SetPolicy("lister", *p.policy));
        ASSERT_FALSE(env_.iam->SetUser(kLister.AccessKey, UserInfo{kLister.SecretKey, "", "enabled"}));
        ASSERT_FALSE(env_.iam->SetUserPolicy(kLister.AccessKey, "lister"));
    }
    // These values outlive the fixture; left in place, the next test would start with this one's
    // drives or with federation switched on.
    void TearDown() override {
        bucketDNSStore.store(nullptr);
        bucketDomainIPs = {};
        setObjectLayer(nullptr);
    }

    // Switches federation on for the requests that follow. The same two addresses go into
    // bucketDomainIPs and into the fake, so that what Put writes is recognised as this cluster's
    // own. The returned pointer lets the test plant records, set failures and read the calls.
    std::shared_ptr<fakeDNSStore> federate() {
        bucketDomainIPs = {"192.0.2.1", "192.0.2.2"};
        auto store = std::make_shared<fakeDNSStore>(std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
        bucketDNSStore.store(store);
        return store;
    }

    // Signed by `cred` (the owner by default); `anonymous` leaves it unsigned.
    utiltest::FakeResponseWriter serve(const std::string& method, const std::string& target,
                                       const std::string& body = "", const auth::Credentials* cred = &kOwner) {
        http::Request r;
        if (cred) {
            authtest::signOpts o;
            o.body = body;
            o.host = "localhost:9000";
            r = authtest::signedV4(method, target, *cred, o);
        } else {
            r = sigtest::makeRequest(method, target, "localhost:9000", {}, body);
        }
        utiltest::FakeResponseWriter w;
        router_.ServeHTTP(w, r);
        return w;
    }
    utiltest::FakeResponseWriter anonymous(const std::string& method, const std::string& target) {
        return serve(method, target, "", nullptr);
    }

    // Cuts out the text between the first <Code> tags; 6 is the length of "<Code>". For
    // "<Code>NoSuchBucket</Code>" b is 0 and e is 18, so 12 characters from position 6 are
    // returned. A body without the element, such as that of a success or of a HEAD, gives "".
    static std::string codeOf(const std::string& body) {
        auto b = body.find("<Code>");
        auto e = body.find("</Code>");
        return b == std::string::npos || e == std::string::npos ? "" : body.substr(b + 6, e - b - 6);
    }
    // Asks the object layer directly, past router, authorisation and DNS store, so it tells what
    // is on the drives whatever the handlers answered. Any error counts as "does not exist".
    bool exists(const std::string& bucket) { return obj_->GetBucketInfo(Context::Background(), bucket).ok(); }
    // A failed listing marks the test as failed but still returns an empty list, so the caller's
    // comparison runs as well.
    std::vector<std::string> localBuckets() {
        std::vector<std::string> out;
        auto list = obj_->ListBuckets(Context::Background());
        EXPECT_TRUE(list.ok());
        if (list.ok()) {
            for (const auto& b : *list) out.push_back(b.Name);
        }
        return out;
    }

    authtest::authEnv env_;  // owner, identity store, region us-east-1
    // Must stay declared before obj_, which is built from it; on destruction the set then goes
    // before its drives.
    testing::SetsDrives drives_{1, 4};
    std::shared_ptr<xlSets> obj_ = drives_.make();
    http::Router router_;
};

// The region is inserted as it is, without XML escaping, so pass plain names only. An empty region
// gives an empty LocationConstraint element, which the creation test accepts like a matching
// region.
const std::string locationBody(const std::string& region) {
    return R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>)" +
           region + "</LocationConstraint></CreateBucketConfiguration>";
}

// One bucket's life in order; each step builds on the state left by the one before. "mybucket" is
// created, inspected and deleted, while "second" gets an object and has to survive.
TEST_F(BucketHandlers, CreateTestLocateListAndDelete) {
    auto put = serve("PUT", "/mybucket");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(put.sentHeader.Get("Location"), "/mybucket");
    EXPECT_EQ(put.sentHeader.Get("Content-Length"), "0");
    EXPECT_TRUE(exists("mybucket"));
    // The location is cleaned lexically.
    EXPECT_EQ(serve("PUT", "/second/").sentHeader.Get("Location"), "/second");

    auto head = serve("HEAD", "/mybucket");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");

    auto loc = serve("GET", "/mybucket?location");
    EXPECT_EQ(loc.status, 200) << loc.body;
    EXPECT_EQ(loc.sentHeader.Get("Content-Type"), "application/xml");
    // The leading ">" ties the match to the whole text of the element, whatever attributes its
    // opening tag has.
    EXPECT_NE(loc.body.find(">us-east-1</LocationConstraint>"), std::string::npos) << loc.body;

    auto list = serve("GET", "/");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.sentHeader.Get("Content-Type"), "application/xml");
    EXPECT_NE(list.body.find("<ListAllMyBucketsResult"), std::string::npos) << list.body;
    auto first = list.body.find("<Name>mybucket</Name>");
    auto second = list.body.find("<Name>second</Name>");
    EXPECT_NE(first, std::string::npos) << list.body;
    EXPECT_NE(second, std::string::npos) << list.body;
    // Buckets come in name order. Both positions are checked against npos first, because a missing
    // second name would be npos, the largest value, and would pass this comparison.
    EXPECT_LT(first, second);

    ASSERT_TRUE(testing::putText(*obj_, "second", "file.txt", "data").ok());
    auto notEmpty = serve("DELETE", "/second");
    EXPECT_EQ(notEmpty.status, 409);
    EXPECT_EQ(codeOf(notEmpty.body), "BucketNotEmpty");
    // The refusal must also leave the contents alone, so the object is looked up again behind the
    // handler's back.
    EXPECT_TRUE(obj_->GetObjectInfo(Context::Background(), "second", "file.txt", ObjectOptions{}).ok());

    auto del = serve("DELETE", "/mybucket");
    EXPECT_EQ(del.status, 204) << del.body;
    EXPECT_EQ(del.body, "");
    EXPECT_FALSE(exists("mybucket"));
    EXPECT_EQ(localBuckets(), std::vector<std::string>{"second"});

    auto again = serve("DELETE", "/mybucket");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(codeOf(again.body), "NoSuchBucket");
    // HEAD answers with the status alone.
    auto missing = serve("HEAD", "/mybucket");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(codeOf(serve("GET", "/mybucket?location").body), "NoSuchBucket");
}

// Remembers what the other servers were told.
class recordingPeers final : public BucketPolicyNotifier {
public:
    void SetBucketPolicy(const Context&, const std::string& bucket, std::shared_ptr<const policy::Policy>) override {
        record("set " + bucket);
    }
    void RemoveBucketPolicy(const Context&, const std::string& bucket) override { record("remove " + bucket); }
    void DeleteBucket(const Context&, const std::string& bucket) override { record("delete " + bucket); }
    std::vector<std::string> Calls() {
        std::lock_guard l(mu);
        return calls;
    }

private:
    void record(std::string call) {
        std::lock_guard l(mu);
        calls.push_back(std::move(call));
    }
    std::mutex mu;
    std::vector<std::string> calls;
};

// One deletion is refused and one succeeds, and the complete list of notifications is compared, so
// a message about "full" or a second one about "empty" would fail the test.
TEST_F(BucketHandlers, DeletionIsCarriedToTheOtherServers) {
    auto peers = std::make_shared<recordingPeers>();
    bucketPolicyNotifier.store(peers);
    ASSERT_EQ(serve("PUT", "/full").status, 200);
    ASSERT_TRUE(testing::putText(*obj_, "full", "file.txt", "data").ok());
    EXPECT_EQ(serve("DELETE", "/full").status, 409);
    ASSERT_EQ(serve("PUT", "/empty").status, 200);
    EXPECT_EQ(serve("DELETE", "/empty").status, 204);
    // TearDown does not touch the notifier, so it is withdrawn here. The local pointer keeps the
    // recorder alive for the check below.
    bucketPolicyNotifier.store(nullptr);
    // The others drop the bucket's rules and policy; a refused deletion tells nobody.
    EXPECT_EQ(peers->Calls(), std::vector<std::string>{"delete empty"});
}

TEST_F(BucketHandlers, CreateRefusals) {
    // Made directly on the object layer, so that only the repeated creation goes through the
    // handler.
    ASSERT_FALSE(obj_->MakeBucketWithLocation(Context::Background(), "taken", ""));
    struct Case {
        std::string name, target, body;
        int status;
        std::string code;
    } cases[] = {
        {"own region", "/regional", locationBody("us-east-1"), 200, ""},
        {"empty location", "/nolocation", locationBody(""), 200, ""},
        {"other region", "/elsewhere", locationBody("eu-west-1"), 400, "InvalidRegion"},
        {"region differs in case", "/casing", locationBody("US-EAST-1"), 400, "InvalidRegion"},
        {"not XML", "/garbled", "this is not xml", 400, "MalformedXML"},
        {"other document", "/otherdoc", "<Other/>", 400, "MalformedXML"},
        {"existing bucket", "/taken", "", 409, "BucketAlreadyOwnedByYou"},
        {"too short", "/ab", "", 400, "InvalidBucketName"},
        {"upper case", "/MyBucket", "", 400, "InvalidBucketName"},
        {"IP address", "/192.168.1.1", "", 400, "InvalidBucketName"},
        {"empty label", "/a..b", "", 400, "InvalidBucketName"},
        {"meta bucket", "/.vorex.sys", "", 400, "InvalidBucketName"},
    };
    // The cases share one object layer but use different names, so none influences the next. An
    // expected code of "" stands for success, where the body is empty.
    for (const Case& c : cases) {
        auto w = serve("PUT", c.target, c.body);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(codeOf(w.body), c.code) << c.name;
    }
    // Checked after the whole table: apart from "taken", only the two accepted names may exist, so
    // a refusal that still created its bucket shows up here.
    EXPECT_EQ(localBuckets(), (std::vector<std::string>{"nolocation", "regional", "taken"}));
}

TEST_F(BucketHandlers, AnyLocationWithoutServerRegion) {
    // Overrides the region set by env_. The same "eu-west-1" document is refused with
    // InvalidRegion in CreateRefusals, where a region is configured.
    serverRegion.Store("");
    // The signature is still made for sigtest::kRegion; only the location in the body names
    // another region.
    EXPECT_EQ(serve("PUT", "/anywhere", locationBody("eu-west-1"), &kOwner).status, 200);
    // No region: the location element is empty. (Signatures name no region check here.)
    auto loc = serve("GET", "/anywhere?location");
    EXPECT_EQ(loc.status, 200) << loc.body;
    EXPECT_NE(loc.body.find("<LocationConstraint"), std::string::npos);
    EXPECT_EQ(loc.body.find(">eu-west-1<"), std::string::npos) << loc.body;
    // Matches an element that is empty but has a separate closing tag; a self-closing form would
    // not pass.
    EXPECT_NE(loc.body.find("></LocationConstraint>"), std::string::npos) << loc.body;
}

// Goes through the callers from least to most entitled: unsigned, "readonly", then the
// listing-only user. After that the object layer is taken away, and even the owner's requests are
// turned down.
TEST_F(BucketHandlers, AuthorisationAndServerStart) {
    ASSERT_FALSE(obj_->MakeBucketWithLocation(Context::Background(), "photos", ""));
    auto anonPut = anonymous("PUT", "/newbucket");
    EXPECT_EQ(anonPut.status, 403);
    EXPECT_EQ(codeOf(anonPut.body), "AccessDenied");
    EXPECT_FALSE(exists("newbucket"));
    auto anonHead = anonymous("HEAD", "/photos");
    EXPECT_EQ(anonHead.status, 403);
    EXPECT_EQ(anonHead.body, "");
    EXPECT_EQ(codeOf(anonymous("GET", "/").body), "AccessDenied");
    EXPECT_EQ(codeOf(anonymous("DELETE", "/photos").body), "AccessDenied");
    // The refused deletion must not have been carried out before the answer was given.
    EXPECT_TRUE(exists("photos"));

    // readonly: the location, not the list of buckets, nor a deletion.
    EXPECT_EQ(serve("GET", "/photos?location", "", &kAlice).status, 200);
    EXPECT_EQ(codeOf(serve("GET", "/", "", &kAlice).body), "AccessDenied");
    EXPECT_EQ(codeOf(serve("DELETE", "/photos", "", &kAlice).body), "AccessDenied");
    EXPECT_EQ(codeOf(serve("PUT", "/alicebucket", "", &kAlice).body), "AccessDenied");
    // s3:ListAllMyBuckets sees every bucket.
    auto listed = serve("GET", "/", "", &kLister);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("<Name>photos</Name>"), std::string::npos) << listed.body;
    // Empty because a HEAD answer has no body to hold a code; the refusal itself is visible only
    // in the status, checked next.
    EXPECT_EQ(codeOf(serve("HEAD", "/photos", "", &kLister).body), "");
    EXPECT_EQ(serve("HEAD", "/photos", "", &kLister).status, 403);

    // Router, accounts and policies stay in place, and the requests below are signed by the owner,
    // so the 503 can only come from the absent object layer.
    setObjectLayer(nullptr);
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/later"}, {"GET", "/"}, {"GET", "/photos?location"}, {"DELETE", "/photos"}}) {
        auto w = serve(method, target);
        EXPECT_EQ(w.status, 503) << method << " " << target;
        EXPECT_EQ(codeOf(w.body), "XVorexServerNotInitialized") << method << " " << target;
        EXPECT_EQ(w.sentHeader.Get("Retry-After"), "120");
    }
    // Kept out of the loop, since HEAD has no body from which the error code could be read.
    auto head = serve("HEAD", "/photos");
    EXPECT_EQ(head.status, 503);
    EXPECT_EQ(head.body, "");
}

// Walks creation with a DNS store through its outcomes: published, name already taken, publication
// failed, lookup failed, and name refused early. The failure switches are reset between steps, so
// that each step has a single cause.
TEST_F(BucketHandlers, FederatedCreate) {
    auto store = federate();
    auto put = serve("PUT", "/fedbucket");
    EXPECT_EQ(put.status, 200) << put.body;
    // With federation the location is a full URL with the request's host, where a lone cluster
    // answers with the bare path "/mybucket".
    EXPECT_EQ(put.sentHeader.Get("Location"), "http://localhost:9000/fedbucket");
    EXPECT_TRUE(exists("fedbucket"));
    // The lookup has to come before the publication; the other way round, the handler would find
    // its own fresh records and take the name as used.
    EXPECT_EQ(store->Calls(), (std::vector<std::string>{"get fedbucket", "put fedbucket"}));
    EXPECT_EQ(store->records["fedbucket"].size(), 2u);

    // Records of this cluster or another: nothing is created.
    store->records["othercluster"] = {srv("198.51.100.7", Time::FromUnix(5, 0))};
    // "fedbucket" exists here and in the store, "othercluster" in the store alone, and the answer
    // is the same. The store's records decide, not the local drives.
    for (const std::string name : {"fedbucket", "othercluster"}) {
        auto w = serve("PUT", "/" + name);
        EXPECT_EQ(w.status, 409) << name;
        EXPECT_EQ(codeOf(w.body), "BucketAlreadyOwnedByYou") << name;
    }
    EXPECT_FALSE(exists("othercluster"));

    // A failed publication leaves no bucket behind.
    store->failPut = errStoreDown;
    auto unpublished = serve("PUT", "/unpublished");
    EXPECT_EQ(unpublished.status, 500) << unpublished.body;
    EXPECT_EQ(codeOf(unpublished.body), "InternalError");
    EXPECT_FALSE(exists("unpublished"));
    store->failPut = {};

    store->failGet = errStoreDown;
    // Only "no entries" lets a creation go on. If the store cannot answer, the name might belong
    // to another cluster, so nothing is created.
    EXPECT_EQ(codeOf(serve("PUT", "/lookupfails").body), "InternalError");
    EXPECT_FALSE(exists("lookupfails"));
    store->failGet = {};

    // An invalid name never reaches the store.
    const size_t before = store->Calls().size();
    EXPECT_EQ(codeOf(serve("PUT", "/a..b").body), "InvalidBucketName");
    // The list of calls keeps growing through the test, so the count is compared with the one
    // taken just before the request.
    EXPECT_EQ(store->Calls().size(), before);
}

// Local drives and store are given different buckets on purpose, so the answer shows which of the
// two was read.
TEST_F(BucketHandlers, FederatedListComesFromTheStore) {
    auto store = federate();
    ASSERT_FALSE(obj_->MakeBucketWithLocation(Context::Background(), "localonly", ""));
    // Two addresses for one bucket, which List returns as two entries; the answer must fold them
    // into a single <Name>.
    store->records["alpha"] = {srv("192.0.2.1", Time::FromUnix(100, 0)), srv("192.0.2.2", Time::FromUnix(100, 0))};
    store->records["beta"] = {srv("198.51.100.7", Time::FromUnix(200, 0))};
    auto list = serve("GET", "/");
    EXPECT_EQ(list.status, 200) << list.body;
    // Counts the places where the text occurs, moving on one character after each hit.
    auto count = [](const std::string& body, const std::string& s) {
        size_t n = 0;
        for (auto at = body.find(s); at != std::string::npos; at = body.find(s, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(list.body, "<Name>alpha</Name>"), 1u) << list.body;
    EXPECT_EQ(count(list.body, "<Name>beta</Name>"), 1u) << list.body;
    EXPECT_EQ(count(list.body, "<Name>localonly</Name>"), 0u) << list.body;
    // The creation time is taken from the record: 100 seconds after the epoch is one minute and
    // forty seconds past midnight.
    EXPECT_NE(list.body.find("1970-01-01T00:01:40"), std::string::npos) << list.body;

    // List now reports errNoEntriesFound, which has to become a successful answer without buckets;
    // the next step shows another error becoming InternalError.
    store->records.clear();
    auto empty = serve("GET", "/");
    EXPECT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(count(empty.body, "<Bucket>"), 0u) << empty.body;

    store->failList = errStoreDown;
    EXPECT_EQ(codeOf(serve("GET", "/").body), "InternalError");
}

// Gives a bucket everything that deletion takes along: a policy, its copy in memory, two
// configuration documents and DNS records. The first deletion fails at the store and must leave
// all of it as it was; the second succeeds and must leave none of it.
TEST_F(BucketHandlers, FederatedDeleteRollsBackEverything) {
    auto store = federate();
    ASSERT_EQ(serve("PUT", "/shared").status, 200);
    const std::string publicRead =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
        R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::shared/*"]}]})";
    auto parsed = policy::ParseConfig(publicRead, "shared");
    ASSERT_FALSE(parsed.err);
    auto p = std::make_shared<const policy::Policy>(*parsed.policy);
    ASSERT_FALSE(obj_->SetBucketPolicy(Context::Background(), "shared", p));
    // The policy lives in two places: with the bucket in the object layer, and in the PolicySys
    // that authorisation asks. The test goes past the policy handlers, so it has to fill both.
    env_.policies->Set("shared", *p);
    policy::Args anon;
    anon.Action = policy::GetObjectAction;
    anon.BucketName = "shared";
    anon.ObjectName = "a.txt";
    // Confirms the starting point; without it, the refusal expected after the deletion would prove
    // nothing.
    ASSERT_TRUE(env_.policies->IsAllowed(anon));

    // The stored notification settings and listener list, kept as they are.
    const std::string notification =
        R"(<NotificationConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></NotificationConfiguration>)";
    const std::string listeners =
        R"([{"eventNames":["s3:ObjectCreated:*"],"pattern":"*","targetId":{"id":"1","name":"listen"},)"
        R"("addr":"192.0.2.9:9000"}])";
    // Returns the stored bytes, or the error's message in parentheses, so that "unchanged" and
    // "gone" can both be checked by comparing strings.
    auto storedDoc = [&](const std::string& path) {
        auto data = readConfig(Context::Background(), *obj_, path);
        return data.ok() ? std::string(data->begin(), data->end()) : "(" + data.err().Message() + ")";
    };
    ASSERT_FALSE(saveConfig(Context::Background(), *obj_, notificationConfigPath("shared"),
                            testing::asBytes(notification)));
    ASSERT_FALSE(saveConfig(Context::Background(), *obj_, listenerConfigPath("shared"), testing::asBytes(listeners)));

    // The failure comes from the DNS store while the local deletion could succeed, so the handler
    // has to bring back whatever it had already removed.
    store->failDelete = errStoreDown;
    auto failed = serve("DELETE", "/shared");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_TRUE(exists("shared"));
    EXPECT_TRUE(store->Has("shared"));
    auto restored = obj_->GetBucketPolicy(Context::Background(), "shared");
    ASSERT_TRUE(restored.ok()) << restored.err().Message();
    // The restored policy is a different object, so the two are compared by their JSON form.
    EXPECT_EQ(*(*restored)->MarshalJSON(), *p->MarshalJSON());
    // The copy in memory must be back too, or anonymous reads would stay refused although the
    // stored policy allows them.
    EXPECT_TRUE(env_.policies->IsAllowed(anon));
    EXPECT_EQ(storedDoc(notificationConfigPath("shared")), notification);
    EXPECT_EQ(storedDoc(listenerConfigPath("shared")), listeners);

    store->failDelete = {};
    auto del = serve("DELETE", "/shared");
    EXPECT_EQ(del.status, 204) << del.body;
    EXPECT_FALSE(exists("shared"));
    EXPECT_FALSE(store->Has("shared"));
    EXPECT_FALSE(env_.policies->IsAllowed(anon));
    EXPECT_FALSE(obj_->GetBucketPolicy(Context::Background(), "shared").ok());
    // Both documents must be gone, or a later bucket of the same name would inherit them.
    EXPECT_EQ(storedDoc(notificationConfigPath("shared")), "(" + errConfigFileNotFound.Message() + ")");
    EXPECT_EQ(storedDoc(listenerConfigPath("shared")), "(" + errConfigFileNotFound.Message() + ")");

    // A non-empty bucket: nothing is removed, the records stay.
    ASSERT_EQ(serve("PUT", "/full").status, 200);
    ASSERT_TRUE(testing::putText(*obj_, "full", "x", "1").ok());
    EXPECT_EQ(codeOf(serve("DELETE", "/full").body), "BucketNotEmpty");
    // Has() is enough here, since the fake's Delete removes all records of a bucket or none.
    EXPECT_TRUE(store->Has("full"));
}

// Covers each relation a local bucket can have to the store at start-up: no records ("mine",
// "unlisted"), records that include one of this cluster's addresses ("ours"), and records of
// another cluster only ("theirs").
TEST_F(BucketHandlers, FederationStartUpPublishesLocalBuckets) {
    auto store = federate();
    logger::LoggerTestPeer::Scope logScope;
    auto capture = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(capture);
    for (const std::string name : {"mine", "ours", "theirs", "unlisted"}) {
        ASSERT_FALSE(obj_->MakeBucketWithLocation(Context::Background(), name, ""));
    }
    store->records["ours"] = {srv("198.51.100.7"), srv("192.0.2.2")};
    store->records["theirs"] = {srv("198.51.100.7")};

    initFederatorBackend(obj_);
    EXPECT_EQ(store->records["mine"].size(), 2u);
    EXPECT_EQ(store->records["unlisted"].size(), 2u);
    // Put appends, so publishing "ours" again would give four records; two means it was left
    // alone. In the same way "theirs" would grow from one to three.
    EXPECT_EQ(store->records["ours"].size(), 2u);
    EXPECT_EQ(store->records["theirs"].size(), 1u);
    std::string logged;
    for (const auto& line : capture->JSON()) logged += line + "\n";
    EXPECT_NE(logged.find("Unable to add bucket DNS entry for bucket theirs, an entry exists for the same bucket. "
                          "Use one of these IP addresses [192.0.2.1 192.0.2.2] to access the bucket"),
              std::string::npos)
        << logged;
    // "theirs" alone is worth a message; publishing a bucket, or finding it already published, is
    // silent.
    EXPECT_EQ(capture->LogEntries().size(), 1u) << logged;

    // A failing store is logged, once, and start-up goes on.
    store->failGet = errStoreDown;
    initFederatorBackend(obj_);
    // The total goes from one to two although four local buckets are there, so the failure is not
    // repeated for each of them.
    EXPECT_EQ(capture->LogEntries().size(), 2u);
    // Without a store nothing is asked.
    bucketDNSStore.store(nullptr);
    const size_t calls = store->Calls().size();
    initFederatorBackend(obj_);
    // The local pointer still holds the fake after it was withdrawn, so its count of calls can be
    // read and must not have moved.
    EXPECT_EQ(store->Calls().size(), calls);
}

}  // namespace
}  // namespace vorex
