// Reading and writing formats through drive handles: one drive, all drives,
// fresh formats with their meta volumes, and the handles of a pass.
#include <algorithm>

#include "base/bytes_reader.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/utils.h"
#include "console/format.h"
#include "pkg/sync/errgroup/errgroup.h"

namespace vorex {

namespace {

const std::string kMetaBucket(systemMetaBucket);
const std::string kFormatFile(formatJSONFileName);
const std::string kFormatTmpFile(formatJSONTmpFileName);

}  // namespace

// ---- one drive --------------------------------------------------------------

Error saveFormatXL(StorageAPI& disk, const formatXLV3& format) {
    const std::string text = encodeFormatXLV3(format);
    // A failed save leaves no temporary file behind for the next one.
    auto cleanup = makeScopeGuard(
        [&] { ignoreError(disk.DeleteFile(kMetaBucket, kFormatTmpFile), "the temporary file may be gone already"); });
    // A left-over of an interrupted save goes first: appending to it would
    // commit its junk in front of the new record.
    if (Error err = disk.DeleteFile(kMetaBucket, kFormatTmpFile); err && err != errFileNotFound) return err;
    // Created empty and exclusively, every write synchronous: once this
    // returns, the whole record is on the disk under the temporary name.
    io::BytesReader reader(io::AsBytes(text));
    if (Error err = disk.WriteAll(kMetaBucket, kFormatTmpFile, reader)) return err;
    // The rename is the commit: a crash leaves the old format.json or the new
    // one, never a torn one; the drive syncs the directory, so the new name
    // survives a power loss once this returns.
    return disk.RenameFile(kMetaBucket, kFormatTmpFile, kMetaBucket, kFormatFile);
}

Result<formatXLV3> loadFormatXL(StorageAPI& disk) {
    auto data = disk.ReadAll(kMetaBucket, kFormatFile);
    if (!data.ok()) {
        if (data.err() != errFileNotFound && data.err() != errVolumeNotFound) return data.err();
        // No format: a drive holding nothing of its own is fresh, one holding
        // anything else belongs to something else.
        auto vols = disk.ListVols();
        if (!vols.ok()) return vols.err();
        if (vols->size() > 1) return errCorruptedFormat;
        if (vols->size() == 1 && !isIgnoreHiddenDirectories(vols->front().Name)) return errCorruptedFormat;
        return errUnformattedDisk;
    }
    return decodeFormatXLV3(*data);
}

// ---- all drives -------------------------------------------------------------

loadFormatXLAllResult loadFormatXLAll(const StorageDisks& disks) {
    loadFormatXLAllResult r;
    r.formats.resize(disks.size());
    errgroup::Group g(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) continue;
        g.Go(
            [&, i]() -> Error {
                auto f = loadFormatXL(*disks[i]);
                if (!f.ok()) return f.err();
                r.formats[i] = std::make_shared<formatXLV3>(std::move(*f));
                return {};
            },
            i);
    }
    r.errs = g.Wait();
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i]) r.errs[i] = errDiskNotFound;
    }
    return r;
}

Error saveFormatXLAll(const Context& ctx, const StorageDisks& disks, const formatXLList& formats) {
    errgroup::Group g(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i] || i >= formats.size() || !formats[i]) continue;
        g.Go([&, i]() -> Error { return saveFormatXL(*disks[i], *formats[i]); }, i);
    }
    auto errs = g.Wait();
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i] || i >= formats.size() || !formats[i]) errs[i] = errDiskNotFound;
    }
    const int writeQuorum = static_cast<int>(disks.size()) / 2 + 1;
    return reduceWriteQuorumErrs(ctx, errs, {}, writeQuorum);
}

// ---- fresh formats ------------------------------------------------------------

Error makeFormatXLMetaVolumes(StorageAPI& disk) {
    for (std::string_view volume : {systemMetaBucket, systemTmpVolume, systemMultipartVolume}) {
        Error err = disk.MakeVol(std::string(volume));
        if (err && !IsErr(err, metaVolumeIgnoredErrors)) return err;
    }
    return {};
}

Error initFormatXLMetaVolume(const StorageDisks& disks, const formatXLList& formats) {
    errgroup::Group g(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        if (!disks[i] || i >= formats.size() || !formats[i]) continue;
        g.Go([&, i]() -> Error { return makeFormatXLMetaVolumes(*disks[i]); }, i);
    }
    for (const Error& err : g.Wait()) {
        if (err) return toObjectErr(err, systemMetaBucket);
    }
    return {};
}

Result<formatXLV3> initFormatXL(const Context& ctx, const StorageDisks& disks, int setCount, int drivesPerSet) {
    formatXLV3 reference = newFormatXLV3(setCount, drivesPerSet);
    formatXLList formats(disks.size());
    for (size_t i = 0; i < reference.XL.Sets.size(); i++) {
        for (size_t j = 0; j < reference.XL.Sets[i].size(); j++) {
            const size_t slot = i * static_cast<size_t>(drivesPerSet) + j;
            if (slot >= formats.size()) continue;
            auto f = std::make_shared<formatXLV3>(reference);
            f->XL.This = reference.XL.Sets[i][j];
            formats[slot] = std::move(f);
        }
    }
    if (Error err = initFormatXLMetaVolume(disks, formats)) {
        return Error::New(console::Sprintf("Unable to initialize '.vorex.sys' meta volume, %s", {err.Message()}));
    }
    if (Error err = saveFormatXLAll(ctx, disks, formats)) return err;
    return reference;
}

// ---- drive handles --------------------------------------------------------------

Result<StorageDisks> initStorageDisks(const EndpointList& endpoints, const StorageAPIFactory& factory) {
    StorageDisks disks(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); i++) {
        auto disk = factory(endpoints[i]);
        if (disk.ok()) {
            disks[i] = std::move(*disk);
        } else if (disk.err() != errDiskNotFound) {
            closeStorageDisks(disks);
            return disk.err();
        }
    }
    return disks;
}

void closeStorageDisks(const StorageDisks& disks) {
    for (const auto& disk : disks) {
        if (disk) ignoreError(disk->Close(), "closing a drive handle always succeeds");
    }
}

}  // namespace vorex
