// Creating, testing, locating, listing and deleting buckets, and the
// start-up publication of local buckets in the bucket DNS store. With
// federation, creation and the list of all buckets reach this server for
// buckets of every cluster, so those two ask the DNS store themselves; the
// delete removes the bucket's records.
#include "cmd/api/bucket_handlers.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/object_api_handlers.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/config/config_object.h"
#include "cmd/logger/audit.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/dns/config.h"
#include "pkg/policy/policy.h"
#include "pkg/sync/errgroup/errgroup.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

namespace {

// The log context, the audit entry on every way out, and the error writer
// of one bucket request.
class bucketRequest {
public:
    bucketRequest(http::ResponseWriter& w, http::Request& r, std::string_view api)
        : w_(w), r_(r), api_(api), ctx(newContext(r, w, api)), claims_(mustGetClaimsFromToken(r)) {}
    ~bucketRequest() { logger::AuditLog(w_, r_, api_, claims_.get()); }
    bucketRequest(const bucketRequest&) = delete;
    bucketRequest& operator=(const bucketRequest&) = delete;

    void fail(const APIError& err) const { writeErrorResponse(ctx, w_, err, r_.URL, guessIsBrowserReq(r_)); }
    void fail(APIErrorCode code) const { fail(ToAPIErr(code)); }
    void fail(const Error& err) const { fail(toAPIError(ctx, err)); }

private:
    http::ResponseWriter& w_;
    http::Request& r_;
    const std::string_view api_;

public:
    const Context ctx;

private:
    const tokenClaims claims_;
};

std::shared_ptr<ObjectLayer> objectLayerOf(const objectAPIHandlers& h) {
    return h.ObjectAPI ? h.ObjectAPI() : nullptr;
}

std::shared_ptr<CacheObjectLayer> cacheLayerOf(const objectAPIHandlers& h) {
    return h.CacheAPI ? h.CacheAPI() : nullptr;
}

// The bucket's information from the disk cache layer when there is one.
Result<BucketInfo> bucketInfoOf(const objectAPIHandlers& h, ObjectLayer& obj, const Context& ctx,
                                const std::string& bucket) {
    if (auto cache = cacheLayerOf(h)) return cache->GetBucketInfo(ctx, bucket);
    return obj.GetBucketInfo(ctx, bucket);
}

// The DNS store turns the bucket name into keys of its own: only names the
// object layer would accept reach it.
bool validForDNS(const std::string& bucket) {
    return !s3utils::CheckValidBucketNameStrict(bucket);
}

}  // namespace

void objectAPIHandlers::PutBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    bucketRequest req(w, r, "PutBucket");
    std::shared_ptr<ObjectLayer> obj = objectLayerOf(*this);
    if (!obj) return req.fail(ErrXVorexServerNotInitialized);
    const std::string bucket = r.Var("bucket");
    if (APIErrorCode code = checkRequestAuthType(req.ctx, r, "s3:CreateBucket", bucket, ""); code != ErrNone) {
        return req.fail(code);
    }

    LocationConstraint lc = parseLocationConstraint(r);
    if (lc.code != ErrNone) return req.fail(lc.code);
    // The location serves this check alone: the object layer keeps no region.
    const std::string region = getServerRegion();
    if (!region.empty() && lc.location != region) return req.fail(ErrInvalidRegion);

    if (std::shared_ptr<dns::Config> store = bucketDNSStore.load()) {
        if (!validForDNS(bucket)) return req.fail(ErrInvalidBucketName);
        auto records = store->Get(bucket);
        // A record of any cluster of the federation, this one's included.
        if (records.ok()) return req.fail(ErrBucketAlreadyOwnedByYou);
        if (records.err() != dns::errNoEntriesFound) return req.fail(records.err());
        if (Error err = obj->MakeBucketWithLocation(req.ctx, bucket, lc.location)) return req.fail(err);
        if (Error err = store->Put(bucket)) {
            // An unpublished bucket would be unreachable through the federation.
            if (Error undo = obj->DeleteBucket(req.ctx, bucket)) logger::LogIf(req.ctx, undo);
            return req.fail(err);
        }
        w.Header().Set("Location", getObjectLocation(r, bucketDomains.Get(), bucket, ""));
        return writeResponse(w, 200, std::nullopt, mimeNone);
    }

    if (Error err = obj->MakeBucketWithLocation(req.ctx, bucket, lc.location)) return req.fail(err);
    w.Header().Set("Location", PathClean(r.URL.Path));
    writeResponse(w, 200, std::nullopt, mimeNone);
}

void objectAPIHandlers::HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    bucketRequest req(w, r, "HeadBucket");
    // Every answer is the status alone.
    auto fail = [&](const APIError& err) { writeResponse(w, err.HTTPStatusCode, std::nullopt, mimeNone); };
    const std::string bucket = r.Var("bucket");
    std::shared_ptr<ObjectLayer> obj = objectLayerOf(*this);
    if (!obj) return fail(ToAPIErr(ErrXVorexServerNotInitialized));
    if (APIErrorCode code = checkRequestAuthType(req.ctx, r, "s3:ListBucket", bucket, ""); code != ErrNone) {
        return fail(ToAPIErr(code));
    }
    if (auto info = bucketInfoOf(*this, *obj, req.ctx, bucket); !info.ok()) {
        return fail(toAPIError(req.ctx, info.err()));
    }
    writeResponse(w, 200, std::nullopt, mimeNone);
}

void objectAPIHandlers::GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const {
    bucketRequest req(w, r, "GetBucketLocation");
    const std::string bucket = r.Var("bucket");
    std::shared_ptr<ObjectLayer> obj = objectLayerOf(*this);
    if (!obj) return req.fail(ErrXVorexServerNotInitialized);
    if (APIErrorCode code = checkRequestAuthType(req.ctx, r, "s3:GetBucketLocation", bucket, "");
        code != ErrNone) {
        return req.fail(code);
    }
    if (auto info = bucketInfoOf(*this, *obj, req.ctx, bucket); !info.ok()) return req.fail(info.err());
    // Every bucket is in the server's region; nothing per bucket is kept.
    writeResponse(w, 200, encodeResponse(LocationResponse{getServerRegion()}), mimeXML);
}

void objectAPIHandlers::ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const {
    bucketRequest req(w, r, "ListBuckets");
    std::shared_ptr<ObjectLayer> obj = objectLayerOf(*this);
    if (!obj) return req.fail(ErrXVorexServerNotInitialized);
    if (APIErrorCode code = checkRequestAuthType(req.ctx, r, "s3:ListAllMyBuckets", "", ""); code != ErrNone) {
        return req.fail(code);
    }

    std::vector<BucketInfo> buckets;
    if (std::shared_ptr<dns::Config> store = bucketDNSStore.load()) {
        // The federation's buckets, of every cluster; the local layer is not asked.
        auto records = store->List();
        if (!records.ok() && records.err() != dns::errNoEntriesFound) return req.fail(records.err());
        if (records.ok()) {
            // One record per address and domain: each bucket once, in the store's order.
            std::set<std::string, std::less<>> seen;
            for (const dns::SrvRecord& rec : *records) {
                if (!seen.insert(rec.Key).second) continue;
                buckets.push_back(BucketInfo{rec.Key, rec.CreationDate});
            }
        }
    } else {
        std::shared_ptr<CacheObjectLayer> cache = cacheLayerOf(*this);
        auto list = cache ? cache->ListBuckets(req.ctx) : obj->ListBuckets(req.ctx);
        if (!list.ok()) return req.fail(list.err());
        buckets = std::move(*list);
    }
    writeResponse(w, 200, encodeResponse(generateListBucketsResponse(buckets)), mimeXML);
}

void objectAPIHandlers::DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    bucketRequest req(w, r, "DeleteBucket");
    const std::string bucket = r.Var("bucket");
    std::shared_ptr<ObjectLayer> obj = objectLayerOf(*this);
    if (!obj) return req.fail(ErrXVorexServerNotInitialized);
    if (APIErrorCode code = checkRequestAuthType(req.ctx, r, "s3:DeleteBucket", bucket, ""); code != ErrNone) {
        return req.fail(code);
    }

    std::shared_ptr<dns::Config> store = bucketDNSStore.load();
    // The object layer deletes the bucket's stored policy and notification
    // settings with it: keep them, so that re-creating the bucket after a
    // failed DNS removal loses nothing.
    std::shared_ptr<const policy::Policy> savedPolicy;
    struct savedDocument {
        std::string path;
        std::vector<uint8_t> data;
    };
    std::vector<savedDocument> savedDocs;
    if (store) {
        if (!validForDNS(bucket)) return req.fail(ErrInvalidBucketName);
        auto p = obj->GetBucketPolicy(req.ctx, bucket);
        if (p.ok()) {
            savedPolicy = *p;
        } else if (p.err().As<BucketPolicyNotFound>() == nullptr && p.err().As<BucketNotFound>() == nullptr) {
            // Unread, it could not be restored: nothing is deleted.
            return req.fail(p.err());
        }
        for (const std::string& path : {notificationConfigPath(bucket), listenerConfigPath(bucket)}) {
            auto data = readConfig(req.ctx, *obj, path);
            if (data.ok()) {
                savedDocs.push_back({path, std::move(*data)});
            } else if (data.err() != errConfigFileNotFound) {
                return req.fail(data.err());
            }
        }
    }

    std::shared_ptr<CacheObjectLayer> cache = cacheLayerOf(*this);
    if (Error err = cache ? cache->DeleteBucket(req.ctx, bucket) : obj->DeleteBucket(req.ctx, bucket)) {
        return req.fail(err);
    }

    if (store) {
        if (Error err = store->Delete(bucket)) {
            // The records may still point here: the bucket comes back, empty.
            if (Error undo = obj->MakeBucketWithLocation(req.ctx, bucket, "")) {
                logger::LogIf(req.ctx, undo);
            } else {
                if (savedPolicy) {
                    if (Error undoPolicy = obj->SetBucketPolicy(req.ctx, bucket, savedPolicy)) {
                        logger::LogIf(req.ctx, undoPolicy);
                    }
                }
                for (const savedDocument& doc : savedDocs) {
                    if (Error undoDoc = saveConfig(req.ctx, *obj, doc.path, doc.data)) logger::LogIf(req.ctx, undoDoc);
                }
            }
            return req.fail(err);
        }
    }

    // This server forgets the bucket's notification rules and listeners and
    // its cached policy; the others are told in the background.
    if (auto notifications = currentNotificationSys.load()) notifications->RemoveNotification(bucket);
    if (auto policies = bucketPolicyStore.load()) policies->Remove(bucket);
    if (auto peers = bucketPolicyNotifier.load()) peers->DeleteBucket(req.ctx, bucket);
    writeResponse(w, 204, std::nullopt, mimeNone);
}

// ---- federation start-up ----------------------------------------------------------------

void initFederatorBackend(const std::shared_ptr<ObjectLayer>& objLayer) {
    std::shared_ptr<dns::Config> store = bucketDNSStore.load();
    if (!store || !objLayer) return;
    const Context ctx = Context::Background();
    auto buckets = objLayer->ListBuckets(ctx);
    if (!buckets.ok()) {
        logger::LogIf(ctx, buckets.err());
        return;
    }

    errgroup::Group g(buckets->size());
    for (size_t i = 0; i < buckets->size(); i++) {
        g.Go(
            [store, bucket = (*buckets)[i].Name]() -> Error {
                auto records = store->Get(bucket);
                if (!records.ok()) {
                    if (records.err() == dns::errNoEntriesFound) return store->Put(bucket);
                    return records.err();
                }
                for (const dns::SrvRecord& rec : *records) {
                    if (bucketDomainIPs.Contains(rec.Host)) return {};  // published for this cluster
                }
                // Another cluster holds a bucket of the same name.
                return Error::New("Unable to add bucket DNS entry for bucket " + bucket +
                                  ", an entry exists for the same bucket. Use one of these IP addresses " +
                                  listText(bucketDomainIPs.ToSlice()) + " to access the bucket");
            },
            i);
    }
    for (const Error& err : g.Wait()) {
        if (err) {
            logger::LogIf(ctx, err);
            break;
        }
    }
}

}  // namespace vorex
