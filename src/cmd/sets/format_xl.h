// The drive format of the erasure backend: the record in `.vorex.sys/format.json`
// that names the deployment, lays every drive of it out into sets by drive
// UUID and says which of those UUIDs is this drive; its older versions and
// their migration; the load and save of one drive and of all drives; the
// checks of a format against the reference; the choice of the reference in
// quorum; the repair of the deployment identifier and of `This`; fresh formats
// with the meta volumes of a new drive.
//
// A format list is indexed like the endpoint list: entry i is drive i's
// format, null when its load failed (the parallel error list then says why).
//
// Thread safety: the records are plain values. The operations over all drives
// run one task per drive, each writing only its own slot, and return after
// all of them; a format list must not be changed by another task meanwhile.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_interface.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

// formatJSONFileName (meta_buckets.h) names the record in the meta bucket.
// Every save of format.json passes through this file in the same volume.
inline constexpr std::string_view formatJSONTmpFileName = "format.json.tmp";

inline constexpr std::string_view formatMetaVersionV1 = "1";
inline constexpr std::string_view formatBackendXL = "xl";
inline constexpr std::string_view formatXLVersionV1 = "1";
inline constexpr std::string_view formatXLVersionV2 = "2";
inline constexpr std::string_view formatXLVersionV3 = "3";
// The object-to-set hashing named in every format written.
inline constexpr std::string_view formatXLVersionV2DistributionAlgo = "CRCMOD";

// Stands in a reference layout for a drive that was offline while the format
// was healed; never a real drive UUID.
inline constexpr std::string_view offlineDriveUUID = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// Volumes that a fresh drive may hold without counting as used.
inline constexpr std::array<std::string_view, 5> ignoredHiddenDirectories = {
    ".vorex.sys", ".snapshot", "lost+found", "$RECYCLE.BIN", "System Volume Information"};

// A drive whose load fails with one of these stops a start-up attempt.
inline const std::vector<Error> fatalFormatErrors = {errCorruptedFormat, errFaultyDisk};
// Skipped while the meta volumes of a fresh drive are made.
inline const std::vector<Error> metaVolumeIgnoredErrors = {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk,
                                                           errVolumeExists};

// ---- records ----------------------------------------------------------------

// The head of every format file.
struct formatMetaV1 {
    std::string Version;  // "version": always "1"
    std::string Format;   // "format": "xl" for this backend
    std::string ID;       // "id": the deployment identifier; empty after migration
    bool operator==(const formatMetaV1&) const = default;
};

// The current format, the only one accepted at run time.
struct formatXLV3 : formatMetaV1 {
    struct XLPart {
        std::string Version;                         // "version": "3"
        std::string This;                            // "this": this drive's UUID
        std::vector<std::vector<std::string>> Sets;  // "sets": set i, position j
        std::string DistributionAlgo;                // "distributionAlgo"
        bool operator==(const XLPart&) const = default;
    } XL;
    bool operator==(const formatXLV3&) const = default;
};

// Version 2 has the same keys as version 3, with "xl"."version" "2".
using formatXLV2 = formatXLV3;

// Version 1: one implicit set.
struct formatXLV1 : formatMetaV1 {
    struct XLPart {
        std::string Version;            // "version": "1"
        std::string Disk;               // "disk": this drive's UUID
        std::vector<std::string> JBOD;  // "jbod": every drive's UUID, in order
    } XL;
};

// Only the version of the "xl" part.
struct formatXLVersionDetect {
    struct XLPart {
        std::string Version;
    } XL;
};

// The compact JSON of a record, keys in the record's order, every key written.
std::string encodeFormatXLV3(const formatXLV3& f);
std::string encodeFormatXLV1(const formatXLV1& f);

// Decoders of any version's file into one record shape; keys the record does
// not name are ignored, missing keys stay empty. A document that is not JSON
// or gives a member the wrong type is an error naming what was wrong.
Result<formatXLV3> decodeFormatXLV3(std::span<const uint8_t> data);
Result<formatXLV1> decodeFormatXLV1(std::span<const uint8_t> data);
Result<formatMetaV1> decodeFormatMetaV1(std::span<const uint8_t> data);
Result<formatXLVersionDetect> decodeFormatXLVersionDetect(std::span<const uint8_t> data);

using formatXLList = std::vector<std::shared_ptr<formatXLV3>>;

// A new reference format: a new deployment identifier and setCount sets of
// drivesPerSet new drive UUIDs; `This` empty.
formatXLV3 newFormatXLV3(int setCount, int drivesPerSet);

// ---- one drive --------------------------------------------------------------

// Writes `format` as the drive's format.json: into format.json.tmp (made
// fresh and empty, synced), then renamed over format.json (the commit). The
// drive's previous format.json stays in place on every failure.
[[nodiscard]] Error saveFormatXL(StorageAPI& disk, const formatXLV3& format);

// The drive's format as stored. Without format.json, errUnformattedDisk or
// errCorruptedFormat by the drive's volumes; the read or decoding error
// otherwise. No value is checked.
[[nodiscard]] Result<formatXLV3> loadFormatXL(StorageAPI& disk);

// ---- all drives -------------------------------------------------------------

struct [[nodiscard]] loadFormatXLAllResult {
    formatXLList formats;     // null where the load failed
    std::vector<Error> errs;  // errDiskNotFound for an absent handle
};
loadFormatXLAllResult loadFormatXLAll(const StorageDisks& disks);

// Saves format i to drive i (where both exist) and reduces the results with
// a write quorum of N/2 + 1 over all N slots.
[[nodiscard]] Error saveFormatXLAll(const Context& ctx, const StorageDisks& disks, const formatXLList& formats);

// ---- checks -----------------------------------------------------------------

// The head version, the backend and the "xl" version.
[[nodiscard]] Error checkFormatXLValue(const formatXLV3& format);
// The value check of every present format, its sets all of one length, and
// its drive count against N.
[[nodiscard]] Error checkFormatXLValues(const formatXLList& formats);
// A drive's format against the reference: the same layout, and its `This`
// inside its own sets.
[[nodiscard]] Error formatXLV3Check(const formatXLV3& reference, const formatXLV3& format);

// "1st", "2nd", "3rd", "4th", ..., "11th", ..., "21st".
std::string ordinalNumber(int n);

// The lower-case hexadecimal SHA-256 of the layout: every set's length and
// every UUID with its length, in order, so that set boundaries count.
std::string formatXLLayoutHash(const formatXLV3& format);
// The same number of sets, the same set sizes and the same UUIDs.
bool formatXLSameLayout(const formatXLV3& a, const formatXLV3& b);

// The most common layout when at least N/2 formats share it: a copy of the
// first format with it, `This` emptied; errReadQuorum otherwise.
[[nodiscard]] Result<formatXLV3> getFormatXLInQuorum(const formatXLList& formats);

// ---- deployment identifier ----------------------------------------------------

// The one "id" among the formats with the reference's layout; empty when none
// has one; errCorruptedFormat when two differ.
[[nodiscard]] Result<std::string> formatXLGetDeploymentID(const formatXLV3& reference, const formatXLList& formats);

// Under the write lock on ".vorex.sys"/"format.json", gives every drive with
// the reference's layout one new identifier (or the one another server wrote
// meanwhile) and stores it into `reference`.
[[nodiscard]] Error formatXLFixDeploymentID(const Context& ctx, const EndpointList& endpoints,
                                            const StorageDisks& disks, formatXLV3& reference);

// Writes the reference's identifier into the local drives whose format has
// none and has the reference's layout.
[[nodiscard]] Error formatXLFixLocalDeploymentID(const Context& ctx, const EndpointList& endpoints,
                                                 const StorageDisks& disks, const formatXLV3& reference);

// ---- `This` repair of single-set formats ----------------------------------------

// Fills and saves the empty `This` of local single-set formats from the
// drive's position; changes `formats` in place.
[[nodiscard]] Error fixFormatXLV3(const StorageDisks& disks, const EndpointList& endpoints,
                                  const formatXLList& formats);
// True when a present single-set format has an empty `This`.
bool formatXLV3ThisEmpty(const formatXLList& formats);

// ---- fresh formats ------------------------------------------------------------

// Formats every drive: the reference, one copy per drive with its own `This`,
// the meta volumes, then the save of all. Returns the reference.
[[nodiscard]] Result<formatXLV3> initFormatXL(const Context& ctx, const StorageDisks& disks, int setCount,
                                              int drivesPerSet);
// The meta volumes on every drive that has a handle and a format.
[[nodiscard]] Error initFormatXLMetaVolume(const StorageDisks& disks, const formatXLList& formats);
// ".vorex.sys", ".vorex.sys/tmp", ".vorex.sys/multipart" on one drive.
[[nodiscard]] Error makeFormatXLMetaVolumes(StorageAPI& disk);

// ---- migration (local file system, by drive path) ------------------------------

// Brings the drive's format.json to version 3. Each rewrite goes through a
// fresh temporary file, synced, renamed over format.json, and the directory
// synced: a crash leaves the old version or the new one.
[[nodiscard]] Error formatXLMigrate(const std::string& drivePath, FSSyscalls& sys = osFS());
[[nodiscard]] Error formatXLMigrateV1ToV2(const std::string& drivePath, FSSyscalls& sys = osFS());
// Also empties ".vorex.sys/multipart": uploads of the old layout cannot be
// completed by this version.
[[nodiscard]] Error formatXLMigrateV2ToV3(const std::string& drivePath, FSSyscalls& sys = osFS());
// The head's "format" of the file.
[[nodiscard]] Result<std::string> formatMetaGetFormatBackendXL(const std::string& formatPath,
                                                               FSSyscalls& sys = osFS());
// The "xl"."version" of the file.
[[nodiscard]] Result<std::string> formatXLGetVersion(const std::string& formatPath, FSSyscalls& sys = osFS());

// ---- drive handles and small helpers ---------------------------------------------

// Makes the drive handle of one endpoint.
using StorageAPIFactory = std::function<Result<std::shared_ptr<StorageAPI>>(const Endpoint&)>;

// One handle per endpoint, in order. A factory error other than
// errDiskNotFound ends the step; with errDiskNotFound the slot stays empty.
[[nodiscard]] Result<StorageDisks> initStorageDisks(const EndpointList& endpoints, const StorageAPIFactory& factory);
void closeStorageDisks(const StorageDisks& disks);

int countErrs(const std::vector<Error>& errs, const Error& err);
bool hasAnyErrorsUnformatted(const std::vector<Error>& errs);
bool isIgnoreHiddenDirectories(std::string_view volume);

// One drive record per endpoint: "ok" with its `This` for a loaded format,
// else "missing", "corrupt" or "offline" by its error.
std::vector<vadmin::HealDriveInfo> formatsToDrivesInfo(const EndpointList& endpoints, const formatXLList& formats,
                                                       const std::vector<Error>& errs);

}  // namespace vorex
