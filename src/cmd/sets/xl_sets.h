// xlSets: the object layer of the erasure backend. A fixed number of erasure
// sets, each a fixed number of drive slots with one engine (xlObjects) over
// them; objects are spread over the sets by a hash of their name, buckets
// exist on every set, and listings merge the sorted walks of every drive of
// every set.
//
// Drive slots are filled at construction (until half of the endpoints are
// connected) and refilled by the reconnection loop, which runs in its own
// task every `reconnectInterval` until the service stop signal is raised, a
// value arrives on `disksConnectDoneCh`, or the sets are destroyed. A drive
// handle that leaves its slot (replaced by a new connection, or not taken
// into a rebuilt table) is closed.
//
// Thread safety: every operation may run on many request tasks at once. The
// slots and the reference format are guarded by `xlDisksMu` (shared by the
// engines' drive snapshots); set count, drives per set, endpoints and the
// distribution algorithm never change. Destroying the sets stops the
// reconnection loop and waits for it; no operation may be running then.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/erasure/xl_heal_queue.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/objectlayer/tree_walk_pool.h"
#include "cmd/sets/format_xl.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/storage/storage_interface.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/tree_walk_iter.h"

namespace vorex {

class nsLockMap;

// The set of a name: the CRC-32 (IEEE) of its bytes modulo `cardinality`;
// -1 for a cardinality of 0 or less.
int crcHashMod(std::string_view key, int cardinality);

// The drive slots of every set: one list per set, drivesPerSet slots each.
struct setsStorageAPI : std::vector<StorageDisks> {
    using vector::vector;
    // Closes every drive present in any slot; always succeeds.
    Error Close() const;
};

// One drive's walk with a one-entry push-back. The walk hands its entries
// over in batches; Pop takes them one by one. Used by one request at a time.
struct FileInfoCh {
    WalkBatchResults Ch;
    FileInfo Prev;       // the last entry taken or pushed back
    bool Valid = false;  // Prev holds a pushed-back entry not yet taken again
    std::vector<FileInfo> batch;  // received from Ch; the entries from `next` on are not taken yet
    size_t next = 0;

    // The pushed-back entry, else the next of the walk; false once the walk
    // is exhausted (Prev is then the empty entry).
    std::pair<FileInfo, bool> Pop();
    void Push(FileInfo fi);
    // Pop that leaves the entry in Prev instead of copying it out: true and
    // Valid set when there is one (Push of Prev is then a no-op), false once
    // the walk is exhausted.
    bool Peek();
};

// The least name over the walks, counted over the walks that report it with
// the same modification time (those entries are consumed, the others pushed
// back); returned once the count reaches the entry's own quorum (its Quorum
// when not 0, else `readQuorum`). A negative read quorum returns the least
// entry at once. False when every walk is exhausted.
std::pair<FileInfo, bool> leastEntry(std::vector<FileInfoCh>& entryChs, int readQuorum);

struct [[nodiscard]] mergedEntries {
    std::vector<FileInfo> entries;
    bool more = false;  // the walks hold more entries than the page took
};
// Up to `maxKeys` entries in name order. When the page is full, the entry
// taken beyond it goes back onto exactly the walks that gave it.
mergedEntries mergeEntriesCh(std::vector<FileInfoCh>& entryChs, int maxKeys, int readQuorum);

// The directory lister of the heal walk over every drive of every set: the
// sorted union of the drives' listings, filtered by the entry prefix.
ListDirFunc listDirSetsFactory(const Context& ctx, const std::vector<std::shared_ptr<xlObjects>>& sets);

// A drive of an endpoint with its stored format; the drive is closed when
// its format cannot be read.
struct [[nodiscard]] connectedDisk {
    std::shared_ptr<StorageAPI> disk;
    std::shared_ptr<formatXLV3> format;
    Error err;
};
connectedDisk connectEndpoint(const Endpoint& endpoint, const StorageAPIFactory& newStorage);

struct [[nodiscard]] diskIndex {
    int setIndex = 0;
    int diskIndex = 0;
    Error err;
};
// Where the reference places the drive of `format`: its check against the
// reference fails (set 0, slot 0 and that error), it carries the offline
// marker ("diskID: %s is offline") or an uuid the reference does not list
// ("diskID: %s not found"; both -1, -1).
diskIndex findDiskIndex(const formatXLV3& reference, const formatXLV3& format);

// What the sets take from their surroundings; the defaults are the process's.
struct xlSetsOptions {
    // Opens the drive of an endpoint; empty: newStorageAPI with `remote`.
    StorageAPIFactory newStorage;
    StorageRESTClientOptions remote;
    // Drives the reconnection ticker and the start-time pauses; null: realClock().
    Clock* clock = nullptr;
    Duration reconnectInterval = std::chrono::seconds(10);
    // The pause after every start-time connection pass.
    Duration connectPause = std::chrono::milliseconds(500);
    // How long a page's walk stays parked for the next page.
    Duration mergeLookupTimeout = globalMergeLookupTimeout;
    // Every set deletes multipart uploads left untouched longer than the
    // expiry, once per interval of `clock`.
    Duration multipartCleanupInterval = std::chrono::hours(24);
    Duration multipartExpiry = std::chrono::hours(72);
    // The process-wide stop signal; null: the loop and the clean-ups end with
    // the sets.
    std::shared_ptr<Signal> serviceDone;
    // The namespace lock map of every set; null: a new one (distributed when
    // isDistributedErasure is set).
    std::shared_ptr<nsLockMap> nsMutex;
    // Logs connection failures once per endpoint and text; empty: printEndpointError.
    EndpointErrorLogger logEndpointError;
    // With a value, the objects a write or read finds short of drives are
    // healed soon by a queue of the sets (HealObject, removal on), and again
    // whenever a drive connects; without, they wait for the sweeps.
    std::optional<healQueueOptions> healSoon;
    // Called by the reconnection loop (never under a lock of the sets) when
    // a local drive answers without a format: an empty drive put in place
    // of a lost one, which a format heal takes into its set. Empty: nothing.
    std::function<void()> unformattedDriveFound;
};

class xlSets final : public ObjectLayer {
public:
    ~xlSets() override;
    xlSets(const xlSets&) = delete;
    xlSets& operator=(const xlSets&) = delete;

    // ---- construction and drives (xl_sets.cpp)
    // The function that snapshots set `setIndex`'s slots (the engine's getDisks).
    std::function<StorageDisks()> GetDisks(int setIndex) const;
    // True when a slot holds an online drive of the endpoint.
    bool isConnected(const Endpoint& endpoint) const;
    // One reconnection pass over every endpoint not connected.
    void connectDisks();
    // The reconnection loop; returns on the stop signal, a value on
    // disksConnectDoneCh, or the destruction of the sets.
    void monitorAndConnectEndpoints(Duration interval);
    // New slots for `reference` from drives and their formats (same order).
    // A present drive that finds no slot is closed.
    setsStorageAPI reInitDisks(const formatXLV3& reference, const StorageDisks& disks,
                               const formatXLList& formats) const;
    // The engine of a name's set.
    xlObjects& getHashedSet(std::string_view input) const;
    int getHashedSetIndex(std::string_view input) const;

    ::vorex::StorageInfo StorageInfo(const Context& ctx) override;
    Error Shutdown(const Context& ctx) override;

    // ---- buckets and objects (xl_sets_objects.cpp)
    Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                 const std::string& location) override;
    Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
    Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
    Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
    Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                            const std::string& object,
                                                            const HTTPRangeSpec* rs, const http::Header& h,
                                                            LockType lockType,
                                                            const ObjectOptions& opts) override;
    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                    int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                    const ObjectOptions& opts) override;
    Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const ObjectOptions& opts) override;
    Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                 PutObjReader& data, const ObjectOptions& opts) override;
    // Every copy holds the destination's write lock, a copy onto itself
    // too: the caller reads a same-object source without a lock.
    Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket,
                                  const std::string& srcObject, const std::string& destBucket,
                                  const std::string& destObject, ObjectInfo& srcInfo,
                                  const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
    DeleteObjectsResult DeleteObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<std::string>& objects) override;
    Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& keyMarker,
                                                    const std::string& uploadIDMarker,
                                                    const std::string& delimiter, int maxUploads) override;
    Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                           const std::string& object, const ObjectOptions& opts) override;
    Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                    const std::string& srcObject, const std::string& destBucket,
                                    const std::string& destObject, const std::string& uploadID, int partID,
                                    int64_t startOffset, int64_t length, ObjectInfo& srcInfo,
                                    const ObjectOptions& srcOpts, const ObjectOptions& dstOpts) override;
    Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, int partID, PutObjReader& data,
                                   const ObjectOptions& opts) override;
    Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                          const std::string& object, const std::string& uploadID,
                                          int partNumberMarker, int maxParts,
                                          const ObjectOptions& opts) override;
    Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) override;
    Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                               const std::string& object, const std::string& uploadID,
                                               const CompletedParts& uploadedParts,
                                               const ObjectOptions& opts) override;
    // The bucket's policy document, kept in the meta bucket of the sets themselves.
    Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                          const std::shared_ptr<const policy::Policy>& p) override;
    Result<std::shared_ptr<const policy::Policy>> GetBucketPolicy(const Context& ctx,
                                                                  const std::string& bucket) override;
    Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
    bool IsNotificationSupported() override { return true; }
    bool IsListenBucketSupported() override { return true; }
    bool IsEncryptionSupported() override { return true; }
    bool IsCompressionSupported() override { return true; }

    // ---- listing (xl_sets_listing.cpp)
    // One walk per present drive of every set, in set and slot order; drives
    // whose walk cannot start are left out.
    std::vector<FileInfoCh> startMergeWalks(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            bool recursive, const std::shared_ptr<Signal>& endWalkCh) const;
    Result<ListObjectsInfo> listObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                        const std::string& marker, const std::string& delimiter, int maxKeys,
                                        bool heal);
    // The listing for a delimiter other than "" and "/". The bucket and the
    // prefix are checked first, as on the other path.
    Result<ListObjectsInfo> listObjectsNonSlash(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int maxKeys);
    Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                        const std::string& prefix, const std::string& marker,
                                        const std::string& delimiter, int maxKeys) override;
    Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int maxKeys, bool fetchOwner,
                                            const std::string& startAfter) override;

    // ---- healing: the object heal goes to the object's set, the heal
    // listing is the merged listing with its heal flag (xl_sets_heal.cpp);
    // format heal and reload swap the reference and every slot at once
    // (xl_sets_format_heal.cpp); bucket heal, bucket listing and the object
    // walk span all sets (xl_sets_heal_fanout.cpp). HealFormat answers
    // errNoHealRequired and the drive and quorum failures with the filled
    // item; a bucket heal that a set fails carries the drives seen so far.
    Error ReloadFormat(const Context& ctx, bool dryRun) override;
    HealItemResult HealFormat(const Context& ctx, bool dryRun) override;
    HealItemResult HealBucket(const Context& ctx, const std::string& bucket, bool dryRun, bool remove) override;
    HealItemResult HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              bool dryRun, bool remove, vadmin::HealScanMode scanMode) override;
    Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) override;
    Result<ListObjectsInfo> ListObjectsHeal(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys) override;
    Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                      const HealObjectFn& fn) override;

    // The engine of each set, by set number.
    const std::vector<std::shared_ptr<xlObjects>> sets;
    const EndpointList endpoints;
    const int setCount;
    const int drivesPerSet;
    const std::string distributionAlgo;
    // One value stops the reconnection loop (format reload and heal).
    const std::shared_ptr<Chan<int>> disksConnectDoneCh = MakeChan<int>(0);
    // Parked merged listings.
    MergeWalkPool<FileInfoCh> pool;

    // The reference format (a copy, under xlDisksMu).
    formatXLV3 Format() const;

private:
    friend Result<std::shared_ptr<ObjectLayer>> newXLSets(const EndpointList& endpoints, const formatXLV3& format,
                                                          int setCount, int drivesPerSet,
                                                          const xlSetsOptions& opts);
    friend struct xlSetsTestPeer;

    // What the engines' snapshots and the loop share with the sets.
    struct disksState {
        mutable std::shared_mutex xlDisksMu;
        formatXLV3 format;       // guarded by xlDisksMu
        setsStorageAPI xlDisks;  // guarded by xlDisksMu
    };

    xlSets(const EndpointList& endpoints, const formatXLV3& format, int setCount, int drivesPerSet,
           const xlSetsOptions& opts, std::shared_ptr<disksState> state,
           std::vector<std::shared_ptr<xlObjects>> sets);

    // Start-time passes until half of the endpoints are placed.
    void connectDisksWithQuorum();
    // One pass: places every drive that connects; the number placed.
    int connectPass();
    void startMonitor();
    // One stale-upload clean-up task per set, until serviceDone or the end of the sets.
    void startMultipartCleanup();
    // Stops the reconnection loop, swaps in the reference and the slots made
    // from `disks` and `formats`, closes the old drives and starts a new loop.
    void installFormat(const formatXLV3& reference, StorageDisks disks, formatXLList formats);
    // The drive factory of heal, reload and storage information.
    StorageAPIFactory storageFactory() const;

    const xlSetsOptions opts_;
    Clock& clock_;
    const std::shared_ptr<disksState> state_;
    const EndpointErrorLogger logEndpointError_;
    // Closed by the destructor; the loop watches it beside serviceDone.
    const std::shared_ptr<Chan<int>> closed_ = MakeChan<int>(0);
    std::mutex monitorMu_;
    std::shared_ptr<Signal> monitorDone_;  // guarded by monitorMu_; raised when the loop task ended
    // Stops the clean-up tasks; the destructor waits for them.
    Signal cleanupStop_;
    WaitGroup cleanups_;
    // Serialises installFormat: two reloads may run at once under the shared format lock.
    std::mutex installMu_;
    // The engines' heal queue (opts_.healSoon); null without one.
    std::shared_ptr<healQueue> healSoon_;
    // A pass of the reconnection loop met an unformatted local drive; only
    // that loop (or construction, before it starts) runs passes.
    std::atomic<bool> unformattedLocal_{false};
};

// The sets over the endpoints and the reference format: one engine per set
// over one namespace lock map and one byte pool. Blocks, without a time
// limit, until half of the endpoints are connected; then starts the
// reconnection loop. Never fails.
Result<std::shared_ptr<ObjectLayer>> newXLSets(const EndpointList& endpoints, const formatXLV3& format,
                                               int setCount, int drivesPerSet, const xlSetsOptions& opts = {});

}  // namespace vorex
