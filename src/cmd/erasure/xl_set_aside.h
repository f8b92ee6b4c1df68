// The copies of overwritten objects that overwrites keep in the temporary
// area until their commit, found by the object's name on every drive.
//
// Thread safety: plain functions; the caller holds the name's write lock
// for anything that changes the drives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_quorum.h"

namespace vorex {

// The directory of the temporary area that holds the set-aside copies of
// bucket/object: "set-aside/<SHA-256 of bucket/object>"; each copy is
// "<that>/<id>/<bucket>/<object>/", so that the name can be read back.
std::string setAsideKeyDir(const std::string& bucket, const std::string& object);
// The bucket and object below a copy's own directory: the first path
// "<bucket>/<object>" that holds an xl.json, `listDir` listing a path
// relative to that directory (entries, directories ending in "/"). Empty
// names when there is none; the first listing failure.
Result<std::pair<std::string, std::string>> setAsideObjectBelow(
    const std::function<Result<std::vector<std::string>>(const std::string& dir)>& listDir);
// The object directory of a copy whose own directory is `root`.
std::string setAsideEntry(const std::string& root, const std::string& bucket, const std::string& object);

struct SetAsideCopy {
    std::string root;  // the copy's own directory in the temporary area
    xlMetaV1 meta;     // its record, when valid
    bool valid = false;
};
struct SetAsideCopies {
    std::vector<std::vector<SetAsideCopy>> copies;  // per drive slot
    std::vector<Error> errs;                        // per drive slot: the listing's failure
    bool Any() const;
};
// The set-aside copies of the name on every drive slot, in parallel.
SetAsideCopies listSetAsideCopies(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                  const std::string& object);
// Removes the copies `found` lists; the drives' results reduced under N/2+1.
[[nodiscard]] Error clearSetAside(const Context& ctx, const StorageDisks& disks, const SetAsideCopies& found);

// Removes the copies of committed overwrites in the background: an
// overwrite answers once its object is in place, and the previous object's
// files go after. A copy that a stop or a crash leaves behind is found by the
// next look at its name or by the start-up sweep, and removed then: the name
// reads in quorum, so the copy is superseded.
class setAsideRemover {
public:
    // At most `maxQueued` removals wait; beyond that the caller removes its own.
    explicit setAsideRemover(size_t maxQueued) : maxQueued_(maxQueued) {}
    setAsideRemover(const setAsideRemover&) = delete;
    setAsideRemover& operator=(const setAsideRemover&) = delete;

    // Removes the copy whose own directory in the temporary area is `root`
    // from `disks`; failures are left to the sweep.
    void Remove(StorageDisks disks, std::string root);
    // Returns once every removal asked for before has run.
    void Wait();

private:
    struct removal {
        StorageDisks disks;
        std::string root;
    };
    static void removeNow(const removal& r);
    void run();

    const size_t maxQueued_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<removal> queued_;  // guarded by mu_
    bool running_ = false;        // a task is draining queued_; guarded by mu_
};

// The process's remover; its task runs only while removals wait.
setAsideRemover& setAsideRemovals();

// Removes from one drive the set-aside copies of every object of `bucket`,
// once the bucket is gone: a bucket made again under the same name must
// never receive an object of the one deleted. The first failure.
[[nodiscard]] Error clearSetAsideOfBucket(const Context& ctx, StorageAPI& disk, const std::string& bucket);

}  // namespace vorex
