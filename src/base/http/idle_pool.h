// The bound over every origin of a client's pool of idle connections.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorex::http {

// Idle connections per origin, oldest first.
template <class Conn>
using IdleConns = std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>>;

// With `maxIdle` or more connections idle in all (a positive bound), takes
// out the one idle longest, for the caller to close outside its lock, so that
// one more may be kept. Conn has `idleSince`.
template <class Conn>
std::unique_ptr<Conn> takeOverTotal(IdleConns<Conn>& idle, int maxIdle) {
    if (maxIdle <= 0) return nullptr;
    size_t total = 0;
    std::vector<std::unique_ptr<Conn>>* oldest = nullptr;
    for (auto& [origin, conns] : idle) {
        total += conns.size();
        if (!conns.empty() && (!oldest || conns.front()->idleSince < oldest->front()->idleSince))
            oldest = &conns;
    }
    if (total < static_cast<size_t>(maxIdle) || !oldest) return nullptr;
    std::unique_ptr<Conn> c = std::move(oldest->front());
    oldest->erase(oldest->begin());
    return c;
}

}  // namespace vorex::http
