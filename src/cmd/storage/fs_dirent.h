// Raw directory listing: entry names read with getdents64, no lookup per
// entry unless the kernel leaves the entry's type open or it is a link.
//
// Names come in the order the file system gives them. Directories carry a
// trailing "/", regular files none; links are listed as what they point to,
// other kinds (pipes, devices, sockets, dangling links) are left out.
//
// Thread safety: safe from any number of tasks; each call takes its own
// buffer from `direntPool`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex {

// The entry names of the directory `dirPath`; a `count` above 0 caps the list
// at that many, 0 or below lists all.
// Errors: errFileNotFound when the directory, or a parent, is missing or is a
// file; errFileAccessDenied without permission; a lookup failure of a linked
// or untyped entry other than ENOENT (such as ELOOP for a link loop) ends the
// listing with that error; other failures are returned unchanged. Never names
// together with an error.
Result<std::vector<std::string>> readDirN(const std::string& dirPath, int count, FSSyscalls& sys = osFS());

// readDirN with no cap.
Result<std::vector<std::string>> readDir(const std::string& dirPath, FSSyscalls& sys = osFS());

// The names of one batch of raw linux_dirent64 records read from `dirPath`
// (rules as readDirN). A record that does not fit the batch is an error. The
// names are copies: nothing refers to `batch` afterwards.
Result<std::vector<std::string>> parseDirents(const std::string& dirPath, std::span<const uint8_t> batch,
                                              FSSyscalls& sys = osFS());

// One raw directory record of a getdents64 batch; `name` points into the batch.
struct RawDirent {
    uint64_t ino = 0;  // 0 marks a deleted slot
    uint8_t type = 0;  // DT_* of <dirent.h>; DT_UNKNOWN when the kernel does not say
    std::string_view name;
};

// Calls `fn` for every record of `batch` in order, stopping at its first
// error. A record whose length is shorter than its header or runs past the
// batch is an error (the batch cannot be trusted further).
Error walkDirents(std::span<const uint8_t> batch, const std::function<Error(const RawDirent&)>& fn);

// The index of the first zero byte of `b`, or its length when there is none.
size_t clen(std::span<const uint8_t> b);

}  // namespace vorex
