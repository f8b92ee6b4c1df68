// The browser's bucket methods and its object view. Every method asks the
// same stores as the S3 handlers (the identity store for a token, the
// bucket policy for an anonymous listing or removal) and refuses the
// reserved buckets. A bucket that another cluster of the federation holds
// is listed, emptied or deleted there, through its S3 API, with the
// requester's own credentials.
#include "cmd/web/web_bucket_handlers.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

#include "base/chan.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/web_token.h"
#include "cmd/logger/logger.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/object/object_delete.h"
#include "cmd/object/remote_cluster.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"
#include "cmd/web/web_access.h"
#include "cmd/web/web_errors.h"
#include "cmd/web/web_handlers.h"
#include "pkg/dns/config.h"

namespace vorex {

namespace {

// Pages of the listings, here and on a remote cluster.
constexpr int listPageSize = 1000;

std::shared_ptr<ObjectLayer> objectLayerOf(const webAPIHandlers& h) {
    // An unset ObjectAPI and one that returns null look the same to the methods, which then answer
    // errServerNotInitialized.
    return h.ObjectAPI ? h.ObjectAPI() : nullptr;
}

// The marker of the next page: the page's own, or (from a server that
// leaves it out) its last entry. A page that would not move the listing on
// is an error rather than a loop.
Result<std::string> nextMarker(const std::string& given, const std::string& lastKey, const std::string& marker) {
    // With the marker "b/5", an empty given and the last key "b/9" continue at "b/9"; a given of
    // "b/5" is an error, since the same page would be asked for again.
    std::string next = given.empty() ? lastKey : given;
    // An empty next means a truncated page with neither a marker nor an entry. On the first page
    // the marker is empty, so any non-empty next counts as progress.
    if (next.empty() || next <= marker) return Error::New("the listing did not advance past " + marker);
    return next;
}

WebObjectInfo folderEntry(std::string prefix) {
    // A folder has no date, size or content type of its own; only its prefix is filled in.
    return WebObjectInfo{std::move(prefix), Time{}, 0, ""};
}

}  // namespace

// ---- records ------------------------------------------------------------------

Result<MakeBucketArgs> MakeBucketArgs::FromJSON(const nlohmann::json& obj) {
    MakeBucketArgs a;
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    return a;
}

KeyValueMap MakeBucketArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    return m;
}

Result<RemoveBucketArgs> RemoveBucketArgs::FromJSON(const nlohmann::json& obj) {
    RemoveBucketArgs a;
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    return a;
}

KeyValueMap RemoveBucketArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    return m;
}

nlohmann::json ListBucketsRep::ToJSON() const {
    // Starts as an array, not as the default null, so that a reply without buckets carries [] for
    // the browser to walk.
    nlohmann::json list = nlohmann::json::array();
    // Each inner pair starts with a string, which makes the JSON library build an object rather
    // than a nested array.
    for (const auto& b : Buckets) list.push_back({{"name", b.Name}, {"creationDate", FormatRFC3339Nano(b.CreationDate)}});
    return {{"buckets", std::move(list)}, {"uiVersion", UIVersion}};
}

Result<ListObjectsArgs> ListObjectsArgs::FromJSON(const nlohmann::json& obj) {
    ListObjectsArgs a;
    if (Error err = jsonrpc::readString(obj, "bucketName", a.BucketName)) return err;
    if (Error err = jsonrpc::readString(obj, "prefix", a.Prefix)) return err;
    if (Error err = jsonrpc::readString(obj, "marker", a.Marker)) return err;
    return a;
}

KeyValueMap ListObjectsArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    m.SetPrefix(Prefix);
    m.SetMarker(Marker);
    return m;
}

nlohmann::json ListObjectsRep::ToJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : Objects) {
        // The object's Key goes out as "name"; folders pass through here as well, with size 0 and
        // the zero time.
        list.push_back({{"name", o.Key},
                        {"lastModified", FormatRFC3339Nano(o.LastModified)},
                        {"size", o.Size},
                        {"contentType", o.ContentType}});
    }
    return {{"objects", std::move(list)}, {"writable", Writable}, {"uiVersion", UIVersion}};
}

Result<RemoveObjectArgs> RemoveObjectArgs::FromJSON(const nlohmann::json& obj) {
    RemoveObjectArgs a;
    if (Error err = jsonrpc::readStrings(obj, "objects", a.Objects)) return err;
    // This record reads "bucketname", all in lower case, where the other records read
    // "bucketName"; keep the spelling in step with what the client sends.
    if (Error err = jsonrpc::readString(obj, "bucketname", a.BucketName)) return err;
    return a;
}

KeyValueMap RemoveObjectArgs::ToKeyValue() const {
    KeyValueMap m;
    m.SetBucket(BucketName);
    m.SetObjects(Objects);
    return m;
}

// ---- buckets ------------------------------------------------------------------

Error webAPIHandlers::MakeBucket(http::Request& r, MakeBucketArgs& args, WebGenericRep& reply) {
    const Context ctx = newWebContext(r, args, "webMakeBucket");
    auto obj = objectLayerOf(*this);
    if (!obj) return webFail(ctx, errServerNotInitialized);
    auto caller = webAuthenticate(r);
    if (!caller.ok()) return webFail(ctx, caller.err());
    const std::string& bucket = args.BucketName;
    // The permission is asked before the name is checked, so a caller without the right learns
    // nothing about the name's validity.
    if (!webAllowedByIdentity(r, *caller, "s3:CreateBucket", bucket, "")) return webFail(ctx, errNotEnoughPermissions);
    // Creation applies the strict naming rules (true); the methods on existing buckets pass false,
    // so that buckets with older, looser names stay usable.
    if (isReservedOrInvalidBucket(bucket, true)) return webFail(ctx, errBucketNotValid);
    const std::string region = getServerRegion();

    std::shared_ptr<dns::Config> store = bucketDNSStore.load();
    // Without a federation store the object layer alone decides whether the name is free.
    if (!store) {
        if (Error err = obj->MakeBucketWithLocation(ctx, bucket, region)) return webFail(ctx, err, {bucket});
        reply.UIVersion = std::string(browserUIVersion);
        return {};
    }
    auto records = store->Get(bucket);
    // A record of any cluster of the federation, this one's included.
    if (records.ok()) return webFail(ctx, errBucketAlreadyOwnedByCaller);
    // Only errNoEntriesFound proves that the name is free. After any other lookup failure the
    // bucket might exist on another cluster, so nothing is created.
    if (records.err() != dns::errNoEntriesFound) return webFail(ctx, records.err());
    // The bucket is made before its record is published, so that no record points at a bucket that
    // does not exist yet.
    if (Error err = obj->MakeBucketWithLocation(ctx, bucket, region)) return webFail(ctx, err);
    if (Error err = store->Put(bucket)) {
        // An unpublished bucket would be unreachable through the federation.
        if (Error undo = obj->DeleteBucket(ctx, bucket)) logger::LogIf(ctx, undo);
        // The caller gets the error of the failed publication; a failed undo is only logged.
        return webFail(ctx, err);
    }
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

Error webAPIHandlers::DeleteBucket(http::Request& r, RemoveBucketArgs& args, WebGenericRep& reply) {
    const Context ctx = newWebContext(r, args, "webDeleteBucket");
    auto obj = objectLayerOf(*this);
    if (!obj) return webFail(ctx, errServerNotInitialized);
    auto caller = webAuthenticate(r);
    if (!caller.ok()) return webFail(ctx, caller.err());
    const std::string& bucket = args.BucketName;
    if (!webAllowedByIdentity(r, *caller, "s3:DeleteBucket", bucket, "")) return webFail(ctx, errNotEnoughPermissions);
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);
    // Set ahead of the branches, because both the remote and the local path return success on
    // their own.
    reply.UIVersion = std::string(browserUIVersion);

    // The holding cluster does its own clean-up, so this branch returns before the local rules,
    // policy and records are touched.
    if (needsRemoteCall(ctx, bucket, *obj)) {
        auto core = webRemoteClient(ctx, r, bucket);
        // webRemoteClient has mapped this error already.
        if (!core.ok()) return core.err();
        if (Error err = core->client().RemoveBucket(bucket)) return webFail(ctx, err, {bucket});
        return {};
    }

    std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
    // When a cache layer is configured, the deletion goes through it instead of straight to the
    // object layer. An error, such as a bucket that is not empty, leaves here before any rules or
    // policy are dropped.
    if (Error err = cache ? cache->DeleteBucket(ctx, bucket) : obj->DeleteBucket(ctx, bucket)) {
        return webFail(ctx, err, {bucket});
    }
    // This server forgets the bucket's rules, listeners and policy; the
    // others are told in the background.
    if (auto notifications = currentNotificationSys.load()) notifications->RemoveNotification(bucket);
    if (auto policies = bucketPolicyStore.load()) policies->Remove(bucket);
    if (auto peers = bucketPolicyNotifier.load()) peers->DeleteBucket(ctx, bucket);

    // The record goes last: while the bucket still exists, the federation must be able to find it.
    std::shared_ptr<dns::Config> store = bucketDNSStore.load();
    if (!store) return {};
    if (Error err = store->Delete(bucket)) {
        // The records may still point here: the bucket comes back, empty.
        if (Error undo = obj->MakeBucketWithLocation(ctx, bucket, "")) logger::LogIf(ctx, undo);
        return webFail(ctx, err);
    }
    return {};
}

Error webAPIHandlers::ListBuckets(http::Request& r, WebGenericArgs& args, ListBucketsRep& reply) {
    const Context ctx = newWebContext(r, args, "webListBuckets");
    auto obj = objectLayerOf(*this);
    if (!obj) return webFail(ctx, errServerNotInitialized);
    auto caller = webAuthenticate(r);
    if (!caller.ok()) return webFail(ctx, caller.err());
    // Each bucket is judged as if its top level were listed: empty prefix, delimiter "/".
    const webListing level{""};

    if (std::shared_ptr<dns::Config> store = bucketDNSStore.load()) {
        // The federation's buckets, of every cluster.
        auto records = store->List();
        // A federation without any record is an empty list, not a failure.
        if (!records.ok() && records.err() != dns::errNoEntriesFound) return webFail(ctx, records.err());
        if (records.ok()) {
            // A bucket can have several records, one for each host. With four records for "photos"
            // the first permitted one adds it, and the other three are skipped here.
            std::set<std::string, std::less<>> listed;
            for (const dns::SrvRecord& rec : *records) {
                if (listed.contains(rec.Key)) continue;
                // Buckets that the caller may not list are left out silently. They do not enter
                // the set either, so a further record of the same bucket is asked about again.
                if (!webAllowedByIdentity(r, *caller, "s3:ListBucket", rec.Key, "", &level)) continue;
                reply.Buckets.push_back({rec.Key, rec.CreationDate});
                listed.insert(rec.Key);
            }
        }
    } else {
        std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
        auto buckets = cache ? cache->ListBuckets(ctx) : obj->ListBuckets(ctx);
        if (!buckets.ok()) return webFail(ctx, buckets.err());
        for (const BucketInfo& b : *buckets) {
            // The same filter as in the federated branch: a refusal drops the bucket from the
            // reply and does not fail the call.
            if (webAllowedByIdentity(r, *caller, "s3:ListBucket", b.Name, "", &level)) {
                reply.Buckets.push_back({b.Name, b.Created});
            }
        }
    }
    reply.UIVersion = std::string(browserUIVersion);
    return {};
}

// ---- the object view --------------------------------------------------------------

Error webAPIHandlers::ListObjects(http::Request& r, ListObjectsArgs& args, ListObjectsRep& reply) {
    const Context ctx = newWebContext(r, args, "webListObjects");
    reply.UIVersion = std::string(browserUIVersion);
    auto obj = objectLayerOf(*this);
    if (!obj) return webFail(ctx, errServerNotInitialized);
    // Starts as anonymous and stays so only when the token is missing; a token that fails its
    // check ends the call instead of falling back to the bucket policy.
    webCaller caller;
    if (auto c = webAuthenticate(r); c.ok()) {
        caller = *c;
    } else if (c.err() != errJWTTokenMissing) {
        return webFail(ctx, c.err());
    }
    const std::string& bucket = args.BucketName;

    if (needsRemoteCall(ctx, bucket, *obj)) {
        // The other cluster judges the requester's own credentials.
        auto core = webRemoteClient(ctx, r, bucket);
        if (!core.ok()) return core.err();
        std::string marker;
        for (;;) {
            // The delimiter "/" keeps the answer to one level: deeper keys come back folded into
            // CommonPrefixes. With 2500 entries at this level, three pages of up to 1000 are
            // fetched.
            auto page = core->client().listObjectsQuery(bucket, args.Prefix, marker, "/", listPageSize);
            if (!page.ok()) return webFail(ctx, page.err(), {bucket});
            std::string last;
            for (const auto& o : page->Contents) {
                reply.Objects.push_back({o.Key, o.LastModified, o.Size, o.ContentType});
                // Keys and prefixes arrive as two separate lists, so the page's last entry is the
                // greater of both: with keys up to "a.txt" and prefixes up to "b/", the next page
                // starts after "b/".
                last = std::max(last, o.Key);
            }
            for (const auto& p : page->CommonPrefixes) {
                reply.Objects.push_back(folderEntry(p.Prefix));
                last = std::max(last, p.Prefix);
            }
            // The loop's only successful end; every page before it has already been added to the
            // reply.
            if (!page->IsTruncated) return {};
            auto next = nextMarker(page->NextMarker, last, marker);
            if (!next.ok()) return webFail(ctx, next.err(), {bucket});
            marker = std::move(*next);
        }
    }

    // One listing value serves both questions below, so the list and the upload permission are
    // judged under the same prefix and delimiter.
    const webListing level{args.Prefix};
    const bool readable = webAllowed(r, caller, "s3:ListBucket", bucket, "", &level);
    // Asked even when listing is refused, because the answer decides between an empty view and an
    // error.
    reply.Writable = webAllowed(r, caller, "s3:PutObject", bucket, args.Prefix + "/", &level);
    if (!readable) {
        // An upload-only folder shows nothing.
        if (reply.Writable) return {};
        return errNotEnoughPermissions;
    }
    // Reached only by callers with the list permission; others were answered above without
    // learning whether the name is valid.
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);

    std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
    std::string marker;
    for (;;) {
        auto page = cache ? cache->ListObjects(ctx, bucket, args.Prefix, marker, "/", listPageSize)
                          : obj->ListObjects(ctx, bucket, args.Prefix, marker, "/", listPageSize);
        if (!page.ok()) return page.err();
        // The page is collected apart and appended as a whole, so a page in which one size cannot
        // be worked out adds none of its entries.
        std::vector<WebObjectInfo> entries;
        entries.reserve(page->Objects.size() + page->Prefixes.size());
        std::string last;
        for (const ObjectInfo& o : page->Objects) {
            int64_t size = o.Size;
            // Encryption adds bytes to the stored data, so the stored size would be larger than
            // what a download delivers; the browser is shown the plain size.
            if (crypto::IsEncrypted(o.UserDefined)) {
                auto plain = DecryptedSize(o);
                if (!plain.ok()) return webFail(ctx, plain.err());
                size = *plain;
            }
            entries.push_back({o.Name, o.ModTime, size, o.ContentType});
            // Folded over objects and prefixes alike, as in the remote loop, for a page that
            // brings no marker of its own.
            last = std::max(last, o.Name);
        }
        for (const std::string& p : page->Prefixes) {
            entries.push_back(folderEntry(p));
            last = std::max(last, p);
        }
        std::move(entries.begin(), entries.end(), std::back_inserter(reply.Objects));
        if (!page->IsTruncated) return {};
        auto next = nextMarker(page->NextMarker, last, marker);
        if (!next.ok()) return next.err();
        marker = std::move(*next);
    }
}

namespace {

// Removes every name on the cluster that holds the bucket, through one
// streamed multi-object delete; folders are sent as plain names there.
Error removeRemote(const Context& ctx, const http::Request& r, const RemoveObjectArgs& args) {
    const std::string& bucket = args.BucketName;
    auto core = webRemoteClient(ctx, r, bucket);
    if (!core.ok()) return core.err();
    auto names = MakeChan<std::string>();
    WaitGroup fed;
    fed.Add(1);
    // Names are fed from a task of their own, since this one has to drain the results meanwhile;
    // doing both in turn could leave each side waiting for the other. The task copies the list but
    // refers to fed on this stack, so the function must not return before fed.Wait().
    go([names, list = args.Objects, &fed] {
        for (const std::string& n : list) {
            // A failed Send means that the channel was closed from the other end, and the
            // remaining names are dropped.
            if (!names->Send(n)) break;
        }
        names->Close();
        fed.Done();
    });
    // Runs under a background context, not the request's, so cancelling ctx does not stop a delete
    // already under way.
    auto results = core->client().RemoveObjectsWithContext(Context::Background(), bucket, names);
    Error first;
    std::string firstName;
    // Reads to the end of the results even after a failure: the other names are still processed,
    // and only the first error is kept, with its name, for the reply.
    while (auto res = results->Recv()) {
        if (res->Err && !first) {
            first = res->Err;
            firstName = res->ObjectName;
        }
    }
    // A delete that stopped early reads no more names: the feeder must not wait for it.
    names->Close();
    // Must follow the Close above, which releases a feeder that is still blocked in Send.
    fed.Wait();
    if (first) return webFail(ctx, first, {bucket, firstName});
    return {};
}

}  // namespace

Error webAPIHandlers::RemoveObject(http::Request& r, RemoveObjectArgs& args, WebGenericRep& reply) {
    const Context ctx = newWebContext(r, args, "webRemoveObject");
    auto obj = objectLayerOf(*this);
    if (!obj) return webFail(ctx, errServerNotInitialized);
    const std::string& bucket = args.BucketName;
    // Names are judged as the S3 handlers judge them: one that a drive
    // would fold into another ("a/../b", "a//b") is refused before anyone is asked.
    for (const std::string& name : args.Objects) {
        // One bad name refuses the whole request, before anything has been removed.
        if (checkAuthObjectName(name) != ErrNone) return webFail(ctx, errInvalidArguments);
    }
    webCaller caller;
    if (auto c = webAuthenticate(r); c.ok()) {
        caller = *c;
    } else if (c.err() != errJWTTokenMissing) {
        return webFail(ctx, c.err());
    } else {
        // An anonymous caller needs the bucket policy's consent for every name up front, so a
        // single refusal removes nothing. Callers with a token are judged name by name in the walk
        // below, or by the other cluster.
        for (const std::string& name : args.Objects) {
            if (!webAllowedByBucketPolicy(r, "s3:DeleteObject", bucket, name)) {
                return webFail(ctx, errAuthenticationFailed);
            }
        }
    }
    // An anonymous request with an empty list passes the loop above without a question and is
    // stopped here.
    if (bucket.empty() || args.Objects.empty()) return webFail(ctx, errInvalidArguments);
    if (isReservedOrInvalidBucket(bucket, false)) return webFail(ctx, errBucketNotValid);
    reply.UIVersion = std::string(browserUIVersion);

    if (needsRemoteCall(ctx, bucket, *obj)) return removeRemote(ctx, r, args);

    std::shared_ptr<CacheObjectLayer> cache = cacheLayer();
    // Removes one object; a missing one is nothing to remove.
    auto removeOne = [&](const std::string& name) -> Error {
        // The cache pointer may be null, when no cache layer is configured.
        Error err = deleteObject(ctx, *obj, cache.get(), bucket, name, r);
        // Treating a missing object as done makes a repeated request succeed, and lets a walk go
        // on when another request has removed an object in the meantime.
        if (err && err.As<ObjectNotFound>()) return {};
        return err;
    };
    // The walk stops at the first error, and what it removed before stays removed: if "c" is
    // refused in the list "a", "b", "c", then "a" and "b" are already gone. Wrapping it in a
    // lambda lets every early return reach the one mapping step at the end.
    Error walkErr = [&]() -> Error {
        for (const std::string& name : args.Objects) {
            // The trailing slash tells the two kinds apart: "docs/a.txt" is a single object,
            // "docs/" a folder to be walked.
            if (!name.empty() && name.back() != '/') {
                // In WORM mode an object that exists must not be removed; a name that is not found
                // goes on to the usual path.
                if (wormEnabled.load() && obj->GetObjectInfo(ctx, bucket, name, ObjectOptions{}).ok()) {
                    return webFail(ctx, errMethodIsNotAllowed);
                }
                // Anonymous callers are skipped because the bucket policy has already answered for
                // each name above.
                if (!caller.anonymous && !webAllowedByIdentity(r, caller, "s3:DeleteObject", bucket, name)) {
                    return webFail(ctx, errNotEnoughPermissions);
                }
                if (Error err = removeOne(name)) return err;
                continue;
            }
            // A folder: every object under it, at every depth. The identity
            // store decides for every caller, also an anonymous one.
            if (!webAllowedByIdentity(r, caller, "s3:DeleteObject", bucket, name)) {
                return webFail(ctx, errNotEnoughPermissions);
            }
            std::string marker;
            for (;;) {
                // The empty delimiter makes the listing flat, so objects at every depth arrive in
                // Objects and no prefixes have to be followed.
                auto page = cache ? cache->ListObjects(ctx, bucket, name, marker, "", listPageSize)
                                  : obj->ListObjects(ctx, bucket, name, marker, "", listPageSize);
                if (!page.ok()) return page.err();
                // Checked on each page before its deletions, so in WORM mode a folder with any
                // content is refused while one without objects passes.
                if (wormEnabled.load() && !page->Objects.empty()) return webFail(ctx, errMethodIsNotAllowed);
                std::string last;
                for (const ObjectInfo& o : page->Objects) {
                    // Deleting while listing skips nothing, because the next page is found by name
                    // and not by position: after "docs/a" to "docs/k" are gone, the listing still
                    // continues after "docs/k".
                    if (Error err = removeOne(o.Name)) return err;
                    last = std::max(last, o.Name);
                }
                if (!page->IsTruncated) break;
                // The marker may name an object that has just been removed; it only marks a place
                // in the name order.
                auto next = nextMarker(page->NextMarker, last, marker);
                if (!next.ok()) return next.err();
                marker = std::move(*next);
            }
        }
        return {};
    }();
    if (!walkErr) return {};
    // Some returns in the walk have been through webFail and others are raw. Those already mapped
    // pass unchanged, so that they are not mapped a second time.
    if (walkErr.As<jsonrpc::RPCError>()) return walkErr;
    // The walk does not report which object failed, so the mapping gets the bucket and an empty
    // object name.
    return webFail(ctx, walkErr, {bucket, ""});
}

}  // namespace vorex
