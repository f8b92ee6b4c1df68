// The verifying hash reader: the stream every upload is read through.
//
// A `Reader` stops its source at the announced size, feeds every byte it
// delivers to the digests that are needed, and when the stream ends compares
// them with the MD5 and SHA-256 the client announced. MD5 is computed when an
// MD5 was announced or strict S3 compatibility asks for it (the ETag of an
// upload is its running MD5); SHA-256 (the processor-accelerated one) only
// when a SHA-256 was announced.
//
// A body that ends before the announced size is never taken for a complete
// one: the read that meets that early end reports io::ErrUnexpectedEOF (which
// the object layer reports as IncompleteBody) instead of verifying the
// digests of a partial body.
//
// Thread safety: none. A Reader belongs to one task at a time; `MD5Current`
// and `Verify` are asked by the reading task or after the reading has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::hash {

// The data's MD5 is not the one announced. Both digests are lower-case hex;
// both are empty when the announced text was not hexadecimal.
class BadDigest final : public ErrorBase {
public:
    BadDigest(std::string expected, std::string calculated)
        : ExpectedMD5(std::move(expected)), CalculatedMD5(std::move(calculated)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "BadDigest"; }

    const std::string ExpectedMD5;
    const std::string CalculatedMD5;
};

// The data's SHA-256 is not the one announced; fields as for BadDigest.
class SHA256Mismatch final : public ErrorBase {
public:
    SHA256Mismatch(std::string expected, std::string calculated)
        : ExpectedSHA256(std::move(expected)), CalculatedSHA256(std::move(calculated)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "SHA256Mismatch"; }

    const std::string ExpectedSHA256;
    const std::string CalculatedSHA256;
};

// A Reader handed directly as the source of another Reader.
inline const Error errNestedReader = Error::New("Nesting of Reader detected, not allowed");

class Reader final : public io::Reader {
public:
    ~Reader() override;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads once from the source. Delivered bytes go to the MD5 state, then to
    // the SHA-256 state. When the source reports its end: with fewer bytes
    // delivered than a known size, (0, io::ErrUnexpectedEOF); otherwise the
    // digests are verified, giving (0, the mismatch) on failure and (n, ErrEOF)
    // on success. Other outcomes of the source pass through unchanged.
    io::ReadResult Read(std::span<uint8_t> p) override;

    // The announced size as given (negative when unknown).
    int64_t Size() const { return size_; }
    // The actual size as given; never checked.
    int64_t ActualSize() const { return actualSize_; }
    // The expected digests' bytes (empty when none was announced).
    const std::vector<uint8_t>& MD5() const { return md5sum_; }
    const std::vector<uint8_t>& SHA256() const { return sha256sum_; }
    // The MD5 of everything read so far when an MD5 is computed, else empty.
    // Reading may go on afterwards.
    std::vector<uint8_t> MD5Current() const;
    // The expected digests as lower-case hex / standard padded base64.
    std::string MD5HexString() const;
    std::string MD5Base64String() const;
    std::string SHA256HexString() const;
    // Compares the digests of the bytes read so far with the expected ones:
    // SHA256Mismatch first, then BadDigest; empty on success.
    Error Verify() const;

private:
    friend Result<std::unique_ptr<Reader>> NewReaderImpl(io::Reader* src, std::unique_ptr<io::Reader> owned,
                                                         int64_t size, std::string_view md5Hex,
                                                         std::string_view sha256Hex, int64_t actualSize,
                                                         bool strictCompat);
    Reader() = default;

    std::unique_ptr<io::Reader> owned_;         // the source, when the reader owns it
    std::unique_ptr<io::LimitedReader> limit_;  // present when the size is known
    io::Reader* src_ = nullptr;                 // what is read: the source or limit_
    int64_t size_ = -1;
    int64_t actualSize_ = -1;
    std::vector<uint8_t> md5sum_;
    std::vector<uint8_t> sha256sum_;
    std::unique_ptr<Hasher> md5Hash_;
    std::unique_ptr<Hasher> sha256Hash_;
    int64_t bytesRead_ = 0;
};

// A Reader over `src`, which stays the caller's: it must outlive the Reader
// and is never closed by it. `size` < 0 means unknown (no limit, no length
// check). `md5Hex` and `sha256Hex` are hexadecimal in either case, empty for
// none. Errors: errNestedReader when `src` is itself a Reader; SHA256Mismatch
// or BadDigest with empty fields for text that is not hexadecimal (the
// SHA-256 is decoded first). Nothing is read from the source by this call.
Result<std::unique_ptr<Reader>> NewReader(io::Reader& src, int64_t size, std::string_view md5Hex,
                                          std::string_view sha256Hex, int64_t actualSize, bool strictCompat);
// As above, the Reader owning `src` (destroyed with it, still never closed).
Result<std::unique_ptr<Reader>> NewReader(std::unique_ptr<io::Reader> src, int64_t size,
                                          std::string_view md5Hex, std::string_view sha256Hex,
                                          int64_t actualSize, bool strictCompat);

}  // namespace vorex::hash
