// PolicySys: the bucket-policy store of one server process. Every bucket's
// parsed policy is kept in memory, so that a request without credentials is
// judged against its bucket's policy without touching a drive. The store is
// filled once at start-up from the stored objects "buckets/<bucket>/policy.json"
// of the meta bucket, then changed in place by whoever changes a policy: the
// S3 policy handlers, the peer protocol, the browser API and bucket deletion.
//
// Also here: getConditionValues, the facts about one request that policy
// conditions test, and the hook through which a change made on this server
// reaches the others.
//
// Thread safety: every operation may run from any task at once; one
// reader/writer lock guards the map, and IsAllowed holds the read lock while
// the policy is evaluated. Init and refresh read the drives without the lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/retry_timer.h"
#include "base/time.h"
#include "pkg/policy/condition/condition_values.h"
#include "pkg/policy/policy.h"

namespace vorex::http {
class Request;
}

namespace vorex {

class ObjectLayer;
struct BucketInfo;

// The version a stored policy without one is given at start-up.
inline constexpr std::string_view defaultPolicyVersion = "2012-10-17";

class PolicySys {
public:
    struct Options {
        // Init's retry timer (its clock and jitter draws).
        RetryTimerOptions retry;
    };

    PolicySys() = default;
    explicit PolicySys(Options opts) : opts_(std::move(opts)) {}

    // Loads every bucket's policy once. Retried (1 s unit, 30 s cap, full
    // jitter, printing "Waiting for policy subsystem to be initialized..")
    // while the drives answer "disk not found" or a quorum error; any other
    // error is returned. errInvalidArguments without an object layer.
    Error Init(const std::shared_ptr<ObjectLayer>& objAPI);

    // A policy without statements removes the bucket's entry; any other
    // replaces it.
    void Set(const std::string& bucket, const policy::Policy& p);
    // Nothing happens for a bucket without an entry.
    void Remove(const std::string& bucket);
    // The bucket's policy decides; a bucket without one answers the
    // question's owner flag.
    bool IsAllowed(const policy::Args& args) const;

private:
    friend struct PolicySysTestPeer;

    // One full load: the bucket list, entries of deleted buckets dropped,
    // then each bucket's stored policy (an unreadable one is skipped, one
    // without version rewritten with defaultPolicyVersion).
    Error refresh(ObjectLayer& obj);
    void removeDeletedBuckets(const std::vector<BucketInfo>& buckets);

    const Options opts_;
    mutable std::shared_mutex mu_;
    std::map<std::string, policy::Policy, std::less<>> bucketPolicyMap;  // guarded by mu_
};

// The bucket-policy store of this process; null until start-up makes it.
extern std::atomic<std::shared_ptr<PolicySys>> bucketPolicyStore;

// What the other servers are told when this one changes a bucket's policy
// or deletes a bucket. The cluster fan-out implements it; each call starts
// its fan-out in the background and returns at once.
class BucketPolicyNotifier {
public:
    virtual ~BucketPolicyNotifier() = default;
    virtual void SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                 std::shared_ptr<const policy::Policy> p) = 0;
    virtual void RemoveBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
    // The others drop the bucket's notification rules, listeners and policy.
    virtual void DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
};

// The other servers as the policy and bucket handlers see them; null on a
// single server, set by the distributed start-up.
extern std::atomic<std::shared_ptr<BucketPolicyNotifier>> bucketPolicyNotifier;

// The condition values of one request: the nine server-established entries
// ("CurrentTime", "EpochTime", "principaltype", "SecureTransport",
// "SourceIp", "UserAgent", "Referer", "userid", "username"), each exactly one
// text, then every header under its canonical name and every query
// parameter under its own name (all values, in order; a name equal to one of
// the nine is left out), then "LocationConstraint" when `locationConstraint`
// is not empty. `username` is empty for a request without credentials.
// The names that the "s3:" keys are looked up under hold only what the
// handlers read for them: "prefix", "delimiter" and "max-keys" the first
// value of that query parameter, the five "X-Amz-" keys the first value of
// their header, "LocationConstraint" only the body's constraint; a header or
// parameter of a look-alike name is left out of them.
condition::ConditionValues getConditionValues(const http::Request& r, std::string_view locationConstraint,
                                              std::string_view username, Time now = UTCNow());

}  // namespace vorex
