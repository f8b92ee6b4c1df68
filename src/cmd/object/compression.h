// Compression of uploads: the compressing reader and the decision whether an
// object is stored compressed (the marker and size keys it sets are in
// objectlayer/object_api_utils.h, which the readers of both backends use).
//
// Thread safety: the free functions are safe from any task (the compression
// settings are a snapshot). A reader belongs to one request task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "cmd/config/compression.h"

namespace vorex::http {
class Header;
}
namespace vorex::snappy {
class Writer;
}
namespace vorex::io {
class BytesBuffer;
}

namespace vorex {

// The Snappy-compressed form of a source stream (the framed stream, 64 KiB
// blocks). A read may give 0 bytes and no error while less than a block is
// buffered; everything comes out by the time the source has ended.
class snappyCompressReader final : public io::Reader {
public:
    explicit snappyCompressReader(std::shared_ptr<io::Reader> r);
    ~snappyCompressReader() override;
    snappyCompressReader(const snappyCompressReader&) = delete;
    snappyCompressReader& operator=(const snappyCompressReader&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override;

private:
    std::shared_ptr<io::Reader> r;
    std::unique_ptr<io::BytesBuffer> buf;  // declared before w, which writes into it
    std::unique_ptr<snappy::Writer> w;
    bool closed = false;
};
std::unique_ptr<snappyCompressReader> newSnappyCompressReader(std::shared_ptr<io::Reader> r);

// False when the request asks for server-side encryption or
// excludeForCompression excludes the object.
bool isCompressible(const http::Header& h, std::string_view objName);
bool isCompressible(const http::Header& h, std::string_view objName, const CompressionConfig& cfg);
// Excluded: compression off, an excluded extension or content type, or (when
// an include list is set) neither list includes the object.
bool excludeForCompression(const http::Header& h, std::string_view objName);
bool excludeForCompression(const http::Header& h, std::string_view objName, const CompressionConfig& cfg);
// True when `str` ends with any element (byte-wise; "" matches everything).
bool hasStringSuffixInSlice(std::string_view str, const std::vector<std::string>& list);
// True when any pattern ("*" any run, "?" one character) matches `matchStr`.
bool hasPattern(const std::vector<std::string>& patterns, std::string_view matchStr);

}  // namespace vorex
