// The decrypting side of the object-encryption glue: object keys, plain
// sizes and ETags, range mapping onto sealed packages, the readers that open
// one stream or a run of parts, and the writers that do the same for sealed
// bytes pushed into them.
#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/error.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/response/api_errors.h"
#include "cmd/sse/object_encryption.h"
#include "strela/strela.h"

namespace vorex {

namespace {

// The strides of all range arithmetic below: each full package carries 65536 plain bytes in 65568
// stored ones. Plain offset 70000 of a stream lies in package 1, which starts at stored offset
// 65568, and 4464 plain bytes into it.
constexpr int64_t ssePayload = static_cast<int64_t>(strela::maxPayloadSize);   // 65536
constexpr int64_t ssePackage = static_cast<int64_t>(strela::maxPackageSize);   // 65568

// The plain size of `stored` sealed bytes; errObjectModifiedCompromised when
// no stream can have that size.
Result<int64_t> ssePlainSize(int64_t stored) {
    // A negative size would become a huge positive one in the unsigned cast below.
    if (stored < 0) return errObjectModifiedCompromised;
    auto n = strela::DecryptedSize(static_cast<uint64_t>(stored));
    if (!n.ok()) return errObjectModifiedCompromised;
    return static_cast<int64_t>(*n);
}

// Unlike ssePlainSize this has no error result: a size that cannot be sealed is logged and thrown
// as CriticalError, so callers get either a valid size or an exception.
int64_t sseSealedSize(int64_t plain) {
    auto n = strela::EncryptedSize(static_cast<uint64_t>(plain));
    if (!n.ok()) {
        logger::LogIf(Context::Background(), Error::New(n.err().Message() + " (size " + std::to_string(plain) + ")"));
        throw CriticalError(n.err());
    }
    return static_cast<int64_t>(*n);
}

// A borrowed or shared source handed on as an owned one.
class sseSharedSource final : public io::Reader {
public:
    // Sharing ownership keeps the source alive as long as the reader built on it, while
    // sseOpenStream can go on requiring a unique_ptr.
    explicit sseSharedSource(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_->Read(p); }

private:
    std::shared_ptr<io::Reader> r_;
};

// The plain bytes of one sealed stream from a package boundary on, at most
// `left` of them. Once they are all out the stream must end right there (its
// final package read), so a stream cut short on a package boundary is an
// error and never a short answer.
class sseStreamReader final : public io::Reader {
public:
    // Moving src in moves only the pointer, so the reference that opener already holds to the
    // source object stays valid.
    sseStreamReader(std::unique_ptr<io::Reader> src, std::unique_ptr<io::Reader> opener, int64_t left)
        : src_(std::move(src)), opener_(std::move(opener)), left_(left) {}

    io::ReadResult Read(std::span<uint8_t> p) override {
        // Errors are sticky: after a failed package, later reads repeat the error and never resume
        // in the middle of the stream.
        if (err_) return {0, err_};
        if (left_ <= 0) return {0, io::ErrEOF};
        if (p.empty()) return {0, {}};
        // Keeps one read from passing the promised size; bytes beyond it are looked for only by
        // requireEnd.
        if (static_cast<int64_t>(p.size()) > left_) p = p.first(static_cast<size_t>(left_));
        io::ReadResult r = opener_->Read(p);
        left_ -= static_cast<int64_t>(r.n);
        // The source ended before the promised size. With 100 bytes left and a read of 40 plus
        // EOF, left_ is 60, so the EOF turns into ErrUnexpectedEOF and the 40 bytes are withheld.
        if (r.err == io::ErrEOF && left_ > 0) r.err = io::ErrUnexpectedEOF;
        if (r.err && r.err != io::ErrEOF) {
            err_ = r.err;
            return {0, r.err};  // never hand out bytes beside an error
        }
        // The end is checked before the last bytes are handed out, so a caller never gets the
        // complete plain text of a stream whose ending turned out wrong.
        if (left_ == 0) {
            if (Error end = requireEnd()) {
                err_ = end;
                return {0, end};
            }
        }
        // An EOF that came with the last bytes is dropped here; the next call reports it through
        // the left_ test.
        return {r.n, {}};
    }

private:
    // Probes with a one-byte buffer. EOF is the wanted outcome; a byte means the stream is longer
    // than its recorded size allows.
    Error requireEnd() {
        uint8_t b[1];
        // A reader may return nothing and no error, so a few empty reads are allowed. The bound
        // keeps a stalled source from looping forever.
        for (int i = 0; i < 4; i++) {
            io::ReadResult r = opener_->Read(b);
            if (r.n > 0) return strela::errUnexpectedData;
            if (r.err == io::ErrEOF) return {};
            if (r.err) return r.err;
        }
        return io::ErrNoProgress;
    }

    std::unique_ptr<io::Reader> src_;  // before opener_: outlives it
    std::unique_ptr<io::Reader> opener_;
    int64_t left_;
    Error err_;
};

// The opening reader of one stream over `src`, keyed with `key` from package
// `seq` on, handing out `plainLeft` bytes.
Result<std::unique_ptr<io::Reader>> sseOpenStream(std::unique_ptr<io::Reader> src, std::span<const uint8_t> key,
                                                  uint32_t seq, int64_t plainLeft) {
    strela::Config cfg;
    cfg.Key.assign(key.begin(), key.end());
    // The number of the first package to expect. The source must already stand at the start of
    // that package, or opening it fails.
    cfg.SequenceNumber = seq;
    // The opener keeps a reference to the source, so it has to be made while src still points to
    // it, before the move into sseStreamReader.
    auto opener = strela::DecryptReader(*src, std::move(cfg));
    if (!opener.ok()) return crypto::errSSECClientKeyInvalid;
    return std::unique_ptr<io::Reader>(
        std::make_unique<sseStreamReader>(std::move(src), std::move(*opener), plainLeft));
}

// The client key a read of `metadata` unseals with: none for SSE-S3.
Result<std::optional<crypto::ClientKey>> sseReadKey(const http::Header& h, const crypto::Metadata& metadata,
                                                    bool copySource) {
    // An empty optional is a success here: the object key comes from the key service and the
    // caller passes on a null client key.
    if (isSSES3Metadata(metadata) && !crypto::ssec.IsEncrypted(metadata)) {
        // Copy-source key headers sent for an object that takes no client key are refused instead
        // of being ignored.
        if (copySource && crypto::ssecCopy.IsRequested(h)) return crypto::errSSECWithSSES3;
        return std::optional<crypto::ClientKey>{};
    }
    // A copy carries the source's key in its own group of headers, apart from the key for the
    // destination, so the flag decides which group is parsed.
    auto key = copySource ? ParseSSECopyCustomerRequest(h, metadata) : ParseSSECustomerHeader(h);
    if (!key.ok()) return key.err();
    return std::optional<crypto::ClientKey>{*key};
}

}  // namespace

// Decrypts a stored window of an object uploaded in parts, switching to each
// part's own key and sequence numbers at part boundaries.
class DecryptBlocksReader final : public io::Reader {
public:
    // Leaves decrypter_ empty, so buildDecrypter must succeed once before the first Read. The two
    // offsets start at the package given by startSeqNum: number 2 gives plain offset 131072 and
    // stored offset 131136 within the part.
    DecryptBlocksReader(std::shared_ptr<io::Reader> reader, crypto::ObjectKey objectKey, uint32_t startSeqNum,
                        std::vector<ObjectPartInfo> parts, size_t partIndex)
        : reader_(std::move(reader)),
          objectKey_(objectKey),
          startSeqNum_(startSeqNum),
          partIndex_(partIndex),
          parts_(std::move(parts)),
          partDecRelOffset_(int64_t(startSeqNum) * ssePayload),
          partEncRelOffset_(int64_t(startSeqNum) * ssePackage) {}

    // Opens the part at partIndex_ from the current offsets. For a part of five full packages
    // started at number 2, the source is limited to 327840 - 131136 = 196704 stored bytes and the
    // stream promises 327680 - 131072 = 196608 plain ones.
    Error buildDecrypter(int partNumber) {
        // Cleared first, so that after any failure below Read finds no decrypter and reports an
        // error instead of using the previous part's key.
        decrypter_.reset();
        const int64_t partSize = parts_[partIndex_].Size;
        Result<int64_t> plain = ssePlainSize(partSize);
        if (!plain.ok()) return plain.err();
        // A start behind the part's end would make the limit below negative.
        if (partEncRelOffset_ > partSize) return errObjectModifiedCompromised;
        // The key depends on the part's number, not its index in the list, because the part
        // numbers of an upload may have gaps.
        const auto partKey = objectKey_.DerivePartKey(static_cast<uint32_t>(partNumber));
        // All parts come from one shared reader. The limit makes this part end at its own last
        // byte, so its opener cannot swallow the first package of the next part.
        auto limited = std::make_unique<io::LimitedReader>(*reader_, partSize - partEncRelOffset_);
        auto stream = sseOpenStream(std::move(limited), partKey, startSeqNum_, *plain - partDecRelOffset_);
        if (!stream.ok()) return stream.err();
        decrypter_ = std::move(*stream);
        return {};
    }

    // Serves a request from the current part alone when it fits, or else finishes the part,
    // switches to the next one and tops up the buffer from there.
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (partIndex_ >= parts_.size()) return {0, io::ErrEOF};
        if (!decrypter_) return {0, errObjectModifiedCompromised};
        Result<int64_t> plain = ssePlainSize(parts_[partIndex_].Size);
        if (!plain.ok()) return {0, plain.err()};
        const int64_t remaining = *plain - partDecRelOffset_;
        // Strictly less: a buffer that takes exactly the rest of the part goes the other way, so
        // that the switch to the next part happens in that same call.
        if (static_cast<int64_t>(p.size()) < remaining) {
            io::ReadResult r = decrypter_->Read(p);
            // More plain bytes are due in this part, so an EOF here means the stored data ended
            // early.
            if (r.err) return {0, r.err == io::ErrEOF ? io::ErrUnexpectedEOF : r.err};
            partDecRelOffset_ += static_cast<int64_t>(r.n);
            return r;
        }
        // A short read would not do, since the code below moves on to the next part as if all
        // remaining bytes had been delivered.
        io::ReadResult full = io::ReadFull(*decrypter_, p.first(static_cast<size_t>(remaining)));
        // With nothing remaining, an EOF is simply the end of the part and not a fault in it.
        if (full.err && !(remaining == 0 && full.err == io::ErrEOF)) {
            return {0, full.err == io::ErrEOF ? io::ErrUnexpectedEOF : full.err};
        }
        // The next part starts at its own first package. These resets must come before
        // buildDecrypter, which computes the limit and sequence number from them.
        partEncRelOffset_ = 0;
        partDecRelOffset_ = 0;
        startSeqNum_ = 0;
        partIndex_++;
        if (partIndex_ == parts_.size()) {
            decrypter_.reset();
            // The last bytes and EOF are returned together, so callers must use the count before
            // they look at the error. Later calls get a plain EOF from the index test.
            return {static_cast<size_t>(remaining), io::ErrEOF};
        }
        if (Error err = buildDecrypter(parts_[partIndex_].Number)) return {0, err};
        // With 100 bytes remaining and a buffer of 300, the first 100 come from the old part and a
        // single read adds up to 200 from the new one. That read may be short, which is fine for a
        // reader.
        std::span<uint8_t> rest = p.subspan(static_cast<size_t>(remaining));
        size_t more = 0;
        if (!rest.empty()) {
            io::ReadResult r = decrypter_->Read(rest);
            // An EOF right at the start of a part means that it has no plain bytes; the next call
            // passes over it.
            if (r.err && r.err != io::ErrEOF) return {0, r.err};
            more = r.n;
            partDecRelOffset_ += static_cast<int64_t>(more);
        }
        return {static_cast<size_t>(remaining) + more, {}};
    }

private:
    std::shared_ptr<io::Reader> reader_;  // before decrypter_: outlives it
    std::unique_ptr<io::Reader> decrypter_;
    crypto::ObjectKey objectKey_;
    uint32_t startSeqNum_;
    size_t partIndex_;
    std::vector<ObjectPartInfo> parts_;
    // Plain position within the current part, counted from the part's start and not from where
    // reading began. It advances with every read.
    int64_t partDecRelOffset_;
    // Stored position at which the current part is opened. Read does not advance it; it only sets
    // it to 0 at a part switch.
    int64_t partEncRelOffset_;
};

// Gets the object key from its sealed form in the metadata, through the key service or with the
// client's key. The bucket and object names go into the unsealing, so they must be the ones the
// key was sealed for.
Result<crypto::ObjectKey> decryptObjectInfo(const crypto::ClientKey* clientKey, std::string_view bucket,
                                            std::string_view object, const crypto::Metadata& metadata) {
    if (isSSES3Metadata(metadata)) {
        auto settings = crypto::serverKMSSettings();
        if (!settings || !settings->Service) return errKMSNotConfiguredForObject;
        Result<crypto::S3SealedKey> s3key = crypto::s3.ParseMetadata(metadata);
        if (!s3key.ok()) return s3key.err();
        // The first of two layers: the key service opens the data key in the context of this
        // bucket and object, and that data key then opens the object key.
        auto dataKey =
            settings->Service->UnsealKey(s3key->KeyID, s3key->SealedDataKey, objectKMSContext(bucket, object));
        if (!dataKey.ok()) return dataKey.err();
        crypto::ObjectKey key{};
        if (Error err = key.Unseal(*dataKey, s3key->Sealed, crypto::DomainSSES3, bucket, object)) return err;
        return key;
    }
    if (crypto::ssec.IsEncrypted(metadata)) {
        // The client key is needed only on this branch, which is why callers may pass null for an
        // SSE-S3 object.
        if (!clientKey) return errSSENoClientKey;
        return crypto::unsealObjectKey(*clientKey, metadata, bucket, object);
    }
    // The metadata shows neither scheme, so no key can be derived from it.
    return errObjectModifiedCompromised;
}

Result<int64_t> DecryptedSize(const ObjectInfo& oi) {
    if (!crypto::IsEncrypted(oi.UserDefined)) {
        return Error::New("Cannot compute decrypted size of an unencrypted object");
    }
    // A multipart object is summed part by part because each part is a sealed stream of its own:
    // two short parts hold two packages, which one stream of the same length would not.
    if (!isEncryptedMultipart(oi)) return ssePlainSize(oi.Size);
    int64_t total = 0;
    for (const ObjectPartInfo& p : oi.Parts) {
        Result<int64_t> n = ssePlainSize(p.Size);
        if (!n.ok()) return n.err();
        total += *n;
    }
    return total;
}

// Takes oi.Size as the plain size, whereas DecryptedSize takes it as the stored one. A size that
// cannot be sealed throws.
int64_t EncryptedSize(const ObjectInfo& oi) {
    return sseSealedSize(oi.Size);
}

// Checks that the request's encryption headers fit the object and replaces info.ETag with its
// readable form. The flag in the result says whether the object is encrypted and is set on errors
// too, once that is known.
DecryptInfoResult DecryptObjectInfo(ObjectInfo& info, const http::Header& h) {
    if (info.IsDir || HasSuffix(info.Name, "/")) return {};
    // Tested before the object is looked at, so this header is refused for encrypted and plain
    // objects alike.
    if (crypto::s3.IsRequested(h)) return {false, errEncryptionParamsNotApplicable};
    if (!crypto::IsEncrypted(info.UserDefined)) {
        if (crypto::ssec.IsRequested(h)) return {false, errEncryptionParamsNotApplicable};
        return {};
    }
    const bool ssecObject = crypto::ssec.IsEncrypted(info.UserDefined);
    // The object needs the client's key and the request brought none.
    if (ssecObject && !crypto::ssec.IsRequested(h)) return {true, errObjectStoredEncrypted};
    if (!ssecObject && isSSES3Metadata(info.UserDefined) && crypto::ssec.IsRequested(h)) {
        return {true, errObjectStoredEncrypted};
    }
    // The size serves only as a check that the stored sizes are possible; info.Size keeps its
    // value.
    Result<int64_t> size = DecryptedSize(info);
    if (!info.UserDefined.contains(std::string(crypto::MetaMultipart))) info.ETag = getDecryptedETag(h, info, false);
    return {true, size.ok() ? Error{} : size.err()};
}

// Never fails: an ETag that is not hex or does not unseal comes back as it was stored. For SSE-C
// no key is used and the last 32 characters are the answer.
std::string tryDecryptETag(const crypto::ObjectKey& key, const std::string& etag, bool ssec) {
    if (ssec) return etag.size() < 32 ? etag : etag.substr(etag.size() - 32);
    auto raw = HexDecode(etag);
    if (!raw.ok()) return etag;
    auto plain = key.UnsealETag(*raw);
    if (!plain.ok()) return etag;
    return HexEncode(std::span<const uint8_t>(*plain));
}

std::string getDecryptedETag(const http::Header& h, const ObjectInfo& oi, bool copySource) {
    // 32 characters are the hex form of a 16-byte hash, so the ETag is already plain and no key is
    // needed.
    if (oi.ETag.size() == 32) return oi.ETag;
    // The ETag of an object uploaded in parts is passed on as stored, without any attempt to
    // unseal it.
    if (oi.UserDefined.contains(std::string(crypto::MetaMultipart))) return oi.ETag;
    std::optional<crypto::ClientKey> key;
    if (crypto::ssecCopy.IsRequested(h)) {
        auto parsed = crypto::ssecCopy.ParseHTTP(h);
        if (!parsed.ok()) return oi.ETag;
        key = *parsed;
    }
    const bool ssecObject = crypto::ssec.IsEncrypted(oi.UserDefined);
    // On a direct read the tail of the stored ETag is enough. Only a copy source goes on to unseal
    // it with the client's key.
    if (ssecObject && !copySource) return oi.ETag.size() < 32 ? oi.ETag : oi.ETag.substr(oi.ETag.size() - 32);
    // No client key for an SSE-C object: the stored form is all there is.
    if (ssecObject && !key) return oi.ETag;
    // The key is null for an SSE-S3 object read without copy-source headers. Any failure from here
    // on falls back to the stored ETag.
    auto objectKey = decryptObjectInfo(key ? &*key : nullptr, oi.Bucket, oi.Name, oi.UserDefined);
    if (!objectKey.ok()) return oi.ETag;
    return tryDecryptETag(*objectKey, oi.ETag, false);
}

// Turns a plain byte range into the stored window of whole packages that covers it, plus what a
// reader needs to start there. For parts of 100000 and 200000 plain bytes and a range of 10000
// from 170000, it gives part 1, package 1, a skip of 4464 and a window of one package, 65568
// bytes.
DecryptedRange GetDecryptedRange(const ObjectInfo& oi, const HTTPRangeSpec* rs) {
    if (!crypto::IsEncrypted(oi.UserDefined)) return {.err = Error::New("Object is not encrypted")};
    if (!rs) return {.encOff = 0, .encLength = oi.Size, .err = {}};

    // An object uploaded in one piece becomes a list of one size, so the same walk serves both
    // kinds.
    std::vector<int64_t> sizes;
    if (isEncryptedMultipart(oi)) {
        for (const ObjectPartInfo& p : oi.Parts) {
            Result<int64_t> n = ssePlainSize(p.Size);
            if (!n.ok()) return {.err = n.err()};
            sizes.push_back(*n);
        }
    } else {
        Result<int64_t> n = ssePlainSize(oi.Size);
        if (!n.ok()) return {.err = n.err()};
        sizes.push_back(*n);
    }
    int64_t total = 0;
    for (int64_t s : sizes) total += s;

    // The requested range is resolved against the plain size, which is the only size a client
    // knows.
    OffsetLength ol = GetOffsetLength(rs, total);
    if (ol.err) return {.err = ol.err};
    const int64_t off = ol.offset;
    const int64_t last = off + ol.length - 1;

    size_t i = 0;
    int64_t d = 0;  // plain start of part i
    int64_t e = 0;  // stored start of part i
    // Stops at the part that holds off. The comparison includes equality, so an offset exactly on
    // a part's end belongs to the next part, and empty parts are passed over.
    while (i < sizes.size() && off >= d + sizes[i]) {
        d += sizes[i];
        e += sseSealedSize(sizes[i]);
        i++;
    }
    if (i == sizes.size()) return {.err = errInvalidRange};
    const size_t partStart = i;
    // Packages are numbered from 0 again in each part, so the sequence number is taken relative to
    // the part's start.
    const int64_t seq = (off - d) / ssePayload;
    const int64_t skip = (off - d) % ssePayload;
    const int64_t encOff = e + seq * ssePackage;

    // Continues from the starting part instead of from the beginning, because the last byte cannot
    // lie in an earlier part. d and e now move on to the part in which the range ends, while
    // partStart and encOff are already fixed.
    while (i < sizes.size() && last >= d + sizes[i]) {
        d += sizes[i];
        e += sseSealedSize(sizes[i]);
        i++;
    }
    if (i == sizes.size()) return {.err = errInvalidRange};
    // The window runs to the end of the package holding the last byte. A part's final package may
    // be short, so the end is capped at the part's sealed size.
    const int64_t encEnd = std::min(e + ((last - d) / ssePayload) * ssePackage + ssePackage, e + sseSealedSize(sizes[i]));
    // A package can only be opened whole, so the caller has to drop the first skipLen plain bytes
    // itself.
    return {.encOff = encOff,
            .encLength = encEnd - encOff,
            .skipLen = skip,
            .seqNumber = static_cast<uint32_t>(seq),
            .partStart = static_cast<int>(partStart),
            .err = {}};
}

// The input must begin at the encOff that GetDecryptedRange gave, with seq and partStart from that
// same result. The range's length is not passed in, so the caller has to stop reading at the end
// of its range.
Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader> in, const http::Header& h,
                                                          uint32_t seq, int partStart, const ObjectInfo& oi,
                                                          bool copySource) {
    auto key = sseReadKey(h, oi.UserDefined, copySource);
    if (!key.ok()) return key.err();
    auto objectKey = decryptObjectInfo(*key ? &**key : nullptr, oi.Bucket, oi.Name, oi.UserDefined);
    if (!objectKey.ok()) return objectKey.err();

    if (isEncryptedMultipart(oi)) {
        // Checked for a negative value before the cast, which would turn it into a very large
        // index.
        if (partStart < 0 || static_cast<size_t>(partStart) >= oi.Parts.size()) return errObjectModifiedCompromised;
        auto r = std::make_unique<DecryptBlocksReader>(std::move(in), *objectKey, seq, oi.Parts,
                                                       static_cast<size_t>(partStart));
        // Opens the first part here, so a wrong size is reported by this call and not by the first
        // Read.
        if (Error err = r->buildDecrypter(oi.Parts[static_cast<size_t>(partStart)].Number)) return err;
        return std::unique_ptr<io::Reader>(std::move(r));
    }
    Result<int64_t> plain = ssePlainSize(oi.Size);
    if (!plain.ok()) return plain.err();
    // Counts the plain bytes from package seq to the end of the stream, not to the end of the
    // range. For seq 1 in an object of 100000 bytes, 34464 are left.
    const int64_t left = *plain - int64_t(seq) * ssePayload;
    if (left < 0) return errObjectModifiedCompromised;
    return sseOpenStream(std::make_unique<sseSharedSource>(std::move(in)), *objectKey, seq, left);
}

namespace {

// An adapter without state that lets the object layer reach the functions above through an
// interface.
class sealedObjectDecryption final : public ObjectDecryption {
public:
    DecryptedRange GetDecryptedRange(const ObjectInfo& oi, const HTTPRangeSpec* rs) const override {
        // The qualification is needed: inside the class the member of the same name hides the free
        // function.
        return ::vorex::GetDecryptedRange(oi, rs);
    }
    Result<int64_t> DecryptedSize(const ObjectInfo& oi) const override { return ::vorex::DecryptedSize(oi); }
    std::string getDecryptedETag(const http::Header& h, const ObjectInfo& oi, bool copySource) const override {
        return ::vorex::getDecryptedETag(h, oi, copySource);
    }
    // The two unnamed numbers are not used; the sequence number and part index already fix where
    // decryption starts.
    Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader> in, const http::Header& h,
                                                              int64_t, int64_t, uint32_t seqNumber, int partStart,
                                                              const ObjectInfo& oi, bool copySource) const override {
        return ::vorex::DecryptBlocksRequestR(std::move(in), h, seqNumber, partStart, oi, copySource);
    }
    std::vector<uint8_t> SealETag(const crypto::ObjectKey& key, std::span<const uint8_t> etag) const override {
        return key.SealETag(etag);
    }
};

}  // namespace

std::shared_ptr<const ObjectDecryption> newObjectDecryption() {
    return std::make_shared<sealedObjectDecryption>();
}

void installObjectEncryption() {
    setObjectDecryption(newObjectDecryption());
}

// ---- the decrypting writers ------------------------------------------------

namespace {

// Removes the entries that describe the sealed form, so the metadata fits the plain bytes being
// written. It must run after the object key was unsealed, because the unsealing reads these same
// entries.
void deleteEncryptionEntries(crypto::Metadata& m) {
    for (std::string_view k : {crypto::MetaIV, crypto::MetaAlgorithm, crypto::MetaSealedKeySSEC,
                               crypto::MetaMultipart, crypto::MetaSealedKeyS3, crypto::MetaDataEncryptionKey,
                               crypto::MetaKeyID}) {
        m.erase(std::string(k));
    }
}

// Closing is optional for a writer: one without a Closer interface counts as closed successfully.
Error closeIfCloser(io::Writer& w) {
    if (auto* c = dynamic_cast<io::Closer*>(&w)) return c->Close();
    return {};
}

// The client writer seen by one part: closing a part leaves the client open.
class unclosedWriter final : public io::Writer {
public:
    // Offers only io::Writer, so a close that looks for a Closer behind it finds none. The
    // reference is borrowed and the client must outlive it.
    explicit unclosedWriter(io::Writer& w) : w_(w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }

private:
    io::Writer& w_;
};

// Whole stored parts of an object uploaded in parts, pushed in order.
class DecryptBlocksWriter final : public io::WriteCloser {
public:
    // As with the reader, buildDecrypter must be called once before the first Write. The client
    // writer is only borrowed, so it must stay alive until Close.
    DecryptBlocksWriter(io::Writer& writer, crypto::ObjectKey objectKey, uint32_t startSeqNum,
                        std::vector<ObjectPartInfo> parts, size_t partIndex, crypto::Metadata metadata)
        : writer_(writer),
          unclosed_(writer),
          objectKey_(objectKey),
          startSeqNum_(startSeqNum),
          partIndex_(partIndex),
          parts_(std::move(parts)),
          metadata_(std::move(metadata)),
          partEncRelOffset_(int64_t(startSeqNum) * ssePackage) {}

    Error buildDecrypter(int partNumber) {
        const auto partKey = objectKey_.DerivePartKey(static_cast<uint32_t>(partNumber));
        // The callee strips the encryption entries from the map it is given. Working on a copy
        // keeps metadata_ whole for the parts to come.
        crypto::Metadata copy = metadata_;
        auto next = newDecryptWriterWithObjectKey(unclosed_, partKey, startSeqNum_, copy);
        if (!next.ok()) return next.err();
        if (decrypter_) {
            // The old part is closed before the first byte of the new one is accepted, so its last
            // plain bytes reach the client in order and its error is not lost.
            Error err = decrypter_->Close();
            decrypter_.reset();
            if (err) return err;
        }
        decrypter_ = std::move(*next);
        return {};
    }

    // Cuts the incoming bytes at part boundaries. With 100 stored bytes missing from the current
    // part and 250 given, 100 complete that part and 150 go to the next one under its own key.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        const size_t total = p.size();
        while (!p.empty()) {
            // After the last part decrypter_ is empty, so further bytes are an error and are not
            // dropped silently.
            if (partIndex_ >= parts_.size() || !decrypter_) return {0, errObjectModifiedCompromised};
            const int64_t remaining = parts_[partIndex_].Size - partEncRelOffset_;
            if (remaining < 0) return {0, errObjectModifiedCompromised};
            // Strictly less, so that bytes which exactly fill the part also run the completion
            // steps below.
            if (static_cast<int64_t>(p.size()) < remaining) {
                io::WriteResult wr = decrypter_->Write(p);
                if (wr.err) return {0, wr.err};
                partEncRelOffset_ += static_cast<int64_t>(p.size());
                break;
            }
            const auto head = p.first(static_cast<size_t>(remaining));
            if (!head.empty()) {
                io::WriteResult wr = decrypter_->Write(head);
                if (wr.err) return {0, wr.err};
            }
            p = p.subspan(head.size());
            // The part is complete: its final package must have come.
            decrypter_->RequireFinal();
            // The next part starts at its first package, and buildDecrypter reads startSeqNum_, so
            // the reset has to come first.
            partEncRelOffset_ = 0;
            startSeqNum_ = 0;
            partIndex_++;
            if (partIndex_ < parts_.size()) {
                if (Error err = buildDecrypter(parts_[partIndex_].Number)) return {0, err};
            } else {
                // The last part is closed as soon as its bytes are complete, so a damaged ending
                // is reported by this Write and not only by Close.
                Error err = decrypter_->Close();
                decrypter_.reset();
                if (err) return {0, err};
                if (!p.empty()) return {0, errObjectModifiedCompromised};
            }
        }
        return {total, {}};
    }

    // A window that ends inside a part leaves its decrypter open, and it is closed here without
    // the demand for a final package. The client is closed after it, because closing the decrypter
    // may still write to the client.
    Error Close() override {
        if (decrypter_) {
            Error err = decrypter_->Close();
            decrypter_.reset();
            if (err) return err;
        }
        return closeIfCloser(writer_);
    }

private:
    io::Writer& writer_;
    unclosedWriter unclosed_;
    std::unique_ptr<strela::DecWriteCloser> decrypter_;
    crypto::ObjectKey objectKey_;
    uint32_t startSeqNum_;
    size_t partIndex_;
    std::vector<ObjectPartInfo> parts_;
    crypto::Metadata metadata_;
    // Unlike the reader's field of this name, it advances with each write and counts the stored
    // bytes taken for the current part.
    int64_t partEncRelOffset_;
};

// The stored position of plain offset `x` in an object uploaded in parts:
// (sequence number, stored offset); (0, 0) past the last part or at an
// invalid part size.
std::pair<uint32_t, int64_t> multipartPosition(const std::vector<ObjectPartInfo>& parts, int64_t x) {
    int64_t d = 0;
    int64_t e = 0;
    for (const ObjectPartInfo& part : parts) {
        Result<int64_t> plain = ssePlainSize(part.Size);
        if (!plain.ok()) return {0, 0};
        // For parts of 65536 and 100000 plain bytes and x = 140000, part 0 is passed with d =
        // 65536 and e = 65568. The rest of 74464 gives sequence number 1 and stored offset 65568 +
        // 65568 = 131136.
        if (x < d + *plain) {
            const int64_t seq = (x - d) / ssePayload;
            return {static_cast<uint32_t>(seq), e + seq * ssePackage};
        }
        d += *plain;
        e += part.Size;
    }
    return {0, 0};
}

}  // namespace

// The metadata is stripped only once the writer exists, so a failed call leaves it unchanged.
Result<std::unique_ptr<strela::DecWriteCloser>> newDecryptWriterWithObjectKey(io::Writer& client,
                                                                              std::span<const uint8_t> key,
                                                                              uint32_t seq,
                                                                              crypto::Metadata& metadata) {
    strela::Config cfg;
    cfg.Key.assign(key.begin(), key.end());
    cfg.SequenceNumber = seq;
    auto w = strela::DecryptWriter(client, std::move(cfg));
    if (!w.ok()) return crypto::errSSECClientKeyInvalid;
    deleteEncryptionEntries(metadata);
    return std::move(*w);
}

Result<std::unique_ptr<strela::DecWriteCloser>> newDecryptWriter(io::Writer& client,
                                                                 const crypto::ClientKey* clientKey,
                                                                 std::string_view bucket, std::string_view object,
                                                                 uint32_t seq, crypto::Metadata& metadata) {
    // Must come before the call below, which removes the sealed key from the metadata.
    auto objectKey = decryptObjectInfo(clientKey, bucket, object, metadata);
    if (!objectKey.ok()) return objectKey.err();
    return newDecryptWriterWithObjectKey(client, *objectKey, seq, metadata);
}

Result<std::unique_ptr<strela::DecWriteCloser>> DecryptRequestWithSequenceNumber(
    io::Writer& client, const http::Header& h, std::string_view bucket, std::string_view object, uint32_t seq,
    crypto::Metadata& metadata) {
    // The false selects the ordinary key headers, not those of a copy source.
    auto key = sseReadKey(h, metadata, false);
    if (!key.ok()) return key.err();
    return newDecryptWriter(client, *key ? &**key : nullptr, bucket, object, seq, metadata);
}

// Returns a writer for stored bytes together with the window to feed it: encLength bytes from
// encOff. The encryption entries are removed from info.UserDefined on the way, so info cannot be
// used for a second decryption afterwards.
DecryptBlocksResult DecryptBlocksRequest(io::Writer& client, const http::Header& h, std::string_view bucket,
                                         std::string_view object, int64_t offset, int64_t length,
                                         ObjectInfo& info) {
    if (isEncryptedMultipart(info)) {
        const auto [seq, encOff] = multipartPosition(info.Parts, offset);
        int64_t storedTotal = 0;
        for (const ObjectPartInfo& p : info.Parts) storedTotal += p.Size;
        // Asks for the last wanted byte and not the one after it, which could already lie in the
        // next package or past the last part, where the answer is (0, 0).
        const int64_t endPos = multipartPosition(info.Parts, offset + length - 1).second;
        const int64_t encLength = std::min(storedTotal, endPos + ssePackage) - encOff;

        size_t partStart = info.Parts.size() - 1;
        // Starts as the offset in the whole object and loses each skipped part's plain size, so
        // that at the break it is the offset within the starting part.
        int64_t b = offset;
        for (size_t i = 0; i < info.Parts.size(); i++) {
            Result<int64_t> d = ssePlainSize(info.Parts[i].Size);
            if (!d.ok()) return {.writer = {}, .encOff = -1, .encLength = -1, .err = errObjectModifiedCompromised};
            if (b < *d) {
                partStart = i;
                break;
            }
            b -= *d;
        }
        auto key = sseReadKey(h, info.UserDefined, false);
        if (!key.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = key.err()};
        auto objectKey = decryptObjectInfo(*key ? &**key : nullptr, bucket, object, info.UserDefined);
        if (!objectKey.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = objectKey.err()};
        // Taken from the offset within the part, because the numbering starts again in each part.
        const uint32_t startSeq = static_cast<uint32_t>(b / ssePayload);
        // The writer takes its copy of the metadata here, before the entries are deleted from info
        // just below.
        auto w = std::make_unique<DecryptBlocksWriter>(client, *objectKey, startSeq, info.Parts, partStart,
                                                       info.UserDefined);
        deleteEncryptionEntries(info.UserDefined);
        if (Error err = w->buildDecrypter(info.Parts[partStart].Number)) return {.writer = {}, .encOff = 0, .encLength = 0, .err = err};
        return {.writer = std::move(w), .encOff = encOff, .encLength = encLength, .err = {}};
    }

    // For offset 70000 and length 100000, seq is 1 and the window starts at 65568. The end,
    // 170000, lies in package 2, so one full package plus the one begun make 131136 stored bytes.
    const int64_t seq = offset / ssePayload;
    const int64_t encOff = seq * ssePackage;
    const int64_t end = offset + length;
    int64_t encLength = ((end / ssePayload) - seq) * ssePackage;
    // The range ends inside a package, which has to be read whole to be opened.
    if (end % ssePayload > 0) encLength += ssePackage;
    const int64_t storedSize = EncryptedSize(info);
    // The final package may be shorter than a full one, so the window is cut at the end of the
    // stream.
    if (encOff + encLength > storedSize) encLength = storedSize - encOff;
    auto w = DecryptRequestWithSequenceNumber(client, h, bucket, object, static_cast<uint32_t>(seq), info.UserDefined);
    if (!w.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = w.err()};
    // A window that reaches the stream's end must end with its final package.
    if (encOff + encLength == storedSize) (*w)->RequireFinal();
    return {.writer = std::move(*w), .encOff = encOff, .encLength = encLength, .err = {}};
}

}  // namespace vorex
