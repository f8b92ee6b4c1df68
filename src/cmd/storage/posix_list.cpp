// Listing one directory of the local drive (ListDir) and the sorted walk of
// a volume (Walk).
//
// A walk's feeder runs only while someone takes its entries. When the caller
// stops reading (a listing page is full and the walk is parked for the next
// page), the feeder keeps its entry, gives its thread back and is started
// again when a receiver waits on the queue: thousands of parked walks cost
// memory, not threads. The tree walk under it is the resumable TreeWalkIter,
// so no second task and no queue of its own are needed. WalkBatches runs the
// same walk and hands its entries over in batches, for readers that take
// many in a row: one hand-over between tasks per batch instead of per entry.
//
// The drive and the volume are checked once, when the walk starts: a step of
// a walk lists and reads below the volume directory found then. Once the
// drive turns faulty, its later steps find nothing.
//
// A walked object costs its leaf file's open, one read and the close: the
// open tells the object from a prefix when the walk reaches the entry, and
// a batch reaches its entries through a descriptor of the volume directory,
// so the kernel looks up only the path inside the volume.
#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "base/parking_feeder.h"
#include "base/strings.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/tree_walk_iter.h"

namespace vorex {

struct posix::WalkState {
    std::shared_ptr<DriveRef> ref;
    std::shared_ptr<Signal> endWalk;
    std::string volume;
    std::string volDir;  // checked when the walk started
    std::string leafFile;
    readMetadataFunc readMetadata;
    TreeWalkIter iter;

    // The volume directory held open for a batch of steps, so that each
    // entry's lookup and leaf read walk only the entry's path inside the
    // volume; -1 when it cannot be opened, and the steps go by full path.
    struct volumeHandle {
        FSSyscalls& sys;
        const std::string& dir;
        int fd = -1;
        volumeHandle(FSSyscalls& s, const std::string& d) : sys(s), dir(d) {
            auto r = s.Open(d, O_PATH | O_DIRECTORY, 0);
            fd = r.ok() ? *r : -1;
        }
        ~volumeHandle() {
            if (fd >= 0) ignoreError(sys.Close(fd, dir), "closing a walk's handle of its volume directory");
        }
        volumeHandle(const volumeHandle&) = delete;
        volumeHandle& operator=(const volumeHandle&) = delete;
    };

    // The next FileInfo of the walk; none at its end or once the drive
    // handle is gone.
    std::optional<FileInfo> next() {
        std::optional<FileInfo> fi;
        onDrive([&](posix& d) { fi = nextOn(d, -1); });
        return fi;
    }

    // The next walkBatchEntries entries, fewer at the end; none after it or
    // once the drive handle is gone.
    std::optional<std::vector<FileInfo>> nextBatch() {
        std::vector<FileInfo> batch;
        onDrive([&](posix& d) {
            volumeHandle vol(d.sys_, volDir);
            batch.reserve(walkBatchEntries);
            while (batch.size() < walkBatchEntries) {
                auto fi = nextOn(d, vol.fd);
                if (!fi) break;
                batch.push_back(std::move(*fi));
            }
        });
        if (batch.empty()) return std::nullopt;
        return batch;
    }

    // Runs `step` on the drive, which cannot go away meanwhile; not at all
    // once the handle is gone.
    template <class F>
    void onDrive(F&& step) {
        posix* d;
        {
            std::lock_guard<std::mutex> l(ref->mu);
            d = ref->drive;
            if (d) ref->active++;
        }
        if (!d) return;  // the handle is gone: so is its walk
        struct Release {
            DriveRef& ref;
            ~Release() {
                {
                    std::lock_guard<std::mutex> l(ref.mu);
                    ref.active--;
                }
                ref.cv.notify_all();
            }
        } release{*ref};
        step(*d);
    }

    // Starts the feeder of this walk on a new queue of `capacity`, each
    // value made by `next`.
    template <class T>
    std::shared_ptr<Chan<T>> feed(const posix& d, size_t capacity, std::function<std::optional<T>()> next) const {
        auto results = MakeChan<T>(capacity);
        ParkingFeederOptions<T> o;
        o.next = std::move(next);
        o.end = endWalk;
        o.handOver = d.opts_.walkHandOver;
        o.clock = &d.clock_;
        // A walk whose handle is gone ends, also with an entry it made before.
        o.live = [ref = ref] {
            std::lock_guard<std::mutex> l(ref->mu);
            return ref->drive != nullptr;
        };
        o.onRun = [ref = ref](bool running) {
            {
                std::lock_guard<std::mutex> l(ref->mu);
                ref->feeding += running ? 1 : -1;
            }
            ref->cv.notify_all();
        };
        StartParkingFeeder(results, std::move(o));
        return results;
    }

    // The leaf file read when its directory was told to be an object, kept
    // for the step that reads it: the entry comes right after.
    std::string leafPath;
    Result<std::vector<uint8_t>> leafBytes = errFileNotFound;

    // The sorted entries of `dir` that begin with `entryPrefix`. Whether a
    // sub-directory is an object is left to the walk, which reads the leaf
    // file when it gets there (a failed open says "prefix", an open leaf is
    // read once), except where the answer moves the entry in the order.
    DirListing listDir(posix& d, int volFd, const std::string& dir, const std::string& entryPrefix) const {
        if (d.checkFaulty()) return {};
        auto entries = d.counted(d.listDirAt(volDir, dir, -1, std::string()));
        if (!entries.ok()) return {};
        std::sort(entries->begin(), entries->end());
        DirListing out{filterMatchingPrefix(std::move(*entries), entryPrefix), {}};
        if (leafFile.empty()) return out;
        auto& e = out.entries;
        out.undecided.assign(e.size(), false);
        std::vector<size_t> now;
        for (size_t i = 0; i < e.size(); i++) {
            if (!HasSuffix(e[i], "/")) continue;
            if (DeferableLeaf(e, i)) {
                out.undecided[i] = true;
            } else {
                now.push_back(i);
            }
        }
        if (now.empty()) return out;
        const std::string full = pathJoin(volDir, dir);
        bool moved = false;
        for (size_t i : now) {
            if (d.hasLeafAt(volDir, volFd, pathJoin(full, e[i], leafFile))) {
                e[i].pop_back();
                moved = true;
            }
        }
        if (!moved) return out;
        std::vector<size_t> order(e.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return e[a] < e[b]; });
        DirListing sorted;
        sorted.entries.reserve(e.size());
        sorted.undecided.reserve(e.size());
        for (size_t i : order) {
            sorted.entries.push_back(std::move(e[i]));
            sorted.undecided.push_back(out.undecided[i]);
        }
        return sorted;
    }

    // Whether the undecided entry `full` is an object, its leaf file read
    // for the step that follows when it is.
    bool isObject(posix& d, int volFd, const std::string& full) {
        // A faulty drive's object step leaves the entry out.
        if (d.checkFaulty()) return true;
        const std::string leaf = pathJoin(full, leafFile);
        bool absent = false;
        auto buf = d.counted(d.readLeafAt(volDir, volFd, leaf, &absent));
        if (absent) return false;
        if (!buf.ok()) return d.hasLeafAt(volDir, volFd, pathJoin(volDir, leaf));
        leafPath = leaf;
        leafBytes = std::move(buf);
        return true;
    }

    // The next FileInfo, with `volFd` a descriptor of volDir or -1.
    std::optional<FileInfo> nextOn(posix& d, int volFd) {
        const ListDirDeferFunc lister = [&](const std::string&, const std::string& dir,
                                            const std::string& entryPrefix) {
            return listDir(d, volFd, dir, entryPrefix);
        };
        const IsObjectFunc objectTest = [&](const std::string& full) { return isObject(d, volFd, full); };
        while (!endWalk->IsClosed()) {
            auto entry = iter.Next(lister, objectTest);
            if (!entry) return std::nullopt;
            if (HasSuffix(entry->entry, "/")) {
                // A recursive walk gives a directory only when it found it
                // empty: it is a directory object only if it still is once
                // no rename or delete below it is in flight.
                if (iter.Recursive() && !d.settledEmptyDir(PathClean(pathJoin(volDir, entry->entry)))) continue;
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = std::move(entry->entry);
                fi.Mode = ModeDir;
                return fi;
            }
            // A half-written or removed object leaves the walk, not ends it.
            if (d.checkFaulty()) continue;
            std::string leaf = pathJoin(entry->entry, leafFile);
            Result<std::vector<uint8_t>> buf = errFileNotFound;
            if (leaf == leafPath) {
                buf = std::move(leafBytes);
                leafPath.clear();
            } else {
                buf = d.counted(d.readLeafAt(volDir, volFd, leaf));
            }
            if (!buf.ok()) continue;
            if (!readMetadata) {
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = std::move(entry->entry);
                return fi;
            }
            auto fi = readMetadata(*buf, volume, entry->entry);
            if (!fi.ok()) continue;  // metadata that cannot be read is an object that cannot be listed
            return std::move(*fi);
        }
        return std::nullopt;
    }
};

Result<std::vector<std::string>> posix::ListDir(const std::string& volume, const std::string& dirPath,
                                                int count, const std::string& leafFile) {
    return counted([&]() -> Result<std::vector<std::string>> {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        return listDirAt(*volDir, dirPath, count, leafFile);
    }());
}

Result<std::vector<std::string>> posix::listDirAt(const std::string& volDir, const std::string& dirPath,
                                                  int count, const std::string& leafFile, int volFd) {
    if (auto err = checkVolumePath(dirPath)) return err;
    const std::string dir = pathJoin(volDir, dirPath);
    if (!isPathUnder(volDir, dir)) return errInvalidArguments;
    auto entries = count > 0 ? readDirN(dir, count, sys_) : readDir(dir, sys_);
    if (!entries.ok()) return entries.err();
    if (!leafFile.empty()) {
        for (auto& entry : *entries) {
            // A directory holding the leaf file is an object, not a prefix.
            if (HasSuffix(entry, "/") && hasLeafAt(volDir, volFd, pathJoin(dir, entry, leafFile))) entry.pop_back();
        }
    }
    return entries;
}

bool posix::hasLeafAt(const std::string& volDir, int volFd, const std::string& leaf) {
    const std::string_view rel = volFd >= 0 ? pathBelow(volDir, leaf) : std::string_view();
    return rel.empty() ? sys_.Stat(leaf).ok() : sys_.StatAt(volFd, volDir, std::string(rel)).ok();
}

Result<std::shared_ptr<posix::WalkState>> posix::startWalk(const std::string& volume, const std::string& dirPath,
                                                         const std::string& marker, bool recursive,
                                                         const std::string& leafFile, readMetadataFunc readMetadata,
                                                         std::shared_ptr<Signal>& endWalk) {
    auto volDir = openVolume(volume, VolLookup::Standard);
    if (!volDir.ok()) return volDir.err();
    if (auto err = checkVolumePath(dirPath)) return err;
    if (!endWalk) endWalk = std::make_shared<Signal>();
    return std::make_shared<WalkState>(WalkState{self_, endWalk, volume, *volDir, leafFile, std::move(readMetadata),
                                                 TreeWalkIter(volume, dirPath, marker, recursive), {},
                                                 errFileNotFound});
}

Result<WalkResults> posix::Walk(const std::string& volume, const std::string& dirPath,
                                const std::string& marker, bool recursive, const std::string& leafFile,
                                readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) {
    return counted([&]() -> Result<WalkResults> {
        auto w = startWalk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata), endWalk);
        if (!w.ok()) return w.err();
        // Unbuffered: every entry is handed over only when the caller takes it.
        return (*w)->feed<FileInfo>(*this, 0, [w = *w] { return w->next(); });
    }());
}

Result<WalkBatchResults> posix::WalkBatches(const std::string& volume, const std::string& dirPath,
                                            const std::string& marker, bool recursive, const std::string& leafFile,
                                            readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) {
    return counted([&]() -> Result<WalkBatchResults> {
        auto w = startWalk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata), endWalk);
        if (!w.ok()) return w.err();
        return (*w)->feed<std::vector<FileInfo>>(*this, walkBatchQueue, [w = *w] { return w->nextBatch(); });
    }());
}

}  // namespace vorex
