#include "cmd/policy/policy_sys.h"

#include <array>
#include <set>

#include "base/http/handler.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/logger/console.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {

std::atomic<std::shared_ptr<PolicySys>> bucketPolicyStore;
std::atomic<std::shared_ptr<BucketPolicyNotifier>> bucketPolicyNotifier;

namespace {

bool isStorageNotReady(const Error& err) {
    if (err == errDiskNotFound) return true;
    const std::string msg = err.Message();
    return Contains(msg, "Storage resources are insufficient for the read operation.") ||
           Contains(msg, "Storage resources are insufficient for the write operation.");
}

// The names of the server-established entries; a header or query parameter
// of one of these names must never stand in for it.
constexpr std::array<std::string_view, 9> fixedConditionNames = {
    "CurrentTime", "EpochTime", "principaltype", "SecureTransport", "SourceIp",
    "UserAgent",   "Referer",   "userid",        "username",
};

bool isFixedConditionName(std::string_view name) {
    for (auto n : fixedConditionNames) {
        if (n == name) return true;
    }
    return false;
}

void appendValues(condition::ConditionValues& m, const std::string& name, const std::vector<std::string>& values) {
    if (isFixedConditionName(name)) return;
    auto& list = m[name];
    list.insert(list.end(), values.begin(), values.end());
}

// The request-carried keys and where the handlers read each one: the
// listing arguments from the query, the others from the headers. The
// look-up tries a key's canonical header name before its plain name, so
// without this a "Prefix" header or an "X-Amz-Copy-Source" parameter, which
// no handler reads, would answer for the key.
struct pinnedKey {
    const condition::Key& key;
    bool fromQuery;
};
const std::array<pinnedKey, 8> requestCarriedKeys = {{
    {condition::S3Prefix, true},
    {condition::S3Delimiter, true},
    {condition::S3MaxKeys, true},
    {condition::S3XAmzCopySource, false},
    {condition::S3XAmzServerSideEncryption, false},
    {condition::S3XAmzServerSideEncryptionCustomerAlgorithm, false},
    {condition::S3XAmzMetadataDirective, false},
    {condition::S3XAmzStorageClass, false},
}};

// Each request-carried key holds the one value its handler uses (the
// first), under the one name the look-up finds.
void pinRequestCarriedKeys(condition::ConditionValues& m, const http::Request& r) {
    for (const pinnedKey& p : requestCarriedKeys) {
        const std::string name = p.key.Name();
        const std::string header = http::CanonicalHeaderKey(name);
        m.erase(name);
        m.erase(header);
        if (p.fromQuery) {
            const Values& q = r.Query();
            if (auto it = q.find(name); it != q.end() && !it->second.empty()) m[name] = {it->second.front()};
        } else if (r.Header.Has(header)) {
            m[header] = {r.Header.Get(header)};
        }
    }
}

}  // namespace

Error PolicySys::Init(const std::shared_ptr<ObjectLayer>& objAPI) {
    if (!objAPI) return errInvalidArguments;
    auto [ctx, stopRetry] = WithCancel(Context::Background());
    auto attempts = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                            ctx, opts_.retry);
    // The timer's task may wait on the caller's clock: it has ended when
    // this returns.
    auto stop = makeScopeGuard([&] {
        stopRetry();
        awaitRetryTimer(*attempts);
    });
    for (;;) {
        if (!attempts->Recv()) return errContextCanceled;
        Error err = refresh(*objAPI);
        if (!err) return {};
        if (!isStorageNotReady(err)) return err;
        logger::Info("Waiting for policy subsystem to be initialized..");
    }
}

Error PolicySys::refresh(ObjectLayer& obj) {
    const Context ctx = Context::Background();
    auto buckets = obj.ListBuckets(ctx);
    if (!buckets.ok()) return buckets.err();
    removeDeletedBuckets(*buckets);
    for (const BucketInfo& b : *buckets) {
        auto stored = obj.GetBucketPolicy(ctx, b.Name);
        if (!stored.ok()) {
            if (stored.err().As<BucketPolicyNotFound>() != nullptr) Remove(b.Name);
            // Any other failure leaves the entry as it was.
            continue;
        }
        policy::Policy p = **stored;
        if (p.Version.empty()) {
            logger::Info("Found in-consistent bucket policies, Migrating them for Bucket: (%s)", b.Name);
            p.Version = std::string(defaultPolicyVersion);
            if (Error err = savePolicyConfig(ctx, obj, b.Name, p)) {
                logger::LogIf(ctx, err);
                return err;
            }
        }
        Set(b.Name, p);
    }
    return {};
}

void PolicySys::removeDeletedBuckets(const std::vector<BucketInfo>& buckets) {
    std::set<std::string, std::less<>> names;
    for (const auto& b : buckets) names.insert(b.Name);
    std::unique_lock l(mu_);
    std::erase_if(bucketPolicyMap, [&](const auto& entry) { return !names.contains(entry.first); });
}

void PolicySys::Set(const std::string& bucket, const policy::Policy& p) {
    std::unique_lock l(mu_);
    if (p.IsEmpty()) {
        bucketPolicyMap.erase(bucket);
    } else {
        bucketPolicyMap.insert_or_assign(bucket, p);
    }
}

void PolicySys::Remove(const std::string& bucket) {
    std::unique_lock l(mu_);
    bucketPolicyMap.erase(bucket);
}

bool PolicySys::IsAllowed(const policy::Args& args) const {
    std::shared_lock l(mu_);
    auto it = bucketPolicyMap.find(args.BucketName);
    if (it == bucketPolicyMap.end()) return args.IsOwner;
    return it->second.IsAllowed(args);
}

condition::ConditionValues getConditionValues(const http::Request& r, std::string_view locationConstraint,
                                              std::string_view username, Time now) {
    const std::string user(username);
    condition::ConditionValues m = {
        {"CurrentTime", {FormatRFC3339(now)}},
        {"EpochTime", {std::to_string(now.Unix())}},
        {"principaltype", {user.empty() ? "Anonymous" : "User"}},
        {"SecureTransport", {r.TLS.has_value() ? "true" : "false"}},
        {"SourceIp", {handlers::GetSourceIP(r)}},
        {"UserAgent", {r.Header.Get("User-Agent")}},
        {"Referer", {r.Header.Get("Referer")}},
        {"userid", {user}},
        {"username", {user}},
    };
    for (const auto& f : r.Header) appendValues(m, http::CanonicalHeaderKey(f.Key), f.Values);
    for (const auto& [name, values] : r.Query()) appendValues(m, name, values);
    pinRequestCarriedKeys(m, r);
    // Only the body's constraint: no header or parameter stands in for it.
    m.erase(http::CanonicalHeaderKey(condition::S3LocationConstraint.Name()));
    m.erase("LocationConstraint");
    if (!locationConstraint.empty()) m.insert_or_assign("LocationConstraint", std::vector<std::string>{std::string(locationConstraint)});
    return m;
}

}  // namespace vorex
