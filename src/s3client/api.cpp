/*
 * Builds, signs, sends and retries S3 requests for one client. executeMethod drives a call: per
 * attempt, newRequest settles the region, forms the URL through makeTargetURL and signs, then do_
 * sends the request, follows redirects through redirectHeaders and dumps the exchange when tracing
 * is on. A failed answer is read into memory so that its error code can decide on another attempt
 * and the caller can still read it; checkAnswer turns it into an Error. The endpoint and the
 * transport are shared between calls and guarded by mu_, since a redirect or SetCustomTransport
 * may replace them.
 */
#include "s3client/api.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/host_port.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/retry.h"
#include "s3client/transport.h"
#include "s3client/utils.h"

namespace vorex::s3client {

namespace {

bool s3apiIsSuccess(int status) { return status == 200 || status == 204 || status == 206; }

bool s3apiIsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Customer keys and the headers that go with them: never over plain http,
// never into a redirected request.
bool s3apiIsSSECHeader(std::string_view name) {
    std::string n = ToLower(name);
    return HasPrefix(n, "x-amz-server-side-encryption-customer-") ||
           HasPrefix(n, "x-amz-copy-source-server-side-encryption-customer-");
}

// Of the customer-key headers just those ending in "-key" hold the key itself; the algorithm and
// "-key-MD5" headers stay readable in a trace.
bool s3apiIsSecretHeader(std::string_view name) {
    std::string n = ToLower(name);
    if (n == "x-amz-security-token") return true;
    return s3apiIsSSECHeader(n) && n.ends_with("-key");
}

bool s3apiIsSecretQueryKey(std::string_view key) {
    return EqualFold(key, "X-Amz-Signature") || EqualFold(key, "Signature") ||
           EqualFold(key, "X-Amz-Credential") || EqualFold(key, "X-Amz-Security-Token") ||
           EqualFold(key, "AWSAccessKeyId");
}

// The raw query with the values of presigned secrets hidden.
std::string s3apiRedactQuery(std::string_view raw) {
    // Walks the query pair by pair. Keys are unescaped for the comparison alone, so
    // "X%2DAmz%2DSignature=ab" is recognised too and keeps its spelling in the output. For example
    // "partNumber=1&Signature=ab" becomes "partNumber=1&Signature=**REDACTED**". A key that cannot
    // be unescaped is compared in its raw form, and a pair without "=" is copied unchanged.
    std::string out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        auto unescaped = QueryUnescape(key);
        if (!out.empty()) out += '&';
        if (eq != std::string_view::npos && s3apiIsSecretQueryKey(unescaped.ok() ? *unescaped : std::string(key))) {
            out.append(key).append("=**REDACTED**");
        } else {
            out.append(pair);
        }
    }
    return out;
}

// The caller owns the request body and rewinds it between attempts.
class s3apiBorrowedBody final : public io::ReadCloser {
public:
    explicit s3apiBorrowedBody(io::Reader& r) : r_(&r) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
    // Closing leaves the reader open, since executeMethod may rewind it for another attempt and
    // closes it itself at the end.
    Error Close() override { return {}; }

private:
    io::Reader* r_;
};

// An answer body that keeps its request's body alive until it is closed:
// the transport may read the request body while the answer is in flight.
class s3apiAnswerBody final : public io::ReadCloser {
public:
    s3apiAnswerBody(std::unique_ptr<io::ReadCloser> body, std::unique_ptr<io::ReadCloser> requestBody)
        : body_(std::move(body)), requestBody_(std::move(requestBody)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return body_->Read(p); }
    Error Close() override {
        Error err = body_->Close();
        requestBody_.reset();
        return err;
    }

private:
    std::unique_ptr<io::ReadCloser> body_;
    std::unique_ptr<io::ReadCloser> requestBody_;
};

std::unique_ptr<io::ReadCloser> s3apiBytesBody(std::vector<uint8_t> data) {
    return io::NopCloser(std::make_unique<io::BytesReader>(std::move(data)));
}

// Reads at most `limit` bytes of the body; the rest is dropped with the
// connection.
Result<std::vector<uint8_t>> s3apiReadBounded(http::ClientResponse& resp, int64_t limit) {
    std::vector<uint8_t> out;
    auto lr = io::LimitReader(*resp.Body, limit);
    if (Error err = io::ReadAllInto(lr, out)) return err;
    return out;
}

class s3apiStdout final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        size_t done = 0;
        // write may take fewer bytes than offered, so the rest is offered again; on failure `done`
        // tells how much got out.
        while (done < p.size()) {
            ssize_t n = ::write(1, p.data() + done, p.size() - done);
            if (n < 0) return {done, Error::New("write to standard output failed")};
            done += static_cast<size_t>(n);
        }
        return {done, {}};
    }
};

http::ClientRequest s3apiToClientRequest(const http::Request& req) {
    http::ClientRequest c;
    c.Method = req.Method;
    c.URL = req.URL.String();
    c.Header = req.Header;
    if (!req.Host.empty()) c.Header.Set("Host", req.Host);
    // Only a borrowed pointer: `req` keeps the body, so the body must live until the transport has
    // finished with it. do_ sees to that by moving it into the answer.
    c.Body = req.Body.get();
    c.ContentLength = req.Body ? req.ContentLength : 0;
    return c;
}

// "Connection closed by foreign host <url>. Retry again." for a peer that
// hung up mid-exchange.
Error s3apiMapTransportError(Error err) {
    const auto* te = err.As<http::TransportError>();
    if (te && te->Text.find("EOF") != std::string::npos) {
        // Only the text changes; operation, URL, timeout flag and cause are carried over, so code
        // that inspects the error still finds them.
        return http::TransportError(te->Op, te->URL, "Connection closed by foreign host " + te->URL + ". Retry again.",
                                    te->IsTimeout, te->Cause);
    }
    return err;
}

}  // namespace

std::string hostWithoutDefaultPort(const URL& u) {
    // Under https "host:443" becomes "host", while under http it stays as it is, because 443 is
    // not that scheme's default. A host that does not split into host and port is returned
    // unchanged.
    auto hp = net::SplitHostPort(u.Host);
    if (!hp.ok()) return u.Host;
    if ((hp->Port == "80" && u.Scheme == "http") || (hp->Port == "443" && u.Scheme == "https")) {
        // An IPv6 host contains colons and needs its brackets back to be usable in a URL.
        return hp->Host.find(':') != std::string::npos ? "[" + hp->Host + "]" : hp->Host;
    }
    return u.Host;
}

// ---- construction and settings ---------------------------------------------

Result<std::shared_ptr<Client>> privateNew(std::string_view endpoint,
                                           std::shared_ptr<credentials::Credentials> creds, bool secure,
                                           std::string_view region, BucketLookupType lookup) {
    auto ep = getEndpointURL(endpoint, secure);
    if (!ep.ok()) return ep.err();
    std::shared_ptr<Client> c(new Client());
    c->cookies_ = std::make_unique<http::CookieJar>();
    c->credsProvider_ = std::move(creds);
    c->secure_ = secure;
    c->endpoint_ = *ep;
    auto transport = transportFactory(secure);
    if (!transport.ok()) return transport.err();
    c->httpClient_ = std::move(*transport);
    // With no region given, the endpoint's name may supply one. region_ stays empty when neither
    // does, and that is what lets executeMethod correct the region from an error answer.
    c->region_ = region.empty() ? s3utils::GetRegionFromURL(*ep) : std::string(region);
    c->bucketLocCache_ = newBucketLocationCache();
    c->random_ = std::make_shared<lockedRandSource>(UTCNow().UnixNano());
    // The hook holds its own share of the random source, so the source lives as long as any copy
    // of the options.
    c->retryOptions_.random = [src = c->random_] { return src->Float64(); };
    c->lookup_ = lookup;
    return c;
}

Result<std::shared_ptr<Client>> NewV4(std::string_view endpoint, std::string_view accessKeyID,
                                      std::string_view secretAccessKey, bool secure) {
    auto creds = credentials::NewStaticV4(std::string(accessKeyID), std::string(secretAccessKey), "");
    auto c = privateNew(endpoint, std::move(creds), secure, "", LookupAuto);
    if (!c.ok()) return c.err();
    (*c)->overrideSignerType_ = credentials::SignerV4;
    return c;
}

Result<Core> NewCore(std::string_view endpoint, std::string_view accessKeyID, std::string_view secretAccessKey,
                     bool secure) {
    auto c = NewV4(endpoint, accessKeyID, secretAccessKey, secure);
    if (!c.ok()) return c.err();
    return Core(std::move(*c));
}

void Client::SetAppInfo(std::string_view name, std::string_view version) {
    if (name.empty() || version.empty()) return;
    appInfo_ = {std::string(name), std::string(version)};
}

void Client::SetCustomTransport(std::shared_ptr<http::Client> transport) {
    std::lock_guard lk(mu_);
    // A null transport is ignored. A request already in do_ took its own shared pointer and
    // finishes on the old transport.
    if (httpClient_ && transport) httpClient_ = std::move(transport);
}

void Client::TraceOn(io::Writer* output) {
    traceOutput_ = output;
    isTraceEnabled_ = true;
}

void Client::TraceErrorsOnlyOn(io::Writer* output) {
    TraceOn(output);
    traceErrorsOnly_ = true;
}

void Client::TraceErrorsOnlyOff() { traceErrorsOnly_ = false; }

void Client::TraceOff() {
    isTraceEnabled_ = false;
    traceErrorsOnly_ = false;
}

void Client::SetS3TransferAccelerate(std::string_view acceleratedEndpoint) {
    if (s3utils::IsAmazonEndpoint(endpointURL())) s3AccelerateEndpoint_ = std::string(acceleratedEndpoint);
}

// Replaces the whole set, including the random hook installed by privateNew.
void Client::setRetryTimerOptions(RetryTimerOptions options) { retryOptions_ = std::move(options); }

URL Client::endpointURL() const {
    std::lock_guard lk(mu_);
    return endpoint_;
}

std::shared_ptr<http::Client> Client::httpClient() const {
    std::lock_guard lk(mu_);
    return httpClient_;
}

void Client::setUserAgent(http::Request& req) const {
    std::string ua(libraryUserAgent);
    if (!appInfo_.appName.empty() && !appInfo_.appVersion.empty()) {
        ua += " " + appInfo_.appName + "/" + appInfo_.appVersion;
    }
    req.Header.Set("User-Agent", std::move(ua));
}

std::string Client::getDefaultLocation() const {
    if (!region_.empty()) return region_;
    std::string r = s3utils::GetRegionFromURL(endpointURL());
    return r.empty() ? "us-east-1" : r;
}

// ---- addressing -------------------------------------------------------------

bool Client::isVirtualHostStyleRequest(const URL& endpointURL, std::string_view bucketName) const {
    if (bucketName.empty()) return false;
    if (lookup_ == LookupDNS) return true;
    if (lookup_ == LookupPath) return false;
    return s3utils::IsVirtualHostSupported(endpointURL, bucketName);
}

Result<URL> Client::makeTargetURL(std::string_view bucketName, std::string_view objectName,
                                  std::string_view bucketLocation, bool isVirtualHostStyle,
                                  const Values& queryValues) const {
    URL ep = endpointURL();
    std::string host = ep.Host;
    // For an Amazon endpoint the host is chosen here: the accelerate host when one is set and the
    // request names a bucket, otherwise the host listed for the region, with the us-east-1 entry
    // standing in for a region the table lacks. The FIPS endpoints tested below keep the host they
    // were given.
    if (s3utils::IsAmazonEndpoint(ep)) {
        if (!s3AccelerateEndpoint_.empty() && !bucketName.empty()) {
            if (bucketName.find('.') != std::string_view::npos) {
                return ErrTransferAccelerationBucket(std::string(bucketName));
            }
            host = s3AccelerateEndpoint_;
        } else if (!s3utils::IsAmazonFIPSGovCloudEndpoint(ep) && !s3utils::IsAmazonFIPSUSEastWestEndpoint(ep)) {
            const auto& table = regionEndpoints();
            auto it = table.find(bucketLocation);
            host = it != table.end() ? it->second : table.at("us-east-1");
        }
    }
    URL hostURL;
    hostURL.Scheme = ep.Scheme;
    hostURL.Host = host;
    host = hostWithoutDefaultPort(hostURL);

    // On "host", bucket "photos" and object "a.txt" give "photos.host/a.txt" in virtual-host style
    // and "host/photos/a.txt" in path style. An object name without a bucket is ignored.
    std::string text = ep.Scheme + "://" + host + "/";
    if (!bucketName.empty()) {
        if (isVirtualHostStyle) {
            text = ep.Scheme + "://" + std::string(bucketName) + "." + host + "/";
        } else {
            text += std::string(bucketName) + "/";
        }
        if (!objectName.empty()) text += s3utils::EncodePath(objectName);
    }
    if (!queryValues.empty()) {
        std::string q = s3utils::QueryEncode(queryValues);
        if (!q.empty()) text += "?" + q;
    }
    return ParseURL(text);
}

// ---- requests ---------------------------------------------------------------

Result<http::Request> Client::newRequest(const Context& ctx, std::string_view method, const requestMetadata& md) {
    std::string m = method.empty() ? std::string("POST") : std::string(method);

    // The region used for addressing and signing comes from the first source that has one: the
    // caller's metadata, the bucket's looked-up location, the client's default. A failed lookup
    // ends the request before anything is built.
    std::string location = md.bucketLocation;
    if (location.empty() && !md.bucketName.empty()) {
        auto loc = getBucketLocation(ctx, md.bucketName);
        if (!loc.ok()) return loc.err();
        location = std::move(*loc);
    }
    if (location.empty()) location = getDefaultLocation();

    bool vhost = isVirtualHostStyleRequest(endpointURL(), md.bucketName);
    auto target = makeTargetURL(md.bucketName, md.objectName, location, vhost, md.queryValues);
    if (!target.ok()) return target.err();

    http::Request req;
    req.Method = m;
    req.URL = std::move(*target);
    req.ContentLength = 0;

    auto got = credsProvider_->Get();
    if (got.err) return got.err;
    const credentials::Value& v = got.value;
    auto signer = credentials::effectiveSignerType(v.SignerType, overrideSignerType_);

    // A presigned URL needs both a lifetime and the flag. This branch returns before headers and
    // body are set, so custom headers in the metadata do not become part of it.
    if (md.expires != 0 && md.presignURL) {
        if (credentials::IsAnonymous(signer)) {
            return ErrInvalidArgument("Presigned URLs cannot be generated with anonymous credentials.");
        }
        if (credentials::IsV2(signer)) {
            s3signer::PreSignV2(req, v.AccessKeyID, v.SecretAccessKey, md.expires, vhost);
        } else if (credentials::IsV4(signer)) {
            s3signer::PreSignV4(req, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, location, md.expires);
        }
        return req;
    }

    setUserAgent(req);
    for (const auto& f : md.customHeader) {
        if (!f.Values.empty()) req.Header.Set(f.Key, f.Values.front());
    }
    // Customer keys travel only over TLS.
    if (req.URL.Scheme != "https") {
        for (const auto& f : req.Header) {
            if (s3apiIsSSECHeader(f.Key)) {
                return ErrInvalidArgument("Server-side encryption with customer keys requires a secure (https) connection.");
            }
        }
    }

    // A length of 0 sends no body even if one is given. A negative length means unknown: -5, for
    // example, is normalised to -1 and the body goes out chunked.
    if (md.contentLength != 0 && md.contentBody) {
        req.Body = std::make_unique<s3apiBorrowedBody>(*md.contentBody);
        req.ContentLength = md.contentLength;
        if (md.contentLength < 0) {
            req.ContentLength = -1;
            req.TransferEncoding = {"chunked"};
        }
    }
    if (!md.contentMD5Base64.empty()) req.Header.Set("Content-Md5", md.contentMD5Base64);

    // Signing comes last because signatures cover headers set above; changing a signed header
    // afterwards would invalidate the request.
    if (credentials::IsAnonymous(signer)) return req;
    if (credentials::IsV2(signer)) {
        s3signer::SignV2(req, v.AccessKeyID, v.SecretAccessKey, vhost);
        return req;
    }
    // Over plain http an object PUT takes the streaming signature. Over TLS it falls through to
    // SignV4, with the payload marked unsigned unless the caller supplied its hash. A server-side
    // copy names its source in a header and has no object data to stream, so it is excluded.
    bool copy = !md.customHeader.Get("X-Amz-Copy-Source").empty();
    if (!md.objectName.empty() && m == "PUT" && !copy && !secure_) {
        s3signer::StreamingSignV4(req, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, location,
                                  md.contentLength, UTCNow());
        return req;
    }
    // Must be in place before SignV4 runs: the payload hash is part of what a version 4 signature
    // covers.
    req.Header.Set("X-Amz-Content-Sha256",
                   md.contentSHA256Hex.empty() ? std::string(s3signer::unsignedPayload) : md.contentSHA256Hex);
    s3signer::SignV4(req, v.AccessKeyID, v.SecretAccessKey, v.SessionToken, location);
    return req;
}

Result<http::Request> Client::redirectHeaders(http::Request& last, const http::ClientResponse& resp, int followed) {
    if (followed >= maxRedirects) return Error::New("stopped after 5 redirects");
    std::string location = resp.Header.Get("Location");
    URL next;
    if (location.find("://") != std::string::npos) {
        auto u = ParseURL(location);
        if (!u.ok()) return u.err();
        next = std::move(*u);
    } else {
        // A reference on the same origin.
        auto u = ParseURL(location);
        if (!u.ok()) return u.err();
        next = std::move(*u);
        next.Scheme = last.URL.Scheme;
        next.Host = last.URL.Host;
        // A relative reference replaces the last path segment: "b" against "/bucket/dir/a" gives
        // "/bucket/dir/b". RawPath is cleared because it would still describe the reference alone.
        if (!HasPrefix(next.Path, "/")) {
            std::string dir = last.URL.Path.substr(0, last.URL.Path.rfind('/') + 1);
            next.Path = (dir.empty() ? "/" : dir) + next.Path;
            next.RawPath.clear();
        }
    }
    if (next.Scheme != "http" && next.Scheme != "https") {
        return Error::New("redirect to an unsupported scheme refused: " + next.Redacted());
    }
    if (last.URL.Scheme == "https" && next.Scheme == "http") {
        return Error::New("redirect from https to http refused: " + next.Redacted());
    }
    // Default ports are dropped before comparing, so going from http "host:80" to https "host:443"
    // stays on the same host, while "host:9000" counts as another.
    if (!EqualFold(hostWithoutDefaultPort(next), hostWithoutDefaultPort(last.URL))) {
        return Error::New("redirect to another host refused: " + next.Redacted());
    }

    http::Request req;
    req.Method = last.Method;
    req.URL = next;
    req.ContentLength = 0;
    int status = resp.StatusCode;
    bool keepBody = status == 307 || status == 308;
    // 307 and 308 keep the method; the other redirects turn it into GET, except that HEAD stays
    // HEAD. A DELETE answered with 303 is thus followed by a GET.
    if (!keepBody && req.Method != "HEAD") req.Method = "GET";
    for (const auto& f : last.Header) {
        if (EqualFold(f.Key, "X-Amz-Security-Token") || s3apiIsSSECHeader(f.Key)) continue;
        for (const auto& val : f.Values) req.Header.AddExact(f.Key, val);
    }
    if (keepBody) {
        req.Body = std::move(last.Body);
        req.ContentLength = last.ContentLength;
        req.TransferEncoding = last.TransferEncoding;
    }
    // Later requests of this client go to where the server sent us.
    URL ep;
    ep.Scheme = next.Scheme;
    ep.Host = next.Host;
    {
        std::lock_guard lk(mu_);
        endpoint_ = std::move(ep);
    }
    auto got = credsProvider_->Get();
    if (got.err) return got.err;
    return req;
}

Result<http::ClientResponse> Client::do_(const Context& ctx, http::Request& req) {
    // Taken once, so a request and its redirects stay on one transport even if SetCustomTransport
    // runs meanwhile.
    auto transport = httpClient();
    for (int followed = 0;; followed++) {
        http::ClientRequest out = s3apiToClientRequest(req);
        out.Cookies = cookies_.get();
        auto r = transport->Do(ctx, std::move(out));
        if (!r.ok()) return s3apiMapTransportError(r.err());
        http::ClientResponse resp = std::move(*r);
        if (!s3apiIsRedirect(resp.StatusCode) || resp.Header.Get("Location").empty()) {
            resp.Body = std::make_unique<s3apiAnswerBody>(std::move(resp.Body), std::move(req.Body));
            // A redirect that is followed is not dumped, only the answer it leads to. With
            // traceErrorsOnly_ set, an answer of exactly 200 is skipped.
            if (isTraceEnabled_ && !(traceErrorsOnly_ && resp.StatusCode == 200)) {
                if (Error err = dumpHTTP(req, resp)) {
                    closeResponse(&resp);
                    return err;
                }
            }
            return resp;
        }
        // A body that was sent cannot be sent again: such an answer is the caller's.
        bool resend = resp.StatusCode == 307 || resp.StatusCode == 308;
        if (resend && req.Body) {
            resp.Body = std::make_unique<s3apiAnswerBody>(std::move(resp.Body), std::move(req.Body));
            return resp;
        }
        closeResponse(&resp);
        auto next = redirectHeaders(req, resp, followed);
        if (!next.ok()) return next.err();
        req = std::move(*next);
    }
}

Error Client::dumpHTTP(const http::Request& req, http::ClientResponse& resp) {
    std::string out = "---------START-HTTP---------\n";
    std::string target = req.URL.EscapedPath();
    if (target.empty()) target = "/";
    if (!req.URL.RawQuery.empty()) target += "?" + s3apiRedactQuery(req.URL.RawQuery);
    out += req.Method + " " + target + " HTTP/1.1\r\n";
    out += "Host: " + (req.Host.empty() ? req.URL.Host : req.Host) + "\r\n";
    for (const auto& f : req.Header) {
        for (const auto& val : f.Values) {
            std::string shown = val;
            if (EqualFold(f.Key, "Authorization")) {
                shown = redactSignature(val);
            } else if (s3apiIsSecretHeader(f.Key)) {
                shown = "**REDACTED**";
            }
            out += f.Key + ": " + shown + "\r\n";
        }
    }
    out += "\r\n";
    std::string answer = (resp.Proto.empty() ? std::string("HTTP/1.1") : resp.Proto) + " " + resp.Status + "\r\n";
    for (const auto& f : resp.Header) {
        for (const auto& val : f.Values) answer += f.Key + ": " + val + "\r\n";
    }
    answer += "\r\n";
    // Reading a failed answer's body into the trace uses up the stream, so an in-memory copy takes
    // its place for the caller. The body of a successful answer is left unread: it may be large,
    // and it is the caller's to consume.
    if (!s3apiIsSuccess(resp.StatusCode)) {
        auto body = s3apiReadBounded(resp, maxErrorResponseBody);
        if (!body.ok()) return body.err();
        answer.append(body->begin(), body->end());
        closeResponse(&resp);
        resp.Body = s3apiBytesBody(std::move(*body));
    }
    if (answer.ends_with("\r\n")) answer.resize(answer.size() - 2);
    out += answer;
    out += "\n---------END-HTTP---------\n";
    s3apiStdout stdoutWriter;
    io::Writer& w = traceOutput_ ? *traceOutput_ : static_cast<io::Writer&>(stdoutWriter);
    return io::WriteString(w, out).err;
}

// On success the answer stays open and is the caller's to close; on failure it is closed here. The
// status must match exactly: a 204 counts as success in executeMethod, yet is an error here when
// okStatus is 200.
Error checkAnswer(executeResult& r, int okStatus, std::string_view bucketName, std::string_view objectName) {
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    if (r.resp->StatusCode != okStatus) {
        Error err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
        closeResponse(&*r.resp);
        return err;
    }
    return {};
}

executeResult Client::executeMethod(const Context& ctx, std::string_view method, requestMetadata md) {
    int attempts = maxRetryAttempts;
    io::Seeker* seeker = nullptr;
    // A body can be sent again only if it can seek back to its start, so one without a Seeker gets
    // a single attempt.
    if (md.contentBody) {
        seeker = dynamic_cast<io::Seeker*>(md.contentBody);
        attempts = seeker ? maxRetryAttempts : 1;
    }
    auto* closer = md.contentBody ? dynamic_cast<io::Closer*>(md.contentBody) : nullptr;
    auto done = std::make_shared<Signal>();
    // Guards run in reverse order of declaration: endTimer below stops the timer first, then the
    // signal and the body are closed here. This holds on each return path, so a closable body is
    // closed whatever the outcome, and callers must not use it afterwards.
    auto onReturn = makeScopeGuard([&] {
        done->Close();
        if (closer) ignoreError(closer->Close(), "the request is over; the caller handed its body to us");
    });
    auto seq = newRetryTimer(attempts, DefaultRetryUnit, DefaultRetryCap, MaxJitter, done, retryOptions_);
    // The timer's task ends before this call does: it must not touch its
    // options (their clock) once the caller has gone.
    auto endTimer = makeScopeGuard([&] { stopRetryTimer(*done, *seq); });

    executeResult last;
    while (seq->Recv()) {
        if (seeker) {
            // Also done before the first attempt, so a seekable body is sent from offset 0 and not
            // from where the caller left it.
            auto s = seeker->Seek(0, io::SeekStart);
            if (s.err) return {std::nullopt, s.err};
        }
        // Built anew per attempt, because the credentials, the signature and a corrected region
        // may differ from last time.
        auto req = newRequest(ctx, method, md);
        if (!req.ok()) {
            if (isS3CodeRetryable(ToErrorResponse(req.err()).Code)) {
                // An answer an earlier attempt got stays the caller's to see.
                last.err = req.err();
                continue;
            }
            return {std::nullopt, req.err()};
        }
        auto r = do_(ctx, *req);
        if (!r.ok()) {
            // A cancelled caller gets no further attempts.
            if (!ctx.Err() && isHTTPReqErrorRetryable(r.err())) {
                last.err = r.err();
                continue;
            }
            return {std::nullopt, r.err()};
        }
        http::ClientResponse resp = std::move(*r);
        if (s3apiIsSuccess(resp.StatusCode)) return {std::move(resp), {}};

        // The answer is closed before any further attempt. Its body is kept in memory for two
        // readers: the error parser below, and the caller if this turns out to be the final
        // answer.
        auto body = s3apiReadBounded(resp, maxErrorResponseBody);
        closeResponse(&resp);
        if (!body.ok()) return {std::nullopt, body.err()};
        ErrorResponse er = ToErrorResponse(httpRespToErrorResponse(
            resp.StatusCode, resp.Status, resp.Header,
            std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), md.bucketName,
            md.objectName));
        resp.Body = s3apiBytesBody(std::move(*body));
        int status = resp.StatusCode;
        // Overwrites an error left by an earlier attempt. An HTTP failure is returned as a
        // response with an empty err, so the caller must look at the status, as checkAnswer does.
        last = {std::move(resp), {}};

        // Region correction applies just to a client whose region was neither given nor found in
        // the endpoint.
        if (region_.empty() &&
            (er.Code == "AuthorizationHeaderMalformed" || er.Code == "InvalidRegion" || er.Code == "AccessDenied")) {
            if (!md.bucketName.empty() && !er.Region.empty()) {
                // The bucket's region is corrected in the cache, and only if the bucket has an
                // entry there; without one the general retry rules below decide.
                if (bucketLocCache_->Get(md.bucketName)) {
                    bucketLocCache_->Set(md.bucketName, er.Region);
                    continue;
                }
            } else if (er.Region != md.bucketLocation) {
                // Reached when the request has no bucket or the error names no region. The
                // comparison prevents pointless repeats: with an empty location and "eu-west-1" in
                // the answer, the location becomes "eu-west-1" and the request is sent again; if
                // the next answer names the same region, this branch no longer applies.
                md.bucketLocation = er.Region;
                continue;
            }
        }
        if (isS3CodeRetryable(er.Code)) continue;
        if (isHTTPStatusRetryable(status)) continue;
        return last;
    }
    // The attempts are used up. `last` may hold the response of one attempt together with the
    // error of a later one; checkAnswer then closes the response and reports the error.
    return last;
}

}  // namespace vorex::s3client
