// Erasure sets for tests: formatted local drives on temporary directories,
// each opened through a probe that can make the endpoint unreachable, take
// the handle offline and tell whether it was closed; helpers to put, read and
// plant objects.
//
// Thread safety: the probes' switches are atomics and the handle list is
// guarded by a mutex: the reconnection loop opens drives on its own task.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sets/sets_test_util.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/storage/storage_forwarding.h"
#include "pkg/hash/reader.h"

namespace vorex::testing {

// A drive handle that records Close and its walks, and can be switched
// offline or made to fail bucket creation.
class ProbeDrive final : public ForwardingStorage {
public:
    explicit ProbeDrive(std::shared_ptr<StorageAPI> next) : ForwardingStorage(std::move(next)) {}
    bool IsOnline() const override { return !offline && ForwardingStorage::IsOnline(); }
    Error Close() override {
        closed = true;
        return ForwardingStorage::Close();
    }
    Error MakeVol(const std::string& volume) override {
        if (down) return errDiskNotFound;
        return ForwardingStorage::MakeVol(volume);
    }
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override {
        if (onRename) onRename(srcVolume, dstVolume);
        return ForwardingStorage::RenameFile(srcVolume, srcPath, dstVolume, dstPath);
    }
    Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath, const std::string& marker,
                             bool recursive, const std::string& leafFile, readMetadataFunc readMetadata,
                             std::shared_ptr<Signal> endWalk) override {
        walks++;
        return ForwardingStorage::Walk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata),
                                       std::move(endWalk));
    }
    Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                         const std::string& marker, bool recursive, const std::string& leafFile,
                                         readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) override {
        walks++;
        return ForwardingStorage::WalkBatches(volume, dirPath, marker, recursive, leafFile,
                                              std::move(readMetadata), std::move(endWalk));
    }
    std::atomic<bool> offline{false};
    std::atomic<bool> down{false};  // MakeVol answers "disk not found"
    std::atomic<bool> closed{false};
    std::atomic<int> walks{0};
    // Called before every rename with its volumes; set before the drive is used.
    std::function<void(const std::string& srcVolume, const std::string& dstVolume)> onRename;
};

class SetsDrives {
public:
    SetsDrives(int sets, int perSet) : drives(sets * perSet), setCount(sets), perSet(perSet) {
        reference = formatDrives(drives, sets, perSet);
        unreachable = std::vector<std::atomic<bool>>(drives.endpoints.size());
    }

    // Called by every probe before a rename (see ProbeDrive::onRename).
    std::function<void(const std::string& srcVolume, const std::string& dstVolume)> onRename;

    // Opens a probe per call; an unreachable endpoint answers errDiskNotFound.
    StorageAPIFactory factory() {
        return [this](const Endpoint& e) -> Result<std::shared_ptr<StorageAPI>> {
            size_t i = index(e);
            if (unreachable[i]) return errDiskNotFound;
            factoryCalls++;
            auto d = drives.factory()(e);
            if (!d.ok()) return d.err();
            auto probe = std::make_shared<ProbeDrive>(*d);
            if (onRename) probe->onRename = onRename;
            std::lock_guard<std::mutex> l(mu);
            opened[i].push_back(probe);
            return std::shared_ptr<StorageAPI>(probe);
        };
    }

    size_t index(const Endpoint& e) const {
        for (size_t i = 0; i < drives.endpoints.size(); i++) {
            if (drives.endpoints[i].URL.Path == e.URL.Path) return i;
        }
        return 0;
    }
    // The handles opened for endpoint i, oldest first.
    std::vector<std::shared_ptr<ProbeDrive>> handles(size_t i) {
        std::lock_guard<std::mutex> l(mu);
        return opened[i];
    }
    int walks() {
        std::lock_guard<std::mutex> l(mu);
        int n = 0;
        for (auto& [i, list] : opened) {
            for (auto& d : list) n += d->walks;
        }
        return n;
    }

    xlSetsOptions options() {
        xlSetsOptions o;
        o.newStorage = factory();
        o.connectPause = Duration::zero();
        return o;
    }
    // The options above on an injected clock, ended by `serviceDone`.
    xlSetsOptions options(Clock& clock, const std::shared_ptr<Signal>& serviceDone) {
        xlSetsOptions o = options();
        o.clock = &clock;
        o.serviceDone = serviceDone;
        return o;
    }
    std::shared_ptr<xlSets> make(xlSetsOptions o) {
        auto obj = newXLSets(drives.endpoints, reference, setCount, perSet, o);
        EXPECT_TRUE(obj.ok()) << (obj.ok() ? "" : obj.err().Message());
        return obj.ok() ? std::dynamic_pointer_cast<xlSets>(*obj) : nullptr;
    }
    std::shared_ptr<xlSets> make() { return make(options()); }

    // The drive path of `rel` on drive `slot` of set `set`.
    std::string path(int set, int slot, const std::string& rel = "") const {
        return drives.path(set * perSet + slot, rel);
    }

    TempDrives drives;
    const int setCount;
    const int perSet;
    formatXLV3 reference;
    std::vector<std::atomic<bool>> unreachable;
    std::atomic<int> factoryCalls{0};

private:
    std::mutex mu;
    std::map<size_t, std::vector<std::shared_ptr<ProbeDrive>>> opened;  // guarded by mu
};

inline Result<ObjectInfo> putText(ObjectLayer& obj, const std::string& bucket, const std::string& object,
                                  const std::string& data, std::map<std::string, std::string> meta = {}) {
    auto src = std::make_unique<io::BytesReader>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    auto hr = hash::NewReader(std::move(src), int64_t(data.size()), "", "", int64_t(data.size()), true);
    if (!hr.ok()) return hr.err();
    auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    return obj.PutObject(Context::Background(), bucket, object, *pr, opts);
}

inline Result<std::string> getText(ObjectLayer& obj, const std::string& bucket, const std::string& object) {
    io::BytesBuffer out;
    if (Error err = obj.GetObject(Context::Background(), bucket, object, 0, -1, out, "", {})) return err;
    return out.String();
}

// A name that hashes to `set` of `sets`, with `stem` in front.
inline std::string nameInSet(const std::string& stem, int set, int sets) {
    for (int i = 0;; i++) {
        std::string n = stem + std::to_string(i);
        if (crcHashMod(n, sets) == set) return n;
    }
}

}  // namespace vorex::testing
