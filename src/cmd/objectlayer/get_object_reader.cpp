// NewGetObjectReader and its builders: range arithmetic over plain,
// compressed and encrypted objects.
#include <algorithm>
#include <charconv>

#include "base/http/header.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/snappy/stream.h"

namespace vorex {

namespace {

// Runs backwards, so that what was added last is released first. The list is not emptied; callers
// use this only where no GetObjectReader takes the list over, or the clean-ups would run twice.
void runCleanUps(const CleanUpFns& fns) {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

// Copies `first` because the builders' functions hold their list as a constant capture. The
// functions of `second` go behind it and so run before it in the backward run.
CleanUpFns joined(const CleanUpFns& first, CleanUpFns second) {
    CleanUpFns all = first;
    for (auto& f : second) all.push_back(std::move(f));
    return all;
}

// A shared stream handed on as the reader's own.
class sharedReader final : public io::Reader {
public:
    // The builders' functions receive the stream shared, while GetObjectReader and the decoder
    // want sole ownership of a reader; this wrapper bridges the two and keeps the stream alive.
    explicit sharedReader(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
    // Handed through because GetObjectReader::WriteTo asks its reader for it.
    io::WriterTo* AsWriterTo() override { return r_->AsWriterTo(); }

private:
    std::shared_ptr<io::Reader> r_;
};

// Drops `skip` bytes, then passes at most `length`. Data that ends before
// both are done is a truncated object, never a complete short one.
class skipLimitReader final : public io::Reader {
public:
    skipLimitReader(std::unique_ptr<io::Reader> r, int64_t skip, int64_t length)
        : r_(std::move(r)), skip_(skip), left_(length) {}

    io::ReadResult Read(std::span<uint8_t> p) override {
        // Skipping waits for the first Read, so making the reader costs no I/O. Whatever was
        // dropped is subtracted even on an error, so a later Read goes on from there.
        if (skip_ > 0) {
            io::CopyResult c = io::CopyN(io::Discard, *r_, skip_);
            skip_ -= c.n;
            if (c.err) return {0, c.err == io::ErrEOF ? io::ErrUnexpectedEOF : c.err};
        }
        // Also ends a range of length 0, though only after its skip has succeeded.
        if (left_ <= 0) return {0, io::ErrEOF};
        if (p.empty()) return {0, {}};
        // Cutting the buffer keeps bytes behind the range from the caller and `left_` from falling
        // below 0. With 5 left and a buffer of 8, at most 5 are read.
        if (static_cast<int64_t>(p.size()) > left_) p = p.first(static_cast<size_t>(left_));
        io::ReadResult r = r_->Read(p);
        left_ -= static_cast<int64_t>(r.n);
        if (r.err == io::ErrEOF && left_ > 0) r.err = io::ErrUnexpectedEOF;
        // The last bytes come together with the end of the data, so GetObjectReader::Read runs its
        // clean-ups at once and needs no further call to learn of the end.
        if (!r.err && left_ == 0) r.err = io::ErrEOF;
        return r;
    }

private:
    std::unique_ptr<io::Reader> r_;
    int64_t skip_;
    int64_t left_;
};

// The builders own the clean-ups they are given, so an early error has to run them here; no reader
// will exist to do it.
ObjReaderResult failed(const CleanUpFns& fns, Error err) {
    runCleanUps(fns);
    ObjReaderResult r;
    r.err = std::move(err);
    return r;
}

// Works in two steps: the range is resolved now into the stored bytes to fetch (dr.encOff,
// dr.encLength), and the returned function later decrypts the stream of those bytes. The length
// given to the client is computed apart, from the decrypted size, because the stored length counts
// encrypted bytes.
ObjReaderResult encryptedReader(const HTTPRangeSpec* rs, const ObjectInfo& oi, CleanUpFns cleanUpFns) {
    auto dec = objectDecryption();
    DecryptedRange dr = dec->GetDecryptedRange(oi, rs);
    if (dr.err) return failed(cleanUpFns, dr.err);
    Result<int64_t> decSize = dec->DecryptedSize(oi);
    if (!decSize.ok()) return failed(cleanUpFns, decSize.err());
    Result<int64_t> decRangeLength = GetLength(rs, *decSize);
    if (!decRangeLength.ok()) return failed(cleanUpFns, decRangeLength.err());

    // The clean-ups move into the function; from here they run only through it or through the
    // reader it makes. The captured `dec` keeps the decryption alive until the call.
    ObjReaderFn fn = [oi, dr, plainLength = *decRangeLength, nrFns = std::move(cleanUpFns), dec](
                         std::shared_ptr<io::Reader> in, const http::Header& h, CheckCopyPreconditionFn pcfn,
                         CleanUpFns fns) -> Result<std::unique_ptr<GetObjectReader>> {
        CleanUpFns all = joined(nrFns, std::move(fns));
        // A customer-key header for the copy source marks the object as the source of a copy; both
        // the decryption and the ETag need to know.
        bool copySource = !h.Get("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm").empty();
        auto decReader = dec->DecryptBlocksRequestR(std::move(in), h, dr.encOff, dr.encLength, dr.seqNumber,
                                                    dr.partStart, oi, copySource);
        if (!decReader.ok()) {
            runCleanUps(all);
            return decReader.err();
        }
        ObjectInfo info = oi;
        // Saved before the next line overwrites it, because the precondition is given both forms
        // of the ETag.
        std::string encETag = info.ETag;
        info.ETag = dec->getDecryptedETag(h, info, copySource);
        // True means that the precondition stops the read. No reader takes the clean-ups then, so
        // they run here.
        if (pcfn && pcfn(info, encETag)) {
            runCleanUps(all);
            return PreConditionFailed{};
        }
        // The decrypted stream may begin before the first byte asked for, so dr.skipLen plain
        // bytes are dropped and plainLength passed on.
        auto r = std::make_unique<skipLimitReader>(std::move(*decReader), dr.skipLen, plainLength);
        return std::make_unique<GetObjectReader>(std::move(info), std::move(r), std::move(all), pcfn);
    };
    return {std::move(fn), dr.encOff, dr.encLength, {}};
}

// A compressed object can be entered only at the start of a part, so a range fetches from there to
// the object's stored end, decodes, drops the bytes before the range and stops after its length.
// Without a range everything is fetched and nothing dropped. A missing or unreadable actual size
// is refused, since no range can be resolved without it.
ObjReaderResult compressedReader(const HTTPRangeSpec* rs, const ObjectInfo& oi, CleanUpFns cleanUpFns) {
    int64_t actualSize = oi.GetActualSize();
    if (actualSize < 0) return failed(cleanUpFns, errInvalidDecompressedSize);
    int64_t off = 0;
    int64_t length = oi.Size;
    int64_t decOff = 0;
    int64_t decLength = actualSize;
    if (rs) {
        // The client's range counts plain bytes, so it is resolved against the actual size and not
        // against oi.Size, which counts stored bytes.
        OffsetLength ol = GetOffsetLength(rs, actualSize);
        if (ol.err) return failed(cleanUpFns, ol.err);
        CompressedOffsets co = getCompressedOffsets(oi, ol.offset);
        off = co.compressedOffset;
        decOff = co.skipLength;
        // Reaches to the stored end of the object; skipLimitReader stops once decLength plain
        // bytes are out.
        length = oi.Size - off;
        decLength = ol.length < 0 ? actualSize - decOff : ol.length;
        if (decOff > actualSize || decOff + decLength > actualSize)
            return failed(cleanUpFns, errInvalidRange);
    }
    ObjReaderFn fn = [oi, decOff, decLength, nrFns = std::move(cleanUpFns)](
                         std::shared_ptr<io::Reader> in, const http::Header&, CheckCopyPreconditionFn pcfn,
                         CleanUpFns fns) -> Result<std::unique_ptr<GetObjectReader>> {
        CleanUpFns all = joined(nrFns, std::move(fns));
        if (pcfn && pcfn(oi, "")) {
            runCleanUps(all);
            return PreConditionFailed{};
        }
        auto decoder = std::make_unique<snappy::Reader>(std::make_unique<sharedReader>(std::move(in)));
        // Has to wrap the decoder and not its input, as decOff and decLength count decoded bytes.
        auto r = std::make_unique<skipLimitReader>(std::move(decoder), decOff, decLength);
        ObjectInfo info = oi;
        // The reader reports the plain length of the range; the precondition above still saw the
        // stored size.
        info.Size = decLength;
        return std::make_unique<GetObjectReader>(std::move(info), std::move(r), std::move(all), pcfn);
    };
    return {std::move(fn), off, length, {}};
}

// Stored and plain bytes are the same here, so offset and length go straight to the fetch and the
// stream needs no trimming: bytes=10-19 of 100 fetches 10 bytes from 10.
ObjReaderResult plainReader(const HTTPRangeSpec* rs, const ObjectInfo& oi, CleanUpFns cleanUpFns) {
    OffsetLength ol = GetOffsetLength(rs, oi.Size);
    if (ol.err) return failed(cleanUpFns, ol.err);
    ObjReaderFn fn = [oi, nrFns = std::move(cleanUpFns)](
                         std::shared_ptr<io::Reader> in, const http::Header&, CheckCopyPreconditionFn pcfn,
                         CleanUpFns fns) -> Result<std::unique_ptr<GetObjectReader>> {
        CleanUpFns all = joined(nrFns, std::move(fns));
        if (pcfn && pcfn(oi, "")) {
            runCleanUps(all);
            return PreConditionFailed{};
        }
        return std::make_unique<GetObjectReader>(oi, std::make_unique<sharedReader>(std::move(in)),
                                                 std::move(all), pcfn);
    };
    return {std::move(fn), ol.offset, ol.length, {}};
}

}  // namespace

// The presence of the key decides; its value is not looked at.
bool ObjectInfo::IsCompressed() const {
    return UserDefined.find(std::string(compressionKey)) != UserDefined.end();
}

// std::from_chars takes no leading "+", so one is stepped over by hand. The whole text must be a
// number: "12a", an empty value and one beyond 64 bits give -1, as a missing entry does. A
// negative number comes back as it is, so callers test for below 0.
int64_t ObjectInfo::GetActualSize() const {
    auto it = UserDefined.find(std::string(actualSizeKey));
    if (it == UserDefined.end()) return -1;
    const std::string& v = it->second;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data() + (!v.empty() && v[0] == '+'), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return -1;
    return n;
}

// Adds up stored sizes of the parts that end at or before `offset`, then gives the distance into
// the next one. With parts of 100 plain bytes stored as 60 and 50, offset 120 gives {60, 20}, and
// offset 100 gives {60, 0}. Without parts the result is {0, offset}: decode from the start.
CompressedOffsets getCompressedOffsets(const ObjectInfo& oi, int64_t offset) {
    int64_t compressedOffset = 0;
    int64_t skipLength = 0;
    int64_t cumulativeActualSize = 0;
    for (const auto& part : oi.Parts) {
        cumulativeActualSize += part.ActualSize;
        if (cumulativeActualSize <= offset) {
            compressedOffset += part.Size;
        } else {
            skipLength = cumulativeActualSize - part.ActualSize;
            break;
        }
    }
    return {compressedOffset, offset - skipLength};
}

// Picks the builder by the object's metadata. The precondition is not tested here but in the
// returned function, with the one passed along with the stream.
ObjReaderResult NewGetObjectReader(const HTTPRangeSpec* rs, const ObjectInfo& oi, CheckCopyPreconditionFn,
                                   CleanUpFns cleanUpFns) {
    // Encryption first: an encrypted object is decrypted whatever its
    // compression key says.
    if (crypto::IsEncrypted(oi.UserDefined)) return encryptedReader(rs, oi, std::move(cleanUpFns));
    if (oi.IsCompressed()) return compressedReader(rs, oi, std::move(cleanUpFns));
    return plainReader(rs, oi, std::move(cleanUpFns));
}

// For a stream that is already open and needs no range. On success the reader owns the clean-ups;
// on a failed precondition they run here, before `r` is destroyed.
Result<std::unique_ptr<GetObjectReader>> NewGetObjectReaderFromReader(std::unique_ptr<io::Reader> r,
                                                                      const ObjectInfo& oi,
                                                                      CheckCopyPreconditionFn pcfn,
                                                                      CleanUpFns cleanUpFns) {
    if (pcfn && pcfn(oi, "")) {
        runCleanUps(cleanUpFns);
        return PreConditionFailed{};
    }
    return std::make_unique<GetObjectReader>(oi, std::move(r), std::move(cleanUpFns), std::move(pcfn));
}

}  // namespace vorex
