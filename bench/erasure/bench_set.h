// One erasure set of local drives in folders under one scratch root, for the
// erasure benchmarks: the meta volumes and format.json made on every drive (bucket
// operations leave unformatted drives alone), a local lock map,
// a shared encode-buffer pool and the bucket "bucket". The folders are the
// caller's to remove.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/process_init.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "pkg/bpool/bpool.h"

namespace vorex::bench {

// A scratch folder "<stem>-XXXXXX" under $TMPDIR (default /tmp), made after
// the process initialisation and removed with everything in it. `root` is
// empty when it could not be made.
struct ScratchRoot {
    explicit ScratchRoot(const std::string& stem) {
        processInitForTests();
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + stem + "-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    std::string root;
};

// Writes `n` bytes to a file opened with `flags`, then syncs its data when
// `sync`: the bare system calls the write benchmarks set beside the drive's.
inline void writeFileWith(const std::string& path, int flags, const void* p, size_t n, bool sync) {
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return;
    if (::write(fd, p, n) < 0) std::perror("write");
    if (sync) ::fdatasync(fd);
    ::close(fd);
}

// Syncs a directory: a name made or removed in it survives a power loss.
inline void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The bare system calls of one small object on one drive: a 4 KiB object's
// shard (2 KiB and its 32-byte digest, synced) and a 600-byte xl.json
// (O_SYNC) in a fresh temporary directory, an older object of the name
// removed when `replace`, the directory renamed into `bucket`, then both
// folders synced.
inline void bareSmallPut(const std::string& drive, const std::string& bucket, const std::string& name,
                         bool replace) {
    static const std::vector<uint8_t> shard(2048 + 32, 7), meta(600, '{');
    const std::string tmp = drive + "/" + std::string(systemTmpVolume) + "/" + mustGetUUID();
    ::mkdir(tmp.c_str(), 0777);
    writeFileWith(tmp + "/part.1", O_WRONLY | O_CREAT | O_EXCL, shard.data(), shard.size(), true);
    writeFileWith(tmp + "/xl.json", O_WRONLY | O_CREAT | O_EXCL | O_SYNC, meta.data(), meta.size(), false);
    const std::string dst = drive + "/" + bucket + "/" + name;
    if (replace) {
        std::error_code ec;
        std::filesystem::remove_all(dst, ec);
    }
    std::rename(tmp.c_str(), dst.c_str());
    syncDir(drive + "/" + bucket);
    syncDir(drive + "/" + std::string(systemTmpVolume));
}

// Takes every byte and keeps none: where a GET's data goes.
class discardWriter final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
};

struct BenchSet {
    // Drives root/d0 .. root/d(n-1); `buffers` pooled encode buffers.
    BenchSet(const std::string& root, int n, size_t buffers) {
        const formatXLV3 format = newFormatXLV3(1, n);
        for (int i = 0; i < n; i++) {
            std::string dir = root + "/d" + std::to_string(i);
            std::filesystem::create_directories(dir);
            dirs.push_back(dir);
            PosixOptions o;
            o.isMountPoint = [](const std::string&) { return true; };
            auto d = newPosix(dir, o);
            std::shared_ptr<StorageAPI> disk(std::move(*d));
            for (auto vol : {systemMetaBucket, systemTmpVolume, systemMultipartVolume}) {
                ignoreError(disk->MakeVol(std::string(vol)), "fresh folder");
            }
            formatXLV3 own = format;
            own.XL.This = format.XL.Sets[0][size_t(i)];
            ignoreError(saveFormatXL(*disk, own), "fresh folder");
            disks->push_back(disk);
        }
        xl.nsMutex = std::make_shared<nsLockMap>(false);
        xl.bp = bpool::NewBytePoolCap(buffers, size_t(erasureBlockSize), size_t(2 * erasureBlockSize));
        xl.getDisks = [d = disks] { return *d; };
        ignoreError(xl.MakeBucketWithLocation(Context::Background(), "bucket", ""), "fresh set");
    }

    std::vector<std::string> dirs;
    std::shared_ptr<StorageDisks> disks = std::make_shared<StorageDisks>();
    xlObjects xl;
};

}  // namespace vorex::bench
