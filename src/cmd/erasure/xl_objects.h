// xlObjects: the object engine of one erasure set.
//
// This header holds the set's record and the operations every other
// operation of the set builds on: shutdown, storage information, the
// rotating order of single-drive reads and the existence test of an object
// and of its parents. The object, bucket, multipart and heal operations of
// the set are declared with the record and live in their own files.
//
// Thread safety: an xlObjects is passed by value and all its members are
// shared handles; every operation may run concurrently. `getDisks` is asked
// anew by every operation, so reconnected or replaced drives count at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/bpool/bpool.h"

namespace vorex {

class nsLockMap;

struct xlObjects {
    // The namespace lock map shared by every set of the deployment.
    std::shared_ptr<nsLockMap> nsMutex;
    // The set's current drive slots, in the set's drive order.
    std::function<StorageDisks()> getDisks;
    // The encode-buffer pool shared by every set.
    std::shared_ptr<bpool::BytePoolCap> bp;

    // Closes every present drive; always succeeds.
    Error Shutdown(const Context& ctx) const;
    // getStorageInfo of the current drives.
    ::vorex::StorageInfo StorageInfo(const Context& ctx) const;
    // The set's drive slots in an order rotated by the current time, empty
    // slots kept: callers that need one answer take the first drive that
    // answers, so single-drive reads spread over the set.
    StorageDisks getLoadBalancedDisks() const;
    // True when a read quorum (half the slots) of drives has a non-empty
    // xl.json under the path. Drives that are absent or offline do not count
    // either way.
    bool isObject(const std::string& bucket, const std::string& prefix) const;
    // True when the parent path or one of its ancestors is an object.
    bool parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent) const;
};

struct DisksInfo {
    std::vector<DiskInfo> disksInfo;  // empty entries for offline drives
    int onlineDisks = 0;
    int offlineDisks = 0;
};
// Asks every present drive for its space. An error from offlineDiskErrors
// counts the drive offline, any other still online with zero figures.
DisksInfo getDisksInfo(const StorageDisks& disks);

// The parity counts of the two storage classes, 0 where unset; the
// configuration supplies them.
struct StorageClassParity {
    int standard = 0;
    int reducedRedundancy = 0;
};
// Raw drive bytes summed over the drives that report a size, and the
// online/offline counts. All zero when no drive reports a size.
::vorex::StorageInfo getStorageInfo(const StorageDisks& disks, const StorageClassParity& sc = {});

}  // namespace vorex
