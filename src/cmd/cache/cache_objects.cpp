// The cache layer's construction, its deletes, bucket queries, listings and
// storage information. Reads are in cache_objects_read.cpp, writes and
// multipart uploads in cache_objects_write.cpp.
#include "cmd/cache/cache_objects.h"

#include <algorithm>

#include "base/strings.h"
#include "cmd/cache/cache_control.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/tree_walk.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/utils.h"

namespace vorex {

namespace {

// Upper bound of one page listed from the cache drives, and also the page size used when the
// caller passes a negative maxKeys.
constexpr int maxCacheListPage = 1000;

// The active object layer, or BackendDown while none is published.
template <class F>
auto withBackend(F&& f) -> decltype(f(std::declval<ObjectLayer&>())) {
    // The layer is looked up at each call, so a layer published or replaced later is picked up
    // without rebinding the functions. The local shared_ptr keeps it alive until f returns.
    std::shared_ptr<ObjectLayer> obj = newObjectLayerFn();
    // This Error converts to whatever f returns, a plain Error or a Result. backendDownError
    // recognizes it, which is what sends the bucket queries and listings below to the cache
    // drives.
    if (!obj) return Error(BackendDown());
    return f(*obj);
}

// Ends a walk on every way out unless it was parked again.
struct walkEnd {
    // Null means there is nothing left to end: listCacheObjects moves the signal out of here when
    // it parks the walk, and the destructor then does nothing.
    std::shared_ptr<Signal> endWalk;
    ~walkEnd() {
        if (endWalk) endWalk->Close();
    }
};

}  // namespace

cacheObjects::cacheObjects(std::shared_ptr<diskCache> c, std::vector<std::string> excl)
    : cache(std::move(c)), listPool(cacheListPoolTimeout), exclude(std::move(excl)) {}

bool backendDownError(const Error& err) {
    // No error counts as "not down", so callers can pass the err() of a result without testing
    // ok() first.
    if (!err) return false;
    if (err.As<BackendDown>()) return true;
    return IsErr(err, {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk});
}

std::map<std::string, std::string> getMetadata(const ObjectInfo& oi) {
    std::map<std::string, std::string> meta;
    // These three keys are set even when their value is empty. They are written before the user
    // metadata, so a UserDefined key with exactly the same spelling replaces them.
    meta["etag"] = oi.ETag;
    meta["content-type"] = oi.ContentType;
    meta["content-encoding"] = oi.ContentEncoding;
    for (const auto& [k, v] : oi.UserDefined) {
        // The copy holds what a client reads: decompressed and never
        // encrypted, so the backend's notes on its stored form stay behind.
        if (HasPrefix(ToLower(k), ReservedMetadataPrefixLower)) continue;
        // Only the prefix test ignores case; the key is stored with the spelling it came with.
        meta[k] = v;
    }
    return meta;
}

bool cacheObjects::isCacheExclude(const std::string& bucket, const std::string& object) const {
    return ::vorex::isCacheExclude(exclude, bucket, object);
}

bool cacheObjects::beginFill(const cacheFSObjects* drive, const std::string& bucket, const std::string& object) {
    std::lock_guard lock(fillMu_);
    // Returns true only if the key was not yet registered, which makes the caller the owner of
    // this fill. The newlines separate the parts: without them bucket "ab" with object "c" and
    // bucket "a" with object "bc" would share a key.
    return fills_.insert(drive->dir + "\n" + bucket + "\n" + object).second;
}

void cacheObjects::endFill(const cacheFSObjects* drive, const std::string& bucket, const std::string& object) {
    std::lock_guard lock(fillMu_);
    // Only the caller that got true from beginFill may call this, and it must do so on every way
    // out, failures included. A key left behind makes each later beginFill for that object and
    // drive return false; a key erased by someone else lets a second fill start beside the first.
    fills_.erase(drive->dir + "\n" + bucket + "\n" + object);
}

Result<std::shared_ptr<cacheObjects>> newCacheObjects(const CacheConfig& config, diskCacheOptions opts) {
    auto dc = newCache(config, std::move(opts));
    if (!dc.ok()) return dc.err();
    auto c = std::make_shared<cacheObjects>(std::move(*dc), config.Exclude);

    // None of the functions bound from here on captures anything; each goes through withBackend.
    // The inner lambdas may capture arguments by reference because withBackend runs them before it
    // returns.
    c->GetObjectNInfoFn = [](const Context& ctx, const std::string& b, const std::string& o, const HTTPRangeSpec* rs,
                             const http::Header& h, LockType lt, const ObjectOptions& opts)
        -> Result<std::unique_ptr<GetObjectReader>> {
        return withBackend([&](ObjectLayer& obj) { return obj.GetObjectNInfo(ctx, b, o, rs, h, lt, opts); });
    };
    c->GetObjectFn = [](const Context& ctx, const std::string& b, const std::string& o, int64_t off, int64_t len,
                        io::Writer& w, const std::string& etag, const ObjectOptions& opts) -> Error {
        return withBackend([&](ObjectLayer& obj) { return obj.GetObject(ctx, b, o, off, len, w, etag, opts); });
    };
    c->GetObjectInfoFn = [](const Context& ctx, const std::string& b, const std::string& o,
                            const ObjectOptions& opts) -> Result<ObjectInfo> {
        return withBackend([&](ObjectLayer& obj) { return obj.GetObjectInfo(ctx, b, o, opts); });
    };
    c->PutObjectFn = [](const Context& ctx, const std::string& b, const std::string& o, PutObjReader& data,
                        const ObjectOptions& opts) -> Result<ObjectInfo> {
        return withBackend([&](ObjectLayer& obj) { return obj.PutObject(ctx, b, o, data, opts); });
    };
    c->DeleteObjectFn = [](const Context& ctx, const std::string& b, const std::string& o) -> Error {
        return withBackend([&](ObjectLayer& obj) { return obj.DeleteObject(ctx, b, o); });
    };
    c->DeleteObjectsFn = [](const Context& ctx, const std::string& b,
                            const std::vector<std::string>& names) -> DeleteObjectsResult {
        DeleteObjectsResult res;
        res.errs.resize(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            // The layer is looked up again for each name, so if it disappears midway only the
            // remaining names get BackendDown. errs[i] belongs to names[i].
            res.errs[i] = withBackend([&](ObjectLayer& obj) { return obj.DeleteObject(ctx, b, names[i]); });
        }
        return res;
    };
    c->ListObjectsFn = [](const Context& ctx, const std::string& b, const std::string& prefix,
                          const std::string& marker, const std::string& delimiter,
                          int maxKeys) -> Result<ListObjectsInfo> {
        return withBackend(
            [&](ObjectLayer& obj) { return obj.ListObjects(ctx, b, prefix, marker, delimiter, maxKeys); });
    };
    c->ListObjectsV2Fn = [](const Context& ctx, const std::string& b, const std::string& prefix,
                            const std::string& token, const std::string& delimiter, int maxKeys, bool fetchOwner,
                            const std::string& startAfter) -> Result<ListObjectsV2Info> {
        return withBackend([&](ObjectLayer& obj) {
            return obj.ListObjectsV2(ctx, b, prefix, token, delimiter, maxKeys, fetchOwner, startAfter);
        });
    };
    c->ListBucketsFn = [](const Context& ctx) -> Result<std::vector<BucketInfo>> {
        return withBackend([&](ObjectLayer& obj) { return obj.ListBuckets(ctx); });
    };
    c->GetBucketInfoFn = [](const Context& ctx, const std::string& b) -> Result<BucketInfo> {
        return withBackend([&](ObjectLayer& obj) { return obj.GetBucketInfo(ctx, b); });
    };
    c->NewMultipartUploadFn = [](const Context& ctx, const std::string& b, const std::string& o,
                                 const ObjectOptions& opts) -> Result<std::string> {
        return withBackend([&](ObjectLayer& obj) { return obj.NewMultipartUpload(ctx, b, o, opts); });
    };
    c->PutObjectPartFn = [](const Context& ctx, const std::string& b, const std::string& o, const std::string& id,
                            int part, PutObjReader& data, const ObjectOptions& opts) -> Result<PartInfo> {
        return withBackend([&](ObjectLayer& obj) { return obj.PutObjectPart(ctx, b, o, id, part, data, opts); });
    };
    c->AbortMultipartUploadFn = [](const Context& ctx, const std::string& b, const std::string& o,
                                   const std::string& id) -> Error {
        return withBackend([&](ObjectLayer& obj) { return obj.AbortMultipartUpload(ctx, b, o, id); });
    };
    c->CompleteMultipartUploadFn = [](const Context& ctx, const std::string& b, const std::string& o,
                                      const std::string& id, const CompletedParts& parts,
                                      const ObjectOptions& opts) -> Result<ObjectInfo> {
        return withBackend(
            [&](ObjectLayer& obj) { return obj.CompleteMultipartUpload(ctx, b, o, id, parts, opts); });
    };
    c->DeleteBucketFn = [](const Context& ctx, const std::string& b) -> Error {
        return withBackend([&](ObjectLayer& obj) { return obj.DeleteBucket(ctx, b); });
    };
    return c;
}

Result<std::shared_ptr<CacheObjectLayer>> newServerCacheObjects(const CacheConfig& config, diskCacheOptions opts) {
    auto c = newCacheObjects(config, std::move(opts));
    if (!c.ok()) return c.err();
    return std::shared_ptr<CacheObjectLayer>(std::move(*c));
}

// ---- deletes -------------------------------------------------------------------

Error cacheObjects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) {
    // The backend goes first. If it refuses, the object still exists there, so its copy is left
    // alone and the error goes to the client.
    if (Error err = DeleteObjectFn(ctx, bucket, object)) return err;
    if (isCacheExclude(bucket, object)) return {};
    auto drive = cache->getCachedFSLoc(ctx, bucket, object);
    // From here on the backend delete has succeeded, so trouble in finding the drive or removing
    // the copy must not turn the answer into an error.
    if (!drive.ok()) return {};
    ignoreError((*drive)->Delete(ctx, bucket, object), "the copy no longer matches the backend and is never served");
    return {};
}

DeleteObjectsResult cacheObjects::DeleteObjects(const Context& ctx, const std::string& bucket,
                                                const std::vector<std::string>& objects) {
    DeleteObjectsResult res;
    res.errs.resize(objects.size());
    // Each name takes the full path of DeleteObject, so its cached copy is dropped too. One
    // failure does not stop the rest, and errs keeps the order and length of objects.
    for (size_t i = 0; i < objects.size(); i++) res.errs[i] = DeleteObject(ctx, bucket, objects[i]);
    return res;
}

Error cacheObjects::DeleteBucket(const Context& ctx, const std::string& bucket) {
    std::vector<std::shared_ptr<cacheFSObjects>> holders;
    for (const auto& drive : cache->cfs) {
        // Notes which drives know the bucket before the backend is asked, so that only those are
        // cleaned up afterwards. Entries of cfs can be null, here and in the other loops over the
        // drives.
        if (drive && drive->fs->GetBucketInfo(ctx, bucket).ok()) holders.push_back(drive);
    }
    // Nothing on the drives has been touched yet, so a refused delete, for example of a bucket
    // that is not empty, leaves every copy in place.
    if (Error err = DeleteBucketFn(ctx, bucket)) return err;
    for (const auto& drive : holders) {
        ignoreError(drive->moveBucketToTrash(ctx, bucket), "the bucket is gone from the backend; its copies are never served");
    }
    return {};
}

// ---- buckets -------------------------------------------------------------------

Result<std::vector<BucketInfo>> cacheObjects::ListBuckets(const Context& ctx) {
    auto list = ListBucketsFn(ctx);
    if (list.ok()) return list;
    // Only an unreachable backend is replaced by the drives' view. Any other error is the
    // backend's real answer and is passed on.
    if (backendDownError(list.err())) return listBuckets(ctx);
    return list.err();
}

Result<std::vector<BucketInfo>> cacheObjects::listBuckets(const Context& ctx) {
    std::vector<BucketInfo> out;
    std::set<std::string> seen;
    for (const auto& drive : cache->cfs) {
        if (!drive) continue;
        auto list = drive->fs->ListBuckets(ctx);
        // A single failing drive fails the whole listing instead of giving a list that silently
        // lacks its buckets.
        if (!list.ok()) return list.err();
        for (auto& b : *list) {
            // The same bucket can exist on several drives; the first drive in cfs order supplies
            // the entry. insert copies the name before b is moved from, so the order within this
            // line matters.
            if (seen.insert(b.Name).second) out.push_back(std::move(b));
        }
    }
    // The entries were gathered drive by drive, so the merged list is not yet in name order.
    std::sort(out.begin(), out.end(), byBucketName{});
    return out;
}

Result<BucketInfo> cacheObjects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
    auto info = GetBucketInfoFn(ctx, bucket);
    // Covers success as well as real backend errors such as a missing bucket, since
    // backendDownError is false for both.
    if (!backendDownError(info.err())) return info;
    Result<BucketInfo> last = info;
    bool any = false;
    for (const auto& drive : cache->cfs) {
        if (!drive) continue;
        any = true;
        // Unlike listBuckets, a failing drive is passed over here: the first one that knows the
        // bucket answers. If none does, the error of the last drive tried is returned.
        last = drive->fs->GetBucketInfo(ctx, bucket);
        if (last.ok()) return last;
    }
    // With no usable drive at all, the caller gets the backend's own error.
    return any ? last : info;
}

// ---- listings ------------------------------------------------------------------

Result<ListObjectsInfo> cacheObjects::ListObjects(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& marker,
                                                  const std::string& delimiter, int maxKeys) {
    auto page = ListObjectsFn(ctx, bucket, prefix, marker, delimiter, maxKeys);
    // Results alone decide the fallback; there is no remembered "down" state, so each call tries
    // the backend again first.
    if (backendDownError(page.err())) return listCacheObjects(ctx, bucket, prefix, marker, delimiter, maxKeys);
    return page;
}

Result<ListObjectsV2Info> cacheObjects::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix, const std::string& continuationToken,
                                                      const std::string& delimiter, int maxKeys, bool fetchOwner,
                                                      const std::string& startAfter) {
    auto page = ListObjectsV2Fn(ctx, bucket, prefix, continuationToken, delimiter, maxKeys, fetchOwner, startAfter);
    if (backendDownError(page.err())) {
        return listCacheV2Objects(ctx, bucket, prefix, continuationToken, delimiter, maxKeys);
    }
    return page;
}

namespace {

// The list-directory function of the tree walk over every drive of the set:
// the drives' entries merged, without duplicates, in byte order.
ListDirFunc listDirCacheFactory(std::function<bool(const std::string&, const std::string&)> isLeaf,
                                std::vector<std::shared_ptr<cacheFSObjects>> drives) {
    // The function owns its copies of isLeaf and of the drive pointers, because the walk keeps
    // calling it after this factory, and possibly the listing that started the walk, has returned.
    return [isLeaf = std::move(isLeaf), drives = std::move(drives)](
               const std::string& bucket, const std::string& prefixDir,
               const std::string& prefixEntry) -> std::vector<std::string> {
        std::vector<std::string> merged;
        for (const auto& drive : drives) {
            if (!drive) continue;
            auto entries = readDir(pathJoin(drive->dir, bucket, prefixDir));
            // A drive that cannot read this directory, for instance because it holds nothing under
            // it, simply adds no entries.
            if (!entries.ok()) continue;
            for (std::string& e : *entries) {
                if (HasSuffix(e, "/") && isLeaf(bucket, e)) e.pop_back();
            }
            for (std::string& e : filterMatchingPrefix(std::move(*entries), prefixEntry)) {
                // Each entry is placed by binary search, which needs merged to stay sorted
                // throughout. With merged {"a", "c"}, "b" goes in at index 1, and a second "b"
                // from another drive finds itself there and is dropped. Appending would not do
                // even for one sorted drive: trimming the slash turns "a-b", "a/" into "a-b", "a",
                // which is out of order.
                auto at = std::lower_bound(merged.begin(), merged.end(), e);
                if (at == merged.end() || *at != e) merged.insert(at, std::move(e));
            }
        }
        return merged;
    };
}

}  // namespace

Result<ListObjectsInfo> cacheObjects::listCacheObjects(const Context& ctx, const std::string& bucket,
                                                       const std::string& prefix, const std::string& marker,
                                                       const std::string& delimiter, int maxKeys) {
    if (maxKeys == 0) return ListObjectsInfo{};
    // Without the clamp, -1 would skip the read loop below and return an empty page marked as
    // truncated.
    if (maxKeys < 0 || maxKeys > maxCacheListPage) maxKeys = maxCacheListPage;
    // Only "/" lists a single level. Any other delimiter, the empty one included, walks the whole
    // tree below the prefix.
    const bool recursive = delimiter != "/";
    // Looks for a walk parked by an earlier page. The key must match the one given to Set below in
    // every field, with this call's marker equal to that page's last name; otherwise a new walk
    // starts from the marker.
    auto released = listPool.Release(listParams{bucket, recursive, marker, prefix, false});
    TreeWalkResults walk = std::move(released.resultCh);
    std::shared_ptr<Signal> endWalk = std::move(released.endWalkCh);
    if (!walk) {
        // ctx is captured by copy because the walk can be parked and so outlive this call.
        auto isLeaf = [this, ctx](const std::string& b, const std::string& entry) {
            auto drive = cache->getCacheFS(ctx, b, entry);
            return drive.ok() && (*drive)->fs->getObjectInfo(ctx, b, entry).ok();
        };
        endWalk = std::make_shared<Signal>();
        walk = startTreeWalk(ctx, bucket, prefix, marker, recursive, listDirCacheFactory(isLeaf, cache->cfs),
                             endWalk);
    }
    // From here on every return, including the error returns inside the loop, closes the signal
    // and so ends the walk, unless it is parked again below.
    walkEnd ender{endWalk};

    std::vector<ObjectInfo> objInfos;
    bool eof = false;
    std::string nextMarker;
    while (static_cast<int>(objInfos.size()) < maxKeys) {
        // An empty result means the walk has no more entries. This is also how the end is noticed
        // when the last entry was skipped by a continue and never reached the r->end test.
        std::optional<TreeWalkResult> r = walk->Recv();
        if (!r) {
            eof = true;
            break;
        }
        ObjectInfo oi;
        // A trailing slash marks a directory, which is reported by name alone, without asking any
        // drive for object information.
        if (HasSuffix(r->entry, "/")) {
            oi.Bucket = bucket;
            oi.Name = r->entry;
            oi.IsDir = true;
        } else {
            auto drive = cache->getCacheFS(ctx, bucket, r->entry);
            if (!drive.ok()) {
                // An entry whose drive is offline is left out of the page; any other error in
                // choosing the drive fails the listing.
                if (drive.err() == errDiskNotFound) continue;
                return toObjectErr(drive.err(), bucket, prefix);
            }
            auto info = (*drive)->fs->getObjectInfo(ctx, bucket, r->entry);
            if (!info.ok()) {
                Error mapped = toObjectErr(info.err(), bucket, r->entry);
                // The copy may have been removed since the walk read its directory. Such an entry
                // is skipped and does not count towards maxKeys.
                if (mapped.As<ObjectNotFound>()) continue;
                return toObjectErr(info.err(), bucket, prefix);
            }
            oi = std::move(*info);
        }
        // Skipped entries never get here. The loop stops for a full page only right after keeping
        // an entry, so nextMarker is then exactly the position where the walk stands.
        nextMarker = oi.Name;
        objInfos.push_back(std::move(oi));
        // Lets a page that ends exactly on the last entry be reported as complete. With entries a
        // and b and maxKeys 2, the page has IsTruncated false, and the client needs no extra
        // request for an empty page.
        if (r->end) {
            eof = true;
            break;
        }
    }
    if (!eof) {
        // Parks the walk for the next page. With entries a, b, c and maxKeys 2, this page holds a
        // and b and the walk is stored under marker "b"; a call with that marker takes it back and
        // reads c. Moving the signal out of ender is what stops its destructor from ending the
        // parked walk.
        listPool.Set(listParams{bucket, recursive, nextMarker, prefix, false}, std::move(walk),
                     std::move(ender.endWalk));
    }

    ListObjectsInfo page;
    page.IsTruncated = !eof;
    for (auto& oi : objInfos) {
        // Must come before the move below, which would leave the name unspecified. NextMarker ends
        // up as the last name of the page whether that is an object or a prefix, and is filled in
        // even on the final page.
        page.NextMarker = oi.Name;
        // Directories become common prefixes only when listing by "/"; in a recursive listing they
        // stay among the objects with IsDir set.
        if (oi.IsDir && delimiter == "/") {
            page.Prefixes.push_back(oi.Name);
        } else {
            page.Objects.push_back(std::move(oi));
        }
    }
    return page;
}

Result<ListObjectsV2Info> cacheObjects::listCacheV2Objects(const Context& ctx, const std::string& bucket,
                                                           const std::string& prefix,
                                                           const std::string& continuationToken,
                                                           const std::string& delimiter, int maxKeys) {
    // On this path the continuation token is simply a marker, the last name of the previous page,
    // so V1 and V2 listings share the same paging and the same pool of parked walks.
    auto page = listCacheObjects(ctx, bucket, prefix, continuationToken, delimiter, maxKeys);
    if (!page.ok()) return page.err();
    ListObjectsV2Info v2;
    v2.IsTruncated = page->IsTruncated;
    v2.ContinuationToken = continuationToken;
    v2.NextContinuationToken = page->NextMarker;
    v2.Objects = std::move(page->Objects);
    v2.Prefixes = std::move(page->Prefixes);
    return v2;
}

// ---- storage -------------------------------------------------------------------

CacheStorageInfo cacheObjects::StorageInfo(const Context& ctx) {
    CacheStorageInfo sum;
    for (const auto& drive : cache->cfs) {
        if (!drive) continue;
        auto info = getDiskInfo(drive->dir);
        if (!info.ok()) {
            // An unreadable drive is logged with its path and left out of both sums, so the totals
            // cover only the drives that answered.
            logger::LogIf(logger::WithTag(ctx, "cachePath", drive->dir), info.err());
            continue;
        }
        sum.Total += info->Total;
        sum.Free += info->Free;
    }
    return sum;
}

}  // namespace vorex
