// Content checksums that S3 clients announce beside an upload's bytes, as a
// header or as a trailer of an aws-chunked body ("x-amz-checksum-crc32",
// "-crc32c", "-sha1", "-sha256", each the standard padded base64 of the
// digest; the CRCs as four big-endian bytes), and the reader that verifies
// them while the bytes pass.
//
// Nothing of a checksum is stored: it only decides whether an upload is
// taken.
//
// Thread safety: the functions are pure; a ChecksumReader belongs to one task
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::hash {

enum class ChecksumAlgorithm { CRC32, CRC32C, SHA1, SHA256 };

// The algorithm whose field a name is ("X-Amz-Checksum-Crc32" in any letter
// case); nullopt for every other name, "x-amz-checksum-mode" among them.
std::optional<ChecksumAlgorithm> checksumAlgorithmOf(std::string_view fieldName);
// The field name in lower case, "x-amz-checksum-crc32" ...
std::string_view checksumFieldName(ChecksumAlgorithm a);
// A fresh running state: CRC-32 (zlib's), CRC-32C (the snappy layer's),
// SHA-1 and SHA-256 (the platform's). Sums are the digests' bytes.
std::unique_ptr<Hasher> newChecksumHasher(ChecksumAlgorithm a);
// The digest's bytes of a value announced for `a`; errInvalidChecksum when the
// text is no standard padded base64 or its length is not the digest's.
Result<std::vector<uint8_t>> decodeChecksum(ChecksumAlgorithm a, std::string_view value);

inline const Error errInvalidChecksum = Error::New("invalid x-amz-checksum value");

// The bytes received do not have the checksum announced for them. The
// values are the base64 texts; `Expected` is empty when none was announced
// (a trailer that never came).
class ChecksumMismatch final : public ErrorBase {
public:
    ChecksumMismatch(std::string field, std::string expected, std::string calculated)
        : Field(std::move(field)), Expected(std::move(expected)), Calculated(std::move(calculated)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "ChecksumMismatch"; }

    const std::string Field;
    const std::string Expected;
    const std::string Calculated;
};

// One checksum to verify. `value` gives the announced base64 text; it is asked
// once, when the bytes are complete, so that a trailer read at the end of
// the body can supply it.
struct ExpectedChecksum {
    ChecksumAlgorithm algorithm;
    std::function<std::string()> value;
};

// Verifies checksums of the bytes read through it. With a known `size` the
// check happens on the read that completes it, since a reader above may stop
// there without asking for the end; with `size` < 0, at the source's end.
// The read that fails the check gives (0, ChecksumMismatch) or (0,
// errInvalidChecksum): its bytes never count as delivered. A source that
// ends early passes its outcome on unchecked (the reader above sees the
// short body). `src` is borrowed and must outlive the reader.
class ChecksumReader final : public io::Reader {
public:
    ChecksumReader(io::Reader& src, int64_t size, std::vector<ExpectedChecksum> want);
    ~ChecksumReader() override;
    ChecksumReader(const ChecksumReader&) = delete;
    ChecksumReader& operator=(const ChecksumReader&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override;

private:
    Error verify();

    struct running {
        ExpectedChecksum want;
        std::unique_ptr<Hasher> state;
    };
    io::Reader& src_;
    const int64_t size_;
    std::vector<running> sums_;
    int64_t read_ = 0;
    bool verified_ = false;
    Error err_;  // sticky once the check failed
};

}  // namespace vorex::hash
