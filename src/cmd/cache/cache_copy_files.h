// cacheCopyFiles: open descriptors of the small copies a cache drive served
// lately, so that the next hit on a copy reads it with one pread instead of
// opening, checking and closing its data file again.
//
// What an entry holds is a consistent pair: the data file opened while its
// metadata was read under the metadata file's lock, and the information read
// then. A drive never writes into a copy's data file once it is in place (a
// new copy is a new file renamed over the old one, a removal unlinks it), so
// the descriptor keeps reading the bytes that information describes. Each
// lookup still asks the descriptor's status (fstat, no path walk) and uses
// the entry only while the file has a name (a replaced or removed copy has
// no link left) and its identity (inode, size, modification and change
// times) is the one it had: a file changed in place by anything else, or
// taken away, is never served from here. Entries are only made for files
// whose change time has settled (fsMetaMemo's rule), so that any later
// change stamps another status.
//
// Every commit, removal and purge of a copy on the drive forgets the entry;
// `forget` raises the table's epoch, and an entry opened before a raise is
// not kept, so a copy opened just before a removal cannot come back into the
// table after it. A removed copy whose descriptor is still held keeps its
// disk space only until that: entries are only made for small files, in a
// bounded number of slots, and within a process-wide budget of descriptors
// (a share of RLIMIT_NOFILE), so held files never starve the server of
// descriptors and never pin more than slots × maxSize bytes per drive.
//
// Thread safety: safe from any number of tasks. Each stripe of slots has its
// own mutex, held only to compare and swap a slot's pointer; an entry is
// shared by the readers using it, and its descriptor is closed when the last
// of them (or the table) lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cmd/fs/fs_meta_memo.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// How many descriptors the tables of all drives may hold together.
class cacheFileBudget {
public:
    explicit cacheFileBudget(int64_t limit) : limit_(limit) {}
    // The process's: a sixteenth of the soft RLIMIT_NOFILE, at most 4096.
    static std::shared_ptr<cacheFileBudget> process();

    bool reserveOne();
    void returnOne();
    int64_t held() const { return held_.load(std::memory_order_relaxed); }
    int64_t limit() const { return limit_; }

private:
    const int64_t limit_;
    std::atomic<int64_t> held_{0};
};

// One held copy: its data file's descriptor, the status it was opened with
// and the copy's information (without the data file's fields).
struct cacheCopyFile {
    cacheCopyFile(std::string key, std::unique_ptr<OSFile> file, const FileStat& st,
                  std::shared_ptr<const ObjectInfo> info)
        : key(std::move(key)), file(std::move(file)), id(identityOf(st)), info(std::move(info)) {}

    const std::string key;  // the data file's path
    const std::unique_ptr<OSFile> file;
    const fileIdentity id;
    const std::shared_ptr<const ObjectInfo> info;

    // The file's status now when it still is the copy opened: linked and of
    // the same identity; an error otherwise.
    Result<FileStat> check() const;
};

class cacheCopyFiles {
public:
    struct limits {
        size_t slots = 1024;
        int64_t maxSize = 1 << 20;  // bytes; larger copies are opened per read
        Duration settle = fsMetaSettleTime;
        std::function<Time()> now;  // the file system's time; empty: the real clock
        std::shared_ptr<cacheFileBudget> budget;  // null: the process's
    };
    explicit cacheCopyFiles(limits l);
    ~cacheCopyFiles();
    cacheCopyFiles(const cacheCopyFiles&) = delete;
    cacheCopyFiles& operator=(const cacheCopyFiles&) = delete;

    bool enabled() const { return !slots_.empty(); }
    // The entry of `key` with its file's status now, when it is still the
    // copy it was opened as; a stale entry is dropped.
    std::shared_ptr<const cacheCopyFile> find(const std::string& key, FileStat& now);
    // The epoch to pass to keep, read before the file is opened.
    uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    // Keeps `f` (opened with status `st`) when it is small and settled, no
    // forget came since `epoch`, and the budget has room.
    void keep(std::shared_ptr<const cacheCopyFile> f, const FileStat& st, uint64_t epoch);
    // Drops the entry of `key`; entries opened before are not kept.
    void forget(const std::string& key);
    // Drops every entry whose key begins with `prefix`.
    void forgetPrefix(std::string_view prefix);
    void forgetAll() { forgetPrefix(""); }
    // The number of entries held.
    size_t entries() const;

private:
    static constexpr size_t stripes = 64;
    size_t slotOf(const std::string& key) const;
    std::mutex& stripeOf(size_t slot) const { return mu_[slot % stripes]; }
    // Empties slot `i` when it holds `f` (any entry for null); under its stripe.
    std::shared_ptr<const cacheCopyFile> emptySlotLocked(size_t i, const cacheCopyFile* f);

    const limits limits_;
    const std::shared_ptr<cacheFileBudget> budget_;
    std::atomic<uint64_t> epoch_{0};
    mutable std::array<std::mutex, stripes> mu_;
    std::vector<std::shared_ptr<const cacheCopyFile>> slots_;  // each guarded by its stripe's mutex
};

// A reader of `length` bytes of a held copy from `offset`, by pread: many
// readers share one descriptor. A file that ends early is an unexpected end.
// Close lets go of the copy (its descriptor closes with the last user).
std::unique_ptr<io::ReadCloser> newCacheCopyReader(std::shared_ptr<const cacheCopyFile> f, int64_t offset,
                                               int64_t length);

}  // namespace vorex
