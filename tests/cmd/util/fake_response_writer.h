// A response writer for handler tests: keeps the status, the header fields
// as they were when the header was written, and the body.
#pragma once

#include <string>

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

}  // namespace vorex::utiltest
