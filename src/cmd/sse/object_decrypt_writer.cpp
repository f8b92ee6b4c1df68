// The decrypting writers: a single sealed stream, and a run of parts of an
// object uploaded encrypted in parts, each part opened with its own key.
#include <algorithm>
#include <vector>

#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/error.h"
#include "cmd/response/api_errors.h"
#include "cmd/sse/object_encryption.h"

namespace vorex {

namespace {

// A full package is 32 bytes longer than the payload it carries, so plain and stored offsets
// convert only through the package index: plain byte 70000 lies in package 70000 / 65536 = 1,
// which starts at stored byte 65568.
constexpr int64_t ssePayload = static_cast<int64_t>(strela::maxPayloadSize);  // 65536
constexpr int64_t ssePackage = static_cast<int64_t>(strela::maxPackageSize);  // 65568

inline const Error errDecryptWriterPastEnd = Error::New("sealed data written past the object's last part");

// This must run after the object key has been recovered, because decryptObjectInfo is handed the
// same metadata. Erasing an absent entry does nothing, so the list serves both kinds of sealing.
void deleteEncryptionEntries(crypto::Metadata& m) {
    for (std::string_view k : {crypto::MetaIV, crypto::MetaAlgorithm, crypto::MetaSealedKeySSEC,
                               crypto::MetaMultipart, crypto::MetaSealedKeyS3, crypto::MetaDataEncryptionKey,
                               crypto::MetaKeyID}) {
        m.erase(std::string(k));
    }
}

// A writer that is not a Closer has nothing to close and counts as success.
Error closeIfCloser(io::Writer& w) {
    if (auto* c = dynamic_cast<io::Closer*>(&w)) return c->Close();
    return {};
}

// The client writer seen by one part: closing a part leaves the client open.
class unclosedWriter final : public io::Writer {
public:
    explicit unclosedWriter(io::Writer& w) : w_(w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }

private:
    io::Writer& w_;
};

// The sign is checked before the cast, since a negative size would turn into a huge unsigned one.
// Sizes that no sealed stream can have are reported as a compromised object.
Result<int64_t> plainSizeOf(int64_t stored) {
    if (stored < 0) return errObjectModifiedCompromised;
    auto n = strela::DecryptedSize(static_cast<uint64_t>(stored));
    if (!n.ok()) return errObjectModifiedCompromised;
    return static_cast<int64_t>(*n);
}

// An empty optional is a success: the object key is sealed under SSE-S3 and no client key is
// needed. Metadata marked for both kinds, or for neither, goes through the header parse, whose
// failure is returned.
Result<std::optional<crypto::ClientKey>> clientKeyOf(const http::Header& h, const crypto::Metadata& metadata) {
    if (isSSES3Metadata(metadata) && !crypto::ssec.IsEncrypted(metadata)) return std::optional<crypto::ClientKey>{};
    auto key = ParseSSECustomerHeader(h);
    if (!key.ok()) return key.err();
    return std::optional<crypto::ClientKey>{*key};
}

// Whole stored parts of an object uploaded in parts, pushed in order.
class DecryptBlocksWriter final : public io::WriteCloser {
public:
    // The first bytes written are expected to start at package startSeqNum of the first part, so
    // the offset within that part starts there too: 2 gives 131136. No decrypter exists yet, and
    // Write fails until buildDecrypter has succeeded once.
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

    // Key derivation takes the part's own number, not its index in parts_, and the package
    // sequence starts at startSeqNum_. The new decrypter writes through unclosed_, so closing it
    // at a part's end leaves the client open for the next part.
    Error buildDecrypter(int partNumber) {
        const auto partKey = objectKey_.DerivePartKey(static_cast<uint32_t>(partNumber));
        // The callee erases the encryption entries from the map it is given, so it gets a copy and
        // metadata_ stays whole.
        crypto::Metadata copy = metadata_;
        auto next = newDecryptWriterWithObjectKey(unclosed_, partKey, startSeqNum_, copy);
        if (!next.ok()) return next.err();
        // The previous part is closed here, and its error surfaces here. The pointer is reset
        // before the error returns, so a later Close cannot close the same decrypter twice and a
        // later Write is refused.
        if (decrypter_) {
            Error err = decrypter_->Close();
            decrypter_.reset();
            if (err) return err;
        }
        decrypter_ = std::move(*next);
        return {};
    }

    // Splits the input at part borders, so callers may pass chunks of any size. With 32768 stored
    // bytes left in a part, a write of 40000 gives it 32768 and hands the other 7232 to the next
    // part. Any failure reports a count of 0, even if earlier pieces were already passed on.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        const size_t total = p.size();
        while (!p.empty()) {
            if (partIndex_ >= parts_.size() || !decrypter_) return {0, errDecryptWriterPastEnd};
            const int64_t remaining = parts_[partIndex_].Size - partEncRelOffset_;
            // A start offset beyond the part's stored size ends here; the cast to size_t below
            // needs a value that is not negative.
            if (remaining < 0) return {0, errObjectModifiedCompromised};
            // The comparison is strict so that a chunk ending exactly at the border takes the path
            // below, which finishes the part at once instead of waiting for another write.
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
            // Both resets must come before buildDecrypter, which reads startSeqNum_: only the
            // first part can begin in mid-stream, every later one begins at package 0.
            partEncRelOffset_ = 0;
            startSeqNum_ = 0;
            partIndex_++;
            if (partIndex_ < parts_.size()) {
                if (Error err = buildDecrypter(parts_[partIndex_].Number)) return {0, err};
            } else {
                // No later part will trigger the close, so the last one is closed here. Bytes left
                // over after it are an error.
                Error err = decrypter_->Close();
                decrypter_.reset();
                if (err) return {0, err};
                if (!p.empty()) return {0, errDecryptWriterPastEnd};
            }
        }
        return {total, {}};
    }

    Error Close() override {
        // A decrypter is still present when the window stopped inside a part. RequireFinal is not
        // called for it here, as such a window may end before the part's final package. If its
        // Close fails, the client is not closed.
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
    int64_t partEncRelOffset_;
};

// The stored position of plain offset `x` in an object uploaded in parts:
// (sequence number, stored offset); (0, 0) past the last part or at an
// invalid part size.
std::pair<uint32_t, int64_t> multipartPosition(const std::vector<ObjectPartInfo>& parts, int64_t x) {
    // d and e are the plain and stored sizes of the parts already passed. With two parts of 131136
    // stored bytes (131072 plain), offset 200000 falls in the second: (200000 - 131072) / 65536 =
    // 1, so the result is sequence 1 at 131136 + 65568 = 196704. The sequence number counts from
    // the part's start, the offset from the object's.
    int64_t d = 0;
    int64_t e = 0;
    for (const ObjectPartInfo& part : parts) {
        Result<int64_t> plain = plainSizeOf(part.Size);
        if (!plain.ok()) return {0, 0};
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

// seq is the number of the first package the writer will be fed, so a read can start in
// mid-stream. The encryption entries leave metadata only on success; on failure it is unchanged.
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
    // The object key is unsealed from metadata first, because the call below erases the entries it
    // was sealed in.
    auto objectKey = decryptObjectInfo(clientKey, bucket, object, metadata);
    if (!objectKey.ok()) return objectKey.err();
    return newDecryptWriterWithObjectKey(client, *objectKey, seq, metadata);
}

Result<std::unique_ptr<strela::DecWriteCloser>> DecryptRequestWithSequenceNumber(
    io::Writer& client, const http::Header& h, std::string_view bucket, std::string_view object, uint32_t seq,
    crypto::Metadata& metadata) {
    auto key = clientKeyOf(h, metadata);
    if (!key.ok()) return key.err();
    return newDecryptWriter(client, *key ? &**key : nullptr, bucket, object, seq, metadata);
}

// Turns a plain range into the window of whole stored packages that covers it, and returns the
// writer to push that window through. The output therefore starts at a package border, at or
// before offset. On success info.UserDefined loses its encryption entries.
DecryptBlocksResult DecryptBlocksRequest(io::Writer& client, const http::Header& h, std::string_view bucket,
                                         std::string_view object, int64_t offset, int64_t length,
                                         ObjectInfo& info) {
    if (isEncryptedMultipart(info)) {
        const auto [seq, encOff] = multipartPosition(info.Parts, offset);
        int64_t storedTotal = 0;
        for (const ObjectPartInfo& p : info.Parts) storedTotal += p.Size;
        const int64_t endPos = multipartPosition(info.Parts, offset + length - 1).second;
        // The window runs to the end of the package holding the last wanted byte, capped at the
        // stored total because the object's last package may be short.
        const int64_t encLength = std::min(storedTotal, endPos + ssePackage) - encOff;

        // isEncryptedMultipart has already ruled out an empty list, so this cannot wrap around.
        size_t partStart = info.Parts.size() - 1;
        // b shrinks to the offset within the starting part: with parts of 131072 plain bytes,
        // 200000 becomes 68928 in the second part, and startSeq is 1.
        int64_t b = offset;
        for (size_t i = 0; i < info.Parts.size(); i++) {
            Result<int64_t> d = plainSizeOf(info.Parts[i].Size);
            if (!d.ok()) return {.writer = {}, .encOff = -1, .encLength = -1, .err = errObjectModifiedCompromised};
            if (b < *d) {
                partStart = i;
                break;
            }
            b -= *d;
        }
        auto key = clientKeyOf(h, info.UserDefined);
        if (!key.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = key.err()};
        auto objectKey = decryptObjectInfo(*key ? &**key : nullptr, bucket, object, info.UserDefined);
        if (!objectKey.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = objectKey.err()};
        const uint32_t startSeq = static_cast<uint32_t>(b / ssePayload);
        // The writer takes its own copies of the parts and metadata, so this must precede the
        // erasing below.
        auto w = std::make_unique<DecryptBlocksWriter>(client, *objectKey, startSeq, info.Parts, partStart,
                                                       info.UserDefined);
        deleteEncryptionEntries(info.UserDefined);
        if (Error err = w->buildDecrypter(info.Parts[partStart].Number)) return {.writer = {}, .encOff = 0, .encLength = 0, .err = err};
        return {.writer = std::move(w), .encOff = encOff, .encLength = encLength, .err = {}};
    }

    const int64_t seq = offset / ssePayload;
    const int64_t encOff = seq * ssePackage;
    const int64_t end = offset + length;
    // For offset 70000 and length 70000, seq is 1 and end is 140000, giving (2 - 1) * 65568. The
    // remainder of 8928 adds the partly used package, 131136 in all. The cap below covers a short
    // last package.
    int64_t encLength = ((end / ssePayload) - seq) * ssePackage;
    if (end % ssePayload > 0) encLength += ssePackage;
    const int64_t storedSize = EncryptedSize(info);
    if (encOff + encLength > storedSize) encLength = storedSize - encOff;
    auto w = DecryptRequestWithSequenceNumber(client, h, bucket, object, static_cast<uint32_t>(seq), info.UserDefined);
    if (!w.ok()) return {.writer = {}, .encOff = 0, .encLength = 0, .err = w.err()};
    // A window that reaches the stream's end must end with its final package.
    if (encOff + encLength == storedSize) (*w)->RequireFinal();
    return {.writer = std::move(*w), .encOff = encOff, .encLength = encLength, .err = {}};
}

}  // namespace vorex
