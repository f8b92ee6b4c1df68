/*
 * Translates the mode word of stat(2) into the FileMode layout, copying the permission bits and
 * mapping the file type and special bits one by one.
 */
#include "cmd/storage/storage_datatypes.h"

#include <sys/stat.h>

namespace vorex {

FileMode FileModeFromStat(uint32_t stMode) {
    FileMode m = stMode & ModePerm;
    // The type is a number, not a set of flags, so it is compared whole: S_IFBLK (060000) contains
    // the bit of S_IFDIR (040000).
    switch (stMode & S_IFMT) {
        case S_IFDIR: m |= ModeDir; break;
        case S_IFLNK: m |= ModeSymlink; break;
        case S_IFIFO: m |= ModeNamedPipe; break;
        case S_IFSOCK: m |= ModeSocket; break;
        case S_IFBLK: m |= ModeDevice; break;
        case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
        case S_IFREG: break;
        default: m |= ModeIrregular; break;
    }
    if (stMode & S_ISUID) m |= ModeSetuid;
    if (stMode & S_ISGID) m |= ModeSetgid;
    if (stMode & S_ISVTX) m |= ModeSticky;
    return m;
}

}  // namespace vorex
