/*
 * Sends S3 answers and error documents over a response writer. The error writers turn a table row
 * into a document, encode it as XML or JSON and pass it to writeResponse, which completes the
 * headers, cleans them, sends the status and then the body. The XML writers first run a step that
 * may add a retry hint or finish the answer as a redirect. Headers set by a caller must be in
 * place before these calls, since the document reads its request identifier from them and nothing
 * can be added after the status.
 */
#include "cmd/response/api_response.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cmd/crypto/sse.h"
#include "cmd/util/build_info.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

bool breaksHeader(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}


// Step 1 of the XML error writers. True when the answer is complete (the
// redirect of a browser).
bool retryHintOrRedirect(http::ResponseWriter& w, const APIError& err, const URL& reqURL, bool redirect) {
    // A match here only adds a header: the function still returns false, so the caller goes on to
    // send the error document.
    if (err.Code == "SlowDown" || err.Code == "XVorexServerNotInitialized" || err.Code == "XVorexReadQuorum" ||
        err.Code == "XVorexWriteQuorum") {
        w.Header().Set("Retry-After", "120");
    } else if (err.Code == "AccessDenied" && redirect) {
        // A request for /b/k is sent to /vorex/b/k.
        w.Header().Set("Location", "/vorex" + reqURL.Path);
        // This branch ends without writeResponse, so it has to clean the headers itself; the
        // request path has just become a header value.
        scrubHeaderValues(w.Header());
        w.WriteHeader(307);
        return true;
    }
    return false;
}

APIErrorResponse documentFor(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                             const URL& reqURL) {
    // The request identifier is taken from the response headers, so it must be set there before an
    // error writer is called.
    return getAPIErrorResponse(ctx, err, reqURL.Path, w.Header().Get("X-Amz-Request-Id"),
                               clusterDeploymentID.Get());
}

APIErrorResponse customDocumentFor(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                                   const std::string& message, const URL& reqURL) {
    APIErrorResponse doc = documentFor(ctx, w, err, reqURL);
    doc.Message = message;
    // Emptying the region makes the XML form leave out its element.
    doc.Region.clear();
    return doc;
}

}  // namespace

// A field that needs it is written anew under the same spelling (it moves to the end; the order of
// distinct fields carries no meaning).
void scrubHeaderValues(http::Header& h) {
    // Fields are copied first and replaced in a second pass, because deleting from the header
    // while iterating over it could invalidate the loop.
    std::vector<http::HeaderField> dirty;
    for (const auto& f : h) {
        for (const auto& v : f.Values) {
            // The explicit length 3 keeps the NUL in the search set; without it the view would end
            // before that character.
            if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                dirty.push_back(f);
                break;
            }
        }
    }
    for (auto& f : dirty) {
        h.Del(f.Key);
        for (auto& v : f.Values) {
            for (char& c : v) {
                // Each bad character becomes one space, so "a\r\nb" turns into "a", two spaces,
                // "b" and the length stays the same.
                if (breaksHeader(c)) c = ' ';
            }
            h.AddExact(f.Key, std::move(v));
        }
    }
}

std::string mustGetRequestID(Time t) {
    char buf[32];
    // The nanosecond count in upper-case hex, so 255 gives "FF". A 64-bit value needs at most 16
    // digits, which fits the buffer. Two calls with the same time give the same identifier.
    std::snprintf(buf, sizeof buf, "%" PRIX64, static_cast<uint64_t>(t.UnixNano()));
    return buf;
}

void setCommonHeaders(http::ResponseWriter& w) {
    w.Header().Set("Server", "Vorex/" + std::string(releaseTag));
    std::string region = getServerRegion();
    if (!region.empty()) w.Header().SetExact("X-Amz-Bucket-Region", region);
    w.Header().Set("Accept-Ranges", "bytes");
    crypto::RemoveSensitiveHeaders(w.Header());
}

std::string encodeResponseJSON(const nlohmann::ordered_json& response) {
    return DumpJSON(response) + "\n";
}

void writeResponse(http::ResponseWriter& w, int status, const std::optional<std::string>& body,
                   std::string_view contentType) {
    setCommonHeaders(w);
    if (!contentType.empty()) w.Header().Set("Content-Type", std::string(contentType));
    // An absent body and an empty one both announce length 0.
    w.Header().Set("Content-Length", std::to_string(body ? body->size() : 0));
    // Must follow the last header change and precede WriteHeader, so that every value set above or
    // by the caller is covered.
    scrubHeaderValues(w.Header());
    w.WriteHeader(status);
    if (body) {
        ignoreError(w.WriteString(*body).err, "the client has gone; nothing more to tell it");
        ignoreError(w.Flush(), "the client has gone; nothing more to tell it");
    }
}

void writeRedirectSeeOther(http::ResponseWriter& w, const std::string& location) {
    w.Header().Set("Location", location);
    writeResponse(w, 303, std::nullopt, mimeNone);
}

void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const URL& reqURL,
                        bool browser) {
    if (retryHintOrRedirect(w, err, reqURL, browser)) return;
    writeResponse(w, err.HTTPStatusCode, encodeResponse(documentFor(ctx, w, err, reqURL)), mimeXML);
}

void writeErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                            const URL& reqURL) {
    // The JSON writers skip the retry and redirect step, so they always send a document.
    writeResponse(w, err.HTTPStatusCode, encodeResponseJSON(documentFor(ctx, w, err, reqURL)), mimeJSON);
}

void writeCustomErrorResponseJSON(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                                  const std::string& message, const URL& reqURL) {
    writeResponse(w, err.HTTPStatusCode, encodeResponseJSON(customDocumentFor(ctx, w, err, message, reqURL)),
                  mimeJSON);
}

void writeCustomErrorResponseXML(const Context& ctx, http::ResponseWriter& w, const APIError& err,
                                 const std::string& message, const URL& reqURL, bool browser) {
    // Here the redirect also needs the browserEnabled switch, while writeErrorResponse follows its
    // caller's flag alone.
    if (retryHintOrRedirect(w, err, reqURL, browser && browserEnabled.load())) return;
    writeResponse(w, err.HTTPStatusCode, encodeResponse(customDocumentFor(ctx, w, err, message, reqURL)),
                  mimeXML);
}

void notFoundHandler(http::ResponseWriter& w, http::Request& r) {
    // The browser guess changes only AccessDenied answers; MethodNotAllowed needs none.
    writeErrorResponse(Context::Background(), w, ToAPIErr(ErrMethodNotAllowed), r.URL, false);
}

void notFoundHandlerJSON(http::ResponseWriter& w, http::Request& r) {
    writeErrorResponseJSON(Context::Background(), w, ToAPIErr(ErrMethodNotAllowed), r.URL);
}

}  // namespace vorex
