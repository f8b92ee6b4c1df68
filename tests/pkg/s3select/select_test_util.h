// What the select tests share: streams over test bytes, an answer that keeps
// what is written, and a decoder of the event stream that checks the framing
// and both CRCs of every message.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "pkg/s3select/message.h"

namespace vorex::s3select::testing {

// Hands out its bytes at most `chunk` at a time; counts what was taken and whether it was closed.
class pieceReader final : public io::ReadCloser {
public:
    explicit pieceReader(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (pos_ >= data_.size()) return {0, io::ErrEOF};
        size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
        std::memcpy(p.data(), data_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    Error Close() override {
        closed = true;
        return {};
    }
    size_t taken() const { return pos_; }
    bool closed = false;

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

// Keeps the answer; `failAfter` makes writes fail once that many bytes are out.
class memoryAnswer final : public flushWriter {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        std::lock_guard<std::mutex> l(mu);
        if (failAfter >= 0 && static_cast<int64_t>(bytes.size() + p.size()) > failAfter) {
            return {0, Error::New("client gone")};
        }
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override {
        std::lock_guard<std::mutex> l(mu);
        ++flushes;
        return {};
    }
    std::string text() {
        std::lock_guard<std::mutex> l(mu);
        return bytes;
    }
    std::mutex mu;
    std::string bytes;
    int flushes = 0;
    int64_t failAfter = -1;
};

struct message {
    std::map<std::string, std::string> headers;
    std::string payload;
    std::string type() const {
        auto it = headers.find(":message-type");
        if (it != headers.end() && it->second == "error") return "error";
        it = headers.find(":event-type");
        return it == headers.end() ? "" : it->second;
    }
};

inline uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// The messages of `stream`; a framing or CRC fault adds a message of type "bad frame".
inline std::vector<message> decodeStream(const std::string& stream) {
    std::vector<message> out;
    size_t at = 0;
    auto bad = [&] {
        message m;
        m.headers[":event-type"] = "bad frame";
        out.push_back(m);
        return out;
    };
    while (at < stream.size()) {
        if (stream.size() - at < 16) return bad();
        uint32_t total = be32(stream, at), hlen = be32(stream, at + 4);
        if (total < 16 + hlen || stream.size() - at < total) return bad();
        auto crcOf = [&](size_t from, size_t n) {
            return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stream.data() + from), n));
        };
        if (crcOf(at, 8) != be32(stream, at + 8)) return bad();
        if (crcOf(at, total - 4) != be32(stream, at + total - 4)) return bad();
        message m;
        size_t h = at + 12, hend = at + 12 + hlen;
        while (h < hend) {
            size_t nlen = uint8_t(stream[h]);
            std::string name = stream.substr(h + 1, nlen);
            h += 1 + nlen;
            if (stream[h] != 7) return bad();
            size_t vlen = (size_t(uint8_t(stream[h + 1])) << 8) | uint8_t(stream[h + 2]);
            m.headers[name] = stream.substr(h + 3, vlen);
            h += 3 + vlen;
        }
        m.payload = stream.substr(hend, total - 16 - hlen);
        out.push_back(std::move(m));
        at += total;
    }
    return out;
}

// The Records payloads joined, and the types of the other messages in order (Cont left out).
struct answerSummary {
    std::string records;
    std::vector<std::string> events;
    std::vector<message> all;
};

inline answerSummary summarize(const std::string& stream) {
    answerSummary s;
    s.all = decodeStream(stream);
    for (const auto& m : s.all) {
        if (m.type() == "Records") {
            s.records += m.payload;
        } else if (m.type() != "Cont") {
            s.events.push_back(m.type());
        }
    }
    return s;
}

}  // namespace vorex::s3select::testing
