// The client's signers against Debian's python3-botocore: the same random
// requests are signed by both (botocore_sign.py) and the results compared,
// so that a fault our signer shares with our own verifier cannot hide.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/bytes_reader.h"
#include "s3client/pkg/s3signer/random_requests.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/request_signature_v4.h"
#include "s3client/pkg/s3utils/utils.h"

#include <unistd.h>

namespace vorex::s3signer {
namespace {

using nlohmann::json;
using testutil::clientRequest;
using testutil::randomRequests;

// An absolute path, used for both the probe and the signing run, so the interpreter that was found
// to have botocore is the one that signs.
constexpr const char* kPython = "/usr/bin/python3";

// Without VOREX_SOURCE_DIR the path is relative, so the tests then have to be started from the
// source root.
std::string botocoreScript() {
    const char* src = std::getenv("VOREX_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/s3client/pkg/s3signer/botocore_sign.py";
}

// Importing the module is the probe. A missing interpreter also makes the shell exit with a
// nonzero status, so both cases read as "not available".
bool botocoreAvailable() {
    const std::string cmd = std::string(kPython) + " -c 'import botocore.auth' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs the script over the requests, one answer per request.
std::vector<json> botocoreSign(const std::vector<json>& requests) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("s3signer-botocore-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.jsonl";
    const auto out = dir / "out.jsonl";
    {
        // The inner scope closes the stream, which flushes it, before the script starts. Without
        // it the script could read a truncated file.
        std::ofstream f(in);
        // dump() without an indent writes a single line and escapes newlines inside strings, so
        // one line is one request. It throws on invalid UTF-8, so raw bytes have to be encoded
        // before they get here.
        for (const auto& r : requests) f << r.dump() << "\n";
    }
    const std::string cmd = std::string(kPython) + " " + botocoreScript() + " < " + in.string() + " > " + out.string();
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. The cleanup below also still runs after a failed script.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<json> answers;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) answers.push_back(json::parse(line));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(answers.size(), requests.size());
    return answers;
}

// One [name, value] pair per value, so a repeated header stays repeated and in order.
// Authorization is dropped by default, whatever its case, since it is the result under comparison
// and not an input.
json headersOf(const http::Request& req, bool withAuthorization = false) {
    // Made an array explicitly: with nothing pushed it is sent as [] and not as null.
    json out = json::array();
    for (const auto& f : req.Header) {
        if (!withAuthorization && EqualFold(f.Key, "Authorization")) continue;
        for (const auto& v : f.Values) out.push_back({f.Key, v});
    }
    return out;
}

// A list of pairs and not a JSON object, which would lose the order and any repeated key. The
// values go over unescaped, so the other side does its own escaping.
json pairsOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json out = json::array();
    for (const auto& [k, v] : pairs) out.push_back({k, v});
    return out;
}

// The fields every request has; callers add those of their kind. The nested list becomes a JSON
// object because each inner list holds two elements and starts with a string.
json common(std::string_view kind, std::string_view access, std::string_view secret, std::string_view token) {
    return json{{"kind", kind}, {"access", access}, {"secret", secret}, {"token", token}};
}

// Takes everything after the last "Signature=" (10 characters), which relies on that field ending
// the header. A header without it gives an empty string, which then fails the comparison.
std::string signatureOf(const std::string& authorization) {
    const auto at = authorization.rfind("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10);
}

// What is compared once botocore has answered.
struct pending {
    // Shown through SCOPED_TRACE when the check fails.
    std::string what;
    // Called from run(), after the loop pass that made it has ended, so it must capture by value.
    std::function<void(const json&)> check;
};

// Tests queue requests with add() and call run() once at the end, so Python starts once for the
// whole batch. A test that leaves out run() compares nothing.
class BotocoreCompare : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!botocoreAvailable()) GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps)";
    }

    // Both vectors grow together: the request at index i belongs to the check at index i, and
    // run() depends on it.
    void add(json request, std::string what, std::function<void(const json&)> check) {
        requests_.push_back(std::move(request));
        pending_.push_back({std::move(what), std::move(check)});
    }

    void run() {
        auto answers = botocoreSign(requests_);
        // Answers are matched to checks by position alone, so a missing line has to stop the test
        // before anything is indexed.
        ASSERT_EQ(answers.size(), pending_.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            // The request is part of the trace, so a failing one can be fed to the script by
            // itself.
            SCOPED_TRACE(pending_[i].what + "\nrequest: " + requests_[i].dump());
            // Ends the whole run at the first request the script reports an error for.
            ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();
            pending_[i].check(answers[i]);
        }
    }

    // gtest builds a new fixture for each test, so each one draws from the start of the same
    // sequence, whichever other tests run.
    randomRequests rnd_{20261216};
    std::vector<json> requests_;
    std::vector<pending> pending_;
};

// Compares the complete Authorization header, not only the signature, so a difference in the scope
// or in the list of signed headers shows up as well.
TEST_F(BotocoreCompare, HeaderSignaturesV4) {
    for (int i = 0; i < 300; ++i) {
        const std::string host = rnd_.host();
        const std::string path = rnd_.objectPath();
        auto params = rnd_.params(false, 4);
        // Repeated keys now and then: both sides order them by value.
        if (!params.empty() && rnd_.below(5) == 0) params.emplace_back(params.front().first, rnd_.queryValue(false));
        // Ragged values carry outer and repeated whitespace, so both signers have to normalise
        // them alike.
        auto headers = rnd_.headers(true);
        // Covers requests that arrive with a payload hash already set as well as those without
        // one.
        if (rnd_.coin()) headers.emplace_back("X-Amz-Content-Sha256", std::string(testutil::kEmptySHA256));
        const std::string token = rnd_.coin() ? "tok/" + std::to_string(i) + "+x=" : "";
        const std::string region = rnd_.region();
        const Time t = rnd_.time();

        auto req = clientRequest(rnd_.pick({"GET", "PUT", "HEAD", "DELETE", "POST"}), "http://" + host);
        // Assigned in decoded form. Parsed as part of a URL, a random "%" would be read as the
        // start of an escape.
        req.URL.Path = path;
        req.URL.RawQuery = randomRequests::rawQuery(params);
        for (const auto& [k, v] : headers) req.Header.Add(k, v);
        // Makes the Host header differ from the URL's host in about a quarter of the requests. The
        // script gets both, as "hostHeader" and "host".
        if (rnd_.below(4) == 0) req.Host = "vhost.example:9000";
        SignV4(req, "AKRANDOM" + std::to_string(i), "secret/" + std::to_string(i), token, region, t);

        // Built after signing, so headersOf also passes on the headers the signer itself has set.
        json r = common("v4", "AKRANDOM" + std::to_string(i), "secret/" + std::to_string(i), token);
        r.update({{"time", FormatISO8601Basic(t)},
                  {"region", region},
                  {"scheme", "http"},
                  {"host", host},
                  {"hostHeader", req.Host},
                  {"path", path},
                  {"method", req.Method},
                  {"headers", headersOf(req)},
                  {"params", pairsOf(params)}});
        const std::string got = req.Header.Get("Authorization");
        add(std::move(r), "V4 " + req.URL.String(), [got](const json& a) {
            EXPECT_EQ(got, a["authorization"].get<std::string>()) << "botocore's canonical request:\n"
                                                                   << a["canonical"].get<std::string>();
        });
    }
    run();
}

// Here the signature travels in the query, so the script gets the parameters from before signing
// and returns a signed URL of its own.
TEST_F(BotocoreCompare, PresignedV4) {
    for (int i = 0; i < 150; ++i) {
        const std::string host = rnd_.host();
        const std::string path = rnd_.objectPath();
        const auto params = rnd_.params(false, 3);
        const std::string token = rnd_.coin() ? "session+token/" + std::to_string(i) : "";
        const std::string region = rnd_.region();
        // below() gives 0 to 604799, so the result is 1 to 604800 seconds; the upper end is seven
        // days, the longest a V4 presigned URL may last.
        const int64_t expires = 1 + static_cast<int64_t>(rnd_.below(604800));
        const Time t = rnd_.time();

        auto req = clientRequest("GET", "http://" + host);
        req.URL.Path = path;
        req.URL.RawQuery = randomRequests::rawQuery(params);
        PreSignV4(req, "AKPRESIGN", "presign-secret", token, region, expires, t);

        json r = common("presign4", "AKPRESIGN", "presign-secret", token);
        r.update({{"time", FormatISO8601Basic(t)},
                  {"region", region},
                  {"scheme", "http"},
                  {"host", host},
                  {"path", path},
                  {"method", "GET"},
                  {"expires", expires},
                  {"params", pairsOf(params)}});
        const std::string query = req.URL.RawQuery;
        add(std::move(r), "presigned V4 " + req.URL.String(), [query](const json& a) {
            const std::string sig = a["signature"].get<std::string>();
            // The signature has to be the last parameter, after the ones it covers.
            EXPECT_TRUE(query.ends_with("&X-Amz-Signature=" + sig)) << query;
            // The same parameters, whatever the order and escaping.
            auto theirs = ParseURL(a["url"].get<std::string>());
            ASSERT_TRUE(theirs.ok());
            // Only the query is filled in, as nothing but Query() is used.
            URL ours;
            ours.RawQuery = query;
            EXPECT_EQ(ours.Query(), theirs->Query());
        });
    }
    run();
}

// Two independent coins choose header or presigned form and path or virtual-host style, so all
// four combinations occur.
TEST_F(BotocoreCompare, SignaturesV2) {
    for (int i = 0; i < 300; ++i) {
        const bool presign = rnd_.coin();
        const bool virtualHost = rnd_.coin();
        const std::string path = rnd_.objectPath();
        const auto params = rnd_.v2Params();
        auto headers = rnd_.headers(false);
        if (rnd_.coin()) headers.emplace_back("X-Amz-Acl", "private");
        const Time t = rnd_.time();
        const std::string access = "AKV2" + std::to_string(i);
        const std::string secret = "v2/secret+" + std::to_string(i);

        // Virtual-host style: the bucket is the host's first label.
        const std::string bucket = path.substr(1, path.find('/', 1) - 1);
        const std::string host = virtualHost ? bucket + ".s3.example.com:9000" : rnd_.host();
        // Cuts off the slash and the bucket: "/bucket-7/abc" has the bucket "bucket-7" of 8
        // characters, and substr(9) leaves "/abc" with its leading slash.
        const std::string reqPath = virtualHost ? path.substr(bucket.size() + 1) : path;

        auto req = clientRequest("GET", "http://" + host);
        req.Method = rnd_.pick({"GET", "PUT", "DELETE", "POST"});
        req.URL.Path = reqPath;
        req.URL.RawQuery = randomRequests::rawQuery(params);
        for (const auto& [k, v] : headers) req.Header.Add(k, v);
        // Copied before signing, because presigning appends its own parameters to the query.
        const std::string rawQuery = req.URL.RawQuery;

        json r = common(presign ? "presign2" : "v2", access, secret, "");
        r.update({{"scheme", "http"},
                  {"host", host},
                  {"path", reqPath},
                  {"query", rawQuery},
                  {"method", req.Method},
                  {"headers", headersOf(req)}});
        // V2 signs a resource that includes the bucket even when the bucket is only in the host,
        // so the full path is passed separately.
        if (virtualHost) r["authPath"] = s3utils::EncodePath(path);
        std::string got;
        if (presign) {
            const int64_t expires = 1 + static_cast<int64_t>(rnd_.below(100000));
            PreSignV2(req, access, secret, expires, virtualHost, t);
            // A presigned V2 request signs the absolute expiry time in Unix seconds where the
            // header form signs its date.
            r["date"] = std::to_string(t.Unix() + expires);
            const std::string q = req.URL.RawQuery;
            // 11 is the length of "&Signature=". The value is Base64, whose "+", "/" and "=" may
            // be escaped in a query, so it is unescaped before comparing.
            auto sig = PathUnescape(q.substr(q.rfind("&Signature=") + 11));
            ASSERT_TRUE(sig.ok());
            got = *sig;
        } else {
            SignV2(req, access, secret, virtualHost, t);
            r["date"] = FormatHTTPDate(t);
            const std::string auth = req.Header.Get("Authorization");
            EXPECT_TRUE(auth.starts_with("AWS " + access + ":")) << auth;
            // The access key made above has no colon, so the first colon is the one before the
            // signature.
            got = auth.substr(auth.find(':') + 1);
        }
        // Computed only for the failure message, where the two strings to sign can be laid side by
        // side.
        const std::string ours = presign ? preStringToSignV2(req, virtualHost) : stringToSignV2(req, virtualHost);
        add(std::move(r), "V2 " + req.URL.String(), [got, ours](const json& a) {
            EXPECT_EQ(got, a["signature"].get<std::string>()) << "ours:\n" << ours << "\nbotocore's:\n"
                                                              << a["stringToSign"].get<std::string>();
        });
    }
    run();
}

TEST_F(BotocoreCompare, StreamingSeedAndChunkSignatures) {
    // The sizes lie around the 65536-byte chunk: no data, part of a chunk, exactly one, one byte
    // over, and 150000, which is two full chunks and 18928 bytes.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{100}, int64_t{65536}, int64_t{65537}, int64_t{150000}}) {
        std::vector<uint8_t> data(static_cast<size_t>(size));
        for (auto& b : data) b = static_cast<uint8_t>(rnd_.below(256));
        const std::string region = rnd_.region();
        const Time t = rnd_.time();
        const std::string token = rnd_.coin() ? "stream-token" : "";

        auto req = clientRequest("PUT", "http://127.0.0.1:9000/bucket/obj");
        req.URL.Path = rnd_.objectPath();
        for (const auto& [k, v] : rnd_.headers(true)) req.Header.Add(k, v);
        req.Body = io::NopCloser(std::make_unique<io::BytesReader>(data));
        StreamingSignV4(req, "AKSTREAM", "stream/secret", token, region, size, t);

        // The encoded body, split into chunks.
        std::string body;
        // Smaller than a full chunk, so the reader has to hand out one chunk over several reads.
        std::vector<uint8_t> buf(8192);
        for (;;) {
            auto res = req.Body->Read(buf);
            // Appended before the error is looked at, since a read may return its last bytes
            // together with the end.
            body.append(reinterpret_cast<const char*>(buf.data()), res.n);
            if (res.err) break;
        }
        json chunks = json::array();
        std::vector<std::string> sigs;
        // Each round takes "<hex size>;chunk-signature=<signature>", CRLF, the data and another
        // CRLF. A full chunk has the size "10000", which is 65536 in hex.
        for (std::string_view rest = body; !rest.empty();) {
            const auto eol = rest.find("\r\n");
            const auto header = rest.substr(0, eol);
            const size_t n = std::stoul(std::string(header.substr(0, header.find(';'))), nullptr, 16);
            sigs.emplace_back(header.substr(header.find('=') + 1));
            rest.remove_prefix(eol + 2);
            // Random bytes are not valid UTF-8 in general, and dump() would throw on them, so they
            // travel as hex.
            chunks.push_back(HexEncode(rest.substr(0, n)));
            // Skips the data and its CRLF. The final chunk has n = 0 and is recorded like the
            // others, as an empty string with its own signature.
            rest.remove_prefix(n + 2);
        }

        json r = common("stream", "AKSTREAM", "stream/secret", token);
        r.update({{"time", FormatISO8601Basic(t)},
                  {"region", region},
                  {"scheme", "http"},
                  {"host", req.URL.Host},
                  {"path", req.URL.Path},
                  {"method", "PUT"},
                  {"headers", headersOf(req)},
                  {"params", json::array()},
                  {"chunks", chunks}});
        const std::string seed = signatureOf(req.Header.Get("Authorization"));
        add(std::move(r), "streamed " + std::to_string(size), [seed, sigs](const json& a) {
            EXPECT_EQ(seed, a["signature"].get<std::string>()) << a["canonical"].get<std::string>();
            // Each chunk signature depends on the one before it, so the first element that differs
            // is where the two sides part.
            EXPECT_EQ(sigs, a["chunks"].get<std::vector<std::string>>());
        });
    }
    run();
}

TEST_F(BotocoreCompare, PostPolicySignatures) {
    for (int i = 0; i < 20; ++i) {
        // The path goes into the JSON text unescaped; this works because objectPath() draws
        // neither quotes nor backslashes.
        const std::string policy = Base64Encode(
            R"({"expiration":"2030-01-01T00:00:00.000Z","conditions":[["eq","$key",")" + rnd_.objectPath() + "\"]]}");
        const Time t = rnd_.time();
        const std::string region = rnd_.region();
        json r4 = common("post4", "AKPOST", "post/secret", "");
        r4.update({{"time", FormatISO8601Basic(t)}, {"region", region}, {"policy", policy}});
        const std::string v4 = PostPresignSignatureV4(policy, t, "post/secret", region);
        add(std::move(r4), "POST V4", [v4](const json& a) { EXPECT_EQ(v4, a["signature"].get<std::string>()); });
        // The same policy is signed again with V2, which takes neither time nor region.
        json r2 = common("post2", "AKPOST", "post/secret", "");
        r2["policy"] = policy;
        const std::string v2 = PostPresignSignatureV2(policy, "post/secret");
        add(std::move(r2), "POST V2", [v2](const json& a) { EXPECT_EQ(v2, a["signature"].get<std::string>()); });
    }
    run();
}

}  // namespace
}  // namespace vorex::s3signer
