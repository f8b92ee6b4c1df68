// The sorted walk of a directory tree, one entry per call: the levels of the
// recursive tree walk kept as an explicit stack, so that a walk can stop
// after any entry and go on later on another thread. The object layer's
// listings and the drive's Walk both step through it.
//
// Order and markers: the entries of each directory are taken in byte order
// from the listing function; everything at or before the marker was returned
// on earlier pages and is skipped. In a recursive walk a directory is an
// entry of its own only when nothing below it was found; the directory that
// holds the marker is never returned again (it sorts at or before the marker,
// or its entries all do).
//
// Thread safety: an iterator is used by one thread at a time;
// filterMatchingPrefix is a pure function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorex {

// The entries of one directory of `bucket`, sorted ascending byte-wise, as
// names relative to `prefixDir`: sub-directories with a trailing "/", objects
// without. Implementations pass their sorted list through
// filterMatchingPrefix with `entryPrefix` before returning it.
using ListDirFunc = std::function<std::vector<std::string>(
    const std::string& bucket, const std::string& prefixDir, const std::string& entryPrefix)>;

// A directory listing some of whose sub-directories may be objects not yet
// told apart from prefixes: `undecided[i]` (when the list is not empty) marks
// an entry given with its trailing "/" that the walk asks about when it gets
// there. An entry may be left undecided only where its place in the sorted
// list is the same with and without its "/" (see DeferableLeaf).
struct DirListing {
    std::vector<std::string> entries;
    std::vector<bool> undecided;
};
using ListDirDeferFunc = std::function<DirListing(const std::string& bucket, const std::string& prefixDir,
                                                  const std::string& entryPrefix)>;
// Whether the undecided directory entry `full` (its path relative to the
// bucket, with its "/") is an object.
using IsObjectFunc = std::function<bool(const std::string& full)>;

// Whether the directory entry sorted[i] (a name with its trailing "/") keeps
// its place in the sorted list `sorted` when it loses the "/": true unless an
// entry sorts between its name and its name with "/", that is, unless the
// entry before it begins with its name followed by a byte below "/".
bool DeferableLeaf(const std::vector<std::string>& sorted, size_t i);

// One walk entry: the path relative to the bucket (a trailing "/" marks a
// directory) and whether it is the walk's last.
struct TreeWalkResult {
    std::string entry;
    bool end = false;
};

// The entries that begin with `prefixEntry`, sorted.
std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries,
                                              const std::string& prefixEntry);

class TreeWalkIter {
public:
    // A walk of `bucket` below `prefix`, after `marker`, descending into
    // sub-directories when `recursive`.
    TreeWalkIter(std::string bucket, const std::string& prefix, std::string marker, bool recursive);

    // The next entry, listing directories with `listDir` as it goes; none
    // after the last.
    std::optional<TreeWalkResult> Next(const ListDirFunc& listDir);
    // Next over a lister that may leave entries undecided: each is asked of
    // `isObject` when the walk reaches it, and one that turns out to be an
    // object at or before the marker is skipped. The `end` flag of an entry
    // is then not set when the entries after it are all skipped so.
    std::optional<TreeWalkResult> Next(const ListDirDeferFunc& listDir, const IsObjectFunc& isObject);
    bool Recursive() const { return recursive_; }

private:
    struct level {
        std::string prefixDir;
        bool plainDir = false;  // pathJoin(prefixDir, name) == prefixDir + name for a plain name
        std::string entryPrefix;
        std::string markerDir;   // the marker up to and including its first "/"
        std::string markerRest;  // what follows it, for the sub-directory it names
        bool isEnd = false;      // this level's last entry is the walk's last
        bool listed = false;
        bool inChild = false;  // entries[i] is being walked as a level of its own
        size_t i = 0;
        size_t skipped = 0;  // undecided entries found at or before the marker
        std::vector<std::string> entries;
        std::vector<bool> undecided;
    };

    void push(std::string prefixDir, std::string entryPrefix, const std::string& marker, bool isEnd);
    // Ends the top level; `count` is the number of its entries at or after the marker.
    void pop(size_t count);

    const std::string bucket_;
    const bool recursive_;
    std::vector<level> stack_;
    size_t childCount_ = 0;  // what the level popped last found
};

}  // namespace vorex
