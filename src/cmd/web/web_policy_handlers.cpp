// The browser's bucket policy methods: the bucket's policy document is read
// where the bucket lives (here, or on the cluster of the federation that
// holds it), turned into the canned-policy package's model, and for a change
// written back whole. A local change reaches the bucket-policy store of this
// server and, in the background, every other server of the cluster.
#include "cmd/web/web_policy_handlers.h"

#include <memory>
#include <optional>

#include "base/strings.h"
#include "cmd/object/remote_cluster.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/bucket_access_policy.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/utils.h"
#include "cmd/web/web_access.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "pkg/policy/policy.h"

namespace vorex {

namespace {

// What the common opening of the three methods found.
struct policyCall {
    // Not null once openPolicyCall has succeeded; the shared ownership keeps the layer alive until
    // the method returns.
    std::shared_ptr<ObjectLayer> obj;
    webCaller caller;
};

// The object layer and the caller's token; the permission question is the
// method's own.
Result<policyCall> openPolicyCall(const webAPIHandlers& h, const Context& ctx, const http::Request& r) {
    policyCall call;
    // The getter may be unset or may return null; both end as errServerNotInitialized, before the
    // token is looked at.
    call.obj = h.ObjectAPI ? h.ObjectAPI() : nullptr;
    if (!call.obj) return webFail(ctx, errServerNotInitialized);
    auto caller = webAuthenticate(r);
    if (!caller.ok()) return webFail(ctx, caller.err());
    call.caller = *caller;
    return call;
}

// The bucket's policy in the canned package's model, read from this
// server's object layer: no stored policy gives an empty document.
Result<clientpolicy::BucketAccessPolicy> localDocument(const Context& ctx, ObjectLayer& obj,
                                                       const std::string& bucket) {
    auto p = obj.GetBucketPolicy(ctx, bucket);
    // Only BucketPolicyNotFound may pass as "no policy". If another read error passed too,
    // SetBucketPolicy would start from an empty document and write back just the one prefix,
    // losing the bucket's other statements.
    if (!p.ok() && !p.err().As<BucketPolicyNotFound>()) return webFail(ctx, p.err(), {bucket});
    auto doc = PolicyToBucketAccessPolicy(p.ok() ? p->get() : nullptr);
    if (!doc.ok()) return webFail(ctx, doc.err(), {bucket});
    return doc;
}

// The policy text of a remote bucket decoded as it is into `doc` (an empty
// text, no policy, leaves it as given).
Result<clientpolicy::BucketAccessPolicy> remoteDocument(const Context& ctx, s3client::Core& core,
                                                        const std::string& bucket,
                                                        clientpolicy::BucketAccessPolicy doc) {
    auto text = core.client().GetBucketPolicy(bucket);
    if (!text.ok()) return webFail(ctx, text.err(), {bucket});
    if (!text->empty()) {
        // Decodes on top of the document the caller gave, which is why `doc` is taken by value:
        // SetBucketPolicy presets its Version, while ListAllBucketPolicies starts from an empty
        // one.
        if (Error err = doc.UnmarshalJSON(*text)) return webFail(ctx, err, {bucket});
    }
    return doc;
}

}  // namespace

// ---- records ------------------------------------------------------------------

Result<GetBucketPolicyArgs> GetBucketPolicyArgs::FromJSON(const nlohmann::json& obj) {
    GetBucketPolicyArgs a;
    // Fields are read in turn and the first one that fails ends the decoding, so a half-filled
    // record is not handed on.
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    if (Error err = jsonrpc::readString(obj, "prefix", a.Prefix)) return err;
    return a;
}

KeyValueMap GetBucketPolicyArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    m.SetPrefix(Prefix);
    return m;
}

Result<ListAllBucketPoliciesArgs> ListAllBucketPoliciesArgs::FromJSON(const nlohmann::json& obj) {
    ListAllBucketPoliciesArgs a;
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    return a;
}

KeyValueMap ListAllBucketPoliciesArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    return m;
}

nlohmann::json ListAllBucketPoliciesRep::ToJSON() const {
    // Starts as null rather than as an empty array. The first push_back turns a null value into an
    // array, so with no policies the browser receives null.
    nlohmann::json list = nullptr;
    for (const auto& p : Policies) {
        list.push_back({{"bucket", p.Bucket}, {"prefix", p.Prefix}, {"policy", p.Policy}});
    }
    return {{"uiVersion", UIVersion}, {"policies", std::move(list)}};
}

Result<SetBucketPolicyWebArgs> SetBucketPolicyWebArgs::FromJSON(const nlohmann::json& obj) {
    SetBucketPolicyWebArgs a;
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    if (Error err = jsonrpc::readString(obj, "prefix", a.Prefix)) return err;
    if (Error err = jsonrpc::readString(obj, "policy", a.Policy)) return err;
    return a;
}

KeyValueMap SetBucketPolicyWebArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    m.SetPrefix(Prefix);
    m.SetPolicy(Policy);
    return m;
}

// ---- methods ------------------------------------------------------------------

Error webAPIHandlers::GetBucketPolicy(http::Request& r, GetBucketPolicyArgs& args, GetBucketPolicyRep& reply) {
    const Context ctx = newWebContext(r, args, "webGetBucketPolicy");
    auto call = openPolicyCall(*this, ctx, r);
    if (!call.ok()) return call.err();
    const std::string& bucket = args.BucketName;
    // The permission comes before the name check, so a caller without the right gets
    // errNotEnoughPermissions even for a malformed bucket name.
    if (!webAllowedByIdentity(r, call->caller, "s3:GetBucketPolicy", bucket, "")) {
        return webFail(ctx, errNotEnoughPermissions);
    }
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);

    clientpolicy::BucketAccessPolicy doc;
    if (needsRemoteCall(ctx, bucket, *call->obj)) {
        auto core = webRemoteClient(ctx, r, bucket);
        if (!core.ok()) return core.err();
        auto text = core->GetBucketPolicy(bucket);
        if (!text.ok()) return webFail(ctx, text.err(), {bucket});
        policy::ParsedPolicy parsed = policy::ParseConfig(*text, bucket);
        // Either an error or an unset policy ends the call here, since the conversion below
        // dereferences the policy. The placeholder error gives webFail something to report when
        // the parser returned neither.
        if (parsed.err || !parsed.policy) {
            return webFail(ctx, parsed.err ? parsed.err : Error::New("no policy"), {bucket});
        }
        auto converted = PolicyToBucketAccessPolicy(&*parsed.policy);
        if (!converted.ok()) return webFail(ctx, converted.err(), {bucket});
        doc = std::move(*converted);
    } else {
        // Reads the object layer directly instead of through localDocument, which would turn a
        // missing policy into an empty document; this method has to report the missing policy as
        // an error.
        auto p = call->obj->GetBucketPolicy(ctx, bucket);
        if (!p.ok()) {
            // Bare, so that the browser sees the object layer's own text.
            if (p.err().As<BucketPolicyNotFound>()) return p.err();
            return webFail(ctx, p.err(), {bucket});
        }
        auto converted = PolicyToBucketAccessPolicy(p->get());
        if (!converted.ok()) return webFail(ctx, converted.err(), {bucket});
        doc = std::move(*converted);
    }
    reply.UIVersion = std::string(browserUIVersion);
    // The document itself is not sent: its statements are boiled down to the one canned value that
    // holds for args.Prefix in this bucket.
    reply.Policy = clientpolicy::GetPolicy(doc.Statements, bucket, args.Prefix);
    return {};
}

Error webAPIHandlers::ListAllBucketPolicies(http::Request& r, ListAllBucketPoliciesArgs& args,
                                            ListAllBucketPoliciesRep& reply) {
    const Context ctx = newWebContext(r, args, "WebListAllBucketPolicies");
    auto call = openPolicyCall(*this, ctx, r);
    if (!call.ok()) return call.err();
    // Unlike the other two methods, this one does not ask webAllowedByIdentity: the listing is for
    // the owner alone, whatever policies another user has.
    if (!call->caller.owner) return webFail(ctx, errNotEnoughPermissions);
    const std::string& bucket = args.BucketName;
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);

    // The empty value is only a placeholder, as both branches below assign `doc`. An error from
    // either one is then returned by the single check after them.
    Result<clientpolicy::BucketAccessPolicy> doc = clientpolicy::BucketAccessPolicy{};
    if (needsRemoteCall(ctx, bucket, *call->obj)) {
        auto core = webRemoteClient(ctx, r, bucket);
        if (!core.ok()) return core.err();
        doc = remoteDocument(ctx, *core, bucket, {});
    } else {
        doc = localDocument(ctx, *call->obj, bucket);
    }
    if (!doc.ok()) return doc.err();

    reply.UIVersion = std::string(browserUIVersion);
    for (const auto& [key, canned] : clientpolicy::GetPolicies(doc->Statements, bucket, "")) {
        BucketObject bo = urlPath2BucketObjectName(key);
        reply.Policies.push_back({bo.bucket, std::string(TrimSuffix(bo.object, "*")), canned});
    }
    return {};
}

Error webAPIHandlers::SetBucketPolicy(http::Request& r, SetBucketPolicyWebArgs& args, WebGenericRep& reply) {
    const Context ctx = newWebContext(r, args, "webSetBucketPolicy");
    reply.UIVersion = std::string(browserUIVersion);
    auto call = openPolicyCall(*this, ctx, r);
    if (!call.ok()) return call.err();
    const std::string& bucket = args.BucketName;
    if (!webAllowedByIdentity(r, call->caller, "s3:PutBucketPolicy", bucket, "")) {
        return webFail(ctx, errNotEnoughPermissions);
    }
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);
    // Checked before the stored policy is read, so an unknown canned name reaches neither
    // SetPolicy nor storage.
    if (!clientpolicy::IsValidBucketPolicy(args.Policy)) {
        return jsonrpc::RPCError({0, "Invalid policy type " + args.Policy, nullptr});
    }

    if (needsRemoteCall(ctx, bucket, *call->obj)) {
        auto core = webRemoteClient(ctx, r, bucket);
        if (!core.ok()) return core.err();
        clientpolicy::BucketAccessPolicy start;
        // A bucket without a policy returns an empty text, which leaves this start document
        // untouched. The preset version makes sure that the policy written back for such a bucket
        // still carries one.
        start.Version = std::string(defaultPolicyVersion);
        auto doc = remoteDocument(ctx, *core, bucket, std::move(start));
        if (!doc.ok()) return doc.err();
        // The full statement list goes in and the full new list comes out, because the policy is
        // stored as one document and a write replaces all of it, not only the part for
        // args.Prefix.
        doc->Statements = clientpolicy::SetPolicy(std::move(doc->Statements), args.Policy, bucket, args.Prefix);
        std::string text;
        // The conversion is skipped when no statement is left, so `text` stays empty.
        if (!doc->Statements.empty()) {
            auto p = BucketAccessPolicyToPolicy(*doc);
            if (!p.ok()) return webFail(ctx, p.err(), {bucket});
            auto encoded = p->MarshalJSON();
            if (!encoded.ok()) return webFail(ctx, encoded.err(), {bucket});
            text = std::move(*encoded);
        }
        // An empty text removes the policy there.
        if (Error err = core->client().SetBucketPolicy(bucket, text)) return webFail(ctx, err, {bucket});
        // The bucket lives on another cluster, so this server's policy store and its peers are
        // left as they are.
        return {};
    }

    auto doc = localDocument(ctx, *call->obj, bucket);
    if (!doc.ok()) return doc.err();
    doc->Statements = clientpolicy::SetPolicy(std::move(doc->Statements), args.Policy, bucket, args.Prefix);
    // No statements left means that the policy goes away altogether, rather than being stored as
    // an empty document.
    if (doc->Statements.empty()) {
        // Storage comes first here and in the change below. If it fails, the method returns before
        // the store in memory and the peers hear of it, so they keep matching what is stored.
        if (Error err = call->obj->DeleteBucketPolicy(ctx, bucket)) return webFail(ctx, err, {bucket});
        // The store and the notifier may each be unset; that step is then skipped and the call
        // still succeeds.
        if (auto store = bucketPolicyStore.load()) store->Remove(bucket);
        if (auto peers = bucketPolicyNotifier.load()) peers->RemoveBucketPolicy(ctx, bucket);
        return {};
    }
    auto converted = BucketAccessPolicyToPolicy(*doc);
    if (!converted.ok()) return webFail(ctx, converted.err(), {bucket});
    // One immutable copy is shared by the object layer and the notifier. Shared ownership matters
    // because the peers are told in the background, possibly after this method has returned.
    auto p = std::make_shared<const policy::Policy>(std::move(*converted));
    if (Error err = call->obj->SetBucketPolicy(ctx, bucket, p)) return webFail(ctx, err, {bucket});
    if (auto store = bucketPolicyStore.load()) store->Set(bucket, *p);
    // Nothing from the notifier reaches the reply: success means that this server has stored the
    // policy, not that every peer has taken it over.
    if (auto peers = bucketPolicyNotifier.load()) peers->SetBucketPolicy(ctx, bucket, p);
    return {};
}

}  // namespace vorex
