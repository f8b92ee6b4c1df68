// A response writer for handler tests: keeps the status, the header fields
// as they were when the header was written, and the body; and a request
// whose body is a given text.
#pragma once

#include <string>

#include "base/bytes_reader.h"
#include "base/http/handler.h"

namespace vorex::utiltest {

class FakeResponseWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }
    void WriteHeader(int code) override {
        if (written) return;
        written = true;
        status = code;
        sentHeader = header;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (!written) WriteHeader(200);
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return written; }

    http::Header header;
    http::Header sentHeader;
    std::string body;
    int status = 0;
    bool written = false;
};

// A PUT request with `body` and the announced `contentLength`.
inline http::Request bodyRequest(std::string body, int64_t contentLength) {
    http::Request r;
    r.Method = "PUT";
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(std::move(body)));
    r.ContentLength = contentLength;
    return r;
}

}  // namespace vorex::utiltest
