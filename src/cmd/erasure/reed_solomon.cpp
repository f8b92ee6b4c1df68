/*
 * Computes Reed-Solomon parity and rebuilds lost data shards with ISA-L's GF(2^8) routines. One
 * coder per data/parity pair is built on first request and then shared by every caller. Building
 * it derives a matrix whose top square is the identity and expands the parity rows into
 * multiplication tables, which encoding applies to the data shards. Rebuilding runs the same
 * kernel with tables from an inverted submatrix, picked by which shards are present. Those decode
 * tables are cached per coder under a mutex, the only state that changes after construction.
 */
#include "cmd/erasure/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace vorex {

namespace {

// r to the power c in the field; 0^0 is 1, as the Vandermonde rows need.
uint8_t gfPow(uint8_t r, int c) {
    uint8_t v = 1;
    for (int i = 0; i < c; i++) v = gf_mul(v, r);
    return v;
}

// a (rows x n) times b (n x cols), both row by row.
std::vector<uint8_t> gfMatMul(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int rows, int n,
                              int cols) {
    std::vector<uint8_t> out(size_t(rows) * size_t(cols), 0);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            uint8_t acc = 0;
            // Addition in the field is XOR, so the sum stays within a byte.
            for (int k = 0; k < n; k++) acc ^= gf_mul(a[size_t(r) * n + k], b[size_t(k) * cols + c]);
            out[size_t(r) * cols + c] = acc;
        }
    return out;
}

// The systematic encoding matrix: Vandermonde times the inverse of its top square.
std::vector<uint8_t> buildMatrix(int data, int parity) {
    const int total = data + parity;
    std::vector<uint8_t> vm(size_t(total) * data);
    // Row r evaluates at the point r, and the cast keeps the points distinct only while total is
    // at most 256.
    for (int r = 0; r < total; r++)
        for (int c = 0; c < data; c++) vm[size_t(r) * data + c] = gfPow(uint8_t(r), c);
    // The inversion overwrites its input, so it gets a copy; vm is still needed whole for the
    // product.
    std::vector<uint8_t> top(vm.begin(), vm.begin() + ptrdiff_t(data) * data);
    std::vector<uint8_t> inv(top.size());
    // Distinct evaluation points make every square of Vandermonde rows invertible.
    if (gf_invert_matrix(top.data(), inv.data(), data) != 0) std::abort();
    return gfMatMul(vm, inv, total, data, data);
}

using CodeKey = std::pair<int, int>;

std::mutex codesMu;
std::map<CodeKey, std::shared_ptr<const ReedSolomon>>* codes = nullptr;  // guarded by codesMu; made on first use

// Enough for every pattern of one or two lost drives of a 16-drive set.
constexpr size_t maxDecodeTables = 160;

}  // namespace

struct ReedSolomon::DecodeTables {
    std::vector<int> sources;  // the first `data` present shards, in order
    std::vector<int> targets;  // the absent data shards, in order
    std::vector<uint8_t> tables;
};

struct ReedSolomon::DecodeCache {
    std::mutex mu;
    std::map<std::vector<bool>, std::shared_ptr<const DecodeTables>> byPresent;  // guarded by mu
    std::deque<std::vector<bool>> order;                                        // guarded by mu; oldest first
};

ReedSolomon::ReedSolomon(int data, int parity)
    : data_(data), parity_(parity), matrix_(buildMatrix(data, parity)), decodeCache_(std::make_unique<DecodeCache>()) {
    // ISA-L expands each coefficient to 32 bytes: 4 data and 2 parity shards take 32 * 4 * 2 = 256
    // bytes.
    parityTables_.resize(size_t(32) * data * parity);
    ec_init_tables(data, parity, matrix_.data() + size_t(data) * data, parityTables_.data());
}

ReedSolomon::~ReedSolomon() = default;

Result<std::shared_ptr<const ReedSolomon>> ReedSolomon::New(int data, int parity) {
    if (data < 1 || parity < 1) return errInvalidShardCount;
    if (data + parity > maxTotalShards) return errMaxShardCount;
    // Held while the coder is built, so concurrent first calls for one pair build it once. If
    // building throws, the slot stays null and the next call tries again.
    std::lock_guard<std::mutex> l(codesMu);
    if (!codes) codes = new std::map<CodeKey, std::shared_ptr<const ReedSolomon>>();
    auto& slot = (*codes)[{data, parity}];
    if (!slot) slot = std::shared_ptr<const ReedSolomon>(new ReedSolomon(data, parity));
    return slot;
}

void ReedSolomon::EncodeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
                               size_t len) const {
    if (len == 0) return;
    ec_encode_data(int(len), data_, parity_, const_cast<uint8_t*>(parityTables_.data()),
                   const_cast<uint8_t**>(data.data()), const_cast<uint8_t**>(parity.data()));
}

// Needs at least data_ present shards, which ReconstructData checks first. The lock is released
// during the inversion, so two tasks may build the same tables; the first to insert wins and both
// return that entry.
std::shared_ptr<const ReedSolomon::DecodeTables> ReedSolomon::decodeTables(const std::vector<bool>& present) const {
    {
        std::lock_guard<std::mutex> l(decodeCache_->mu);
        auto it = decodeCache_->byPresent.find(present);
        if (it != decodeCache_->byPresent.end()) return it->second;
    }
    auto t = std::make_shared<DecodeTables>();
    // With 4 data and 2 parity shards and shard 1 lost, sources become 0, 2, 3, 4 and targets 1.
    for (int i = 0; i < TotalShards() && int(t->sources.size()) < data_; i++)
        if (present[size_t(i)]) t->sources.push_back(i);
    for (int i = 0; i < data_; i++)
        if (!present[size_t(i)]) t->targets.push_back(i);
    // The rows of the present shards, inverted, map them back to the data.
    std::vector<uint8_t> sub(size_t(data_) * data_);
    for (int j = 0; j < data_; j++)
        std::copy_n(matrix_.begin() + ptrdiff_t(t->sources[size_t(j)]) * data_, data_,
                    sub.begin() + ptrdiff_t(j) * data_);
    std::vector<uint8_t> inv(sub.size());
    if (gf_invert_matrix(sub.data(), inv.data(), data_) != 0) std::abort();  // any `data` rows are independent
    std::vector<uint8_t> rows;
    rows.reserve(t->targets.size() * size_t(data_));
    // Row m of the inverse gives data shard m from the sources, so only the rows of absent shards
    // are kept.
    for (int m : t->targets)
        rows.insert(rows.end(), inv.begin() + ptrdiff_t(m) * data_, inv.begin() + ptrdiff_t(m + 1) * data_);
    t->tables.resize(size_t(32) * data_ * t->targets.size());
    ec_init_tables(data_, int(t->targets.size()), rows.data(), t->tables.data());

    std::lock_guard<std::mutex> l(decodeCache_->mu);
    auto [it, inserted] = decodeCache_->byPresent.emplace(present, t);
    if (inserted) {
        decodeCache_->order.push_back(present);
        // Eviction goes by insertion age; a hit does not renew an entry. A caller still using
        // evicted tables keeps them alive through its shared_ptr.
        if (decodeCache_->order.size() > maxDecodeTables) {
            decodeCache_->byPresent.erase(decodeCache_->order.front());
            decodeCache_->order.pop_front();
        }
    }
    return it->second;
}

Error ReedSolomon::ReconstructData(std::span<uint8_t* const> shards, const std::vector<bool>& present,
                                   size_t len) const {
    if (int(shards.size()) < TotalShards() || int(present.size()) < TotalShards()) return errTooFewShards;
    int have = 0;
    bool dataMissing = false;
    for (int i = 0; i < TotalShards(); i++) {
        if (present[size_t(i)]) have++;
        else if (i < data_) dataMissing = true;
    }
    if (have < data_) return errTooFewShards;
    // Absent parity alone is not an error and is left absent.
    if (!dataMissing || len == 0) return {};
    // Trimmed to the shard count, so a longer list maps to the same cache entry.
    std::vector<bool> key(present.begin(), present.begin() + TotalShards());
    auto t = decodeTables(key);
    std::vector<uint8_t*> src(t->sources.size()), dst(t->targets.size());
    // The sources must follow the column order of the tables. Each absent data shard's pointer
    // must already lead to len writable bytes, as the result goes there.
    for (size_t j = 0; j < src.size(); j++) src[j] = shards[size_t(t->sources[j])];
    for (size_t j = 0; j < dst.size(); j++) dst[j] = shards[size_t(t->targets[j])];
    ec_encode_data(int(len), data_, int(dst.size()), const_cast<uint8_t*>(t->tables.data()), src.data(), dst.data());
    return {};
}

}  // namespace vorex
