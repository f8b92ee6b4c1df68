// The operations of the erasure sets handed to one set's engine, the bucket
// fan-outs with their undo, the multi-object delete grouped by set, and copy.
#include <map>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/bucket_metadata_cleanup.h"
#include "cmd/objectlayer/multipart_listing.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"
#include "pkg/sync/errgroup/errgroup.h"

namespace vorex {

namespace {

using engines = std::vector<std::shared_ptr<xlObjects>>;

// One call per set, each in its own task; one error slot per set.
std::vector<Error> forEachSet(const engines& sets, const std::function<Error(xlObjects&)>& fn) {
    // The group is sized to the sets and each task is given its set's index, so slot i of the
    // returned vector belongs to sets[i]. The undo below depends on that match.
    errgroup::Group g(sets.size());
    for (size_t i = 0; i < sets.size(); i++) {
        // The index is captured by value because the loop moves on while the task runs. Capturing
        // fn and sets by reference is fine, since Wait joins the tasks before this function
        // returns.
        g.Go([&, i] { return fn(*sets[i]); }, i);
    }
    return g.Wait();
}

// The sets whose slot holds no error undo their part; results dropped.
void undoOnSucceededSets(const engines& sets, const std::vector<Error>& errs,
                         const std::function<Error(xlObjects&)>& undo) {
    errgroup::Group g(sets.size());
    for (size_t i = 0; i < sets.size() && i < errs.size(); i++) {
        // A set that reported an error is left alone: with results ok, error, ok the undo runs on
        // sets 0 and 2 and skips set 1.
        if (errs[i]) continue;
        g.Go([&, i] { return undo(*sets[i]); }, i);
    }
    (void)g.Wait();
}

// The first error in set order, not the one that happened first in time. An empty vector or one
// without errors gives an empty Error.
Error firstError(const std::vector<Error>& errs) {
    for (const auto& err : errs) {
        if (err) return err;
    }
    return {};
}

// The undo runs under a fresh Context instead of the request's, so it does not depend on the state
// of the call that failed.
void undoMakeBucketSets(const std::string& bucket, const engines& sets, const std::vector<Error>& errs) {
    undoOnSucceededSets(sets, errs, [&](xlObjects& xl) { return xl.DeleteBucket(Context(), bucket); });
}

// The reverse of undoMakeBucketSets: sets that had already dropped the bucket make it again, so
// the bucket is once more present beside the sets that failed. It restores the bucket itself, not
// any content.
void undoDeleteBucketSets(const std::string& bucket, const engines& sets, const std::vector<Error>& errs) {
    undoOnSucceededSets(sets, errs, [&](xlObjects& xl) { return xl.MakeBucketWithLocation(Context(), bucket, ""); });
}

}  // namespace

// ---- buckets ----------------------------------------------------------------------------

Error xlSets::MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) {
    // The bucket is made on all sets because an object's set is chosen by its name, so any set may
    // later be asked to hold an object of this bucket.
    auto errs = forEachSet(sets, [&](xlObjects& xl) { return xl.MakeBucketWithLocation(ctx, bucket, location); });
    Error err = firstError(errs);
    // Only a lost write quorum as the first error starts the undo. Any other error goes back to
    // the caller with the sets left as they are.
    if (err && err.As<InsufficientWriteQuorum>()) undoMakeBucketSets(bucket, sets, errs);
    return err;
}

Error xlSets::DeleteBucket(const Context& ctx, const std::string& bucket) {
    auto errs = forEachSet(sets, [&](xlObjects& xl) { return xl.DeleteBucket(ctx, bucket); });
    Error err = firstError(errs);
    if (err) {
        if (err.As<InsufficientWriteQuorum>()) undoDeleteBucketSets(bucket, sets, errs);
        return err;
    }
    // Reached only once no set reported an error, so a bucket whose delete failed keeps its
    // metadata. The cleanup gets the whole sets layer, not one set.
    cleanUpBucketMetadata(ctx, bucket, *this);
    return {};
}

Result<BucketInfo> xlSets::GetBucketInfo(const Context& ctx, const std::string& bucket) {
    // MakeBucketWithLocation puts the bucket on all sets, so the answer of one is enough. The
    // bucket name is hashed here where the object calls hash the object name.
    return getHashedSet(bucket).GetBucketInfo(ctx, bucket);
}

Result<std::vector<BucketInfo>> xlSets::ListBuckets(const Context& ctx) {
    // One set is asked and nothing is merged, because buckets are made on all sets and merging
    // would only repeat them.
    return getHashedSet("").ListBuckets(ctx);
}

Error xlSets::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                              const std::shared_ptr<const policy::Policy>& p) {
    // Must come before the dereference below; a null policy is an argument error and does not mean
    // removal, which is DeleteBucketPolicy.
    if (!p) return errInvalidArguments;
    return savePolicyConfig(ctx, *this, bucket, *p);
}

Result<std::shared_ptr<const policy::Policy>> xlSets::GetBucketPolicy(const Context&, const std::string& bucket) {
    auto p = getPolicyConfig(*this, bucket);
    if (!p.ok()) return p.err();
    // The parsed policy is moved to the heap as const, so callers can share it but not change it.
    return std::make_shared<const policy::Policy>(std::move(*p));
}

Error xlSets::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
    return removePolicyConfig(ctx, *this, bucket);
}

// ---- objects ----------------------------------------------------------------------------

Result<std::unique_ptr<GetObjectReader>> xlSets::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                const std::string& object,
                                                                const HTTPRangeSpec* rs, const http::Header& h,
                                                                LockType lockType, const ObjectOptions& opts) {
    // The object name alone picks the set; the bucket plays no part. All calls on one object must
    // hash the same string, or a read would look in a set other than the one PutObject wrote to.
    return getHashedSet(object).GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts);
}

Error xlSets::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                        int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                        const ObjectOptions& opts) {
    return getHashedSet(object).GetObject(ctx, bucket, object, startOffset, length, writer, etag, opts);
}

Result<ObjectInfo> xlSets::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts) {
    return getHashedSet(object).GetObjectInfo(ctx, bucket, object, opts);
}

Result<ObjectInfo> xlSets::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                     PutObjReader& data, const ObjectOptions& opts) {
    return getHashedSet(object).PutObject(ctx, bucket, object, data, opts);
}

Error xlSets::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) {
    return getHashedSet(object).DeleteObject(ctx, bucket, object);
}

// Groups the names by set so that each set gets a single bulk call, then scatters the results back
// into the caller's order. With a and c in set 1 and b in set 0, the groups are {b:1} and {a:0,
// c:2}, and the second error from set 1 lands in errs[2].
DeleteObjectsResult xlSets::DeleteObjects(const Context& ctx, const std::string& bucket,
                                          const std::vector<std::string>& objects) {
    struct delObj {
        int setIndex;
        size_t origIndex;
        std::string name;
    };
    // One slot per requested name, empty until its set reports an error. A name given twice keeps
    // two slots, since each occurrence carries its own origIndex.
    std::vector<Error> errs(objects.size());
    std::map<int, std::vector<delObj>> groups;
    for (size_t k = 0; k < objects.size(); k++) {
        const int idx = getHashedSetIndex(objects[k]);
        groups[idx].push_back(delObj{idx, k, objects[k]});
    }
    // The sets are called one after another in ascending index, unlike the bucket calls, which run
    // in parallel.
    for (const auto& [idx, group] : groups) {
        std::vector<std::string> names;
        names.reserve(group.size());
        for (const auto& o : group) names.push_back(o.name);
        // All names of a group hash to the same index, so the first one is enough to find the set.
        auto r = getHashedSet(group.front().name).DeleteObjects(ctx, bucket, names);
        // An error of the whole call ends the operation with an empty list. Groups earlier in the
        // map have already run by then; later ones have not.
        if (r.err) return {{}, r.err};
        // The names were sent in group order, so result m belongs to group[m], and origIndex leads
        // back to the caller's position.
        for (size_t m = 0; m < group.size() && m < r.errs.size(); m++) errs[group[m].origIndex] = r.errs[m];
    }
    return {std::move(errs), {}};
}

// Takes one of two ways: a metadata-only change of an object onto itself is done in place under a
// lock, and everything else is a full write of the source data into the destination's set.
Result<ObjectInfo> xlSets::CopyObject(const Context& ctx, const std::string& srcBucket,
                                      const std::string& srcObject, const std::string& destBucket,
                                      const std::string& destObject, ObjectInfo& srcInfo,
                                      const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) {
    xlObjects& srcSet = getHashedSet(srcObject);
    xlObjects& destSet = getHashedSet(destObject);
    const bool cpSrcDstSame = pathJoin(srcBucket, srcObject) == pathJoin(destBucket, destObject);

    // The write lock in every case, a same-object rewrite of the data too:
    // its set-aside and commit must never be seen half-way by a reader. The
    // caller reads a same-object source without a lock of its own. A copy
    // of the data takes it in putObject, for its commit only.
    if (cpSrcDstSame && srcInfo.metadataOnly) {
        auto lk = destSet.nsMutex->NewNSLock(ctx, destBucket, destObject);
        if (Error err = lk->GetLock(objectLockTimeout)) return err;
        // Created only after GetLock succeeded, so a lock that was never obtained is not released.
        // It then covers every return from the copy.
        auto unlock = makeScopeGuard([&] { lk->Unlock(); });
        return srcSet.CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, dstOpts);
    }
    // A metadata-only request with a different destination arrives here too, since the destination
    // has no data yet, so a source reader is needed in that case as well.
    if (!srcInfo.PutObjReader) return errInvalidArguments;
    // Fresh options: only the encryption setting is taken from dstOpts. The metadata comes from
    // srcInfo, so the caller must have put the destination's final metadata there before the call.
    ObjectOptions putOpts;
    putOpts.ServerSideEncryption = dstOpts.ServerSideEncryption;
    putOpts.UserDefined = srcInfo.UserDefined;
    return destSet.putObject(ctx, destBucket, destObject, *srcInfo.PutObjReader, putOpts);
}

// ---- multipart uploads ---------------------------------------------------------------------

Result<ListMultipartsInfo> xlSets::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                        const std::string& prefix, const std::string& keyMarker,
                                                        const std::string& uploadIDMarker,
                                                        const std::string& delimiter, int maxUploads) {
    if (Error err = checkListMultipartArgs(ctx, bucket, prefix, keyMarker, uploadIDMarker, delimiter, *this)) {
        return err;
    }
    // Uploads live in the set of their object's name: every set may hold
    // some under the prefix.
    std::vector<MultipartInfo> uploads;
    for (const auto& set : sets) {
        auto got = set->collectMultipartUploads(ctx, bucket, prefix);
        // One failing set fails the whole listing, so a caller never takes a partial list for a
        // complete one.
        if (!got.ok()) return got.err();
        uploads.insert(uploads.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }
    // Markers, delimiter and limit are applied only to the merged list. With uploads a and d in
    // one set and b in another, neither set could tell by itself what belongs on a page of two.
    return pageMultipartUploads(std::move(uploads), prefix, keyMarker, uploadIDMarker, delimiter, maxUploads);
}

Result<std::string> xlSets::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const ObjectOptions& opts) {
    // The upload is placed by object name, and the part, list, abort and complete calls hash that
    // same name, so they find it without the upload ID taking part in the routing.
    return getHashedSet(object).NewMultipartUpload(ctx, bucket, object, opts);
}

Result<PartInfo> xlSets::CopyObjectPart(const Context& ctx, const std::string&, const std::string&,
                                        const std::string& destBucket, const std::string& destObject,
                                        const std::string& uploadID, int partID, int64_t, int64_t,
                                        ObjectInfo& srcInfo, const ObjectOptions&, const ObjectOptions& dstOpts) {
    // The source names, offset and length are unnamed and unused here; the bytes come from
    // srcInfo.Reader alone, which must therefore already yield just the wanted range.
    if (!srcInfo.Reader) return errInvalidArguments;
    auto data = NewPutObjReader(srcInfo.Reader);
    return getHashedSet(destObject).PutObjectPart(ctx, destBucket, destObject, uploadID, partID, *data, dstOpts);
}

Result<PartInfo> xlSets::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const std::string& uploadID, int partID, PutObjReader& data,
                                       const ObjectOptions& opts) {
    return getHashedSet(object).PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts);
}

Result<ListPartsInfo> xlSets::ListObjectParts(const Context& ctx, const std::string& bucket,
                                              const std::string& object, const std::string& uploadID,
                                              int partNumberMarker, int maxParts, const ObjectOptions& opts) {
    return getHashedSet(object).ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts, opts);
}

Error xlSets::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID) {
    return getHashedSet(object).AbortMultipartUpload(ctx, bucket, object, uploadID);
}

Result<ObjectInfo> xlSets::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const std::string& uploadID,
                                                   const CompletedParts& uploadedParts, const ObjectOptions& opts) {
    // The finished object stays in the set that took its parts, which is also where GetObject will
    // look for that name.
    return getHashedSet(object).CompleteMultipartUpload(ctx, bucket, object, uploadID, uploadedParts, opts);
}

}  // namespace vorex
