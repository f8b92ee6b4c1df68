// A local drive in a fresh scratch directory for a benchmark run, removed at
// exit, and the eviction of a file from the page cache. The scratch root is $VOREX_BENCH_DIR, else $TMPDIR,
// else /tmp; it must be on the disk being measured.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/process_init.h"
#include "cmd/storage/posix.h"

namespace vorex::bench {

inline std::string scratchRoot() {
    for (const char* env : {"VOREX_BENCH_DIR", "TMPDIR"}) {
        if (const char* v = std::getenv(env); v && *v) return v;
    }
    return "/tmp";
}

// Drops the file's pages from the page cache so that every read comes from
// the disk.
inline void evict(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct ScratchDrive {
    // A drive at <scratch>/vorex-<name>-XXXXXX/drive holding the volume `vol`.
    ScratchDrive(const std::string& name, const std::string& vol) {
        processInitForTests();
        std::string tmpl = scratchRoot() + "/vorex-" + name + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        PosixOptions o;
        o.isMountPoint = [](const std::string&) { return true; };  // no usage crawler in the way
        auto d = newPosix(dir + "/drive", o);
        if (!d.ok()) {
            std::fprintf(stderr, "newPosix: %s\n", d.err().Message().c_str());
            std::abort();
        }
        drive = std::move(*d);
        if (drive->MakeVol(vol)) std::abort();
    }
    ~ScratchDrive() {
        drive.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchDrive(const ScratchDrive&) = delete;
    ScratchDrive& operator=(const ScratchDrive&) = delete;

    // The local path of `rel` inside volume `vol`.
    std::string local(const std::string& vol, const std::string& rel) const {
        return dir + "/drive/" + vol + "/" + rel;
    }

    std::string dir;
    std::unique_ptr<posix> drive;
};

}  // namespace vorex::bench
