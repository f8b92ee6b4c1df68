/*
 * Holds what handlers and middleware share: a body limit, middleware composition, plain-text
 * answers, a cached query parse and body draining. The limit works by wrapping the request's body
 * in a reader that counts down the bytes left and sets the request's own Close flag on an overrun.
 */
#include "base/http/handler.h"

namespace vorex::http {
namespace {

class maxBytesReader final : public io::ReadCloser {
public:
    maxBytesReader(std::unique_ptr<io::ReadCloser> body, int64_t n, bool* closeConn)
        : body_(std::move(body)), left_(n), close_(closeConn) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (p.empty()) return {0, {}};
        if (left_ <= 0) {
            // One byte more tells a body that ends exactly at the limit from a longer one.
            uint8_t probe[1];
            auto rr = body_->Read(probe);
            // With a limit of 5, a 5-byte body leaves `left_` at 0 and the next read gets the
            // inner end of stream here, unchanged.
            if (rr.n == 0 && rr.err) return {0, rr.err};
            *close_ = true;
            return {0, ErrBodyTooLarge};
        }
        if (static_cast<int64_t>(p.size()) > left_) p = p.first(static_cast<size_t>(left_));
        auto rr = body_->Read(p);
        left_ -= static_cast<int64_t>(rr.n);
        return rr;
    }
    Error Close() override { return body_->Close(); }

private:
    std::unique_ptr<io::ReadCloser> body_;
    int64_t left_;
    // Points at the Close field of the Request that holds this reader, so that Request must stay
    // in place while its body is read.
    bool* close_;
};

}  // namespace

void MaxBytesReader(Request& r, int64_t n) {
    if (!r.Body) return;
    r.Body = std::make_unique<maxBytesReader>(std::move(r.Body), n, &r.Close);
}

Handler Chain(Handler h, const std::vector<Middleware>& middleware) {
    // For {a, b} this builds b(a(h)): b sees the request first.
    for (const auto& m : middleware) h = m(std::move(h));
    return h;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    ignoreError(w.WriteString(text).err, "the client is gone; nothing more to tell it");
}

const Values& Request::Query() const {
    // A const call may write the cache here, so two threads must not call this at once on one
    // request.
    if (!query_ || queryOf_ != URL.RawQuery) {
        query_ = URL.Query();
        queryOf_ = URL.RawQuery;
    }
    return *query_;
}

void NotFound(ResponseWriter& w, Request& /*r*/) {
    WriteText(w, StatusNotFound, "404 page not found\n");
}

void DrainBody(io::ReadCloser* body) {
    if (!body) return;
    ignoreError(io::Copy(io::Discard, *body).err, "draining: the content is not wanted");
    ignoreError(body->Close(), "draining: the content is not wanted");
}

}  // namespace vorex::http
