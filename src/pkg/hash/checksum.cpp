// Content checksums of uploads and their verifying reader.
#include "pkg/hash/checksum.h"

#include <zlib.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "pkg/snappy/crc32c.h"

namespace vorex::hash {

namespace {

// The CRC states: 32 bits, written out big-endian as clients send them.
template <uint32_t (*Update)(uint32_t, std::span<const uint8_t>)>
class crcHasher final : public Hasher {
public:
    void Reset() override { crc_ = 0; }
    size_t Size() const override { return 4; }
    size_t BlockSize() const override { return 1; }
    std::unique_ptr<Hasher> Clone() const override { return std::make_unique<crcHasher>(*this); }

private:
    void write(std::span<const uint8_t> p) override { crc_ = Update(crc_, p); }
    // Most significant byte first: a state of 0x01020304 is written as 01 02 03 04. The state is
    // left as it is, so hashing can go on afterwards.
    void sum(std::span<uint8_t> out) const override {
        out[0] = static_cast<uint8_t>(crc_ >> 24);
        out[1] = static_cast<uint8_t>(crc_ >> 16);
        out[2] = static_cast<uint8_t>(crc_ >> 8);
        out[3] = static_cast<uint8_t>(crc_);
    }

    uint32_t crc_ = 0;
};

// crc32_z takes a size_t length, where zlib's plain crc32 takes a narrower one that could cut off
// a very large span.
uint32_t zlibCRC32(uint32_t crc, std::span<const uint8_t> p) {
    return static_cast<uint32_t>(crc32_z(crc, p.data(), p.size()));
}

struct algorithmName {
    ChecksumAlgorithm algorithm;
    std::string_view field;
    size_t digestLen;
};

// A new enumerator needs a row here and a case in newChecksumHasher; otherwise rowOf would give it
// the CRC32 row while its bytes were hashed with SHA-256. The lengths count raw digest bytes, not
// base64 characters.
constexpr algorithmName algorithms[] = {
    {ChecksumAlgorithm::CRC32, "x-amz-checksum-crc32", 4},
    {ChecksumAlgorithm::CRC32C, "x-amz-checksum-crc32c", 4},
    {ChecksumAlgorithm::SHA1, "x-amz-checksum-sha1", 20},
    {ChecksumAlgorithm::SHA256, "x-amz-checksum-sha256", 32},
};

const algorithmName& rowOf(ChecksumAlgorithm a) {
    for (const auto& row : algorithms) {
        if (row.algorithm == a) return row;
    }
    return algorithms[0];  // unreachable: every enumerator has a row
}

}  // namespace

std::optional<ChecksumAlgorithm> checksumAlgorithmOf(std::string_view fieldName) {
    for (const auto& row : algorithms) {
        if (EqualFold(fieldName, row.field)) return row.algorithm;
    }
    return std::nullopt;
}

std::string_view checksumFieldName(ChecksumAlgorithm a) {
    return rowOf(a).field;
}

std::unique_ptr<Hasher> newChecksumHasher(ChecksumAlgorithm a) {
    switch (a) {
        case ChecksumAlgorithm::CRC32: return std::make_unique<crcHasher<zlibCRC32>>();
        case ChecksumAlgorithm::CRC32C: return std::make_unique<crcHasher<snappy::CRC32CUpdate>>();
        case ChecksumAlgorithm::SHA1: return NewSHA1();
        case ChecksumAlgorithm::SHA256: return NewSHA256();
    }
    return NewSHA256();  // unreachable
}

Result<std::vector<uint8_t>> decodeChecksum(ChecksumAlgorithm a, std::string_view value) {
    // Padded base64 turns 4 bytes into 8 characters, 20 into 28 and 32 into 44, so a text of
    // another length is refused before it is decoded.
    if (value.size() != Base64EncodedLen(rowOf(a).digestLen, true)) return errInvalidChecksum;
    auto raw = Base64Decode(value);
    // The text length alone does not fix the digest length: 8 characters without padding hold 6
    // bytes, not the 4 of a CRC.
    if (!raw.ok() || raw->size() != rowOf(a).digestLen) return errInvalidChecksum;
    return raw;
}

std::string ChecksumMismatch::Message() const {
    return "Bad " + Field + ": Expected " + (Expected.empty() ? "a value" : Expected) +
           " is not valid with what we calculated " + Calculated;
}

ChecksumReader::ChecksumReader(io::Reader& src, int64_t size, std::vector<ExpectedChecksum> want)
    : src_(src), size_(size) {
    sums_.reserve(want.size());
    for (auto& w : want) {
        auto state = newChecksumHasher(w.algorithm);
        sums_.push_back({std::move(w), std::move(state)});
    }
}

ChecksumReader::~ChecksumReader() = default;

io::ReadResult ChecksumReader::Read(std::span<uint8_t> p) {
    if (err_) return {0, err_};
    // Past a known size nothing is hashed: the reader above stops there.
    if (size_ >= 0 && read_ >= size_ && verified_) return src_.Read(p);
    io::ReadResult r = src_.Read(p);
    if (r.n > 0) {
        const std::span<const uint8_t> got(p.data(), r.n);
        for (auto& s : sums_) s.state->Write(got);
        read_ += static_cast<int64_t>(r.n);
    }
    // With size 10 and reads of 4 and 6 bytes, the second read completes the body even if the
    // source has not reported its end. With size 0 the first read does. With an unknown size only
    // ErrEOF completes it, so another error leaves the sums unchecked.
    const bool complete = size_ >= 0 ? read_ >= size_ : r.err == io::ErrEOF;
    if (complete && !verified_) {
        // Set before verify() runs, so later reads neither repeat the check nor ask for the
        // announced values again.
        verified_ = true;
        if (Error e = verify()) {
            err_ = e;
            return {0, e};
        }
    }
    return r;
}

// Checks the sums in the order they were requested and stops at the first failure.
Error ChecksumReader::verify() {
    for (auto& s : sums_) {
        const std::string calculated = Base64Encode(s.state->Sum());
        // Calling an empty std::function would throw, so a missing source of the value counts as
        // no value announced.
        const std::string expected = s.want.value ? s.want.value() : std::string();
        const std::string_view field = checksumFieldName(s.want.algorithm);
        // Must come before the decoding check, which would report an absent value as
        // errInvalidChecksum instead of a mismatch.
        if (expected.empty()) return ChecksumMismatch(std::string(field), "", calculated);
        // Decoding only tells malformed text from a wrong checksum; the comparison below is made
        // on the base64 texts.
        if (!decodeChecksum(s.want.algorithm, expected).ok()) return errInvalidChecksum;
        if (!ConstantTimeEqual(expected, calculated)) {
            return ChecksumMismatch(std::string(field), expected, calculated);
        }
    }
    return {};
}

}  // namespace vorex::hash
