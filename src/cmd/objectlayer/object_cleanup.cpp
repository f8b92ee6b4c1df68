/*
 * Removes directory trees and the files of many objects from one drive. Both jobs tell a directory
 * from a file by the trailing "/" of its path and descend through ListDir. cleanupDir deletes as
 * it descends, through deleteRecursive, and stops at the first failure. cleanupObjectsBulk first
 * collects the files of its objects, then deletes them in one call and uses a parallel list of
 * owners to bring each file's error back to its object.
 */
#include "cmd/objectlayer/object_cleanup.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "cmd/logger/logger.h"

namespace vorex {

namespace {

// `p` with exactly one trailing "/" (an empty path stays empty).
std::string retainSlash(const std::string& p) {
    // Without this check an empty path would come out as "/".
    if (p.empty()) return p;
    std::string_view s(p);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s) + "/";
}

Error deleteRecursive(const Context& ctx, StorageAPI& storage, const std::string& volume,
                      const std::string& entryPath) {
    if (!HasSuffix(entryPath, "/")) {
        Error err = storage.DeleteFile(volume, entryPath);
        logger::LogIf(ctx, err);
        return err;
    }
    auto entries = storage.ListDir(volume, entryPath, -1, "");
    // A directory that has already gone counts as deleted, so repeating a clean-up succeeds.
    if (entries.err() == errFileNotFound) return {};
    if (!entries.ok()) {
        logger::LogIf(ctx, entries.err());
        return entries.err();
    }
    // An empty directory has no last file whose deletion would take it along, so it is deleted by
    // itself.
    if (entries->empty()) {
        Error err = storage.DeleteFile(volume, PathClean(entryPath));
        logger::LogIf(ctx, err);
        return err;
    }
    for (const auto& entry : *entries) {
        // The failure was logged where it arose, so the outer levels pass it up without logging it
        // again.
        if (Error err = deleteRecursive(ctx, storage, volume, pathJoin(entryPath, entry))) return err;
    }
    return {};
}

// The files under an object path, in listing order (directories themselves
// are not collected); a missing directory has none.
Error collectFiles(StorageAPI& storage, const std::string& volume, const std::string& entryPath,
                   std::vector<std::string>& out) {
    if (!HasSuffix(entryPath, "/")) {
        out.push_back(entryPath);
        return {};
    }
    auto entries = storage.ListDir(volume, entryPath, -1, "");
    if (entries.err() == errFileNotFound) return {};
    if (!entries.ok()) return entries.err();
    for (const auto& entry : *entries) {
        if (Error err = collectFiles(storage, volume, pathJoin(entryPath, entry), out)) return err;
    }
    return {};
}

}  // namespace

Error cleanupDir(const Context& ctx, StorageAPI& storage, const std::string& volume,
                 const std::string& dirPath) {
    std::string dir = pathJoin(dirPath);
    if (dir.empty() || dir == ".") {
        // The volume itself: its entries go, the volume stays.
        auto entries = storage.ListDir(volume, "", -1, "");
        if (entries.err() == errFileNotFound) return {};
        if (!entries.ok()) {
            logger::LogIf(ctx, entries.err());
            return entries.err();
        }
        for (const auto& entry : *entries) {
            if (Error err = deleteRecursive(ctx, storage, volume, entry)) return err;
        }
        return {};
    }
    // The slash makes deleteRecursive list the path; without it the path would be deleted as a
    // single file.
    return deleteRecursive(ctx, storage, volume, retainSlash(dir));
}

DeleteFileBulkResult cleanupObjectsBulk(const Context&, StorageAPI& storage, const std::string& volume,
                                        const std::vector<std::string>& objPaths, std::vector<Error> errs) {
    errs.resize(objPaths.size());
    std::vector<std::string> files;
    std::vector<size_t> owners;  // the object index of each collected file
    for (size_t i = 0; i < objPaths.size(); ++i) {
        if (errs[i]) continue;
        std::vector<std::string> found;
        // Files are gathered per object first, so when a listing fails halfway, those already
        // found are dropped and the object is not partly deleted.
        if (Error err = collectFiles(storage, volume, objPaths[i], found)) {
            errs[i] = err;
            continue;
        }
        for (auto& f : found) {
            files.push_back(std::move(f));
            owners.push_back(i);
        }
    }
    // Deleted in the reverse order of collection, each file keeping its owner.
    std::reverse(files.begin(), files.end());
    // Both lists must be reversed together: files a and b of object 0 and c of object 1 become c,
    // b, a with owners 1, 0, 0.
    std::reverse(owners.begin(), owners.end());

    auto res = storage.DeleteFileBulk(volume, files);
    if (res.err) return {{}, res.err};
    for (size_t i = 0; i < res.errs.size() && i < owners.size(); ++i) {
        // The first failure in deletion order stays: if b and a of object 0 both fail, its slot
        // keeps the error of b.
        if (res.errs[i] && !errs[owners[i]]) errs[owners[i]] = res.errs[i];
    }
    return {std::move(errs), {}};
}

}  // namespace vorex
