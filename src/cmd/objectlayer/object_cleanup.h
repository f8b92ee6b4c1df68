// Recursive clean-ups that run on one drive: removing everything under a
// directory, and removing the files of many objects with one bulk delete.
//
// Thread safety: the functions keep no state; the drive does its own locking
// (none: callers hold the object names' locks above it).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

// Deletes everything under `dirPath` of `volume` on that one drive, in listing
// order; the first failure ends it and is returned (and logged). A directory
// that does not exist is already clean: no error. A directory that held
// entries goes with its last file, as the drive removes parents that become
// empty. An empty `dirPath` clears the whole volume and keeps it.
[[nodiscard]] Error cleanupDir(const Context& ctx, StorageAPI& storage, const std::string& volume,
                               const std::string& dirPath);

// Deletes, with one DeleteFileBulk call, the drive files of every object of
// `objPaths` whose slot in `errs` (same length) is empty. A path ending in "/"
// stands for every file below it. A listing failure goes into the object's
// slot (the object is then left alone); a file that cannot be deleted puts the
// first such failure into its object's slot. Returns the slots and no error,
// or no slots and the bulk call's own failure.
DeleteFileBulkResult cleanupObjectsBulk(const Context& ctx, StorageAPI& storage, const std::string& volume,
                                        const std::vector<std::string>& objPaths, std::vector<Error> errs);

}  // namespace vorex
