/*
 * Copies the inbound request, lets the director change the copy, strips the hop-by-hop fields,
 * sends it, and relays the status, fields and body to the client. The body loop alternates one
 * read from the target with one write to the client, so a slow client also slows the reading.
 */
#include "base/http/reverse_proxy.h"

#include <array>
#include <vector>

#include "base/strings.h"
#include "base/time.h"

namespace vorex::http {
namespace {

constexpr std::array<std::string_view, 9> hopHeaders = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

void removeHopHeaders(Header& h) {
    // Fields named by "Connection" are hop-by-hop as well.
    for (const std::string& v : h.Values("Connection")) {
        std::vector<std::string> names = Split(v, ",");
        for (const std::string& n : names) {
            std::string_view name = TrimSpace(n);
            if (!name.empty()) h.Del(name);
        }
    }
    // Runs last because it deletes "Connection", whose values the loop above still needs.
    for (std::string_view k : hopHeaders) h.Del(k);
}

Header copyHeader(const Header& h) {
    Header out;
    for (const HeaderField& f : h) {
        for (const std::string& v : f.Values) out.AddExact(f.Key, v);
    }
    return out;
}

}  // namespace

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
    ProxyRequest out;
    out.Method = r.Method;
    out.URL = r.URL;
    out.RequestURI = r.RequestURI;
    out.Proto = r.Proto;
    out.ProtoMajor = r.ProtoMajor;
    out.ProtoMinor = r.ProtoMinor;
    out.Header = copyHeader(r.Header);
    out.Host = r.Host;
    out.RemoteAddr = r.RemoteAddr;
    out.TLS = r.TLS.has_value();
    out.Ctx = r.Context();
    if (Director) Director(out);

    // Must follow the director, so that a hop-by-hop field it adds is dropped too.
    removeHopHeaders(out.Header);
    // The length goes out through creq.ContentLength instead, set below from the inbound request.
    out.Header.Del("Content-Length");
    if (!out.Host.empty()) out.Header.Set("Host", out.Host);

    ClientRequest creq;
    creq.Method = out.Method;
    creq.URL = out.URL.String();
    creq.Header = std::move(out.Header);
    // A length of -1 (not declared) counts as a body; only 0 means none.
    const bool hasBody = r.Body && r.ContentLength != 0;
    if (hasBody) {
        creq.Body = r.Body.get();
        creq.ContentLength = r.ContentLength;  // -1: chunked
    } else {
        creq.ContentLength = 0;
    }

    auto resp = Transport->Do(out.Ctx, std::move(creq));
    // Nothing has been written to the client yet, so the status can still be chosen here.
    if (!resp.ok()) {
        w.WriteHeader(502);
        return;
    }
    Header rh = copyHeader(resp->Header);
    removeHopHeaders(rh);
    for (const HeaderField& f : rh) {
        // Del makes the target's field replace one already set on w; AddExact then keeps repeated
        // values, such as two "Set-Cookie" lines.
        w.Header().Del(f.Key);
        for (const std::string& v : f.Values) w.Header().AddExact(f.Key, v);
    }
    w.WriteHeader(resp->StatusCode);

    std::vector<uint8_t> buf(32 * 1024);
    Time lastFlush = UTCNow();
    for (;;) {
        auto rr = resp->Body->Read(buf);
        // Data is handled before the error, as one read may bring both.
        if (rr.n > 0) {
            auto wr = w.Write(std::span<const uint8_t>(buf.data(), rr.n));
            if (wr.err) break;
            // The target may send slowly: pass on what came without waiting
            // for the buffer to fill, at least every FlushInterval.
            const Time now = UTCNow();
            // A 200-byte read is flushed at once, while reads that fill the 32 KiB buffer are
            // flushed once per FlushInterval.
            if (FlushInterval <= Duration::zero() || now.Sub(lastFlush) >= FlushInterval ||
                rr.n < buf.size()) {
                ignoreError(w.Flush(), "a client that went away fails the next write");
                lastFlush = now;
            }
        }
        if (rr.err) break;
    }
    ignoreError(resp->Body->Close(), "the answer is complete or abandoned");
}

}  // namespace vorex::http
