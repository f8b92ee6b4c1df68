// An in-memory bucket namespace for walk and listing tests: objects and empty
// directories, listed one directory at a time as a ListDirFunc does.
//
// Thread safety: a MemTree may be listed by walk tasks while the test adds or
// removes paths; moving one is for set-up only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/objectlayer/tree_walk.h"

namespace vorex::objtest {

class MemTree {
public:
    MemTree() = default;
    MemTree(std::initializer_list<std::string> paths) {
        for (const auto& p : paths) Add(p);
    }
    // Moves only the namespace; meant for set-up, before any walk uses either tree.
    MemTree(MemTree&& o) noexcept : paths_(std::move(o.paths_)) {}
    MemTree& operator=(MemTree&& o) noexcept {
        paths_ = std::move(o.paths_);
        calls_ = 0;
        listed_.clear();
        return *this;
    }

    // An object, or with a trailing "/" an empty directory.
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> l(mu_);
        paths_.insert(path);
    }
    void Remove(const std::string& path) {
        std::lock_guard<std::mutex> l(mu_);
        paths_.erase(path);
    }
    bool HasObject(const std::string& path) const {
        std::lock_guard<std::mutex> l(mu_);
        return paths_.count(path) > 0;
    }

    std::vector<std::string> List(const std::string& dir, const std::string& entryPrefix) const {
        std::set<std::string> names;
        {
            std::lock_guard<std::mutex> l(mu_);
            ++calls_;
            listed_.push_back(dir);
            for (const auto& p : paths_) {
                if (p.size() <= dir.size() || p.compare(0, dir.size(), dir) != 0) continue;
                const size_t slash = p.find('/', dir.size());
                names.insert(slash == std::string::npos ? p.substr(dir.size())
                                                        : p.substr(dir.size(), slash + 1 - dir.size()));
            }
        }
        return filterMatchingPrefix(std::vector<std::string>(names.begin(), names.end()), entryPrefix);
    }

    ListDirFunc Func() const {
        return [this](const std::string&, const std::string& dir, const std::string& entryPrefix) {
            return List(dir, entryPrefix);
        };
    }

    int Calls() const {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    std::vector<std::string> Listed() const {
        std::lock_guard<std::mutex> l(mu_);
        return listed_;
    }

private:
    mutable std::mutex mu_;
    std::set<std::string> paths_;
    mutable int calls_ = 0;
    mutable std::vector<std::string> listed_;
};

// Waits (yielding, bounded) for a condition another task brings about.
template <class F>
bool eventually(F cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vorex::objtest
