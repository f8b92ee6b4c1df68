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

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/nslock/namespace_lock.h"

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

}  // namespace vorex
