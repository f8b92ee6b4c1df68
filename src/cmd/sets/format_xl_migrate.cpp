// Migration of a local drive's format.json from versions 1 and 2 to 3, on
// the file system by path (it runs before any drive handle exists).
#include <fcntl.h>

#include "base/io.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "console/format.h"

namespace vorex {

namespace {

std::string formatFilePath(const std::string& drivePath) {
    return pathJoin(drivePath, systemMetaBucket, formatJSONFileName);
}

Result<std::vector<uint8_t>> readFormatFile(const std::string& formatPath, FSSyscalls& sys) {
    auto f = OpenFile(formatPath, O_RDONLY, 0, sys);
    if (!f.ok()) return f.err();
    auto data = io::ReadAll(**f);
    ignoreError((*f)->Close(), "a file only read from");
    return data;
}

// Replaces format.json with `text` so that a crash at any point leaves either
// the old file or the new one whole.
Error replaceFormatFile(const std::string& formatPath, const std::string& text, FSSyscalls& sys) {
    const std::string dir = PathDir(formatPath);
    const std::string tmpPath = pathJoin(dir, formatJSONTmpFileName);
    // A left-over of an interrupted write is never reused.
    if (Error err = sys.Unlink(tmpPath); err && !errIs(err, kErrNotExist)) return err;
    auto f = OpenFile(tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0644, sys);
    if (!f.ok()) return f.err();
    auto removeTmp = makeScopeGuard([&] { ignoreError(sys.Unlink(tmpPath), "best effort"); });
    if (auto w = (*f)->Write(io::AsBytes(text)); w.err) return w.err;
    // The whole record is on the disk before its name can replace the old one.
    if (Error err = (*f)->Sync()) return err;
    if (Error err = (*f)->Close()) return err;
    // rename(2) is atomic: the old file or the new one, never a torn one.
    if (Error err = sys.Rename(tmpPath, formatPath)) return err;
    removeTmp.Dismiss();
    // Until the directory is synced a power loss may bring the old name back;
    // an unknown outcome is reported as a failure.
    return syncDir(dir, sys);
}

}  // namespace

namespace {

// The drive's format file, when its "xl" version is `want`.
Result<std::vector<uint8_t>> readFormatFileOfVersion(const std::string& drivePath, std::string_view want,
                                                     FSSyscalls& sys) {
    const std::string formatPath = formatFilePath(drivePath);
    auto version = formatXLGetVersion(formatPath, sys);
    if (!version.ok()) return version.err();
    if (*version != want) {
        return Error::New(
            console::Sprintf("Disk %s: format version expected %s, found %s", {drivePath, want, *version}));
    }
    return readFormatFile(formatPath, sys);
}

}  // namespace

Result<std::string> formatMetaGetFormatBackendXL(const std::string& formatPath, FSSyscalls& sys) {
    auto data = readFormatFile(formatPath, sys);
    if (!data.ok()) return data.err();
    auto head = decodeFormatMetaV1(*data);
    if (!head.ok()) return head.err();
    if (head->Version != formatMetaVersionV1) {
        return Error::New(
            console::Sprintf("format.Version expected: %s, got: %s", {formatMetaVersionV1, head->Version}));
    }
    return head->Format;
}

Result<std::string> formatXLGetVersion(const std::string& formatPath, FSSyscalls& sys) {
    auto data = readFormatFile(formatPath, sys);
    if (!data.ok()) return data.err();
    auto detect = decodeFormatXLVersionDetect(*data);
    if (!detect.ok()) return detect.err();
    return detect->XL.Version;
}

Error formatXLMigrate(const std::string& drivePath, FSSyscalls& sys) {
    const std::string formatPath = formatFilePath(drivePath);
    auto backend = formatMetaGetFormatBackendXL(formatPath, sys);
    if (!backend.ok()) return backend.err();
    if (*backend != formatBackendXL) {
        return Error::New(
            console::Sprintf("Disk %s: found backend %s, expected %s", {drivePath, *backend, formatBackendXL}));
    }
    auto version = formatXLGetVersion(formatPath, sys);
    if (!version.ok()) return version.err();
    if (*version == formatXLVersionV1) {
        if (Error err = formatXLMigrateV1ToV2(drivePath, sys)) return err;
        return formatXLMigrateV2ToV3(drivePath, sys);
    }
    if (*version == formatXLVersionV2) return formatXLMigrateV2ToV3(drivePath, sys);
    if (*version == formatXLVersionV3) return {};
    return Error::New(console::Sprintf("%s: unknown format version %s", {drivePath, *version}));
}

Error formatXLMigrateV1ToV2(const std::string& drivePath, FSSyscalls& sys) {
    const std::string formatPath = formatFilePath(drivePath);
    auto data = readFormatFileOfVersion(drivePath, formatXLVersionV1, sys);
    if (!data.ok()) return data.err();
    auto v1 = decodeFormatXLV1(*data);
    if (!v1.ok()) return v1.err();

    formatXLV2 v2;
    v2.Version = std::string(formatMetaVersionV1);
    v2.Format = std::string(formatBackendXL);
    v2.XL.Version = std::string(formatXLVersionV2);
    v2.XL.This = v1->XL.Disk;
    v2.XL.Sets = {v1->XL.JBOD};
    v2.XL.DistributionAlgo = std::string(formatXLVersionV2DistributionAlgo);
    return replaceFormatFile(formatPath, encodeFormatXLV3(v2), sys);
}

Error formatXLMigrateV2ToV3(const std::string& drivePath, FSSyscalls& sys) {
    const std::string formatPath = formatFilePath(drivePath);
    auto data = readFormatFileOfVersion(drivePath, formatXLVersionV2, sys);
    if (!data.ok()) return data.err();
    auto v2 = decodeFormatXLV3(*data);
    if (!v2.ok()) return v2.err();

    // The multipart layout changed with version 3: uploads in progress are
    // dropped, and the area is made again empty.
    const std::string multipartPath = pathJoin(drivePath, systemMultipartVolume);
    if (Error err = removeAll(multipartPath, sys)) return err;
    if (Error err = mkdirAll(multipartPath, 0755, sys)) return err;

    formatXLV3 v3;
    v3.Version = v2->Version;
    v3.Format = v2->Format;
    // The identifier of a version-2 file is not carried over; the repair at
    // start-up gives the deployment one.
    v3.XL.Version = std::string(formatXLVersionV3);
    v3.XL.This = v2->XL.This;
    v3.XL.Sets = v2->XL.Sets;
    v3.XL.DistributionAlgo = v2->XL.DistributionAlgo;
    return replaceFormatFile(formatPath, encodeFormatXLV3(v3), sys);
}

}  // namespace vorex
