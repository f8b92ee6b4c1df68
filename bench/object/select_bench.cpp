// SELECT COUNT(*) ... WHERE over a 256 MiB CSV object through the S3 router
// and the HTTP server on loopback, beside a bare loop that reads the same
// object through the object layer into a 1 MiB buffer and splits each row
// into its fields, counting the rows whose third field is above the same
// bound. One erasure
// set of 4 drives (2 data + 2 parity) in folders under $TMPDIR (default
// /tmp). The select request is V4-signed by the owner; its answer (one
// Records message with the count, Stats, End) is read to its end.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../erasure/bench_set.h"
#include "bench_signer.h"
#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "cmd/api/api_router.h"
#include "cmd/auth/accounts.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/process_init.h"
#include "cmd/sets/format_xl.h"
#include "cmd/util/server_values.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

// Times one SQL count over a CSV object by two routes and checks both against the count taken
// while the rows were generated. A single Fixture builds the drives, starts the server, makes the
// rows and uploads them. httpSelect then goes through client, server and router, while bareCount
// reads the same object straight from the set. The process-wide owner, region and object layer
// must be in place before the first request, and the server must stop before they go.
constexpr int64_t kObject = 256 * 1048576;
constexpr size_t kReadBuffer = 1 << 20;
// Strictly above: a value of 500000 itself does not count. The number stands again as text in
// kQuery, and both must change together or the select count stops agreeing with matching.
constexpr int64_t kBound = 500000;
const std::string kRegion = "us-east-1";
// The text is pasted as it is into the XML body, so the greater-than sign is already an entity. _3
// picks the column by position, which is the value field of makeCSV.
const std::string kQuery = "SELECT COUNT(*) FROM S3Object s WHERE s._3 &gt; 500000";

// An empty TMPDIR counts as unset.
std::string benchRoot() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

// Rows of eight fields, about 90 bytes, as an export of a table gives:
// id,name,value,city,date,category,price,comment; the values spread over 0..999999.
std::vector<uint8_t> makeCSV(int64_t& matching) {
    std::vector<uint8_t> out;
    out.reserve(size_t(kObject) + 256);
    // The fixed seed gives the same rows, and so the same expected count, in every run.
    std::mt19937_64 rng(7);
    // The quoted city holds a comma, so a plain comma split finds nine pieces in those rows
    // instead of eight. It comes after the value, so the third piece is still the right one.
    static const char* cities[] = {"Oslo", "Lima", "\"Rio de Janeiro, RJ\"", "Ulaanbaatar"};
    static const char* categories[] = {"books", "garden", "tools", "toys", "food"};
    char line[256];
    matching = 0;
    for (int64_t id = 0;; ++id) {
        int64_t v = int64_t(rng() % 1000000);
        // Row 2, for example, gets the quoted city, the date 2024-03-03 and the category tools.
        // Days stop at 28, so each date exists in its month.
        int n = std::snprintf(line, sizeof line, "%lld,customer-%lld,%lld,%s,2024-%02d-%02d,%s,%lld.%02d,order %lld ok\n",
                              (long long)id, (long long)(id % 100000), (long long)v, cities[id % 4],
                              int(1 + id % 12), int(1 + id % 28), categories[id % 5], (long long)(v % 1000),
                              int(id % 100), (long long)id);
        // Stops before the row that would pass kObject and before it is counted. The object
        // therefore ends with a whole row and its newline, which bareCount relies on.
        if (int64_t(out.size()) + n > kObject) break;
        out.insert(out.end(), line, line + n);
        if (v > kBound) ++matching;
    }
    return out;
}

struct Fixture {
    Fixture() {
        processInitForTests();
        // mkdtemp writes the chosen name over the X letters in place, so tmpl holds the real path
        // afterwards.
        std::string tmpl = benchRoot() + "/vorex-select-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data()) ? tmpl : "";
        set = std::make_unique<bench::BenchSet>(root, 4, size_t(16));
        const formatXLV3 format = newFormatXLV3(1, 4);
        for (size_t i = 0; i < set->disks->size(); i++) {
            formatXLV3 own = format;
            // The drives share one layout of one set of four; each stores its own copy, marked
            // with the ID at its position in that set.
            own.XL.This = format.XL.Sets[0][i];
            ignoreError(saveFormatXL(*(*set->disks)[i], own), "fresh drive");
        }
        if (Error err = set->xl.MakeBucketWithLocation(Context::Background(), "bucket", ""); err) {
            std::fprintf(stderr, "bucket: %s\n", err.Message().c_str());
        }
        owner = *auth::CreateCredentials("benchowner01", "bench-owner-secret-1234");
        ownerCredential.store(std::make_shared<const auth::Credentials>(owner));
        serverRegion.Store(kRegion);
        // The aliasing constructor with an empty owner makes a pointer that owns nothing. The set
        // stays the property of this fixture, so the global must be cleared before the set is
        // destroyed.
        setObjectLayer(std::shared_ptr<ObjectLayer>(std::shared_ptr<void>(), &set->xl));
        registerAPIRouter(router, true, false);
        http::ServerOptions o;
        // The handler keeps this fixture's address and uses its router, so the server may not
        // outlive either.
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); };
        // Port 0 lets the system choose a free port; the real address is read back from the server
        // for URLs and signatures.
        auto s = http::SimpleServer::Start("127.0.0.1:0", std::move(o));
        if (s.ok()) server = std::move(*s);
        addr = server ? server->Addr() : "";
        std::vector<uint8_t> csv = makeCSV(matching);
        // The real length, a little under 256 MiB at most by one row, is what both benchmarks
        // report as bytes processed.
        size = int64_t(csv.size());
        io::BytesReader src(csv);
        auto hr = hash::NewReader(src, size, "", "", size, false);
        if (hr.ok()) {
            auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
            auto oi = set->xl.PutObject(Context::Background(), "bucket", "rows.csv", *pr, {});
            // A failure is only printed here. The benchmarks notice it later, since the -1 of a
            // failed count can never equal matching.
            if (!oi.ok()) std::fprintf(stderr, "put: %s\n", oi.err().Message().c_str());
        }
    }
    ~Fixture() {
        // Requests end first, then the global pointer is cleared, then the folders go; the set
        // itself is destroyed only after this body.
        if (server) server->Close();
        setObjectLayer(nullptr);
        std::error_code ec;
        // The error_code form reports a failure without throwing, as a destructor must not let an
        // exception out.
        std::filesystem::remove_all(root, ec);
    }

    http::Header sign(const std::string& method, const std::string& path) {
        return bench::signV4(owner, kRegion, addr, method, path);
    }

    // The count the server answers, or -1.
    int64_t httpSelect(http::Client& c) {
        const std::string body =
            "<SelectRequest><Expression>" + kQuery + "</Expression><ExpressionType>SQL</ExpressionType>"
            "<InputSerialization><CSV/></InputSerialization><OutputSerialization><CSV/></OutputSerialization>"
            "</SelectRequest>";
        http::ClientRequest req;
        req.Method = "POST";
        const std::string path = "/bucket/rows.csv?select&select-type=2";
        req.URL = "http://" + addr + path;
        // The signature covers method, host and path with its query, so it is made from the same
        // path string as the URL.
        req.Header = sign("POST", path);
        io::StringReader src(body);
        // The request holds only a pointer, so src has to live until the answer has been read.
        req.Body = &src;
        req.ContentLength = int64_t(body.size());
        auto resp = c.Do(Context::Background(), std::move(req));
        if (!resp.ok() || resp->StatusCode != 200) return -1;
        auto all = io::ReadAll(*resp->Body);
        if (!all.ok()) return -1;
        // The Records message carries "<count>\n": the only run of digits
        // before a newline in the stream's text parts.
        const std::string text(all->begin(), all->end());
        // In the event stream a header is its name, a type byte (7 for a string), a two-byte
        // length and the value. The name takes 11 bytes, so the value starts at 11 + 1 + 2 = 14.
        size_t at = text.find(":event-type\x07");
        while (at != std::string::npos) {
            if (text.compare(at + 14, 7, "Records") == 0) {
                size_t start = at + 14 + 7;
                size_t nl = text.find('\n', start);
                if (nl == std::string::npos) return -1;
                int64_t n = 0;
                // Parsing starts right behind the header value, so it needs this header to be the
                // last before the payload. Without a digit there, n stays 0.
                std::from_chars(text.data() + start, text.data() + nl, n);
                return n;
            }
            at = text.find(":event-type\x07", at + 1);
        }
        return -1;
    }

    // The bare loop: the object's rows split at commas, the third field compared.
    int64_t bareCount() {
        auto gr = set->xl.GetObjectNInfo(Context::Background(), "bucket", "rows.csv", nullptr, {},
                                         LockType::readLock, {});
        if (!gr.ok()) return -1;
        // Kept between calls, so the allocation is not paid again in each iteration.
        thread_local std::vector<uint8_t> buf(kReadBuffer);
        // Holds the start of a row cut by the end of a read. If one read ends in "5,customer-5,61"
        // and the next begins with "2345,", the joined row has the value 612345.
        std::string carry;
        int64_t count = 0;
        // Every field of the row is found (quotes kept as they are); the third is compared.
        std::vector<std::string_view> fields;
        auto row = [&](const char* p, const char* end) {
            // The views point into the buffer or carry and are valid only during this call;
            // clearing keeps the vector's capacity for the next row.
            fields.clear();
            const char* start = p;
            for (; p < end; ++p) {
                if (*p == ',') {
                    fields.emplace_back(start, size_t(p - start));
                    start = p + 1;
                }
            }
            // The last field has no comma behind it.
            fields.emplace_back(start, size_t(end - start));
            if (fields.size() < 3) return;
            int64_t v = 0;
            std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), v);
            if (v > kBound) ++count;
        };
        for (;;) {
            io::ReadResult r = (*gr)->Read(buf);
            const char* p = reinterpret_cast<const char*>(buf.data());
            const char* end = p + r.n;
            while (p < end) {
                auto* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
                if (!nl) {
                    carry.append(p, end);
                    break;
                }
                if (!carry.empty()) {
                    carry.append(p, nl);
                    row(carry.data(), carry.data() + carry.size());
                    carry.clear();
                } else {
                    row(p, nl);
                }
                p = nl + 1;
            }
            // Checked after the bytes are used, because a read may deliver data together with its
            // end-of-file error. Carry is empty by then, as the object ends in a newline.
            if (r.err) break;
        }
        ignoreError((*gr)->Close(), "read over");
        return count;
    }

    std::string root;
    std::unique_ptr<bench::BenchSet> set;
    auth::Credentials owner;
    http::Router router;
    // Declared after router and set, so it is also destroyed before them.
    std::unique_ptr<http::SimpleServer> server;
    std::string addr;
    int64_t size = 0;
    int64_t matching = 0;
};

// Built on the first call and then shared; both benchmarks call it ahead of their timed loop, so
// the upload is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SelectCountWhere256MiB(benchmark::State& state) {
    auto& f = fixture();
    http::Client client;
    for (auto _ : state) {
        int64_t n = f.httpSelect(client);
        if (n != f.matching) state.SkipWithError(("select counted " + std::to_string(n)).c_str());
    }
    // Counts the CSV bytes scanned, not the few bytes of the answer, so both rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * f.size);
}

void BM_BareSplitCount256MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        int64_t n = f.bareCount();
        if (n != f.matching) state.SkipWithError(("bare loop counted " + std::to_string(n)).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.size);
}

// Wall time is used because the server works on other threads, which the CPU time of the waiting
// benchmark thread would leave out.
BENCHMARK(BM_SelectCountWhere256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_BareSplitCount256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
}  // namespace vorex
