/*
 * Purely lexical checks on volume names and paths: one scan of the "/"-separated elements backs
 * both validators, and two prefix comparisons place a path relative to a root without touching the
 * file system.
 */
#include "cmd/storage/posix_paths.h"

#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// True when one of the "/"-separated elements of `p` is "." or "..", or `p`
// holds a NUL, or starts with "/".
bool unsafeElements(std::string_view p) {
    if (!p.empty() && p.front() == '/') return true;
    if (p.find('\0') != std::string_view::npos) return true;
    size_t start = 0;
    // With `<=`, a trailing "/" still yields a last empty element; "a/b" ends the loop with start
    // at 4, past its size of 3.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view elem = p.substr(start, end - start);
        if (elem == "." || elem == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Error checkVolumeName(std::string_view volume) {
    if (volume.empty() || unsafeElements(volume)) return errVolumeNotFound;
    return {};
}

Error checkVolumePath(std::string_view path) {
    if (unsafeElements(path)) return errInvalidArguments;
    return {};
}

bool isPathUnder(std::string_view root, std::string_view p, bool strict) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (p == root) return !strict;
    // The length test also keeps the index `p[root.size()]` below in range.
    if (p.size() <= root.size() || p.substr(0, root.size()) != root) return false;
    // "/d/vol" is not below "/d/vo"; "/" is the parent of everything absolute.
    return root == "/" || p[root.size()] == '/';
}

std::string_view pathBelow(std::string_view root, std::string_view p) {
    // A root of "/" gives empty too, and readLeafAt then opens the full path instead.
    if (root.empty() || root.back() == '/' || p.size() <= root.size() + 1) return {};
    if (p.substr(0, root.size()) != root || p[root.size()] != '/') return {};
    p.remove_prefix(root.size() + 1);
    // "/d//x" below "/d" would leave "/x", which openat resolves from "/" and not from the
    // descriptor.
    if (p.front() == '/') return {};
    return p;
}

int64_t usableShare(uint64_t size) {
    // A size of 10 gives 9.5, so 9.
    return static_cast<int64_t>(static_cast<double>(size) * 0.95);
}

}  // namespace vorex
