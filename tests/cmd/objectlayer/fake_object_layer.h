// An ObjectLayer for tests: every operation answers NotImplemented unless the
// test installs a hook; DeleteObject calls are recorded.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"

namespace vorex::objtest {

// Several defaults are successes: without hooks GetBucketInfo finds any bucket, DeleteObject
// succeeds, StorageInfo comes back empty and Shutdown reports no error. Code under test therefore
// gets past its bucket check and its deletions without any set-up. The hooks and the log are plain
// public members with no lock, so a test sets the hooks before it starts calling and must not
// delete from two threads at once.
class FakeObjectLayer : public ObjectLayer {
public:
    // An empty std::function tests false, which is how the overrides tell an installed hook from a
    // missing one and fall back to their default.
    std::function<Result<BucketInfo>(const std::string&)> getBucketInfo;
    // Chooses the error that DeleteObject returns. It runs after the call has been recorded, so a
    // failing hook still leaves its entry in the log.
    std::function<Error(const std::string&, const std::string&)> deleteObject;
    // Arguments arrive as bucket, prefix, marker, delimiter, maxKeys. The four strings share one
    // type, so a hook that mixes up two of them still compiles.
    std::function<Result<ListObjectsInfo>(const std::string&, const std::string&, const std::string&,
                                          const std::string&, int)>
        listObjects;
    // Entries keep the order of the calls, repeats included, so a test can check a sequence by
    // index. Nothing in the class clears the list.
    std::vector<std::pair<std::string, std::string>> deleted;  // (bucket, object) of every DeleteObject

    Error MakeBucketWithLocation(const Context&, const std::string&, const std::string&) override {
        return NotImplemented();
    }
    Result<BucketInfo> GetBucketInfo(const Context&, const std::string& bucket) override {
        if (getBucketInfo) return getBucketInfo(bucket);
        // Echoes the name back with a default Time, so every bucket seems to exist. To play a
        // missing bucket, a test installs a hook that returns an error.
        return BucketInfo{bucket, Time{}};
    }
    Result<std::vector<BucketInfo>> ListBuckets(const Context&) override { return NotImplemented(); }
    // Fails although DeleteObject succeeds by default, and leaves no entry in the log.
    Error DeleteBucket(const Context&, const std::string&) override { return NotImplemented(); }

    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context&, const std::string&,
                                                            const std::string&, const HTTPRangeSpec*,
                                                            const http::Header&, LockType,
                                                            const ObjectOptions&) override {
        return NotImplemented();
    }
    Error GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t, io::Writer&,
                    const std::string&, const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<ObjectInfo> GetObjectInfo(const Context&, const std::string&, const std::string&,
                                     const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<ObjectInfo> PutObject(const Context&, const std::string&, const std::string&, PutObjReader&,
                                 const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<ObjectInfo> CopyObject(const Context&, const std::string&, const std::string&, const std::string&,
                                  const std::string&, ObjectInfo&, const ObjectOptions&,
                                  const ObjectOptions&) override {
        return NotImplemented();
    }
    Error DeleteObject(const Context&, const std::string& bucket, const std::string& object) override {
        // Recording comes first, so the log holds attempts and not just successes. If a hook fails
        // the second of three deletions, the log has two entries when the caller stops there and
        // three when it carries on.
        deleted.emplace_back(bucket, object);
        if (deleteObject) return deleteObject(bucket, object);
        return {};
    }
    DeleteObjectsResult DeleteObjects(const Context&, const std::string&,
                                      const std::vector<std::string>&) override {
        // The error goes in the second field and the first stays empty. The names passed in are
        // not added to the log, so a test of bulk deletion cannot look for them there.
        return {{}, NotImplemented()};
    }

    Result<ListObjectsInfo> ListObjects(const Context&, const std::string& bucket, const std::string& prefix,
                                        const std::string& marker, const std::string& delimiter,
                                        int maxKeys) override {
        // The hook's answer goes back unchanged, so a hook that plays several pages has to honour
        // marker and maxKeys itself.
        if (listObjects) return listObjects(bucket, prefix, marker, delimiter, maxKeys);
        return NotImplemented();
    }
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int maxKeys, bool,
                                            const std::string& startAfter) override {
        // Passing *this gives the helper this same fake to list from, hook included. The unnamed
        // bool is dropped, so its value has no effect on the answer.
        return listObjectsV2ViaV1(*this, ctx, bucket, prefix, continuationToken, delimiter, maxKeys,
                                  startAfter);
    }

    // The multipart calls from here to CompleteMultipartUpload have no hook. A test that needs one
    // of them to succeed has to override it in a subclass.
    Result<ListMultipartsInfo> ListMultipartUploads(const Context&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&, int) override {
        return NotImplemented();
    }
    Result<std::string> NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                           const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<PartInfo> CopyObjectPart(const Context&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&, int, int64_t,
                                    int64_t, ObjectInfo&, const ObjectOptions&,
                                    const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<PartInfo> PutObjectPart(const Context&, const std::string&, const std::string&, const std::string&,
                                   int, PutObjReader&, const ObjectOptions&) override {
        return NotImplemented();
    }
    Result<ListPartsInfo> ListObjectParts(const Context&, const std::string&, const std::string&,
                                          const std::string&, int, int, const ObjectOptions&) override {
        return NotImplemented();
    }
    Error AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                               const std::string&) override {
        return NotImplemented();
    }
    Result<ObjectInfo> CompleteMultipartUpload(const Context&, const std::string&, const std::string&,
                                               const std::string&, const CompletedParts&,
                                               const ObjectOptions&) override {
        return NotImplemented();
    }

    Error ReloadFormat(const Context&, bool) override { return NotImplemented(); }
    // Heal results carry their error in a field beside an empty item, so callers must look at that
    // field and cannot test the value as they would a Result.
    HealItemResult HealFormat(const Context&, bool) override { return {{}, NotImplemented()}; }
    HealItemResult HealBucket(const Context&, const std::string&, bool, bool) override {
        return {{}, NotImplemented()};
    }
    HealItemResult HealObject(const Context&, const std::string&, const std::string&, bool, bool,
                              vadmin::HealScanMode) override {
        return {{}, NotImplemented()};
    }
    Result<std::vector<BucketInfo>> ListBucketsHeal(const Context&) override { return NotImplemented(); }
    Result<ListObjectsInfo> ListObjectsHeal(const Context&, const std::string&, const std::string&,
                                            const std::string&, const std::string&, int) override {
        return NotImplemented();
    }
    Error HealObjects(const Context&, const std::string&, const std::string&, const HealObjectFn&) override {
        return NotImplemented();
    }

    Error SetBucketPolicy(const Context&, const std::string&,
                          const std::shared_ptr<const policy::Policy>&) override {
        return NotImplemented();
    }
    Result<std::shared_ptr<const policy::Policy>> GetBucketPolicy(const Context&,
                                                                  const std::string&) override {
        return NotImplemented();
    }
    Error DeleteBucketPolicy(const Context&, const std::string&) override { return NotImplemented(); }

    ::vorex::StorageInfo StorageInfo(const Context&) override { return {}; }
    // Succeeds without changing any state, so the fake goes on answering as before afterwards.
    Error Shutdown(const Context&) override { return {}; }

    // The four feature answers are fixed at true, so code that asks first takes its supported
    // path. It may still meet NotImplemented further on, for example from PutObject.
    bool IsNotificationSupported() override { return true; }
    bool IsListenBucketSupported() override { return true; }
    bool IsEncryptionSupported() override { return true; }
    bool IsCompressionSupported() override { return true; }
};

}  // namespace vorex::objtest
