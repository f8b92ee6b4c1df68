// The checks that every volume name and path passes before the local drive
// joins it to its root. Names reach a drive from the erasure layer of this
// node and from other nodes over the storage REST protocol, so none is
// trusted: a "." or ".." element, a NUL byte or an absolute form is refused,
// and a joined result must stay below the directory it was joined to.
//
// Volumes may have several elements (the meta bucket's ".vorex.sys/tmp" and
// ".vorex.sys/multipart" are volumes of their own); empty elements and a
// trailing "/" are harmless, since the join cleans them.
//
// Thread safety: stateless; safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorex {

// errVolumeNotFound for an empty volume name, or one with a "." or ".."
// element, a NUL byte or a leading "/"; no error otherwise.
Error checkVolumeName(std::string_view volume);

// errInvalidArguments for a path inside a volume that has a "." or ".."
// element, a NUL byte or a leading "/"; no error otherwise. The empty path
// (the volume itself) passes.
Error checkVolumePath(std::string_view path);

// Whether the clean path `p` is `root` or lies below it (lexically). With
// `strict`, `p` equal to `root` does not count. Both are expected cleaned;
// a trailing "/" of `p` is ignored.
bool isPathUnder(std::string_view root, std::string_view p, bool strict = false);

// What follows `root` + "/" in `p` when `p` lies strictly below `root` (the
// path to give a call relative to a descriptor of `root`); empty otherwise.
std::string_view pathBelow(std::string_view root, std::string_view p);

// The bytes of a size that count as usable: the size as a double times 0.95,
// truncated towards zero.
int64_t usableShare(uint64_t size);

// 900 MiB: both the smallest drive accepted and the least free space a write
// may leave behind.
inline constexpr int64_t kMinDiskSize = 943718400;

}  // namespace vorex
