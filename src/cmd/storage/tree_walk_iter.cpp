#include "cmd/storage/tree_walk_iter.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/strings.h"

namespace vorex {

namespace {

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

}  // namespace

std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries,
                                              const std::string& prefixEntry) {
    auto begin = entries.begin();
    auto end = entries.end();
    while (begin != end && !HasPrefix(*begin, prefixEntry)) ++begin;
    while (end != begin && !HasPrefix(*(end - 1), prefixEntry)) --end;
    std::vector<std::string> out(std::make_move_iterator(begin), std::make_move_iterator(end));
    std::sort(out.begin(), out.end());
    return out;
}

bool DeferableLeaf(const std::vector<std::string>& sorted, size_t i) {
    const std::string& e = sorted[i];
    if (e.empty() || e.back() != '/') return false;
    if (i == 0) return true;
    const std::string_view name(e.data(), e.size() - 1);
    const std::string& prev = sorted[i - 1];
    return !(prev.size() > name.size() && HasPrefix(prev, name) &&
             static_cast<unsigned char>(prev[name.size()]) < static_cast<unsigned char>('/'));
}

TreeWalkIter::TreeWalkIter(std::string bucket, const std::string& prefix, std::string marker, bool recursive)
    : bucket_(std::move(bucket)), recursive_(recursive) {
    const size_t slash = prefix.rfind('/');
    std::string prefixDir = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
    std::string entryPrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    // The walk works with names relative to the directory it is in.
    if (HasPrefix(marker, prefixDir)) marker.erase(0, prefixDir.size());
    push(std::move(prefixDir), std::move(entryPrefix), marker, true);
}

std::optional<TreeWalkResult> TreeWalkIter::Next(const ListDirFunc& listDir) {
    return Next(
        [&](const std::string& bucket, const std::string& prefixDir, const std::string& entryPrefix) {
            return DirListing{listDir(bucket, prefixDir, entryPrefix), {}};
        },
        nullptr);
}

std::optional<TreeWalkResult> TreeWalkIter::Next(const ListDirDeferFunc& listDir, const IsObjectFunc& isObject) {
    while (!stack_.empty()) {
        level& l = stack_.back();
        if (!l.listed) {
            l.listed = true;
            DirListing listing = listDir(bucket_, l.prefixDir, l.entryPrefix);
            l.entries = std::move(listing.entries);
            l.undecided = std::move(listing.undecided);
            if (!l.undecided.empty() && l.undecided.size() != l.entries.size()) l.undecided.clear();
            // Entries before the marker's directory were returned on earlier pages.
            auto first = std::lower_bound(l.entries.begin(), l.entries.end(), l.markerDir);
            if (!l.undecided.empty()) {
                l.undecided.erase(l.undecided.begin(), l.undecided.begin() + (first - l.entries.begin()));
            }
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
            return TreeWalkResult{joinEntry(l.plainDir, l.prefixDir, l.entries[idx]), idx == last && l.isEnd};
        }
        if (l.i > last) {
            pop(l.entries.size() - l.skipped);
            continue;
        }
        const size_t idx = l.i;
        if (idx < l.undecided.size() && l.undecided[idx]) {
            l.undecided[idx] = false;
            if (isObject && isObject(joinEntry(l.plainDir, l.prefixDir, l.entries[idx]))) {
                l.entries[idx].pop_back();
                // Without its "/" it may sort before a marker that sorted
                // between the two forms of its name.
                if (l.entries[idx] < l.markerDir) {
                    ++l.skipped;
                    ++l.i;
                    continue;
                }
            }
        }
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

void TreeWalkIter::push(std::string prefixDir, std::string entryPrefix, const std::string& marker,
                        bool isEnd) {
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

void TreeWalkIter::pop(size_t count) {
    stack_.pop_back();
    childCount_ = count;
}

}  // namespace vorex
