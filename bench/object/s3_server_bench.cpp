// The real `vorex` server on 4 drives (folders on one disk, 2 data + 2
// parity), driven over HTTP on loopback by V4-signing clients (unsigned
// payload), beside the bound of each write path measured in the same run:
// - one 256 MiB PUT vs `dd` writing twice its bytes with direct I/O and a
//   final sync (the shards' volume: the rate given is of the object);
// - 4 KiB PUTs of new names by 8 clients vs a bare loop of 8 clients
//   creating and syncing the same files (per drive a temporary directory,
//   the synced shard file, xl.json with O_SYNC, the rename into the bucket
//   and the sync of both directories);
// - a 1 GiB multipart upload (64 parts of 16 MiB, 8 in flight, then
//   completed) vs one PUT of the same 1 GiB, as two benchmarks and as
//   pairs of the two taken in turn within one benchmark;
// - a flat listing of 10 000 keys in pages of 1000 (ListObjectsV2) vs `find`
//   over one drive's folder of the bucket plus the XML encoding of the same
//   ten answers.
// The server is the executable beside the benchmark's folder
// ($VOREX_BINARY, default <build>/vorex); VOREX_BENCH_SERVER_CPUS (a taskset
// list) pins it. Drives live under $TMPDIR (default /tmp), a real disk.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// so that each benchmark and its reference take turns.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/random.h"
#include "base/strings.h"
#include "../erasure/bench_set.h"
#include "bench_signer.h"
#include "cmd/api/api_documents.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/process_init.h"
#include "cmd/response/api_response.h"
#include "cmd/storage/meta_buckets.h"
#include "../../tests/testutil/loopback.h"
#include "../../tests/testutil/process.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kBig = 256 * kMiB;
constexpr int64_t kHuge = 1024 * kMiB;
constexpr int64_t kPart = 16 * kMiB;
constexpr int kPartWorkers = 8;
constexpr int64_t kSmall = 4096;
constexpr int kSmallClients = 8;
constexpr int kListKeys = 10000;
constexpr int kListPage = 1000;
constexpr int kDrives = 4;
const std::string kRegion = "us-east-1";
const std::string kAccess = "benchserveraccess";
const std::string kSecret = "bench-server-secret-0123";

std::string benchRoot() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

std::string serverBinary() {
    if (const char* b = std::getenv("VOREX_BINARY"); b && *b) return b;
    // The benchmarks are built in <build>/bench, the server in <build>.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vorex").string();
}

// `size` bytes of a random 64 MiB pattern, over and over: a source that
// costs nothing beside the upload and holds no more than the pattern.
class patternReader final : public io::Reader {
public:
    patternReader(const std::vector<uint8_t>& pattern, int64_t size) : p_(pattern), size_(size) {}
    io::ReadResult Read(std::span<uint8_t> b) override {
        if (off_ >= size_) return {0, io::ErrEOF};
        const size_t at = size_t(off_ % int64_t(p_.size()));
        const size_t n = size_t(std::min<int64_t>({int64_t(b.size()), size_ - off_, int64_t(p_.size() - at)}));
        std::memcpy(b.data(), p_.data() + at, n);
        off_ += int64_t(n);
        return {n, {}};
    }

private:
    const std::vector<uint8_t>& p_;
    const int64_t size_;
    int64_t off_ = 0;
};

bool run(const std::string& cmd) {
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
}

// The text between the first <tag> and its </tag> from `from` on; npos-safe.
std::string xmlValue(const std::string& doc, const std::string& tag, size_t from = 0) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t a = doc.find(open, from);
    if (a == std::string::npos) return "";
    const size_t b = doc.find(close, a);
    if (b == std::string::npos) return "";
    return doc.substr(a + open.size(), b - a - open.size());
}

size_t countOf(const std::string& doc, const std::string& needle) {
    size_t n = 0;
    for (size_t at = doc.find(needle); at != std::string::npos; at = doc.find(needle, at + 1)) n++;
    return n;
}

struct answer {
    int status = 0;
    std::string etag;
    std::string body;
    Error err;
};

// The server process over its 4 drive folders, the pattern and the listing
// bucket, made once per process.
struct Fixture {
    Fixture() {
        processInitForTests();
        std::string tmpl = benchRoot() + "/vorex-s3-server-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        for (int i = 1; i <= kDrives; i++) {
            dirs.push_back(root + "/d" + std::to_string(i));
            fs::create_directories(dirs.back());
        }
        std::mt19937_64 rng(42);
        pattern.resize(size_t(64 * kMiB));
        for (size_t i = 0; i + 8 <= pattern.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(pattern.data() + i, &v, 8);
        }
        small.assign(pattern.begin(), pattern.begin() + kSmall);
        startServer();
        if (!startError.empty()) return;
        for (const char* b : {"bench", "list"}) {
            answer a = request("PUT", std::string("/") + b, nullptr, 0);
            if (a.status != 200) startError = std::string("bucket ") + b + ": " + a.body;
        }
        // Profiles of the write paths alone may skip the listing's objects.
        if (!std::getenv("VOREX_BENCH_SKIP_LISTING")) fillListing();
    }
    ~Fixture() {
        testutil::stopProcess(pid);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void startServer() {
        addr = "127.0.0.1:" + std::to_string(testutil::freeLoopbackPort());
        const std::string log = root + "/server.log";
        std::vector<std::string> argv;
        if (const char* cpus = std::getenv("VOREX_BENCH_SERVER_CPUS"); cpus && *cpus) {
            argv = {"/usr/bin/taskset", "-c", cpus};
        }
        for (const auto& a : {serverBinary(), std::string("server"), std::string("--address"), addr}) argv.push_back(a);
        for (const auto& d : dirs) argv.push_back(d);
        std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=" + root, "VOREX_ACCESS_KEY=" + kAccess,
                                         "VOREX_SECRET_KEY=" + kSecret};
        pid = testutil::spawnProcess(std::move(argv), std::move(envv), log);
        http::Client probe(clientOptions());
        for (int i = 0; i < 600; i++) {
            if (pid < 0 || testutil::processEnded(pid)) {
                pid = -1;
                startError = "server exited early, see " + log;
                return;
            }
            http::ClientRequest req;
            req.URL = "http://" + addr + "/vorex/health/live";
            auto r = probe.Do(Context::Background(), std::move(req));
            if (r.ok()) {
                ignoreError(io::Copy(io::Discard, *r->Body).err, "drained");
                if (r->StatusCode == 200) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        startError = "server not ready, see " + log;
    }

    static http::ClientOptions clientOptions() {
        http::ClientOptions o;
        o.ProxyFromEnvironment = false;
        return o;
    }

    // One signed request on `c` (a client of the caller's thread); the
    // answer's body is read whole (answers here are small documents).
    answer request(http::Client& c, const std::string& method, const std::string& pathAndQuery, io::Reader* body,
                   int64_t size) {
        auto cred = auth::Credentials{};
        cred.AccessKey = kAccess;
        cred.SecretKey = kSecret;
        http::ClientRequest req;
        req.Method = method;
        req.URL = "http://" + addr + pathAndQuery;
        req.Header = bench::signV4(cred, kRegion, addr, method, pathAndQuery);
        req.Body = body;
        req.ContentLength = body ? size : 0;
        answer a;
        auto resp = c.Do(Context::Background(), std::move(req));
        if (!resp.ok()) {
            a.err = resp.err();
            return a;
        }
        a.status = resp->StatusCode;
        a.etag = resp->Header.Get("ETag");
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = resp->Body->Read(buf);
            a.body.append(reinterpret_cast<const char*>(buf.data()), r.n);
            if (r.err) {
                if (r.err != io::ErrEOF) a.err = r.err;
                break;
            }
        }
        return a;
    }
    answer request(const std::string& method, const std::string& pathAndQuery, io::Reader* body, int64_t size) {
        http::Client c(clientOptions());
        return request(c, method, pathAndQuery, body, size);
    }

    Error put(http::Client& c, const std::string& object, int64_t size) {
        answer a;
        if (size <= kSmall) {
            io::BytesReader src(std::span<const uint8_t>(small.data(), size_t(size)));
            a = request(c, "PUT", "/bench/" + object, &src, size);
        } else {
            patternReader src(pattern, size);
            a = request(c, "PUT", "/bench/" + object, &src, size);
        }
        if (a.err) return a.err;
        return a.status == 200 ? Error{} : Error::New("PUT " + std::to_string(a.status) + ": " + a.body);
    }

    void remove(const std::string& object) { (void)request("DELETE", "/bench/" + object, nullptr, 0); }

    // A multipart upload of `size` bytes in parts of kPart, kPartWorkers at
    // a time, then completed.
    Error multipart(const std::string& object, int64_t size) {
        answer init = request("POST", "/bench/" + object + "?uploads", nullptr, 0);
        const std::string id = xmlValue(init.body, "UploadId");
        if (init.status != 200 || id.empty()) return Error::New("initiate: " + init.body);
        const int parts = int((size + kPart - 1) / kPart);
        std::vector<std::string> etags(static_cast<size_t>(parts));
        std::atomic<int> next{0};
        std::mutex mu;
        Error failed;
        std::vector<std::thread> workers;
        for (int w = 0; w < kPartWorkers; w++) {
            workers.emplace_back([&] {
                http::Client c(clientOptions());
                for (int p = next++; p < parts; p = next++) {
                    const int64_t n = std::min(kPart, size - int64_t(p) * kPart);
                    patternReader src(pattern, n);
                    answer a = request(c, "PUT",
                                       "/bench/" + object + "?partNumber=" + std::to_string(p + 1) +
                                           "&uploadId=" + id,
                                       &src, n);
                    if (a.err || a.status != 200) {
                        std::lock_guard l(mu);
                        failed = a.err ? a.err : Error::New("part: " + a.body);
                        return;
                    }
                    etags[size_t(p)] = a.etag;
                }
            });
        }
        for (auto& t : workers) t.join();
        if (failed) return failed;
        std::string doc = "<CompleteMultipartUpload>";
        for (int p = 0; p < parts; p++) {
            doc += "<Part><PartNumber>" + std::to_string(p + 1) + "</PartNumber><ETag>" + etags[size_t(p)] +
                   "</ETag></Part>";
        }
        doc += "</CompleteMultipartUpload>";
        io::BytesReader body(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
        const auto completeStart = std::chrono::steady_clock::now();
        answer done = request("POST", "/bench/" + object + "?uploadId=" + id, &body, int64_t(doc.size()));
        lastCompleteSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - completeStart).count();
        if (done.err) return done.err;
        if (done.status != 200 || done.body.find("<ETag>") == std::string::npos)
            return Error::New("complete: " + done.body);
        return {};
    }

    // kListKeys empty objects in the bucket "list", by 8 clients.
    void fillListing() {
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; w++) {
            workers.emplace_back([&] {
                http::Client c(clientOptions());
                for (int i = next++; i < kListKeys; i = next++) {
                    char name[32];
                    std::snprintf(name, sizeof(name), "key-%05d", i);
                    io::BytesReader src(std::span<const uint8_t>(small.data(), 16));
                    answer a = request(c, "PUT", std::string("/list/") + name, &src, 16);
                    if (a.status != 200) std::fprintf(stderr, "list fill %s: %d\n", name, a.status);
                }
            });
        }
        for (auto& t : workers) t.join();
    }

    double lastCompleteSeconds = 0;  // of the last multipart upload's completion
    std::string root;
    std::vector<std::string> dirs;
    std::string addr;
    pid_t pid = -1;
    std::string startError;
    std::vector<uint8_t> pattern, small;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The server process's CPU time (user and system) so far, in seconds.
double serverCPUSeconds() {
    const pid_t pid = fixture().pid;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[2048];
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields 14 and 15 (utime, stime) come after the name in parentheses.
    const char* p = std::strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

// The server's CPU seconds per GiB (or per 1000 objects) of the run, as the
// counter `name`.
class serverCPU {
public:
    explicit serverCPU(benchmark::State& state) : state_(state), begin_(serverCPUSeconds()) {}
    void report(const char* name, double units) {
        if (state_.thread_index() != 0 || units <= 0) return;
        state_.counters[name] = (serverCPUSeconds() - begin_) / units;
    }

private:
    benchmark::State& state_;
    double begin_;
};

bool ready(benchmark::State& state) {
    auto& f = fixture();
    if (f.startError.empty()) return true;
    state.SkipWithError(f.startError.c_str());
    return false;
}

// Runs `write` once per iteration and deletes `object` after it outside the
// time; the rate is of `size` bytes, with the server's CPU per GiB.
template <class F>
void timedWrites(benchmark::State& state, const std::string& object, int64_t size, F&& write) {
    if (!ready(state)) return;
    auto& f = fixture();
    double cpu = 0;
    for (auto _ : state) {
        const double before = serverCPUSeconds();
        if (Error err = write()) state.SkipWithError(err.Message().c_str());
        cpu += serverCPUSeconds() - before;
        state.PauseTiming();
        f.remove(object);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["server_cpu_s_per_GiB"] = cpu / (double(state.iterations()) * double(size) / double(1 << 30));
}

// ---- one large PUT ------------------------------------------------------------

void BM_ServerPut256MiB(benchmark::State& state) {
    http::Client c(Fixture::clientOptions());
    timedWrites(state, "big", kBig, [&] { return fixture().put(c, "big", kBig); });
}
BENCHMARK(BM_ServerPut256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Writes 2 × 256 MiB with direct I/O and one final sync; the rate given is of
// the 256 MiB object whose shards these are.
void BM_DdDirectWrite2x256MiB(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    const std::string src = f.root + "/dd.src";
    if (!fs::exists(src)) {
        FILE* out = std::fopen(src.c_str(), "wb");
        for (int i = 0; i < 8; i++) std::fwrite(f.pattern.data(), 1, f.pattern.size(), out);
        std::fclose(out);
    }
    const std::string dst = f.root + "/dd.out";
    const std::string cmd = "dd if=" + src + " of=" + dst + " bs=1M oflag=direct conv=fsync";
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("dd failed");
        state.PauseTiming();
        ::unlink(dst.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_DdDirectWrite2x256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// ---- small PUTs ------------------------------------------------------------------

std::atomic<int64_t> smallSeq{0};

void BM_ServerPut4KiB(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    http::Client c(Fixture::clientOptions());
    const std::string prefix = "small-" + std::to_string(state.thread_index()) + "-";
    serverCPU cpu(state);
    for (auto _ : state) {
        if (Error err = f.put(c, prefix + std::to_string(smallSeq++), kSmall))
            state.SkipWithError(err.Message().c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    cpu.report("server_cpu_ms_per_PUT", double(state.iterations() * state.threads()) / 1000.0);
}
BENCHMARK(BM_ServerPut4KiB)->Threads(kSmallClients)->UseRealTime()->MinTime(3);

std::atomic<int64_t> bareSeq{0};

// What a 4 KiB PUT of a new name makes on the drives, as bare system calls:
// per drive the shard file (2 KiB shard and its 32-byte digest, synced) and
// a 600-byte xl.json (O_SYNC) in a fresh temporary directory, the directory
// renamed into the bucket, both parents synced.
void BM_BareCreateSync4KiB(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    const std::string prefix = "bare-" + std::to_string(state.thread_index()) + "-";
    for (auto _ : state) {
        const std::string name = prefix + std::to_string(bareSeq++);
        for (const auto& d : f.dirs) bench::bareSmallPut(d, "bench", name, false);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BareCreateSync4KiB)->Threads(kSmallClients)->UseRealTime()->MinTime(3);

// ---- multipart ---------------------------------------------------------------

void BM_ServerMultipart1GiB(benchmark::State& state) {
    timedWrites(state, "huge-mp", kHuge, [] { return fixture().multipart("huge-mp", kHuge); });
}
BENCHMARK(BM_ServerMultipart1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ServerPut1GiB(benchmark::State& state) {
    http::Client c(Fixture::clientOptions());
    timedWrites(state, "huge", kHuge, [&] { return fixture().put(c, "huge", kHuge); });
}
BENCHMARK(BM_ServerPut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Per iteration one multipart upload and one PUT of the same 1 GiB, each
// timed alone, the one that goes first alternating: the two of a pair run
// in the same minute of the machine's load, so the ratio of each pair is
// taken in like conditions. Counters: the medians of both rates (MiB/s) and
// of the server's CPU per GiB, the median ratio of the pairs and its range,
// and the median time of the multipart upload's completion request.
void BM_ServerMultipartBesidePut1GiB(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    http::Client c(Fixture::clientOptions());
    struct runs {
        std::vector<double> rate, cpu;
    } mp, put;
    std::vector<double> completeMs;
    std::vector<double> ratio;
    auto once = [&](bool multipart) -> Error {
        const std::string object = multipart ? "pair-mp" : "pair-put";
        runs& r = multipart ? mp : put;
        const double cpu0 = serverCPUSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        Error err = multipart ? f.multipart(object, kHuge) : f.put(c, object, kHuge);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.cpu.push_back((serverCPUSeconds() - cpu0) * double(1 << 30) / double(kHuge));
        r.rate.push_back(double(kHuge) / double(kMiB) / secs);
        if (multipart) completeMs.push_back(f.lastCompleteSeconds * 1000);
        f.remove(object);
        return err;
    };
    bool multipartFirst = true;
    for (auto _ : state) {
        for (bool multipart : {multipartFirst, !multipartFirst}) {
            if (Error err = once(multipart)) state.SkipWithError(err.Message().c_str());
        }
        multipartFirst = !multipartFirst;
        ratio.push_back(mp.rate.back() / put.rate.back());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kHuge);
    state.counters["mp_MiB_s"] = median(mp.rate);
    state.counters["put_MiB_s"] = median(put.rate);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = ratio.empty() ? 0 : *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = ratio.empty() ? 0 : *std::max_element(ratio.begin(), ratio.end());
    state.counters["mp_cpu_s_per_GiB"] = median(mp.cpu);
    state.counters["put_cpu_s_per_GiB"] = median(put.cpu);
    state.counters["mp_complete_ms"] = median(completeMs);
}
BENCHMARK(BM_ServerMultipartBesidePut1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// ---- flat listing ---------------------------------------------------------------

void BM_ServerListFlat10k(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    http::Client c(Fixture::clientOptions());
    serverCPU cpu(state);
    size_t listed = 0;
    for (auto _ : state) {
        std::string token;
        listed = 0;
        for (;;) {
            std::string q = "/list?list-type=2&max-keys=" + std::to_string(kListPage);
            if (!token.empty()) q += "&continuation-token=" + token;
            answer a = f.request(c, "GET", q, nullptr, 0);
            if (a.err || a.status != 200) {
                state.SkipWithError(("list: " + a.body).c_str());
                break;
            }
            listed += countOf(a.body, "<Key>");
            token = xmlValue(a.body, "NextContinuationToken");
            if (xmlValue(a.body, "IsTruncated") != "true") break;
        }
        if (listed != size_t(kListKeys)) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kListKeys);
    cpu.report("server_cpu_ms_per_listing", double(state.iterations()) / 1000.0);
}
BENCHMARK(BM_ServerListFlat10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// `find` over one drive's folder of the bucket, then the ten answers of the
// listing encoded as the server encodes them, from the same records.
void BM_FindPlusXML10k(benchmark::State& state) {
    if (!ready(state)) return;
    auto& f = fixture();
    std::vector<ObjectInfo> objects;
    for (int i = 0; i < kListKeys; i++) {
        char name[32];
        std::snprintf(name, sizeof(name), "key-%05d", i);
        ObjectInfo oi;
        oi.Bucket = "list";
        oi.Name = name;
        oi.Size = 16;
        oi.ModTime = UTCNow();
        oi.ETag = "0123456789abcdef0123456789abcdef";
        oi.StorageClass = "STANDARD";
        objects.push_back(std::move(oi));
    }
    const std::string cmd = "find " + f.dirs[0] + "/list > /dev/null";
    size_t bytes = 0;
    for (auto _ : state) {
        if (!run(cmd)) state.SkipWithError("find failed");
        for (int p = 0; p < kListKeys / kListPage; p++) {
            std::vector<ObjectInfo> page(objects.begin() + p * kListPage, objects.begin() + (p + 1) * kListPage);
            const bool more = p + 1 < kListKeys / kListPage;
            auto resp = generateListObjectsV2Response("list", "", p == 0 ? "" : objects[size_t(p * kListPage - 1)].Name,
                                                      more ? page.back().Name : "", "", "", "", false, more,
                                                      kListPage, page, {});
            bytes += encodeResponse(resp).size();
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * kListKeys);
}
BENCHMARK(BM_FindPlusXML10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace vorex
