// Listing one directory of the local drive (ListDir) and the sorted walk of
// a volume (Walk).
//
// A walk's feeder runs only while someone takes its entries. When the caller
// stops reading (a listing page is full and the walk is parked for the next
// page), the feeder keeps its entry, gives its thread back and is started
// again when a receiver waits on the queue: thousands of parked walks cost
// memory, not threads. The tree walk under it is a resumable iterator with
// the order and marker rules of the generic tree walk, so no second task and
// no queue of its own are needed.
#include <algorithm>
#include <exception>
#include <optional>

#include "base/strings.h"
#include "base/task.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// The entries of a sorted list that begin with `prefix`, sorted.
std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries, const std::string& prefix) {
    if (prefix.empty()) return entries;
    std::erase_if(entries, [&](const std::string& e) { return !HasPrefix(e, prefix); });
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The sorted walk of a directory tree, one entry per call: the generic tree
// walk's levels as an explicit stack. A name ending in "/" is a directory (in
// a recursive walk only when it is empty); every other name is an object.
class treeWalkIter {
public:
    // Lists one directory: its entries beginning with the entry prefix,
    // sorted, directories with a trailing "/".
    using ListDirFunc =
        std::function<std::vector<std::string>(const std::string& prefixDir, const std::string& entryPrefix)>;

    treeWalkIter(const std::string& prefix, std::string marker, bool recursive) : recursive_(recursive) {
        const size_t slash = prefix.rfind('/');
        std::string prefixDir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
        std::string entryPrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
        // Markers are relative to the directory the walk is in.
        if (HasPrefix(marker, prefixDir)) marker.erase(0, prefixDir.size());
        stack_.push_back(level(std::move(prefixDir), std::move(entryPrefix), marker));
    }

    // The next entry; none at the end of the walk.
    std::optional<std::string> next(const ListDirFunc& listDir) {
        while (!stack_.empty()) {
            level& l = stack_.back();
            if (!l.listed) {
                l.listed = true;
                l.entries = listDir(l.prefixDir, l.entryPrefix);
                // Everything before the marker was returned on earlier pages.
                auto first = std::lower_bound(l.entries.begin(), l.entries.end(), l.markerDir);
                l.entries.erase(l.entries.begin(), first);
                if (l.entries.empty()) {
                    pop(0);
                    continue;
                }
            }
            if (l.inChild) {
                // Back from a sub-directory: one that yielded nothing is an
                // entry of its own.
                l.inChild = false;
                std::string full = pathJoin(l.prefixDir, l.entries[l.i++]);
                if (childCount_ > 0) continue;
                return full;
            }
            if (l.i >= l.entries.size()) {
                pop(l.entries.size());
                continue;
            }
            const std::string entry = l.entries[l.i];
            std::string full = pathJoin(l.prefixDir, entry);
            const bool isDir = HasSuffix(full, "/");
            if (l.i == 0 && entry == l.markerDir && !(recursive_ && isDir)) {
                l.i++;  // the marker itself ended the previous page
                continue;
            }
            if (recursive_ && isDir) {
                std::string childMarker = entry == l.markerDir ? l.markerRest : "";
                l.inChild = true;
                stack_.push_back(level(std::move(full), "", childMarker));  // `l` is no longer valid
                continue;
            }
            l.i++;
            return full;
        }
        return std::nullopt;
    }

private:
    struct level {
        level(std::string dir, std::string ep, const std::string& marker)
            : prefixDir(std::move(dir)), entryPrefix(std::move(ep)) {
            if (marker.empty()) return;
            const size_t slash = marker.find('/');
            if (slash == std::string::npos) {
                markerDir = marker;
            } else {
                markerDir = marker.substr(0, slash + 1);
                markerRest = marker.substr(slash + 1);
            }
        }
        std::string prefixDir, entryPrefix, markerDir, markerRest;
        std::vector<std::string> entries;  // after the marker skip
        bool listed = false;
        bool inChild = false;  // entries[i] is being walked as a level of its own
        size_t i = 0;
    };

    // Ends the top level, which found `count` entries after its marker.
    void pop(size_t count) {
        childCount_ = count;
        stack_.pop_back();
    }

    const bool recursive_;
    std::vector<level> stack_;
    size_t childCount_ = 0;  // what the level popped last found
};

}  // namespace

struct posix::WalkState {
    std::shared_ptr<DriveRef> ref;
    // Weak: the queue holds the parked feeder, not the other way round, so a
    // caller that drops the queue frees the walk.
    std::weak_ptr<Chan<FileInfo>> results;
    std::shared_ptr<Signal> endWalk;
    std::string volume;
    std::string leafFile;
    readMetadataFunc readMetadata;
    Duration handOver;
    treeWalkIter iter;
    std::optional<FileInfo> pending;  // made, not yet taken

    // The next FileInfo of the walk, through the drive's full ListDir and
    // ReadAll (opening checks and fault counting included).
    std::optional<FileInfo> next(posix& d) {
        const treeWalkIter::ListDirFunc listDir = [&](const std::string& dir,
                                                      const std::string& entryPrefix) {
            auto entries = d.ListDir(volume, dir, -1, leafFile);
            if (!entries.ok()) return std::vector<std::string>{};
            std::sort(entries->begin(), entries->end());
            return filterMatchingPrefix(std::move(*entries), entryPrefix);
        };
        while (!endWalk->IsClosed()) {
            auto entry = iter.next(listDir);
            if (!entry) return std::nullopt;
            if (HasSuffix(*entry, "/")) {
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = *entry;
                fi.Mode = ModeDir;
                return fi;
            }
            // A half-written or removed object leaves the walk, not ends it.
            auto buf = d.ReadAll(volume, pathJoin(*entry, leafFile));
            if (!buf.ok()) continue;
            if (!readMetadata) {
                FileInfo fi;
                fi.Volume = volume;
                fi.Name = *entry;
                return fi;
            }
            auto fi = readMetadata(*buf, volume, *entry);
            if (!fi.ok()) continue;  // metadata that cannot be read is an object that cannot be listed
            return std::move(*fi);
        }
        return std::nullopt;
    }

    // Feeds the queue while entries are taken; parks when none is.
    static void step(const std::shared_ptr<WalkState>& w) {
        auto ch = w->results.lock();
        if (!ch) return;
        const std::shared_ptr<DriveRef> ref = w->ref;
        {
            std::lock_guard<std::mutex> l(ref->mu);
            ref->feeding++;
        }
        bool parked = false;
        try {
            parked = w->feed(*ch);
        } catch (...) {
            // Whatever went wrong, the caller must see the walk end.
            ch->Close();
        }
        // Nothing touches `w` after parking: the hook may resume it at once.
        if (parked) ch->OnReceiverWaiting([w] { go([w] { step(w); }); });
        ch.reset();
        {
            std::lock_guard<std::mutex> l(ref->mu);
            ref->feeding--;
        }
        ref->cv.notify_all();
    }

    // True when the caller stopped taking entries; false when the walk ended
    // (the queue is then closed).
    bool feed(Chan<FileInfo>& ch) {
        for (;;) {
            if (endWalk->IsClosed()) break;
            posix* d;
            {
                std::lock_guard<std::mutex> l(ref->mu);
                d = ref->drive;
                if (d && !pending) ref->active++;
            }
            if (!d) break;  // the handle is gone: so is its walk
            if (!pending) {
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
                pending = next(*d);
            }
            if (!pending) break;
            if (ch.SendUntilFor(*pending, *endWalk, handOver)) {
                pending.reset();
                continue;
            }
            if (endWalk->IsClosed() || ch.IsClosed()) break;
            return true;
        }
        ch.Close();
        return false;
    }
};

Result<std::vector<std::string>> posix::ListDir(const std::string& volume, const std::string& dirPath,
                                                int count, const std::string& leafFile) {
    return counted([&]() -> Result<std::vector<std::string>> {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        if (auto err = checkVolumePath(dirPath)) return err;
        const std::string dir = pathJoin(*volDir, dirPath);
        if (!isPathUnder(*volDir, dir)) return errInvalidArguments;
        auto entries = count > 0 ? readDirN(dir, count, sys_) : readDir(dir, sys_);
        if (!entries.ok()) return entries.err();
        if (!leafFile.empty()) {
            for (auto& entry : *entries) {
                // A directory holding the leaf file is an object, not a prefix.
                if (HasSuffix(entry, "/") && sys_.Stat(pathJoin(dir, entry, leafFile)).ok()) entry.pop_back();
            }
        }
        return entries;
    }());
}

Result<WalkResults> posix::Walk(const std::string& volume, const std::string& dirPath,
                                const std::string& marker, bool recursive, const std::string& leafFile,
                                readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) {
    return counted([&]() -> Result<WalkResults> {
        auto volDir = openVolume(volume, VolLookup::Standard);
        if (!volDir.ok()) return volDir.err();
        if (auto err = checkVolumePath(dirPath)) return err;
        // Unbuffered: every entry is handed over only when the caller takes it.
        auto results = MakeChan<FileInfo>(0);
        auto w = std::make_shared<WalkState>(
            WalkState{self_, results, endWalk ? std::move(endWalk) : std::make_shared<Signal>(), volume,
                      leafFile, std::move(readMetadata), opts_.walkHandOver,
                      treeWalkIter(dirPath, marker, recursive), std::nullopt});
        go([w] { WalkState::step(w); });
        return results;
    }());
}

}  // namespace vorex
