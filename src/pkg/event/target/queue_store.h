// Store: the persistent event queue of a target, and QueueStore, its one
// implementation on a directory of "<uuid>.event" files, each holding one
// event record as JSON.
//
// Files are created 0600 in a directory of 0700 (an event names objects,
// requesters and their addresses). Entries are listed oldest first by
// modification time; those of one second keep the finer order of their
// times, then of their names.
//
// Thread safety: Open, Put and Del hold the exclusive lock, Get and List the
// shared one. Get may remove a bad entry under the shared lock: each store
// has exactly one reading task (its target's sender), so two Gets of one
// store never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/event.h"
#include "pkg/sys/rlimit.h"

namespace vorex::target {

class Store {
public:
    virtual ~Store() = default;
    virtual Error Del(const std::string& key) = 0;
    virtual Result<event::Event> Get(const std::string& key) = 0;
    virtual std::vector<std::string> List() = 0;
    virtual Error Open() = 0;
    virtual Error Put(const event::Event& e) = 0;
};

inline constexpr std::string_view eventExt = ".event";
// The limit a store of limit 0 gets when the open-file limit is lower.
inline constexpr uint64_t defaultStoreLimit = 10000;

class QueueStore final : public Store {
public:
    QueueStore(std::string directory, uint64_t limit) : directory_(std::move(directory)), limit_(limit) {}

    // Removes the entry file; a failure leaves the count as it was.
    Error Del(const std::string& key) override;
    // Reads and decodes the entry. A missing file gives its not-exists error
    // (errno ENOENT). An empty or undecodable entry is removed and its
    // decoding error returned. Any other read failure (EMFILE, EIO, EACCES)
    // keeps the entry, which a later Get may still read, and is returned.
    Result<event::Event> Get(const std::string& key) override;
    // Every entry's file name (with ".event"), oldest first; empty when the
    // directory cannot be read.
    std::vector<std::string> List() override;
    // Creates the directory (and its parents), counts its entries of any
    // name; errStoreLimitReached when they are already at the limit.
    Error Open() override;
    // Writes a new entry; errStoreLimitReached when full. A failed write
    // leaves no file behind and the count unchanged.
    Error Put(const event::Event& e) override;

    const std::string& directory() const { return directory_; }
    uint64_t limit() const { return limit_; }

private:
    std::string path(const std::string& key) const;
    Error delLocked(const std::string& key);
    std::vector<std::string> listLocked() const;

    const std::string directory_;
    const uint64_t limit_;
    std::shared_mutex mu_;
    // Changed under mu_; atomic because Get lowers it under the shared lock.
    std::atomic<uint64_t> eC_{0};
};

// A store on `directory` holding at most `limit` entries; limit 0 becomes
// the soft open-file limit when it can be read and exceeds 10000, else
// 10000. Nothing touches the disk before Open.
std::shared_ptr<QueueStore> NewQueueStore(std::string directory, uint64_t limit);
// The limit NewQueueStore uses, given the open-file limits it read.
uint64_t storeLimit(uint64_t limit, const sys::Limits& openFiles);

}  // namespace vorex::target
