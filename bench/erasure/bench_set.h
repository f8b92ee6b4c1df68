// One erasure set for the engine benchmarks: n local drives in folders of a
// fresh directory under $TMPDIR (default /tmp, which must be a real disk),
// the meta volumes made, the bucket "bucket" created; removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/process_init.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "pkg/bpool/bpool.h"

namespace vorex::bench {

struct BenchSet {
    BenchSet(const std::string& name, int n) {
        processInitForTests();
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vorex-" + name + "-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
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
            disks.push_back(disk);
        }
        xl.nsMutex = std::make_shared<nsLockMap>(false);
        xl.bp = bpool::NewBytePoolCap(size_t(n) * 4, size_t(erasureBlockSize), size_t(2 * erasureBlockSize));
        xl.getDisks = [this] { return disks; };
        ignoreError(xl.MakeBucketWithLocation(Context::Background(), "bucket", ""), "fresh set");
    }
    ~BenchSet() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    BenchSet(const BenchSet&) = delete;
    BenchSet& operator=(const BenchSet&) = delete;

    std::string root;
    std::vector<std::string> dirs;
    StorageDisks disks;
    xlObjects xl;
};

}  // namespace vorex::bench
