// fsMetaMemo: object information read from metadata files, remembered with
// the status the files had, so that a file whose status has not changed
// since is not opened, locked and read again. A lookup costs the caller one
// stat of each file instead of an open, a lock, a read and a close.
//
// Why a status can stand for the content: every write, truncation or
// rename onto a path, and every change of a file's status, gives the file a
// new change time (ctime), which the caller cannot set. Two states of one
// file with the same inode, size, modification and change times are the
// same bytes, provided the second change did not fall into the clock tick
// of the first: file-system time stamps are coarse (a few milliseconds, a
// second or two on some file systems). So an entry is taken only for files
// whose change time lies at least `settle` before the time of the
// remembering; any later change then stamps a different time. A clock that
// steps back by more than that between two writes, landing the second on
// the first one's exact time stamp with the same size, is what this cannot
// see.
//
// The memo holds a fixed number of entries, one per hash slot of the key; a
// new key takes the slot of the one it meets. Nothing ever needs an entry:
// a miss only costs the general read.
//
// Thread safety: safe from any number of tasks; each stripe of slots has its
// own mutex, held only to compare and copy a slot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// How long a metadata file must have been left alone before it is remembered.
inline constexpr Duration fsMetaSettleTime = std::chrono::seconds(2);

// The part of a file's status that tells whether it changed.
struct fileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t modNs = 0;
    int64_t changeNs = 0;
    bool operator==(const fileIdentity&) const = default;
};
fileIdentity identityOf(const FileStat& st);

class fsMetaMemo {
public:
    // `settle` of zero or less remembers nothing. `now` is the time the file
    // system stamps files with; empty: the real clock.
    explicit fsMetaMemo(Duration settle = fsMetaSettleTime, std::function<Time()> now = {}, size_t slots = 4096);

    bool enabled() const { return settle_ > Duration::zero(); }
    // The information remembered for `key` when it was remembered with the
    // file status `id`: the fields of the data file left unset
    // (setObjectFileInfo).
    std::optional<ObjectInfo> find(const std::string& key, const fileIdentity& id) const;
    // Remembers `info` for `key` with the status `st` of the file it stands
    // for, taken before the file was read, when the status's change time
    // lies `settle` in the past; otherwise forgets what `key` had.
    void remember(const std::string& key, const FileStat& st, const ObjectInfo& info);
    void forget(const std::string& key);

private:
    struct slot {
        std::string key;
        fileIdentity id;
        std::shared_ptr<const ObjectInfo> info;  // null: an empty slot
    };
    static constexpr size_t stripes = 64;
    size_t slotOf(const std::string& key) const;
    std::mutex& stripeOf(size_t slot) const { return mu_[slot % stripes]; }

    const Duration settle_;
    const std::function<Time()> now_;
    mutable std::array<std::mutex, stripes> mu_;
    std::vector<slot> slots_;  // each guarded by its stripe's mutex
};

}  // namespace vorex
