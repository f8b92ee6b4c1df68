// Reading and writing the xl.json copies on the drives of a set.
#include <string>

#include "base/bytes_reader.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// A child context whose log entries name the drive. The request's own log
// context is copied, not changed: other drives' tasks log through it too.
Context withDiskTag(const Context& ctx, const StorageAPI& disk) {
    return logger::WithTag(ctx, "disk", disk.String());
}

std::string xlJSONPath(const std::string& prefix) {
    return prefix + "/" + std::string(xlJSONFileName);
}

}  // namespace

Result<xlMetaV1> readXLMeta(const Context& ctx, StorageAPI& disk, const std::string& bucket,
                            const std::string& object) {
    auto buf = disk.ReadAll(bucket, xlJSONPath(object));
    if (!buf.ok()) {
        if (buf.err() != errFileNotFound && buf.err() != errVolumeNotFound) {
            logger::LogIf(withDiskTag(ctx, disk), buf.err());
        }
        return buf.err();
    }
    if (buf->empty()) return errFileNotFound;
    auto m = xlMetaV1UnmarshalJSON(*buf);
    if (!m.ok()) {
        logger::LogIf(withDiskTag(ctx, disk), m.err());
        // A copy that does not decode is a damaged copy: the heal rebuilds
        // it like a missing one, and the dangling check counts it.
        return errCorruptedFormat;
    }
    return m;
}

XLMetadataReads readAllXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                  const std::string& object) {
    XLMetadataReads out;
    out.metas.resize(disks.size());
    // One small file per drive: a short call on a local drive.
    out.errs = forEachDisk(
        disks,
        [&](size_t i, StorageAPI& disk) -> Error {
            auto m = readXLMeta(ctx, disk, bucket, object);
            if (!m.ok()) return m.err();
            out.metas[i] = std::move(*m);
            return {};
        },
        true);
    return out;
}

Error writeXLMetadata(const Context& ctx, StorageAPI& disk, const std::string& bucket, const std::string& prefix,
                      const xlMetaV1& xlMeta) {
    std::string buf;
    try {
        buf = xlMetaV1MarshalJSON(xlMeta);
    } catch (const CriticalError& e) {
        logger::LogIf(ctx, e.err());
        return e.err();
    }
    io::BytesReader r(io::AsBytes(buf));
    if (auto err = disk.WriteAll(bucket, xlJSONPath(prefix), r)) {
        logger::LogIf(ctx, err);
        return err;
    }
    return {};
}

XLMetadataWrites writeUniqueXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                       const std::string& prefix, std::vector<xlMetaV1>& xlMetas,
                                       int quorum) {
    const std::vector<Error> errs = forEachDisk(disks, [&](size_t i, StorageAPI& disk) -> Error {
        // One record per slot is the caller's duty; a missing one fails that slot only.
        if (i >= xlMetas.size()) return errUnexpected;
        xlMetas[i].Erasure.Index = static_cast<int>(i) + 1;
        return writeXLMetadata(ctx, disk, bucket, prefix, xlMetas[i]);
    });
    Error err = reduceWriteQuorumErrs(ctx, errs, objectIgnoredErrors, quorum);
    return {evalDisks(disks, errs), err};
}

XLMetadataWrites writeSameXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                     const std::string& prefix, const xlMetaV1& xlMeta, int writeQuorum) {
    // Each slot writes its own copy, which gets that slot's index.
    std::vector<xlMetaV1> copies(disks.size(), xlMeta);
    return writeUniqueXLMetadata(ctx, disks, bucket, prefix, copies, writeQuorum);
}

}  // namespace vorex
