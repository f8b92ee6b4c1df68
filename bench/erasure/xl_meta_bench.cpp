// Reading an object's metadata from a 16-drive set: decoding 16 copies of
// a 10-part xl.json and choosing the copy in quorum (common modification
// time, then getXLMetaInQuorum), beside nlohmann's bare parse of the same 16
// documents into its own tree in the same run.
//
// The goal is a ratio of at least 0.5: compare items_per_second of
// BM_DecodeAndQuorum16 with BM_NlohmannParse16 (one item = one set of 16).
//
// The decode alone, one pass beside the decoding through the library's
// document: BM_Decode16 with BM_DecodeDocument16, and for the copy of a
// small single-part object with metadata (as a GET reads on every drive)
// BM_DecodeSmall with BM_DecodeSmallDocument (one item = one copy).
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/process_init.h"

namespace vorex {
namespace {

constexpr int kDrives = 16;
constexpr int kParts = 10;

// The copies differ, as on real drives, in the index and the checksums.
std::vector<std::string> makeCopies() {
    processInitForTests();
    std::vector<std::string> docs;
    for (int d = 0; d < kDrives; d++) {
        xlMetaV1 m = newXLMetaV1("photos/2026/12/holiday-album/IMG_0001.jpg", 8, 8);
        m.Erasure.Index = d + 1;
        m.Stat.Size = int64_t{kParts} * 5 * 1024 * 1024;
        m.Stat.ModTime = Time::Date(2026, 12, 15, 10, 23, 51, 123456789);
        m.Meta = {{"content-type", "image/jpeg"},
                  {"etag", "0f343b0931126a20f133d67c2b018a3b-10"},
                  {"x-amz-meta-camera", "model 7"},
                  {"x-amz-storage-class", "STANDARD"}};
        for (int p = 1; p <= kParts; p++) {
            const std::string name = "part." + std::to_string(p);
            m.AddObjectPart(p, name, "0f343b0931126a20f133d67c2b018a3b", 5 * 1024 * 1024, 5 * 1024 * 1024);
            auto sum = SHA256Sum(name + std::to_string(d));
            m.Erasure.AddChecksumInfo({name, BitrotHighwayHash256, {sum.begin(), sum.end()}});
        }
        docs.push_back(xlMetaV1MarshalJSON(m));
    }
    return docs;
}

const std::vector<std::string>& copies() {
    static const std::vector<std::string> docs = makeCopies();
    return docs;
}

void BM_DecodeAndQuorum16(benchmark::State& state) {
    const auto& docs = copies();
    for (auto _ : state) {
        std::vector<xlMetaV1> metas(docs.size());
        std::vector<Error> errs(docs.size());
        for (size_t i = 0; i < docs.size(); i++) {
            auto m = xlMetaV1UnmarshalJSON(AsBytes(docs[i]));
            if (m.ok()) {
                metas[i] = std::move(*m);
            } else {
                errs[i] = m.err();
            }
        }
        const Time modTime = commonTime(listObjectModtimes(metas, errs)).modTime;
        auto chosen = getXLMetaInQuorum(Context::Background(), metas, modTime, 8);
        if (!chosen.ok()) state.SkipWithError("no quorum");
        benchmark::DoNotOptimize(chosen);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndQuorum16);

const std::vector<std::string>& smallCopy() {
    static const std::vector<std::string> doc = [] {
        processInitForTests();
        xlMetaV1 m = newXLMetaV1("bench/object-000123", 2, 2);
        m.Erasure.Index = 3;
        m.Stat.Size = 4096;
        m.Stat.ModTime = Time::Date(2026, 12, 15, 10, 23, 51, 123456789);
        m.Meta = {{"content-type", "application/octet-stream"}, {"etag", "620f0b67a91f7f74151bc5be745b7110"}};
        m.AddObjectPart(1, "part.1", "", 4096, 4096);
        m.Erasure.AddChecksumInfo({"part.1", BitrotHighwayHash256S, {}});
        return std::vector<std::string>{xlMetaV1MarshalJSON(m)};
    }();
    return doc;
}

// One item: every document of the list decoded.
template <Result<xlMetaV1> (*decode)(std::span<const uint8_t>), const std::vector<std::string>& (*documents)()>
void decodeAll(benchmark::State& state) {
    const auto& docs = documents();
    for (auto _ : state) {
        for (const auto& d : docs) {
            auto m = decode(AsBytes(d));
            if (!m.ok()) state.SkipWithError("undecodable copy");
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(decodeAll<xlMetaV1UnmarshalJSON, copies>)->Name("BM_Decode16");
BENCHMARK(decodeAll<xlMetaV1UnmarshalJSONDocument, copies>)->Name("BM_DecodeDocument16");
BENCHMARK(decodeAll<xlMetaV1UnmarshalJSON, smallCopy>)->Name("BM_DecodeSmall");
BENCHMARK(decodeAll<xlMetaV1UnmarshalJSONDocument, smallCopy>)->Name("BM_DecodeSmallDocument");

void BM_NlohmannParse16(benchmark::State& state) {
    const auto& docs = copies();
    for (auto _ : state) {
        for (const auto& d : docs) {
            auto j = nlohmann::json::parse(d.begin(), d.end(), nullptr, false);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannParse16);

}  // namespace
}  // namespace vorex
