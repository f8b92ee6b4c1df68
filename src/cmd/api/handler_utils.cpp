/*
 * Turns raw request parts (body, headers, query, form) into the values that handlers store,
 * compare or report, and builds bucket events from them. Metadata from query and headers passes
 * through one map-based extractor, whose later calls overwrite earlier entries. Event building
 * starts from the finished object, finds the requester's credential by trying the authentication
 * schemes in turn, and hands the filled arguments to sendEvent. Form uploads are normalised and
 * size-checked before their file is picked. The functions keep no state between calls; what they
 * share is the server's configuration, such as its region and token context.
 */
#include "cmd/api/handler_utils.h"

#include <pugixml.hpp>

#include <optional>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "cmd/api/request_auth.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/web_token.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/notify/send_event.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {

// The body is read whole into memory, checked against the bound and then decoded. Failures on the
// way are collected in err and judged once, after the read, because an announced length of 0
// excuses them.
LocationConstraint parseLocationConstraint(http::Request& r) {
    // Bounded here, not by the caller: a body over createBucketBodyMax is
    // refused, whatever length was announced, before it is held in memory.
    if (r.ContentLength > createBucketBodyMax) {
        logger::LogIf(Context::Background(), errDataLargerThanExpected);
        return {"", ErrMalformedXML};
    }
    std::string location;
    Error err;
    if (r.Body) {
        std::vector<uint8_t> data;
        // Without a positive announced length the limit is one byte above the bound: a body of
        // exactly createBucketBodyMax bytes passes, while one more byte makes data.size() exceed
        // the bound and is refused below.
        auto limited = io::LimitReader(*r.Body, r.ContentLength > 0 ? r.ContentLength : createBucketBodyMax + 1);
        err = io::ReadAllInto(limited, data);
        if (!err && static_cast<int64_t>(data.size()) > createBucketBodyMax) err = errDataLargerThanExpected;
        if (!err) {
            io::BytesReader body(std::span<const uint8_t>(data.data(), data.size()));
            err = xmlDecoder(
                body,
                [&](const pugi::xml_node& root) -> Error {
                    // The namespace is ignored: only local names are compared.
                    auto local = [](std::string_view name) {
                        // Cuts at the last colon, so "s3:LocationConstraint" compares as
                        // "LocationConstraint"; a name without a colon is used whole.
                        auto colon = name.rfind(':');
                        return colon == std::string_view::npos ? name : name.substr(colon + 1);
                    };
                    if (local(root.name()) != "CreateBucketConfiguration") {
                        return Error::New("expected element type <CreateBucketConfiguration> but have <" +
                                          std::string(root.name()) + ">");
                    }
                    for (auto child : root.children()) {
                        if (child.type() == pugi::node_element && local(child.name()) == "LocationConstraint") {
                            // The first matching child wins. An empty element yields an empty
                            // string, which later falls back to the server's region.
                            location = child.text().get();
                            break;
                        }
                    }
                    return {};
                },
                static_cast<int64_t>(data.size()));
        }
    } else {
        err = io::ErrEOF;
    }
    // A request with no body and length 0 arrives here with ErrEOF and goes on to the default
    // region; the same error with any other length is a malformed request.
    if (err && r.ContentLength != 0) {
        logger::LogIf(Context::Background(), err);
        return {"", ErrMalformedXML};
    }
    if (location.empty()) location = getServerRegion();
    return {location, ErrNone};
}

bool isMetadataCopy(const http::Header& h) {
    return h.Get("X-Amz-Metadata-Directive") == "COPY";
}

bool isMetadataReplace(const http::Header& h) {
    return h.Get("X-Amz-Metadata-Directive") == "REPLACE";
}

// A header that is present but empty is invalid, since it equals neither directive.
bool isMetadataDirectiveValid(const http::Header& h) {
    if (!h.Has("X-Amz-Metadata-Directive")) return true;
    return isMetadataCopy(h) || isMetadataReplace(h);
}

// "/photos/2024/a.jpg" gives bucket "photos" and object "2024/a.jpg"; later slashes stay in the
// object name. "/photos" and "/photos/" both give an empty object.
BucketAndObject path2BucketAndObject(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return {std::string(path), ""};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool isVorexReservedBucket(std::string_view bucket) { return bucket == reservedBucket; }
bool isVorexMetaBucketName(std::string_view bucket) { return bucket == systemMetaBucket; }
bool isReservedBucketName(std::string_view bucket) {
    return isVorexReservedBucket(bucket) || isVorexMetaBucketName(bucket);
}

// Entries are merged into target: a key already there is overwritten, and keys that source lacks
// are left alone. extractMetadata relies on this for its precedence.
Error extractMetadataFromMap(const Context& ctx, const MetadataSource* source,
                             std::map<std::string, std::string>& target) {
    if (source == nullptr) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    for (std::string_view name : supportedHeaders) {
        auto it = source->find(http::CanonicalHeaderKey(name));
        // The canonical spelling is tried first; the lower-case one serves sources such as query
        // parameters, whose keys need not be canonical.
        if (it == source->end()) it = source->find(std::string(name));
        if (it != source->end() && !it->second.empty()) target[std::string(name)] = it->second.front();
    }
    for (const auto& [key, values] : *source) {
        std::string lower = ToLower(key);
        // The prefix test is done on a lower-cased copy, while the entry is stored under the key
        // as it was given. One matching prefix is enough, hence the break.
        for (std::string_view prefix : userMetadataKeyPrefixes) {
            if (HasPrefix(lower, ToLower(prefix))) {
                target[key] = Join(values, ",");
                break;
            }
        }
    }
    return {};
}

Error extractMetadataFromHeader(const Context& ctx, const http::Header& h,
                                std::map<std::string, std::string>& target) {
    MetadataSource source;
    for (const auto& f : h) {
        auto& v = source[f.Key];
        // Appends instead of assigning, so header entries that share a key keep all their values
        // in order.
        v.insert(v.end(), f.Values.begin(), f.Values.end());
    }
    return extractMetadataFromMap(ctx, &source, target);
}

Result<std::map<std::string, std::string>> extractMetadata(const Context& ctx, const http::Request& r) {
    std::map<std::string, std::string> metadata;
    Values query = r.Query();
    MetadataSource fromQuery(query.begin(), query.end());
    if (auto err = extractMetadataFromMap(ctx, &fromQuery, metadata)) return err;
    // Must run after the query pass: its assignments replace the query's values, which is how
    // headers win. The default content type is set last, when neither source supplied one.
    if (auto err = extractMetadataFromHeader(ctx, r.Header, metadata)) return err;
    if (!metadata.contains("content-type")) metadata["content-type"] = "application/octet-stream";
    return metadata;
}

// "aws-chunked,gzip" becomes "gzip", and "aws-chunked" alone becomes an empty string. The order of
// the remaining elements is kept.
std::string trimAwsChunkedContentEncoding(std::string_view contentEnc) {
    if (contentEnc.empty()) return "";
    std::vector<std::string> kept;
    for (auto& e : Split(contentEnc, ",")) {
        if (e != "aws-chunked") kept.push_back(std::move(e));
    }
    return Join(kept, ",");
}

Result<std::vector<hash::ExpectedChecksum>> announcedChecksums(const http::Header& h) {
    std::vector<hash::ExpectedChecksum> out;
    for (const http::HeaderField& f : h) {
        std::optional<hash::ChecksumAlgorithm> a = hash::checksumAlgorithmOf(f.Key);
        if (!a) continue;
        for (const std::string& v : f.Values) {
            // One undecodable value fails the whole call, so the caller never gets a partial list.
            if (!hash::decodeChecksum(*a, v).ok()) return hash::errInvalidChecksum;
            // The callback captures its own copy of the value and therefore does not depend on the
            // header's lifetime.
            out.push_back({*a, [v] { return v; }});
        }
    }
    return out;
}

std::map<std::string, std::string> extractRespElements(http::ResponseWriter& w) {
    return {
        {"requestId", w.Header().Get("x-amz-request-id")},
        {"content-length", w.Header().Get("Content-Length")},
    };
}

// Each scheme is tried only when the one before it found no key. All three use the same token
// context, taken once at the start.
auth::Credentials getReqAccessCred(const http::Request& r, std::string_view region) {
    const TokenContext tc = currentTokenContext();
    if (keyLookup v4 = getReqAccessKeyV4(r, region, serviceS3, tc); v4.code == ErrNone) return v4.cred;
    if (keyLookup v2 = getReqAccessKeyV2(r, tc); v2.code == ErrNone) return v2.cred;
    auto token = webRequestAuthenticate(r, tc);
    if (!token.ok()) return {};
    if (token->owner) return tc.owner;
    // A valid token of a non-owner needs the identity store to resolve its subject; without a
    // store the zero credential is returned.
    if (!tc.users) return {};
    return tc.users->GetUser(token->claims.Subject).first;
}

std::map<std::string, std::string> extractReqParams(const http::Request& r) {
    const std::string region = serverRegion.Get();
    return {
        {"region", region},
        {"accessKey", getReqAccessCred(r, region).AccessKey},
        {"sourceIPAddress", handlers::GetSourceIP(r)},
    };
}

// With a null w, RespElements stays empty. Otherwise the response headers must be set before this
// call, because their values are copied here.
eventArgs objectEventArgs(event::Name name, const std::string& bucket, const ObjectInfo& object,
                          const http::Request& r, http::ResponseWriter* w) {
    eventArgs args;
    args.EventName = name;
    args.BucketName = bucket;
    args.Object = object;
    args.ReqParams = extractReqParams(r);
    if (w) args.RespElements = extractRespElements(*w);
    args.UserAgent = r.Header.Get("User-Agent");
    // Host carries the client's address, the same value as "sourceIPAddress" in ReqParams, not the
    // request's Host header.
    args.Host = handlers::GetSourceIP(r);
    return args;
}

void sendObjectEvent(event::Name name, const std::string& bucket, const ObjectInfo& object, const http::Request& r,
                     http::ResponseWriter* w) {
    eventArgs args = objectEventArgs(name, bucket, object, r, w);
    sendEvent(args);
}

std::string getRedirectPostRawQuery(const ObjectInfo& objInfo) {
    Values v;
    v.Set("bucket", objInfo.Bucket);
    // The quotes are part of the value: an ETag abc is passed on as "abc".
    v.Set("etag", "\"" + objInfo.ETag + "\"");
    v.Set("key", objInfo.Name);
    return v.Encode();
}

Error validateFormFieldSize(const Context& ctx, const http::Header& formValues) {
    for (const auto& f : formValues) {
        // The limit is inclusive: a value of 1048576 bytes is accepted and one of 1048577 is
        // refused. Fields without values are skipped.
        if (!f.Values.empty() && f.Values.front().size() > maxFormFieldSize) {
            logger::LogIf(ctx, errDataLargerThanExpected);
            return errDataLargerThanExpected;
        }
    }
    return {};
}

// Fields are checked before the file is looked at, so on a size error the result has err set and a
// null reader.
PostPolicyFormValues extractPostPolicyFormValues(const Context& ctx, http::MultipartForm form) {
    PostPolicyFormValues out;
    for (const auto& [name, values] : form.Values) {
        // Fields that differ only in case share one canonical name; the last one wins.
        std::string key = http::CanonicalHeaderKey(name);
        // Clearing the key first drops the values of an earlier field with the same canonical
        // name, while several values under one name are all kept by the loop below.
        out.formValues.Del(key);
        for (const auto& v : values) out.formValues.Add(key, v);
    }
    if (auto err = validateFormFieldSize(ctx, out.formValues)) {
        out.err = err;
        return out;
    }
    if (!form.File) {
        std::string content;
        for (const auto& v : out.formValues.Values("File")) content += v;
        // The size must be taken before the next line moves content into the reader.
        out.fileSize = static_cast<int64_t>(content.size());
        out.reader = io::NopCloser(std::make_unique<io::StringReader>(std::move(content)));
        return out;
    }
    // The part's name is canonicalised like the text fields, so "file" matches too. For another
    // name the reader stays null and err stays unset, so callers must test the reader as well.
    if (http::CanonicalHeaderKey(form.File->FormName()) == "File") {
        // Read before form.File is moved into the reader, after which the pointer is null.
        out.fileName = form.File->FileName();
        out.fileSize = -1;
        out.reader = std::move(form.File);
    }
    return out;
}

}  // namespace vorex
