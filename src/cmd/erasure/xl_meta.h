// xl.json: the metadata record of one object, multipart upload or directory
// marker on one drive of an erasure set, its JSON form, its validity rules,
// the choice of the copy in quorum, and the parallel read and write of the
// copies on all drives of a set.
//
// The copies on the drives of a set differ only in `Erasure.Index` and in
// the per-part checksums of that drive's shard files. The JSON form is part
// of the on-drive format: compact, members in the order of the record,
// metadata keys sorted, empty "meta", "parts", "checksum" and "hash" left
// out; unknown keys are ignored when read.
//
// Thread safety: the records are plain values. The drive functions run one
// task per present drive slot; each task touches only its own slot of the
// lists it fills, and the caller's object lock keeps writers apart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_errors.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/storage_datatypes.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

// The name of the metadata file in every object directory.
inline constexpr std::string_view xlJSONFileName = "xl.json";
// The version written; xlMetaVersion100 is still read.
inline constexpr std::string_view xlMetaVersion = "1.0.1";
inline constexpr std::string_view xlMetaVersion100 = "1.0.0";
inline constexpr std::string_view xlMetaFormat = "xl";
// The one erasure code of the system (its label and block size are the coder's).
inline constexpr std::string_view erasureAlgorithmVandermonde = erasureAlgorithm;

// The release tag of this build, recorded in every new xl.json: the kind of
// build, a dot, and its time with "-" for ":" (the build's release tag).
const std::string& xlMetaReleaseTag();

// Size and modification time of the object.
struct statInfo {
    int64_t Size = 0;
    Time ModTime;

    bool operator==(const statInfo&) const = default;
};

// The whole-file digest of one part file of this drive. `Hash` is empty for
// the streaming kind, whose digests live inside the shard file.
struct ChecksumInfo {
    std::string Name;
    BitrotAlgorithm Algorithm{};
    std::vector<uint8_t> Hash;

    bool operator==(const ChecksumInfo&) const = default;
};

// Coding parameters of the object and this drive's checksums.
struct ErasureInfo {
    std::string Algorithm;
    int DataBlocks = 0;
    int ParityBlocks = 0;
    int64_t BlockSize = 0;
    // 1-based shard number held by this drive.
    int Index = 0;
    // For drive slot i of the set, the shard number stored there.
    std::vector<int> Distribution;
    std::vector<ChecksumInfo> Checksums;

    // Replaces the entry of the same name in place, or appends.
    void AddChecksumInfo(ChecksumInfo ckSumInfo);
    // The first entry with that name; an empty entry when there is none.
    ChecksumInfo GetChecksumInfo(std::string_view partName) const;

    bool operator==(const ErasureInfo&) const = default;
};

// Who wrote the record.
struct xlMetaServer {
    std::string Release;

    bool operator==(const xlMetaServer&) const = default;
};

struct xlMetaV1 {
    std::string Version;
    std::string Format;
    statInfo Stat;
    ErasureInfo Erasure;
    xlMetaServer Vorex;
    std::map<std::string, std::string> Meta;
    std::vector<ObjectPartInfo> Parts;  // ascending part number

    // Version "1.0.1" or "1.0.0", format "xl", and sane block counts.
    bool IsValid() const;
    // Replaces the part with the same number in place; otherwise appends and
    // keeps the list in ascending part order.
    void AddObjectPart(int partNumber, std::string partName, std::string partETag, int64_t partSize,
                       int64_t actualSize);

    struct PartOffset {
        int PartIndex = 0;
        int64_t Offset = 0;  // inside the part
        bool operator==(const PartOffset&) const = default;
    };
    // The part holding the object offset and the offset inside it. An offset
    // at or beyond the object's end is InvalidRange{0, 0, 0}, logged.
    Result<PartOffset> ObjectToPartOffset(const Context& ctx, int64_t offset) const;

    // What the object layer reports of the object. Note: a storage class of
    // exactly "STANDARD" is deleted from this record's own Meta.
    ObjectInfo ToObjectInfo(const std::string& bucket, const std::string& object);

    bool operator==(const xlMetaV1&) const = default;
};

// A fresh record for an object laid out over data + parity drives.
xlMetaV1 newXLMetaV1(const std::string& object, int dataBlocks, int parityBlocks);

bool isXLMetaFormatValid(std::string_view version, std::string_view format);
bool isXLMetaErasureInfoValid(int data, int parity);

// The index of the part with that number, or -1.
int objectPartIndex(const std::vector<ObjectPartInfo>& parts, int partNumber);

// Orders parts by ascending number.
struct byObjectPartNumber {
    bool operator()(const ObjectPartInfo& a, const ObjectPartInfo& b) const { return a.Number < b.Number; }
};

// The JSON form. Encoding never fails for a record whose checksum
// algorithms are known; an unknown one is a programming error and aborts
// the request (CriticalError), as String of the algorithm does.
std::string xlMetaV1MarshalJSON(const xlMetaV1& m);
// Decodes one copy. Errors: malformed JSON or a member of the wrong type (a
// text naming it), bad hex in a checksum, errBitrotAlgoInvalid for an
// unknown checksum algorithm. Validity is not checked. A copy as the server
// writes it is read in one pass; anything else goes through the JSON
// library's document, so both give the same record and error for any bytes.
Result<xlMetaV1> xlMetaV1UnmarshalJSON(std::span<const uint8_t> buf);
// The same decoding through the JSON library's document, member by member:
// the reference the one-pass reader is held to, and its fallback.
Result<xlMetaV1> xlMetaV1UnmarshalJSONDocument(std::span<const uint8_t> buf);

// The copy that a quorum of drives agrees on: among the valid copies with
// this modification time, those listing the same part names form a group;
// the largest group must reach `quorum` (else errReadQuorum). Of the group,
// the copy that the most others match in size, parts, metadata and coding
// is returned (the lowest drive slot of those), so one damaged copy that
// still lists the same part names is never the one served. Of equal groups
// one wins; which one is not part of the contract.
Result<xlMetaV1> getXLMetaInQuorum(const Context& ctx, const std::vector<xlMetaV1>& metaArr, Time modTime,
                                   int quorum);

// ---- the copies on the drives --------------------------------------------------------

// One copy from one drive. Errors: the drive's (errFileNotFound and
// errVolumeNotFound silently, others logged with the drive's name),
// errFileNotFound for an empty file, the decoding error (logged).
Result<xlMetaV1> readXLMeta(const Context& ctx, StorageAPI& disk, const std::string& bucket,
                            const std::string& object);

struct [[nodiscard]] XLMetadataReads {
    std::vector<xlMetaV1> metas;  // an empty record where the read failed
    std::vector<Error> errs;      // errDiskNotFound for an empty slot
};
// One copy per drive slot, read in parallel; nothing is reduced.
XLMetadataReads readAllXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                  const std::string& object);

// Encodes the record and replaces the drive's xl.json with it whole.
Error writeXLMetadata(const Context& ctx, StorageAPI& disk, const std::string& bucket, const std::string& prefix,
                      const xlMetaV1& xlMeta);

struct [[nodiscard]] XLMetadataWrites {
    StorageDisks disks;  // the slots that failed are emptied
    Error err;           // reduced under the write quorum
};
// One record per slot (slots in shard order); each gets Erasure.Index =
// slot + 1 in the caller's list before it is written.
XLMetadataWrites writeUniqueXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                       const std::string& prefix, std::vector<xlMetaV1>& xlMetas,
                                       int quorum);
// The same record on every slot, each copy with its own Erasure.Index.
XLMetadataWrites writeSameXLMetadata(const Context& ctx, const StorageDisks& disks, const std::string& bucket,
                                     const std::string& prefix, const xlMetaV1& xlMeta, int writeQuorum);

}  // namespace vorex
