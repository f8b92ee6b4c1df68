/*
 * Walks a directory tree depth first and deletes its files one by one, telling directories from
 * files only by a trailing slash in the listed names. A recursive function handles each entry, and
 * the first failure unwinds the whole walk. An empty path selects the root of the volume, which is
 * emptied entry by entry.
 */
#include "cmd/erasure/xl_cleanup.h"

#include <functional>

#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

Error cleanupDir(const Context& ctx, StorageAPI& disk, const std::string& volume,
                 const std::string& dirPath) {
    std::function<Error(const std::string&)> delFunc = [&](const std::string& entryPath) -> Error {
        if (!HasSuffix(entryPath, "/")) {
            Error err = disk.DeleteFile(volume, entryPath);
            if (err) logger::LogIf(ctx, err);
            return err;
        }
        auto entries = disk.ListDir(volume, entryPath, -1, "");
        if (!entries.ok()) {
            if (entries.err() == errFileNotFound) return {};
            logger::LogIf(ctx, entries.err());
            return entries.err();
        }
        if (entries->empty()) {
            // An empty directory has no file whose deletion would take it along, so it is deleted
            // by its own name, without the slash.
            Error err = disk.DeleteFile(volume, std::string(TrimSuffix(entryPath, "/")));
            if (err) logger::LogIf(ctx, err);
            return err;
        }
        for (const auto& entry : *entries) {
            if (Error err = delFunc(pathJoin(entryPath, entry))) return err;
        }
        // No deletion of the directory follows, because the drive's DeleteFile removes parents
        // left empty.
        return {};
    };
    std::string dir = pathJoin(dirPath);
    if (dir.empty() || dir == "." || dir == "/") {
        // The volume itself: its entries go, the volume stays.
        auto entries = disk.ListDir(volume, "", -1, "");
        if (!entries.ok()) {
            if (entries.err() == errFileNotFound) return {};
            logger::LogIf(ctx, entries.err());
            return entries.err();
        }
        for (const auto& entry : *entries) {
            if (Error err = delFunc(entry)) return err;
        }
        return {};
    }
    // Without the slash the walk would take the directory for a file.
    if (!HasSuffix(dir, "/")) dir += "/";
    return delFunc(dir);
}

}  // namespace vorex
