// Removal of a directory tree on one drive, file by file, through the drive
// interface (the drive's own DeleteFile also removes parents left empty).
//
// Thread safety: safe from any task; concurrent clean-ups of one tree on one
// drive are the callers' to avoid (the object and bucket locks do).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vorex {

class StorageAPI;

// Deletes `dirPath` (taken as a directory) and everything below it in the
// volume. A missing directory counts as done. Any other failure is logged,
// ends the walk and is returned; what was already removed stays removed.
Error cleanupDir(const Context& ctx, StorageAPI& disk, const std::string& volume, const std::string& dirPath);

}  // namespace vorex
