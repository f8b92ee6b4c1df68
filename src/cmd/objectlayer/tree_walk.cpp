#include "cmd/objectlayer/tree_walk.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/task.h"

namespace vorex {

namespace {

bool hasPrefix(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// One name of a directory listing, that pathJoin would leave as it is.
bool isPlainName(const std::string& e) {
    const size_t n = !e.empty() && e.back() == '/' ? e.size() - 1 : e.size();
    if (n == 0 || (n == 1 && e[0] == '.') || (n == 2 && e[0] == '.' && e[1] == '.')) return false;
    return e.find('/') >= n;
}

// pathJoin(dir, entry); `plainDir` says that joining a plain name to `dir`
// is a concatenation, which saves cleaning the path once per entry.
std::string joinEntry(bool plainDir, const std::string& dir, const std::string& entry) {
    if (!plainDir || !isPlainName(entry)) return pathJoin(dir, entry);
    return dir + entry;
}

// The levels of doTreeWalk as an explicit stack, so that the walk can stop
// after any entry and go on later on another thread.
class treeWalker {
public:
    treeWalker(std::string bucket, std::string prefixDir, std::string entryPrefix, const std::string& marker,
               bool recursive, ListDirFunc listDir)
        : bucket_(std::move(bucket)), recursive_(recursive), listDir_(std::move(listDir)) {
        push(std::move(prefixDir), std::move(entryPrefix), marker, true);
    }

    // The next entry of the walk; none after its last.
    std::optional<TreeWalkResult> next() {
        while (!stack_.empty()) {
            level& l = stack_.back();
            if (!l.listed) {
                l.listed = true;
                l.entries = listDir_(bucket_, l.prefixDir, l.entryPrefix);
                // Entries before the marker's directory were returned on earlier pages.
                auto first = std::lower_bound(l.entries.begin(), l.entries.end(), l.markerDir);
                l.entries.erase(l.entries.begin(), first);
                if (l.entries.empty()) {
                    pop(0);
                    continue;
                }
            }
            const size_t last = l.entries.size() - 1;
            if (l.inChild) {
                // Back from a sub-directory: an empty one is an entry itself,
                // unless it is the marker's directory: then it sorts at or
                // before the marker and was returned already, or its entries
                // all do.
                l.inChild = false;
                const size_t idx = l.i++;
                if (childCount_ > 0 || l.entries[idx] == l.markerDir) continue;
                return TreeWalkResult{joinEntry(l.plainDir, l.prefixDir, l.entries[idx]),
                                      idx == last && l.isEnd};
            }
            if (l.i > last) {
                pop(l.entries.size());
                continue;
            }
            const size_t idx = l.i;
            const std::string& entry = l.entries[idx];
            std::string full = joinEntry(l.plainDir, l.prefixDir, entry);
            const bool isDir = !full.empty() && full.back() == '/';
            if (idx == 0 && entry == l.markerDir && !(recursive_ && isDir)) {
                ++l.i;  // the marker itself, returned on the previous page
                continue;
            }
            if (recursive_ && isDir) {
                l.inChild = true;
                std::string childMarker = entry == l.markerDir ? l.markerRest : std::string();
                const bool childEnd = idx == last && l.isEnd;
                push(std::move(full), std::string(), childMarker, childEnd);  // invalidates l
                continue;
            }
            ++l.i;
            return TreeWalkResult{std::move(full), idx == last && l.isEnd};
        }
        return std::nullopt;
    }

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
        std::vector<std::string> entries;
    };

    void push(std::string prefixDir, std::string entryPrefix, const std::string& marker, bool isEnd) {
        level l;
        l.prefixDir = std::move(prefixDir);
        l.plainDir = pathJoin(l.prefixDir, "x") == l.prefixDir + "x";
        l.entryPrefix = std::move(entryPrefix);
        if (!marker.empty()) {
            const size_t slash = marker.find('/');
            if (slash == std::string::npos) {
                l.markerDir = marker;
            } else {
                l.markerDir = marker.substr(0, slash + 1);
                l.markerRest = marker.substr(slash + 1);
            }
        }
        l.isEnd = isEnd;
        stack_.push_back(std::move(l));
    }

    // Ends the top level; `count` is the number of its entries at or after the marker.
    void pop(size_t count) {
        stack_.pop_back();
        childCount_ = count;
    }

    const std::string bucket_;
    const bool recursive_;
    const ListDirFunc listDir_;
    std::vector<level> stack_;
    size_t childCount_ = 0;
};

// Drives one walk into its queue. At most one run() is active at a time: a
// run ends either with the walk (closing the queue) or by arming the queue's
// receiver hook as its very last step, and only that hook starts the next run.
class treeWalkFeeder : public std::enable_shared_from_this<treeWalkFeeder> {
public:
    treeWalkFeeder(treeWalker walker, const TreeWalkResults& out, std::shared_ptr<Signal> endWalk,
                   Duration handOver)
        : walker_(std::move(walker)), out_(out), endWalk_(std::move(endWalk)), handOver_(handOver) {}

    void run() {
        // The queue is held weakly: a walk that nobody can read any more is
        // freed with its queue instead of walking on.
        TreeWalkResults ch = out_.lock();
        if (!ch) return;
        for (;;) {
            if (endWalk_->IsClosed()) {
                ch->Close();
                return;
            }
            if (!pending_) {
                pending_ = walker_.next();
                if (!pending_) {
                    ch->Close();
                    return;
                }
            }
            if (ch->Len() < ch->Cap()) {
                // Only this feeder sends, so room seen here stays room.
                if (!ch->TrySend(std::move(*pending_))) return;  // closed by someone else
                pending_.reset();
                continue;
            }
            if (handOver_ > Duration::zero() && ch->SendUntilFor(*pending_, *endWalk_, handOver_)) {
                pending_.reset();
                continue;
            }
            if (ch->IsClosed()) return;
            if (endWalk_->IsClosed()) continue;
            // Full and nobody reading: give the thread back until a reader waits.
            ch->OnReceiverWaiting([self = shared_from_this()] { go([self] { self->run(); }); });
            return;
        }
    }

private:
    treeWalker walker_;
    const std::weak_ptr<Chan<TreeWalkResult>> out_;
    const std::shared_ptr<Signal> endWalk_;
    const Duration handOver_;
    std::optional<TreeWalkResult> pending_;  // taken from the walker, not yet queued
};

}  // namespace

std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries,
                                              const std::string& prefixEntry) {
    auto begin = entries.begin();
    auto end = entries.end();
    while (begin != end && !hasPrefix(*begin, prefixEntry)) ++begin;
    while (end != begin && !hasPrefix(*(end - 1), prefixEntry)) --end;
    std::vector<std::string> out(std::make_move_iterator(begin), std::make_move_iterator(end));
    std::sort(out.begin(), out.end());
    return out;
}

TreeWalkResults startTreeWalk(const Context& ctx, const std::string& bucket, const std::string& prefix,
                              const std::string& marker, bool recursive, ListDirFunc listDir,
                              std::shared_ptr<Signal> endWalk, Duration handOver) {
    (void)ctx;
    const size_t slash = prefix.rfind('/');
    std::string prefixDir = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
    std::string entryPrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    // The walk works with names relative to the directory it is in.
    std::string relMarker = marker;
    if (hasPrefix(relMarker, prefixDir)) relMarker.erase(0, prefixDir.size());

    auto ch = MakeChan<TreeWalkResult>(treeWalkQueueSize);
    auto feeder =
        std::make_shared<treeWalkFeeder>(treeWalker(bucket, std::move(prefixDir), std::move(entryPrefix),
                                                    relMarker, recursive, std::move(listDir)),
                                         ch, std::move(endWalk), handOver);
    go([feeder] { feeder->run(); });
    return ch;
}

}  // namespace vorex
