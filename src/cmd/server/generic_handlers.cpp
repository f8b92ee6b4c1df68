/*
 * Builds the chain of checks around the routers and holds the request classifiers that those
 * checks and bucket forwarding share. A wrapper captures the next handler and returns a lambda;
 * when it objects to a request it answers with an error and returns without calling next.
 * genericHandlers supplies the ordered list and registerHandlers applies it to a handler. The
 * wrappers keep nothing between requests, but some read process-wide values such as tlsEnabled.
 * Support for a sub-resource is spread over several tables here, which have to agree.
 */
#include "cmd/server/generic_handlers.h"

#include <array>

#include "base/strings.h"
#include "base/time.h"
#include "cmd/auth/request_auth_type.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/response/api_errors.h"
#include "cmd/response/api_response.h"
#include "cmd/server/auth_handler.h"
#include "cmd/server/browser_handlers.h"
#include "cmd/server/bucket_forwarding.h"
#include "cmd/server/http_middleware.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

// Writes the error document only; the caller must return right afterwards, or next would run on a
// request that was already answered.
void refuse(http::ResponseWriter& w, const http::Request& r, APIErrorCode code) {
    writeErrorResponse(Context::Background(), w, ToAPIErr(code), r.URL, guessIsBrowserReq(r));
}

constexpr std::array<std::string_view, 6> sseCustomerHeaders = {
    "X-Amz-Server-Side-Encryption-Customer-Algorithm",
    "X-Amz-Server-Side-Encryption-Customer-Key",
    "X-Amz-Server-Side-Encryption-Customer-Key-Md5",
    "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
    "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
    "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5",
};

// Sub-resources that the bucket and object routes answer for these methods.
constexpr std::array<std::string_view, 10> supportedBucketGetResources = {
    "acl",     "cors",      "website",     "accelerate", "requestPayment",
    "logging", "lifecycle", "replication", "tagging",    "versioning",
};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view v) {
    for (std::string_view s : set) {
        if (s == v) return true;
    }
    return false;
}

// Every sub-resource of the S3 protocol, and the methods for which a route of
// this server serves it on a bucket and on an object. A request that names
// one where no route serves it would otherwise fall through to the plain
// route of its method (a PUT of the object's data, a bucket's deletion), so
// it is refused before any handler runs.
struct subResource {
    std::string_view name;
    std::string_view bucketMethods;  // space-separated
    std::string_view objectMethods;
};
// An empty method list matches no method, so "torrent" is refused everywhere and "policy" is
// refused on objects. A query key missing from this table is not judged by it. A new route for a
// listed sub-resource stays unreachable until its method is added here.
constexpr std::array<subResource, 36> s3SubResources = {{
    {"accelerate", "GET", ""},
    {"acl", "GET", "GET"},
    {"analytics", "", ""},
    {"attributes", "", ""},
    {"cors", "GET", ""},
    {"delete", "POST", ""},
    {"encryption", "", ""},
    {"events", "GET", ""},
    {"intelligent-tiering", "", ""},
    {"inventory", "", ""},
    {"legal-hold", "", ""},
    {"lifecycle", "GET", ""},
    {"location", "GET", ""},
    {"logging", "GET", ""},
    {"metadataTable", "", ""},
    {"metrics", "", ""},
    {"notification", "GET PUT", ""},
    {"object-lock", "", ""},
    {"ownershipControls", "", ""},
    {"partNumber", "", "GET HEAD PUT"},
    {"policy", "GET PUT DELETE", ""},
    {"policyStatus", "", ""},
    {"publicAccessBlock", "", ""},
    {"renameObject", "", ""},
    {"replication", "GET", ""},
    {"requestPayment", "GET", ""},
    {"restore", "", ""},
    {"retention", "", ""},
    {"select", "", "POST"},
    {"tagging", "GET DELETE", "GET"},
    {"torrent", "", ""},
    {"uploadId", "", "GET PUT POST DELETE"},
    {"uploads", "GET", "POST"},
    {"versioning", "GET", ""},
    {"versions", "", ""},
    {"website", "GET DELETE", ""},
}};

bool methodAmong(std::string_view methods, std::string_view method) {
    while (!methods.empty()) {
        const size_t sp = methods.find(' ');
        // Compares whole words. For "GET PUT" and the method PUT, the first pass compares "GET"
        // and drops four characters; the second finds no space, so substr takes all of "PUT" and
        // it matches.
        if (methods.substr(0, sp) == method) return true;
        if (sp == std::string_view::npos) break;
        methods.remove_prefix(sp + 1);
    }
    return false;
}

// True when the query names a sub-resource that no route serves for this
// method on this kind of resource. A part upload takes its two keys
// together, as its route does; alone, either would reach the object's PUT.
bool namesUnservedSubResource(const http::Request& r, bool object) {
    bool partNumber = false, uploadID = false;
    // Each key is checked, so one unserved sub-resource refuses the request even beside served
    // ones.
    for (const auto& [key, values] : r.Query()) {
        for (const subResource& s : s3SubResources) {
            if (s.name != key) continue;
            if (!methodAmong(object ? s.objectMethods : s.bucketMethods, r.Method)) return true;
        }
        partNumber = partNumber || key == "partNumber";
        uploadID = uploadID || key == "uploadId";
    }
    if (object && r.Method == "PUT" && partNumber != uploadID) return true;
    if (object && r.Method == "PUT" && partNumber) {
        const std::string n = r.Query().Get("partNumber");
        // Only plain digits pass: "3" does, while "", "+3" and "3a" are refused. The range of the
        // number is not checked here.
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return true;
    }
    return false;
}

bool ignoreNotImplementedBucketResources(const http::Request& r) {
    for (const auto& [key, values] : r.Query()) {
        // The exemptions come first because these keys are also in
        // notImplementedBucketResourceSet. GET with "acl" is skipped here and goes on, whereas PUT
        // with "acl" reaches the set and is refused. "inventory", "metrics" and "versions" have no
        // exemption, so they are refused for each method.
        if ((r.Method == "GET" && among(supportedBucketGetResources, key)) ||
            (r.Method == "DELETE" && (key == "tagging" || key == "website"))) {
            continue;
        }
        if (notImplementedBucketResourceSet.contains(key)) return true;
    }
    return false;
}

bool ignoreNotImplementedObjectResources(const http::Request& r) {
    for (const auto& [key, values] : r.Query()) {
        // The same order as for buckets: "acl" and "tagging" are in the set below but may be read
        // with GET.
        if (r.Method == "GET" && (key == "acl" || key == "tagging")) continue;
        if (notImplementedObjectResourceSet.contains(key)) return true;
    }
    return false;
}

// These are the kinds whose date setTimeValidityHandler checks; a request of another kind passes
// that check without a date header.
bool isSignedRequest(authType kind) {
    return kind == authType::authStreamingSignedV4 || kind == authType::authSignedV4 ||
           kind == authType::authSignedV2;
}

// This and the next two functions give the list a plain one-argument function. The handlers they
// call are overloaded or have a default argument, so their names cannot be put in the list
// directly.
http::Handler setAuth(http::Handler next) {
    return setAuthHandler(std::move(next));
}
http::Handler setTimeValidity(http::Handler next) {
    return setTimeValidityHandler(std::move(next));
}
http::Handler setBucketForwarding(http::Handler next) {
    return setBucketForwardingHandler(std::move(next));
}

}  // namespace

// Ordered with std::less<> so that a lookup can take a string view without building a string.
const std::set<std::string, std::less<>> notImplementedBucketResourceSet = {
    "accelerate",     "acl",     "cors",       "inventory", "lifecycle", "logging", "metrics", "replication",
    "requestPayment", "tagging", "versioning", "versions",  "website",
};
const std::set<std::string, std::less<>> notImplementedObjectResourceSet = {
    "acl", "policy", "restore", "tagging", "torrent",
};

http::Handler registerHandlers(http::Handler h, const std::vector<HandlerFunc>& handlerFns) {
    return http::Chain(std::move(h), handlerFns);
}

const std::vector<HandlerFunc>& genericHandlers() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The order of the entries is the order given to http::Chain, and moving one
    // changes which check sees a request first.
    static const std::vector<HandlerFunc> list = {
        addCustomHeaders,
        addSecurityHeaders,
        setBucketForwarding,
        setRequestValidityHandler,
        setHTTPStatsHandler,
        setRequestSizeLimitHandler,
        setRequestHeaderSizeLimitHandler,
        setCrossDomainPolicy,
        setBrowserRedirectHandler,
        setReservedBucketHandler,
        setBrowserCacheControlHandler,
        setTimeValidity,
        setCorsHandler,
        setIgnoreResourcesHandler,
        setAuth,
        setSSETLSHandler,
        filterReservedMetadata,
    };
    return list;
}

// ---- classification ---------------------------------------------------------------

bool guessIsHealthCheckReq(const http::Request& r) {
    // A probe that carries credentials does not count as a health check and loses the exemption
    // that setReservedBucketHandler and bucket forwarding grant to one.
    if (getRequestAuthType(r) != authType::authAnonymous) return false;
    if (r.Method != "GET" && r.Method != "HEAD") return false;
    return r.URL.Path == "/vorex/health/live" || r.URL.Path == "/vorex/health/ready";
}

bool guessIsMetricsReq(const http::Request& r) {
    return getRequestAuthType(r) == authType::authAnonymous && r.URL.Path == "/vorex/prometheus/metrics";
}

bool guessIsRPCReq(const http::Request& r) {
    // Judged by method and path alone: a POST below "/vorex/" counts whatever credentials it
    // carries.
    return r.Method == "POST" && HasPrefix(r.URL.Path, "/vorex/");
}

// ---- checks ------------------------------------------------------------------------

bool isHTTPHeaderSizeTooLarge(const http::Header& h) {
    size_t total = 0, user = 0;
    for (const http::HeaderField& f : h) {
        // Names count as well as values: "X-Amz-Meta-Color: red" adds 16 + 3 = 19 bytes to both
        // sums, since user metadata is also part of the total.
        const size_t n = f.Key.size() + (f.Values.empty() ? 0 : f.Values.front().size());
        total += n;
        const std::string key = http::CanonicalHeaderKey(f.Key);
        if (HasPrefix(key, "X-Amz-Meta-") || HasPrefix(key, "X-Vorex-Meta-")) user += n;
        // Tested inside the loop so that an oversized header ends the scan early. A sum equal to
        // its limit is still accepted.
        if (user > maxUserDataSize || total > maxHeaderSize) return true;
    }
    return false;
}

bool hasMultipleAuth(const http::Request& r) {
    int n = 0;
    // Counts how many ways of authenticating the request shows at once. None or one is fine, so an
    // anonymous request passes; two, such as a signature header together with a presigned query,
    // do not.
    for (bool held : {isRequestSignatureV2(r), isRequestPresignedSignatureV2(r), isRequestSignatureV4(r),
                      isRequestPresignedSignatureV4(r), isRequestJWT(r), isRequestPostPolicySignatureV4(r)}) {
        if (held) ++n;
    }
    return n > 1;
}

// ---- the wrappers ------------------------------------------------------------------

http::Handler filterReservedMetadata(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        for (const http::HeaderField& f : r.Header) {
            // The prefix comparison is case-sensitive, so the name is brought to its canonical
            // form first and a lower-case spelling is caught too.
            if (HasPrefix(http::CanonicalHeaderKey(f.Key), reservedMetadataPrefix)) {
                refuse(w, r, ErrUnsupportedMetadata);
                return;
            }
        }
        next(w, r);
    };
}

http::Handler setSSETLSHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Customer keys travel in these headers, so without TLS the presence of one is enough to
        // refuse the request, whatever its value.
        if (!tlsEnabled) {
            for (std::string_view h : sseCustomerHeaders) {
                if (!r.Header.Has(h)) continue;
                if (r.Method == "HEAD") {
                    // The answer to a HEAD request has no body, so it gets a bare 400 instead of
                    // the error document.
                    writeResponse(w, 400, std::nullopt, mimeNone);
                } else {
                    refuse(w, r, ErrInsecureSSECustomerRequest);
                }
                return;
            }
        }
        next(w, r);
    };
}

http::Handler setIgnoreResourcesHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const BucketObject bo = request2BucketObjectName(r);
        bool refused = false;
        // The shape of the path picks the table: a bucket alone, or a bucket with an object. A
        // path without a bucket is not checked here at all.
        if (!bo.bucket.empty() && bo.object.empty()) {
            refused = ignoreNotImplementedBucketResources(r);
        } else if (!bo.bucket.empty()) {
            refused = ignoreNotImplementedObjectResources(r);
        }
        // The node-to-node, admin and browser services under the reserved
        // bucket take query keys of their own.
        if (!refused && !bo.bucket.empty() && !isVorexReservedBucket(bo.bucket)) {
            // A second test on top of the sets above, and both must let a request through. Serving
            // one more sub-resource can therefore need a change in the sets or their exemptions as
            // well as in s3SubResources.
            refused = namesUnservedSubResource(r, !bo.object.empty());
        }
        if (refused) {
            refuse(w, r, ErrNotImplemented);
            return;
        }
        next(w, r);
    };
}

http::Handler setTimeValidityHandler(http::Handler next) {
    return setTimeValidityHandler(std::move(next), realClock());
}

http::Handler setTimeValidityHandler(http::Handler next, const Clock& clock) {
    // The clock is captured by reference and must outlive the returned handler.
    return [next = std::move(next), &clock](http::ResponseWriter& w, http::Request& r) {
        if (isSignedRequest(getRequestAuthType(r))) {
            std::string date = r.Header.Get("X-Amz-Date");
            // "X-Amz-Date" takes precedence, and "Date" is read only when it is empty. With
            // neither, the answer is a missing date, which is kept apart from one that does not
            // parse.
            if (date.empty()) date = r.Header.Get("Date");
            if (date.empty()) {
                refuse(w, r, ErrDateHeaderMissing);
                return;
            }
            auto t = parseAmzDate(date);
            if (!t.ok()) {
                refuse(w, r, ErrMalformedDate);
                return;
            }
            const Time now = clock.Now();
            // Two differences cover both directions: a date in the future makes the first one
            // negative, and the second then catches it. A skew of exactly globalMaxSkewTime
            // passes.
            if (now.Sub(*t) > globalMaxSkewTime || t->Sub(now) > globalMaxSkewTime) {
                refuse(w, r, ErrRequestTimeTooSkewed);
                return;
            }
        }
        next(w, r);
    };
}

http::Handler setReservedBucketHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // The services under the reserved path are recognised first and let through; only other
        // requests have their bucket compared with the reserved names.
        if (!guessIsRPCReq(r) && !guessIsBrowserReq(r) && !guessIsHealthCheckReq(r) &&
            !guessIsMetricsReq(r) && !HasPrefix(r.URL.Path, "/vorex/admin/")) {
            const BucketObject bo = request2BucketObjectName(r);
            if (isReservedBucketName(bo.bucket)) {
                refuse(w, r, ErrAllAccessDisabled);
                return;
            }
        }
        next(w, r);
    };
}

http::Handler setRequestHeaderSizeLimitHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Runs on the headers alone, so a refusal does not depend on the body.
        if (isHTTPHeaderSizeTooLarge(r.Header)) {
            refuse(w, r, ErrMetadataTooLarge);
            return;
        }
        next(w, r);
    };
}

http::Handler setRequestSizeLimitHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Nothing is refused at this point: the limit is attached to the request and next runs in
        // any case.
        http::MaxBytesReader(r, requestMaxBodySize);
        next(w, r);
    };
}

http::Handler setRequestValidityHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // The path is checked first, and a bad one skips the scan of the query.
        bool bad = hasBadPathComponent(r.URL.Path);
        if (!bad) {
            for (const auto& [key, values] : r.Query()) {
                // A delimiter is any text, never a path: "." is one.
                if (key == "delimiter") continue;
                for (const std::string& v : values) {
                    if (hasBadPathComponent(v)) {
                        bad = true;
                        // Leaves only the loop over the values of one key; the test after it ends
                        // the loop over the keys.
                        break;
                    }
                }
                if (bad) break;
            }
        }
        if (bad) {
            refuse(w, r, ErrXVorexInvalidResourceName);
            return;
        }
        // Reached only with an acceptable path and query, so a request with both faults is
        // answered with the resource name error.
        if (hasMultipleAuth(r)) {
            refuse(w, r, ErrInvalidRequest);
            return;
        }
        next(w, r);
    };
}

http::Handler addSecurityHeaders(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // Set before next runs, because headers added after the response head is written would not
        // be sent. Later handlers can still replace them.
        w.Header().Set("X-XSS-Protection", "1; mode=block");
        w.Header().Set("Content-Security-Policy", "block-all-mixed-content");
        next(w, r);
    };
}

http::Handler addCustomHeaders(http::Handler next) {
    return customHeaderHandler(std::move(next));
}

}  // namespace vorex
