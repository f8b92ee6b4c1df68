/*
 * Wraps a handler so that the body it writes passes through one zlib stream on its way to the
 * client. The encoding is chosen from the request first, and without a usable offer the handler
 * runs on the plain writer. Whether to compress is settled when the header goes out, because the
 * header fields must match the body. After that, writes and flushes feed pump, and finish must run
 * once the handler has returned to emit the end of the stream.
 */
#include "base/http/compress.h"

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/status.h"
#include "base/strings.h"

namespace vorex::http {

namespace {

enum class encoding { none, gzip, deflate };

encoding acceptedEncoding(const Header& h) {
    for (const std::string& value : h.Values("Accept-Encoding")) {
        for (std::string_view offer : Split(value, ",")) {
            std::string_view token = TrimSpace(offer.substr(0, offer.find(';')));
            if (offer.find(';') != std::string_view::npos) {
                std::string_view params = TrimSpace(offer.substr(offer.find(';') + 1));
                // Other weights are not ranked: "deflate;q=0.5, gzip;q=0.9" picks deflate because
                // it comes first.
                if (params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000") continue;
            }
            if (EqualFold(token, "gzip")) return encoding::gzip;
            if (EqualFold(token, "deflate")) return encoding::deflate;
        }
    }
    return encoding::none;
}

constexpr size_t outChunk = 32 << 10;

class compressWriter final : public ResponseWriterWrapper {
public:
    compressWriter(ResponseWriter& inner, encoding enc, int level, bool head)
        : ResponseWriterWrapper(inner), enc_(enc), level_(level), head_(head) {}
    ~compressWriter() override {
        if (started_) deflateEnd(&z_);
    }

    void WriteHeader(int status) override {
        if (Inner().HeaderWritten()) return;
        http::Header& h = this->Header();
        const bool bodiless = head_ || status == StatusNoContent || status == StatusNotModified ||
                              (status >= 100 && status < 200);
        if (!bodiless && h.Get("Content-Encoding").empty()) {
            // 15 window bits give zlib framing, and 16 more select gzip framing. If zlib cannot
            // start, started_ stays false and the body goes out plain with its Content-Length
            // kept.
            if (deflateInit2(&z_, level_, Z_DEFLATED, enc_ == encoding::gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) ==
                Z_OK) {
                started_ = true;
                h.Set("Content-Encoding", enc_ == encoding::gzip ? "gzip" : "deflate");
                h.Del("Content-Length");
            }
        }
        // Caches keep the two forms apart, also for the answers not compressed.
        h.Add("Vary", "Accept-Encoding");
        ResponseWriterWrapper::WriteHeader(status);
    }

    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (!Inner().HeaderWritten()) WriteHeader(StatusOK);
        if (!started_) return ResponseWriterWrapper::Write(p);
        if (Error err = pump(p, Z_NO_FLUSH)) return {0, err};
        return {p.size(), {}};
    }

    Error Flush() override {
        if (started_ && Inner().HeaderWritten()) {
            // A sync flush pushes out what zlib still holds back, so the client can decode
            // everything written so far.
            if (Error err = pump({}, Z_SYNC_FLUSH)) return err;
        }
        return ResponseWriterWrapper::Flush();
    }

    // Ends the compressed stream; the answer is complete after it.
    void finish() {
        if (!Inner().HeaderWritten()) WriteHeader(StatusOK);
        if (started_ && !err_) ignoreError(pump({}, Z_FINISH), "the client has gone");
    }

private:
    Error pump(std::span<const uint8_t> in, int flush) {
        if (err_) return err_;
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        out_.resize(outChunk);
        while (true) {
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&z_, flush);
            // Z_BUF_ERROR only says that no progress was possible, so it is left to the end test
            // below.
            if (rc == Z_STREAM_ERROR) return err_ = Error::New("compress: deflate failed");
            const size_t n = out_.size() - z_.avail_out;
            if (n > 0) {
                // The qualified call reaches the wrapped writer; this class's own Write would
                // compress the output again.
                io::WriteResult wr = ResponseWriterWrapper::Write(std::span<const uint8_t>(out_.data(), n));
                if (wr.err) return err_ = wr.err;
            }
            // A full chunk may leave more output pending, so exactly 32768 bytes produced means
            // another round. Finishing goes on until zlib reports the end of the stream.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
        return {};
    }

    encoding enc_;
    int level_;
    bool head_;
    bool started_ = false;
    z_stream z_{};
    std::vector<uint8_t> out_;
    Error err_;
};

}  // namespace

Handler CompressHandler(Handler h, int level) {
    return [h = std::move(h), level](ResponseWriter& w, Request& r) {
        const encoding enc = acceptedEncoding(r.Header);
        if (enc == encoding::none) return h(w, r);
        compressWriter cw(w, enc, level, r.Method == "HEAD");
        h(cw, r);
        cw.finish();
    };
}

}  // namespace vorex::http
