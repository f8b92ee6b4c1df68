/*
 * Turns a page's stored bytes into plain ones. `uncompress` picks a decoder by codec; each decoder
 * takes the whole input at once and returns a vector of its own, or an error and no partial
 * output. A Snappy block states its output size up front, so that size is checked before the
 * buffer is made. The sizes of gzip and LZ4 output are learned only by decoding, so those buffers
 * grow by kStep up to kMaxPageSize.
 */
#include "parquet/compression.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "parquet/limits.h"

namespace vorex::parquet {

namespace {

const Error errPageTooLarge = Error::New("parquet: decompressed page too large");

// Output grows in steps, so a stream that claims much and holds little
// costs little.
constexpr size_t kStep = 256 << 10;

Result<std::vector<uint8_t>> unsnappy(std::span<const uint8_t> in) {
    size_t n = 0;
    auto src = reinterpret_cast<const char*>(in.data());
    if (!snappy::GetUncompressedLength(src, in.size(), &n)) return Error::New("snappy: corrupt input");
    // The claimed length comes from the input itself, so it is held to the bound before it sizes
    // the buffer.
    if (n > kMaxPageSize) return errPageTooLarge;
    std::vector<uint8_t> out(n);
    if (!snappy::RawUncompress(src, in.size(), reinterpret_cast<char*>(out.data()))) {
        return Error::New("snappy: corrupt input");
    }
    return out;
}

Result<std::vector<uint8_t>> gunzip(std::span<const uint8_t> in) {
    z_stream zs{};
    // 16 + window bits: a gzip wrapper, not zlib's.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start the decompressor");
    // Ends the inflate state on every return below, errors included.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::vector<uint8_t> out;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        // avail_out starts at 0 from the zeroed z_stream, so the first pass makes the first step.
        // next_out is set anew after each resize, which may move the buffer.
        if (zs.avail_out == 0) {
            if (out.size() >= kMaxPageSize) return errPageTooLarge;
            size_t old = out.size();
            out.resize(std::min<size_t>(old + kStep, kMaxPageSize));
            zs.next_out = out.data() + old;
            zs.avail_out = static_cast<uInt>(out.size() - old);
        }
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Members may follow one another; the stream ends with the input.
            if (zs.avail_in == 0) break;
            // inflateReset keeps the input position and the output space, so the next member's
            // bytes are appended to the same buffer.
            if (inflateReset(&zs) != Z_OK) return Error::New("gzip: invalid header");
            continue;
        }
        // With room left in the output, Z_BUF_ERROR means that inflate ran out of input before the
        // end of a member; an empty input ends here too.
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) return Error::New("unexpected EOF");
        if (rc != Z_OK) return Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    }
    out.resize(out.size() - zs.avail_out);
    return out;
}

Result<std::vector<uint8_t>> unlz4(std::span<const uint8_t> in) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
        return Error::New("lz4: cannot start the decompressor");
    }
    std::unique_ptr<LZ4F_dctx, size_t (*)(LZ4F_dctx*)> guard(ctx, LZ4F_freeDecompressionContext);
    std::vector<uint8_t> out;
    size_t used = 0, pos = 0;
    // Nonzero means that a frame is still open; starting at 1 makes an empty input fail as cut
    // short.
    size_t hint = 1;
    while (pos < in.size()) {
        if (used == out.size()) {
            if (out.size() >= kMaxPageSize) return errPageTooLarge;
            out.resize(std::min<size_t>(out.size() + kStep, kMaxPageSize));
        }
        // In and out values: the space and input offered before the call, the bytes written and
        // consumed after it.
        size_t dst = out.size() - used, src = in.size() - pos;
        hint = LZ4F_decompress(ctx, out.data() + used, &dst, in.data() + pos, &src, nullptr);
        if (LZ4F_isError(hint)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(hint));
        used += dst;
        pos += src;
        if (dst == 0 && src == 0) break;
    }
    // Drain what the decoder still holds for a frame whose input is all in.
    while (hint != 0) {
        if (used == out.size()) {
            if (out.size() >= kMaxPageSize) return errPageTooLarge;
            out.resize(std::min<size_t>(out.size() + kStep, kMaxPageSize));
        }
        size_t dst = out.size() - used, src = 0;
        hint = LZ4F_decompress(ctx, out.data() + used, &dst, nullptr, &src, nullptr);
        if (LZ4F_isError(hint)) return Error::New(std::string("lz4: ") + LZ4F_getErrorName(hint));
        used += dst;
        // No output for no input: if the frame still needs bytes, hint is nonzero and the check
        // below fails.
        if (dst == 0) break;
    }
    if (hint != 0) return Error::New("unexpected EOF");
    out.resize(used);
    return out;
}

}  // namespace

Result<std::vector<uint8_t>> uncompress(CompressionCodec codec, std::span<const uint8_t> data) {
    switch (codec) {
    case CompressionCodec::UNCOMPRESSED:
        if (data.size() > kMaxPageSize) return errPageTooLarge;
        return std::vector<uint8_t>(data.begin(), data.end());
    case CompressionCodec::SNAPPY: return unsnappy(data);
    case CompressionCodec::GZIP: return gunzip(data);
    case CompressionCodec::LZ4: return unlz4(data);
    default:
        return Error::New("invalid compression codec " + std::to_string(static_cast<int32_t>(codec)));
    }
}

}  // namespace vorex::parquet
