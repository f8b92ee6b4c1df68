// The object-storage client's multipart upload of 1 GiB (16 MiB parts, 4
// workers) to a running server; bench/s3client/upload.sh starts the server,
// sets VOREX_BENCH_ENDPOINT, VOREX_BENCH_ACCESS and VOREX_BENCH_SECRET and runs
// awscli's upload of the same size beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/http/client.h"
#include "base/io.h"
#include "s3client/api.h"
#include "bench_zeros.h"

namespace {

using vorex::bench::benchZeros;

void BM_ClientUpload1GiB(benchmark::State& state) {
    const char* ep = std::getenv("VOREX_BENCH_ENDPOINT");
    const char* ak = std::getenv("VOREX_BENCH_ACCESS");
    const char* sk = std::getenv("VOREX_BENCH_SECRET");
    if (ep == nullptr || ak == nullptr || sk == nullptr) {
        state.SkipWithError("run through bench/s3client/upload.sh");
        return;
    }
    auto c = vorex::s3client::NewV4(ep, ak, sk, false);
    if (!c.ok()) {
        state.SkipWithError(c.err().Message().c_str());
        return;
    }
    vorex::http::ClientOptions o;
    o.ProxyFromEnvironment = false;
    (*c)->SetCustomTransport(std::make_shared<vorex::http::Client>(o));
    const int64_t size = int64_t{1} << 30;
    vorex::s3client::PutObjectOptions opts;
    opts.PartSize = 16 << 20;
    opts.NumThreads = 4;
    for (auto _ : state) {
        benchZeros src(size);
        auto r = (*c)->PutObject("bench", "client-1gib", src, size, opts);
        if (!r.ok()) {
            state.SkipWithError(r.err().Message().c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ClientUpload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
