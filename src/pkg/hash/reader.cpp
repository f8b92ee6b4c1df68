/*
 * Hashes a stream while it is read and checks the result against the announced digests at its end.
 * Both NewReader forms go through NewReaderImpl, which decodes the digests, creates the hash
 * states that are needed and puts a limit on a source of known size. Read then feeds those states
 * and calls Verify once the source reports ErrEOF. A caller that stops before that gets no check
 * from Read and has to call Verify itself.
 */
#include "pkg/hash/reader.h"

#include "base/encoding.h"
#include "sha256accel/sha256accel.h"

namespace vorex::hash {

std::string BadDigest::Message() const {
    return "Bad digest: Expected " + ExpectedMD5 + " is not valid with what we calculated " + CalculatedMD5;
}

std::string SHA256Mismatch::Message() const {
    return "Bad sha256: Expected " + ExpectedSHA256 + " is not valid with what we calculated " +
           CalculatedSHA256;
}

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> NewReaderImpl(io::Reader* src, std::unique_ptr<io::Reader> owned,
                                              int64_t size, std::string_view md5Hex,
                                              std::string_view sha256Hex, int64_t actualSize,
                                              bool strictCompat) {
    // Only the immediate source is examined; a Reader wrapped in some other reader is not noticed.
    // On this and the other early returns an owned source is destroyed along with the argument.
    if (dynamic_cast<Reader*>(src) != nullptr) return errNestedReader;

    auto sha = HexDecode(sha256Hex);
    if (!sha.ok()) return SHA256Mismatch("", "");
    auto md5 = HexDecode(md5Hex);
    if (!md5.ok()) return BadDigest("", "");

    std::unique_ptr<Reader> r(new Reader());
    r->owned_ = std::move(owned);
    r->size_ = size;
    r->actualSize_ = actualSize;
    r->md5sum_ = std::move(*md5);
    r->sha256sum_ = std::move(*sha);
    // The digest's length is not checked here: "ab" is valid hex, is accepted, and then fails in
    // Verify because one byte never equals a full sum.
    if (!r->sha256sum_.empty()) r->sha256Hash_ = sha256accel::New();
    // Under strictCompat without an announced MD5, the state runs only for MD5Current; Verify
    // skips it because md5sum_ is empty.
    if (strictCompat || !r->md5sum_.empty()) r->md5Hash_ = NewMD5();
    if (size >= 0) {
        // Moving the owning pointer does not move the source itself, so src still points to it.
        // Size 0 counts as known and gets a limit too.
        r->limit_ = std::make_unique<io::LimitedReader>(*src, size);
        r->src_ = r->limit_.get();
    } else {
        r->src_ = src;
    }
    return r;
}

Result<std::unique_ptr<Reader>> NewReader(io::Reader& src, int64_t size, std::string_view md5Hex,
                                          std::string_view sha256Hex, int64_t actualSize, bool strictCompat) {
    return NewReaderImpl(&src, nullptr, size, md5Hex, sha256Hex, actualSize, strictCompat);
}

Result<std::unique_ptr<Reader>> NewReader(std::unique_ptr<io::Reader> src, int64_t size,
                                          std::string_view md5Hex, std::string_view sha256Hex,
                                          int64_t actualSize, bool strictCompat) {
    // Taken before the call, since the order in which arguments are evaluated is not fixed and the
    // move could empty src first.
    io::Reader* raw = src.get();
    return NewReaderImpl(raw, std::move(src), size, md5Hex, sha256Hex, actualSize, strictCompat);
}

io::ReadResult Reader::Read(std::span<uint8_t> p) {
    io::ReadResult r = src_->Read(p);
    if (r.n > 0) {
        const std::span<const uint8_t> got(p.data(), r.n);
        if (md5Hash_) md5Hash_->Write(got);
        if (sha256Hash_) sha256Hash_->Write(got);
        // Counted before the end check, so bytes that arrive together with ErrEOF are included.
        // With size 10, an end after 7 bytes gives ErrUnexpectedEOF.
        bytesRead_ += static_cast<int64_t>(r.n);
    }
    if (r.err == io::ErrEOF) {
        // The source ran dry before the announced length: the body is
        // incomplete, whatever its digests say.
        if (size_ >= 0 && bytesRead_ < size_) return {0, io::ErrUnexpectedEOF};
        if (Error err = Verify()) return {0, std::move(err)};
    }
    return r;
}

std::vector<uint8_t> Reader::MD5Current() const {
    if (!md5Hash_) return {};
    return md5Hash_->Sum();
}

std::string Reader::MD5HexString() const {
    return HexEncode(md5sum_);
}

std::string Reader::MD5Base64String() const {
    return Base64Encode(md5sum_);
}

std::string Reader::SHA256HexString() const {
    return HexEncode(sha256sum_);
}

Error Reader::Verify() const {
    if (sha256Hash_ && !sha256sum_.empty()) {
        std::vector<uint8_t> sum = sha256Hash_->Sum();
        if (sum != sha256sum_) return SHA256Mismatch(HexEncode(sha256sum_), HexEncode(sum));
    }
    if (md5Hash_ && !md5sum_.empty()) {
        std::vector<uint8_t> sum = md5Hash_->Sum();
        if (sum != md5sum_) return BadDigest(HexEncode(md5sum_), HexEncode(sum));
    }
    return {};
}

}  // namespace vorex::hash
