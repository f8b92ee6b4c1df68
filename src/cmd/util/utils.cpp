/*
 * Turns requests into the names, log contexts and log text that handlers use, and holds helpers
 * for XML and JSON documents, error matching, ETags and outbound clients. A request's names take
 * two steps: getResource folds a bucket found in the Host into the path, then
 * urlPath2BucketObjectName splits that path. Process-wide values such as the bucket domains, the
 * root certificates and the server's own address are read at the time of the call, so they must be
 * set before the functions that use them run.
 */
#include "cmd/util/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <typeinfo>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_detail.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/xml.h"
#include "cmd/crypto/vault.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/redact.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/etag.h"
#include "cmd/util/server_values.h"
#include "pkg/handlers/source_ip.h"
#include "pkg/net/host.h"
#include "base/host_port.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

Context newContext(const http::Request& r, http::ResponseWriter& w, std::string_view api) {
    // The "prefix" variable wins; "object" is consulted only when it is empty.
    std::string object = r.Var("prefix");
    if (object.empty()) object = r.Var("object");
    // The request identifier is read from the response headers, so it must have been set on `w`
    // before this call or the log context lacks it.
    auto info = logger::NewReqInfo({
        .RemoteHost = handlers::GetSourceIP(r),
        .UserAgent = r.Header.Get("User-Agent"),
        .DeploymentID = clusterDeploymentID.Get(),
        .RequestID = w.Header().Get("x-amz-request-id"),
        .API = std::string(api),
        .BucketName = r.Var("bucket"),
        .ObjectName = std::move(object),
    });
    return logger::SetReqInfo(r.Context(), std::move(info));
}

BucketObject urlPath2BucketObjectName(std::string_view path) {
    if (path.empty() || path == "/") return {};
    if (path.front() == '/') path.remove_prefix(1);
    // "/photos/2020/a.jpg" gives "photos" and "2020/a.jpg". Only one leading slash was removed, so
    // "//a" gives an empty bucket and the object "a".
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return {std::string(path), ""};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

BucketObject request2BucketObjectName(const http::Request& r) {
    auto path = getResource(r.URL.Path, r.Host, *bucketDomains.Load());
    // The dereference below relies on CriticalIf not returning when there is an error.
    if (!path.ok()) logger::CriticalIf(Context::Background(), path.err());
    return urlPath2BucketObjectName(*path);
}

http::Header cloneHeader(const http::Header& h) {
    http::Header out;
    for (const auto& f : h) {
        // Only values are added, so a field with an empty value list does not appear in the copy.
        for (const auto& v : f.Values) out.AddExact(f.Key, v);
    }
    return out;
}

Error xmlDecoder(io::Reader& body, const std::function<Error(const pugi::xml_node& root)>& decode,
                 int64_t size) {
    // Without a limit ReadAll would buffer whatever the client sends. A size of 0 or -1 selects
    // the cap of 64 << 20 = 67108864 bytes.
    auto limited = io::LimitReader(body, size > 0 ? size : xmlDecoderMaxBytes);
    auto data = io::ReadAll(limited);
    if (!data.ok()) return data.err();
    // Tested before parsing, because the parser would report an empty buffer as a failure of its
    // own and callers could not tell a missing body from a malformed one.
    if (data->empty()) return io::ErrEOF;
    pugi::xml_document doc;
    // The declared encoding is not consulted: the bytes are taken as UTF-8, unchanged.
    auto res = doc.load_buffer(data->data(), data->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
        return Error::New("XML syntax error at offset " + std::to_string(res.offset) + ": " +
                          res.description());
    }
    // Comes before `decode`, so a decoder that walks the tree recursively meets only a bounded
    // depth.
    if (XMLTooDeep(doc)) return Error::New("XML syntax error: elements nested too deeply");
    pugi::xml_node root = doc.document_element();
    if (!root) return io::ErrEOF;
    // The nodes belong to the local `doc` and die with it: `decode` must copy out what it wants to
    // keep.
    return decode(root);
}

Result<std::vector<uint8_t>> checkValidMD5(const http::Header& h) {
    // Absence is not an error. The caller has to take the zero bytes as "no digest sent" and not
    // compare them with a computed one.
    if (!h.Has("Content-Md5")) return std::vector<uint8_t>{};
    const auto& values = h.Values("Content-Md5");
    if (values.empty() || values.front().empty()) return errContentMD5Empty;
    return Base64Decode(values.front());
}

namespace {

// Header fields as a JSON object (keys sorted, values as lists), secrets blanked.
nlohmann::ordered_json headerJSON(const http::Header& h) {
    std::map<std::string, std::vector<std::string>> sorted;
    for (const auto& f : h) {
        auto& vals = sorted[f.Key];
        if (logger::IsSecretHeader(f.Key)) {
            // Assigned, not appended: a secret header with three values still shows a single empty
            // string, so not even their number is logged.
            vals = {""};
        } else {
            vals.insert(vals.end(), f.Values.begin(), f.Values.end());
        }
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (auto& [k, v] : sorted) j[k] = v;
    return j;
}

}  // namespace

std::string dumpRequest(const http::Request& r) {
    std::string uri = r.RequestURI;
    auto q = uri.find('?');
    if (q != std::string::npos) uri = uri.substr(0, q + 1) + logger::RedactRawQuery(uri.substr(q + 1));
    // The host is kept apart from the header fields, so it is added to a copy and the request
    // stays untouched.
    http::Header h = cloneHeader(r.Header);
    h.Set("Host", r.Host);
    nlohmann::ordered_json j;
    j["method"] = r.Method;
    // Doubling follows redaction, which therefore sees the query's real percent escapes. "/a%20b"
    // becomes "/a%%20b", which a printf-style formatter turns back into the original.
    j["reqURI"] = ReplaceAll(uri, "%", "%%");
    j["header"] = headerJSON(h);
    // No HTML escaping here: the line is read by people, not put into pages.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

namespace {

bool sameError(const Error& a, const Error& b) {
    if (a == b) return true;
    // Guards the dereferences below; an empty error never matches a real one.
    if (!a || !b) return false;
    const ErrorBase& x = *a.get();
    const ErrorBase& y = *b.get();
    // Plain fixed errors are distinct values even with equal texts.
    if (typeid(x) != typeid(y) || typeid(x) == typeid(TextError)) return false;
    // Two errors created separately match here if type and text agree, while a text naming another
    // path does not.
    return x.Message() == y.Message();
}

}  // namespace

bool IsErr(const Error& err, std::initializer_list<Error> errs) {
    for (const Error& e : errs) {
        if (sameError(err, e)) return true;
    }
    return false;
}

bool IsErr(const Error& err, const std::vector<Error>& errs) {
    for (const Error& e : errs) {
        if (sameError(err, e)) return true;
    }
    return false;
}

void reverseStringSlice(std::vector<std::string>& s) {
    std::reverse(s.begin(), s.end());
}

std::vector<std::string> restQueries(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    out.reserve(keys.size() * 2);
    for (const auto& k : keys) {
        out.push_back(k);
        // "uploads" yields "uploads" and "{uploads:.*}". The result alternates name and pattern,
        // so its length is always even.
        out.push_back("{" + k + ":.*}");
    }
    return out;
}

std::string ToS3ETag(std::string_view etag) {
    std::string s = trimETagQuotes(etag);
    // Applying this twice changes nothing more: "abc" becomes "abc-1" and stays so. Other part
    // counts are not recognised, so "abc-2" becomes "abc-2-1".
    if (!HasSuffix(s, "-1")) s += "-1";
    return s;
}

std::string GenETag() {
    // The hash input is a fresh UUID, not the content, so the result cannot serve to verify data.
    return ToS3ETag(getMD5Hash(mustGetUUID()));
}

Error jsonLoad(const std::string& path, nlohmann::json& out) {
    auto data = io::ReadWholeFile(path);
    if (!data.ok()) return data.err();
    auto j = ParseJSON(*data);
    if (j.is_discarded()) return Error::New("invalid JSON in " + path);
    // Assigned only after a successful parse; on an error `out` keeps its earlier value.
    out = std::move(j);
    return {};
}

Error jsonSave(const std::string& path, const nlohmann::json& value, unsigned perm) {
    std::string data;
    try {
        // dump throws on strings that are not valid UTF-8. Doing it before any file is opened
        // means such a value leaves nothing on disk.
        data = value.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error::New(std::string("json: ") + e.what());
    }
    std::string dir = PathDir(path);
    // The same directory keeps the later rename within one file system, and the UUID keeps
    // concurrent saves of one path from sharing a temporary file.
    std::string tmp = path + ".tmp-" + mustGetUUID();
    // Step 1, a new file beside the target: a crash here leaves the old file whole.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0) return SysError("open", tmp, errno);
    auto fail = [&](const char* op, const std::string& p) {
        // Saved first, since close and unlink may overwrite errno. The lambda sees `fd` by
        // reference, and -1 tells it there is nothing left to close.
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return Error(SysError(op, p, e));
    };
    size_t off = 0;
    while (off < data.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from `off`; an interrupted
        // call is repeated from the same place.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", tmp);
        }
        off += static_cast<size_t>(n);
    }
    // Step 2, data on disk before the name points at it: a crash after the
    // rename cannot expose a short file.
    if (::fsync(fd) != 0) return fail("fsync", tmp);
    if (::close(fd) != 0) {
        // The descriptor may already be released after a failed close. Closing the number again
        // could hit a file that another thread has just opened.
        fd = -1;
        return fail("close", tmp);
    }
    fd = -1;
    // Step 3, atomic switch: readers see the old document or the new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
    // Step 4, the rename itself made durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new document is already in place from here on. An error now means that the rename may
    // not survive a crash, not that the old file is still there.
    if (dfd < 0) return SysError("open", dir, errno);
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return SysError("fsync", dir, e);
    return {};
}

http::ClientOptions NewCustomHTTPTransportOptions() {
    http::ClientOptions o;
    o.ProxyFromEnvironment = true;
    o.ConnectTimeout = std::chrono::seconds(30);
    o.KeepAlive = std::chrono::seconds(30);
    o.MaxIdleConnsPerHost = 1024;
    o.IdleConnTimeout = std::chrono::seconds(30);
    o.TLSHandshakeTimeout = std::chrono::seconds(10);
    o.ExpectContinueTimeout = std::chrono::seconds(1);
    o.TLS.RootCAsPEM = rootCAPool.Get();
    // Response compression stays off: the client never asks for it.
    return o;
}

std::shared_ptr<http::Client> NewCustomHTTPTransport() {
    // Idle connections are reused only within one client, so callers should keep it rather than
    // make one per request.
    return std::make_shared<http::Client>(NewCustomHTTPTransportOptions());
}

crypto::VaultOptions newVaultOptions() {
    crypto::VaultOptions o;
    o.RootCAsPEM = rootCAPool.Get();
    return o;
}

Result<std::string> getResource(std::string_view path, std::string_view host,
                                const std::vector<std::string>& domains) {
    // Without domains the host is not looked at, so a malformed one causes no error here.
    if (domains.empty()) return std::string(path);
    std::string name(host);
    if (host.find(':') != std::string_view::npos) {
        auto hp = net::SplitHostPort(host);
        if (!hp.ok()) {
            auto info = logger::NewReqInfo({});
            info->AppendTags("host", std::string(host));
            info->AppendTags("path", std::string(path));
            logger::LogIf(logger::SetReqInfo(Context::Background(), info), hp.err());
            return hp.err();
        }
        name = hp->Host;
    }
    // The first domain that leaves a valid bucket name wins, so list order matters: for
    // "photos.eu.example.com", "example.com" leaves "photos.eu" but "eu.example.com" leaves
    // "photos".
    for (const auto& domain : domains) {
        // The added dot keeps "example.com" itself and "myexample.com" from matching the domain
        // "example.com".
        if (!HasSuffix(name, "." + domain)) continue;
        // For "photos.example.com" that is 18 - 11 - 1 = 6 characters, "photos"; the 1 is the dot.
        std::string bucket = name.substr(0, name.size() - domain.size() - 1);
        // Only a valid bucket name may become part of the path.
        if (s3utils::CheckValidBucketName(bucket)) continue;
        return "/" + pathJoin(bucket, path);
    }
    return std::string(path);
}

HostName getHostName(const http::Request& r) {
    if (!isDistributedErasure.load()) return {r.Host, {}};
    auto h = net::ParseHost(localPeerAddress.Get());
    if (!h.ok()) return {r.Host, h.err()};
    return {h->String(), {}};
}

}  // namespace vorex
