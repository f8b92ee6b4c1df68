/*
 * Compresses an upload while it is being read and decides which uploads are worth compressing. The
 * reader pulls plain bytes from its source, pushes them through a Snappy writer into a memory
 * buffer, and hands out whatever that buffer holds; closing the writer at the end of the source
 * releases the last partial block. The decision functions are independent of the reader: they
 * weigh encryption headers, built-in exclusions and configured include lists, and the overloads
 * without a configuration use the global one.
 */
#include "cmd/object/compression.h"

#include "base/bytes_buffer.h"
#include "base/http/header.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/snappy/stream.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex {

namespace {

constexpr std::string_view standardExcludeCompressExtensions[] = {".gz", ".bz2", ".rar", ".zip", ".7z"};
constexpr std::string_view standardExcludeCompressContentTypes[] = {"video/*",
                                                                    "audio/*",
                                                                    "application/zip",
                                                                    "application/x-gzip",
                                                                    "application/x-zip-compressed",
                                                                    "application/x-compress",
                                                                    "application/x-spoon"};

}  // namespace

snappyCompressReader::snappyCompressReader(std::shared_ptr<io::Reader> r)
    : r(std::move(r)), buf(std::make_unique<io::BytesBuffer>()), w(std::make_unique<snappy::Writer>(*buf)) {}

// Defined here because the header only forward-declares the buffer and writer types, and
// destroying a unique_ptr needs the complete type.
snappyCompressReader::~snappyCompressReader() = default;

std::unique_ptr<snappyCompressReader> newSnappyCompressReader(std::shared_ptr<io::Reader> r) {
    return std::make_unique<snappyCompressReader>(std::move(r));
}

io::ReadResult snappyCompressReader::Read(std::span<uint8_t> p) {
    if (closed) {
        io::ReadResult res = buf->Read(p);
        if (buf->Len() == 0) buf->Reset();
        return res;
    }
    // The caller's p serves twice: first as scratch space for source bytes, then as the
    // destination of compressed ones. The source bytes must therefore be consumed by the writer
    // before buf is read into p below.
    io::ReadResult src = r->Read(p);
    if (src.n > 0) {
        io::WriteResult wr = w->Write(p.first(src.n));
        if (wr.err) return {0, wr.err};
        if (wr.n != src.n) return {0, io::ErrShortWrite};
    }
    if (src.err == io::ErrEOF) {
        // Closing pushes the last partial block into buf. From then on closed keeps later calls
        // away from the source, and they only drain what is left.
        if (Error e = w->Close()) return {0, e};
        closed = true;
    }
    io::ReadResult out = buf->Read(p);
    // When this read empties buf, its bytes go out without an error; the next call takes the
    // closed branch and finds the end there.
    if (src.err == io::ErrEOF) {
        // The buffer's own outcome: no error while compressed bytes remain.
        if (buf->Len() == 0 && out.n > 0) out.err = {};
        return out;
    }
    // Buffered bytes not yet framed are no end of anything.
    if (out.err == io::ErrEOF) out.err = {};
    // A source failure other than its end is reported together with the compressed bytes already
    // copied into p, so out.n still counts.
    if (src.err) out.err = src.err;
    return out;
}

bool hasStringSuffixInSlice(std::string_view str, const std::vector<std::string>& list) {
    for (const auto& v : list) {
        if (str.ends_with(v)) return true;
    }
    return false;
}

bool hasPattern(const std::vector<std::string>& patterns, std::string_view matchStr) {
    for (const auto& p : patterns) {
        if (wildcard::MatchSimple(p, matchStr)) return true;
    }
    return false;
}

// Exclusions are tested before the include lists and win over them: with ".txt" included, "a.txt"
// sent as "video/mp4" is still excluded.
bool excludeForCompression(const http::Header& h, std::string_view objName, const CompressionConfig& cfg) {
    if (!cfg.compressionEnabled) return true;
    std::string contentType = h.Get("Content-Type");
    for (auto ext : standardExcludeCompressExtensions) {
        if (objName.ends_with(ext)) return true;
    }
    for (auto pat : standardExcludeCompressContentTypes) {
        if (wildcard::MatchSimple(pat, contentType)) return true;
    }
    // Without any include list, whatever survived the exclusions is compressed.
    if (cfg.compressExtensions.empty() && cfg.compressMimeTypes.empty()) return false;
    // One matching list is enough. An empty list matches nothing, so when only one is set it
    // decides alone: with just ".txt" configured, "a.csv" is excluded whatever its content type.
    if (!hasStringSuffixInSlice(objName, cfg.compressExtensions) &&
        !hasPattern(cfg.compressMimeTypes, contentType)) {
        return true;
    }
    return false;
}

bool excludeForCompression(const http::Header& h, std::string_view objName) {
    return excludeForCompression(h, objName, *globalCompressionConfig());
}

bool isCompressible(const http::Header& h, std::string_view objName, const CompressionConfig& cfg) {
    if (hasServerSideEncryptionHeader(h) || excludeForCompression(h, objName, cfg)) return false;
    return true;
}

bool isCompressible(const http::Header& h, std::string_view objName) {
    return isCompressible(h, objName, *globalCompressionConfig());
}

}  // namespace vorex
