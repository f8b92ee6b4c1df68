// Signature checks: header-signed V4 verifications per second, and the
// chunk-signed body decoder over 64 MiB in 64 KiB chunks beside bare SHA-256
// of the same payload bytes in the same run (the decoder's floor: it hashes
// every byte once, then copies it out).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "sha256accel/sha256accel.h"

namespace {

using namespace vorex;

// Times three jobs: verifying one signed PUT over and over, decoding a chunk-signed body, and
// hashing the bare payload. Requests and bodies are signed here with the same helpers, key and
// fixed time that the checks receive, so a run does not depend on the wall clock. The payload
// feeds both the chunked body and the bare hash, and both are built on first use, before the timed
// loops.
const Time kNow = Time::Date(2026, 12, 15, 12, 0, 0);
const auth::Credentials kOwner = *auth::CreateCredentials("AKIABENCHKEY0001", "bench-secret-key/0123456789");
// Must stay a whole multiple of kChunk (here 1024 chunks), because the body builder takes
// full-length subspans and a shorter tail would run past the end.
constexpr size_t kPayload = 64 << 20;
constexpr size_t kChunk = 64 << 10;

// Signs as a client would: the signed headers and host must be set before they are extracted, and
// Authorization goes in last because it carries the result.
http::Request signedPut() {
    http::Request r;
    r.Method = "PUT";
    r.RequestURI = "/photos/2026/summer%20trip.jpg?partNumber=3&uploadId=abc";
    r.URL = *ParseRequestURI(r.RequestURI);
    r.Host = "127.0.0.1:9000";
    r.Header.Set("X-Amz-Date", FormatISO8601Basic(kNow));
    r.Header.Set("X-Amz-Content-Sha256", std::string(emptySHA256));
    r.Header.Set("Content-Type", "image/jpeg");
    // Sorted, and the same list in the same order as SignedHeaders below; a name changed in one
    // place only breaks the match.
    const std::vector<std::string> names = {"content-type", "host", "x-amz-content-sha256", "x-amz-date"};
    auto extracted = extractSignedHeaders(names, r);
    const std::string canonical =
        getCanonicalRequest(extracted.value, emptySHA256, canonicalQueryText(r.Query()), r.URL.Path, r.Method);
    const std::string scope = FormatDate(kNow) + "/us-east-1/s3/aws4_request";
    const std::string sig = getSignature(getSigningKey(kOwner.SecretKey, kNow, "us-east-1", serviceS3),
                                         getStringToSign(canonical, kNow, scope));
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + kOwner.AccessKey + "/" + scope +
                                      ", SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=" +
                                      sig);
    return r;
}

void BM_HeaderSignedV4Verify(benchmark::State& state) {
    http::Request r = signedPut();
    TokenContext ctx{kOwner, nullptr, kNow};
    for (auto _ : state) {
        APIErrorCode c = doesSignatureMatch(emptySHA256, r, "us-east-1", serviceS3, ctx);
        if (c != ErrNone) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderSignedV4Verify);

const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(kPayload);
        // The low byte of i * 131 + 7, so the bytes run 7, 138, 13 and repeat every 256.
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return p;
}

// Signer and reader must start from the same seed, or the first chunk already fails.
const std::string kSeed(64, 'a');

// The payload in the chunk format, signed in the chain from kSeed.
const std::vector<uint8_t>& chunkedBody() {
    static const std::vector<uint8_t> body = [] {
        std::vector<uint8_t> out;
        // A full chunk adds 90 bytes: 5 size digits, 17 for the signature label, 64 hex digits and
        // two CRLFs. 100 per chunk avoids regrowth.
        out.reserve(kPayload + kPayload / kChunk * 100 + 100);
        std::string prev = kSeed;
        auto add = [&](std::span<const uint8_t> c) {
            // Each signature covers the previous one, so chunks must be added in order.
            prev = getChunkSignature(kOwner, prev, "us-east-1", kNow, HexEncode(sha256accel::Sum256(c)));
            char size[32];
            // Bare hex: 65536 becomes 10000, the empty chunk 0.
            std::snprintf(size, sizeof size, "%zx", c.size());
            const std::string head = std::string(size) + ";chunk-signature=" + prev + "\r\n";
            out.insert(out.end(), head.begin(), head.end());
            out.insert(out.end(), c.begin(), c.end());
            out.push_back('\r');
            out.push_back('\n');
        };
        const auto& p = payload();
        for (size_t off = 0; off < p.size(); off += kChunk) add(std::span<const uint8_t>(p).subspan(off, kChunk));
        // The signed zero-length chunk ends the body.
        add({});
        return out;
    }();
    return body;
}

void BM_StreamingDecode64MiB(benchmark::State& state) {
    const auto& body = chunkedBody();
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        // Source and decoder both advance as they read, so each iteration needs fresh ones.
        io::BytesReader in{std::span<const uint8_t>(body)};
        s3ChunkedReader reader(in, kOwner, kSeed, kNow, "us-east-1", static_cast<int64_t>(kPayload));
        size_t total = 0;
        while (true) {
            auto r = reader.Read(buf);
            // Counted before the error check, since a read may return bytes together with its
            // error.
            total += r.n;
            if (r.err) {
                if (r.err != io::ErrEOF) state.SkipWithError(r.err.Message().c_str());
                break;
            }
        }
        if (total != kPayload) state.SkipWithError("short payload");
        benchmark::DoNotOptimize(buf.data());
    }
    // Payload bytes, not the longer encoded body, so the rate compares directly with the bare
    // hash.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamingDecode64MiB)->Unit(benchmark::kMillisecond);

void BM_BareSHA256_64MiB(benchmark::State& state) {
    const auto& p = payload();
    auto h = sha256accel::New();
    std::array<uint8_t, 32> sum{};
    for (auto _ : state) {
        h->Reset();
        h->Write(p);
        h->SumInto(sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_BareSHA256_64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
