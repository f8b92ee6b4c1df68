// Event-stream messages made the way a server frames them, for the tests
// of the client's Select decoder.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorex::s3client::testing {

// Writes the highest byte first, the order the framing needs: 56 becomes the bytes 0, 0, 0, 56.
inline void esPut32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline uint32_t esCRC(const std::string& s) {
    // The size is narrowed to zlib's length type, which is enough for messages held in a test
    // string.
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One message; `badPrelude` spoils the prelude checksum, `badMessage` the
// message checksum.
inline std::string esMessage(const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& payload, bool badPrelude = false, bool badMessage = false) {
    std::string h;
    for (const auto& [k, v] : headers) {
        // The name's length has one byte and the value's has two, so names must stay within 255
        // bytes and values within 65535. A longer one would get a wrapped length and a broken
        // frame.
        h.push_back(static_cast<char>(k.size()));
        h += k;
        h.push_back(7);  // string
        h.push_back(static_cast<char>((v.size() >> 8) & 0xff));
        h.push_back(static_cast<char>(v.size() & 0xff));
        h += v;
    }
    std::string m;
    // The 16 covers four numbers of 4 bytes: total length, header length and the two checksums.
    // The End message has 22 + 18 = 40 header bytes and no payload, so its total is 56.
    esPut32(m, static_cast<uint32_t>(16 + h.size() + payload.size()));
    esPut32(m, static_cast<uint32_t>(h.size()));
    // Covers just the 8 bytes written so far. Flipping the lowest bit guarantees a mismatch.
    esPut32(m, esCRC(m) ^ (badPrelude ? 1u : 0u));
    m += h;
    m += payload;
    // Covers everything before it, the prelude checksum included. With badPrelude alone this
    // checksum still fits, so each fault can be tried separately.
    esPut32(m, esCRC(m) ^ (badMessage ? 1u : 0u));
    return m;
}

inline std::string esRecords(const std::string& payload) {
    return esMessage({{":message-type", "event"}, {":event-type", "Records"}, {":content-type", "application/octet-stream"}},
                     payload);
}

// The type names both the event and the root element, so the two agree, while contentType changes
// the header alone.
inline std::string esStats(int64_t scanned, int64_t processed, int64_t returned,
                           const std::string& contentType = "text/xml", const std::string& type = "Stats") {
    std::string doc = "<" + type + "><BytesScanned>" + std::to_string(scanned) + "</BytesScanned><BytesProcessed>" +
                      std::to_string(processed) + "</BytesProcessed><BytesReturned>" + std::to_string(returned) +
                      "</BytesReturned></" + type + ">";
    return esMessage({{":message-type", "event"}, {":event-type", type}, {":content-type", contentType}}, doc);
}

inline std::string esEnd() { return esMessage({{":message-type", "event"}, {":event-type", "End"}}, ""); }

}  // namespace vorex::s3client::testing
