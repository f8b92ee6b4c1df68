// What the multipart operations of one erasure set share beyond xlObjects'
// own members: the lock of an upload, the upload-ID check, the metadata
// commit and the errors a part stat passes over.
//
// An upload lives in systemMultipartVolume as {sha}/{uploadID} (getUploadIDDir)
// on every drive: "xl.json" (an xlMetaV1 whose parts are the recorded parts)
// and one shard file "part.N" per part, N the client's part number. New
// uploads and rewritten metadata are staged in systemTmpVolume and renamed in.
//
// Locks: an upload is locked on (systemMultipartVolume, {sha}/{uploadID}), a
// name the stale-upload clean-up can form from what it finds on a drive.
// Completion takes the object's write lock before the upload's; nothing
// takes them the other way round.
//
// Thread safety: plain functions; the drive work runs one task per drive.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

// Ignored, in this order, while a part stat asks drive after drive.
inline const std::vector<Error> partStatIgnoredErrors = {
    errDiskNotFound,  errFaultyDisk,       errFaultyRemoteDisk, errDiskAccessDenied,
    errVolumeNotFound, errFileNotFound, errFileAccessDenied, errCorruptedFormat};

// True for the canonical text of a UUID (36 lower-case characters), the only
// form this set hands out; anything else names no upload and must never
// reach a drive path.
bool isUploadIDWellFormed(const std::string& uploadID);

// A lock instance on the upload directory {sha}/{uploadID}.
std::unique_ptr<RWLocker> newUploadLock(const Context& ctx, const xlObjects& xl, const std::string& uploadDir);

struct [[nodiscard]] UploadMeta {
    XLMetadataReads reads;     // one copy per slot of the drives asked
    OnlineDisks online;        // the slots holding the newest copy
    xlMetaV1 meta;             // the newest copy in quorum
    int writeQuorum = 0;       // its data count + 1
    Error err;
};
// The metadata of the upload directory as a write quorum of `disks` holds
// it. Errors: no quorum of valid copies, or fewer than the write quorum of
// drives answering (InsufficientWriteQuorum), both mapped with `bucket` and
// `object`; the choice of the copy in quorum, unmapped.
UploadMeta readUploadMeta(const Context& ctx, const xlObjects& xl, const StorageDisks& disks,
                          const std::string& uploadIDPath, const std::string& bucket, const std::string& object);

struct [[nodiscard]] CommitResult {
    StorageDisks disks;  // the slots whose rename failed are emptied
    Error err;           // reduced under the write quorum
};
// Moves srcPrefix/xl.json of srcVolume to dstPrefix/xl.json of dstVolume on
// every present slot, then removes the emptied staging directory. Failures
// are logged; objectIgnoredErrors do not count against the quorum.
CommitResult commitXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& srcVolume,
                              const std::string& srcPrefix, const std::string& dstVolume,
                              const std::string& dstPrefix, int writeQuorum);

// A part encoded into the temporary area that waits for its commit: the
// rename of its shard files into the upload and its entry in the upload's
// metadata. Filled by the part upload; `err` and `info` by the round that
// commits it.
struct stagedPart {
    int partID = 0;
    std::string partName;     // "part.N"
    std::string tmpPartPath;  // {staging UUID}/part.N in systemTmpVolume
    // Where the round sets an earlier copy of the number aside, in
    // systemTmpVolume beside tmpPartPath, until the part's commit.
    std::string previousPath;
    StorageDisks disks;       // the drives holding its shards, in shard order
    std::vector<std::vector<uint8_t>> sums;  // per slot, the writer's whole-file digest (may be empty)
    std::string etag;
    int64_t size = 0;
    int64_t actualSize = 0;
    int writeQuorum = 0;

    // Filled by the round: the drives that set an earlier copy aside (as
    // `disks` was then, slot by slot), and the slots whose metadata commit
    // took the part.
    StorageDisks setAsideOn;
    StorageDisks committedOn;

    Error err;
    PartInfo info;
};

// The parts of each upload that wait in this process for their commit.
// Parts finish encoding side by side while the commits are serial (the
// upload's write lock, then syncs on every drive), so whoever finds no
// commit running leads a round: it takes the upload's write lock, then every
// part queued by that moment (one per part number; a later copy of a number
// waits for the next round), renames them in side by side and writes the
// upload's metadata once for all of them. A part is answered only after a
// metadata write that lists it reached its quorum, or with the error that
// kept it out. When the round ends, the first part still queued leads the
// next one.
//
// Thread safety: shared by every task; its sections are short and never
// span drive work.
class partCommitTable {
public:
    // The process's table.
    static partCommitTable& process();

    // Queues `part` for the upload `key` (unique per set and upload) and
    // returns once a round has committed it or failed it. A leading part
    // runs `round`, outside the table's lock; the round calls `take` once
    // (when it holds the upload's lock) for the parts it commits, in queue
    // order, and gives each of them an empty err and its info, or an error.
    // A taken part that the round leaves alone (it threw) gets an error.
    using TakeParts = std::function<std::vector<stagedPart*>()>;
    void Commit(const std::string& key, stagedPart& part, const std::function<void(const TakeParts&)>& round);

private:
    friend struct PartCommitTableTestPeer;
    struct waiter {
        stagedPart* part;
        bool lead = false;  // guarded by mu_
        bool done = false;  // guarded by mu_
    };
    struct queue {
        std::condition_variable cv;  // waits under mu_
        std::deque<waiter*> queued;  // guarded by mu_
        bool leading = false;        // guarded by mu_: a round runs or is about to
    };
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<queue>> queues_;  // guarded by mu_
};

}  // namespace vorex
