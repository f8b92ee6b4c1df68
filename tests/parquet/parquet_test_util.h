// Test fixtures of the Parquet reader: a file in memory served through the
// ranged-read callback, which records every call and every stream still
// open, and the rows the test files were written with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "parquet/reader.h"

namespace vorex::parquet::testing {

inline std::string testdataPath(const std::string& name) {
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    return std::string(env ? env : ".") + "/tests/parquet/testdata/" + name;
}

inline std::vector<uint8_t> readTestFile(const std::string& name) {
    auto s = io::ReadWholeFile(testdataPath(name));
    EXPECT_TRUE(s.ok()) << name << ": " << s.err().Message();
    if (!s.ok()) return {};
    return std::vector<uint8_t>(s->begin(), s->end());
}

// A file held in memory, read by ranges as an object would be.
class MemoryFile {
public:
    explicit MemoryFile(std::vector<uint8_t> data) : data_(std::make_shared<std::vector<uint8_t>>(std::move(data))) {}

    GetReaderFunc Func() {
        return [this](int64_t offset, int64_t length) -> Result<std::unique_ptr<io::ReadCloser>> {
            calls.emplace_back(offset, length);
            if (failAt && calls.size() == *failAt) return Error::New("range refused");
            auto size = static_cast<int64_t>(data_->size());
            int64_t start = offset < 0 ? size + offset : offset;
            if (start < 0 || start > size) return Error::New("invalid range");
            int64_t n = length < 0 ? size - start : std::min(length, size - start);
            ++*open_;
            return std::unique_ptr<io::ReadCloser>(
                new Slice(std::span<const uint8_t>(data_->data() + start, static_cast<size_t>(n)), open_));
        };
    }
    std::vector<uint8_t>& Data() { return *data_; }
    int Open() const { return *open_; }

    std::vector<std::pair<int64_t, int64_t>> calls;
    // The call (from 1) that the callback refuses.
    std::optional<size_t> failAt;

private:
    class Slice final : public io::ReadCloser {
    public:
        Slice(std::span<const uint8_t> bytes, std::shared_ptr<int> open) : r_(bytes), open_(std::move(open)) {}
        ~Slice() override {
            if (!closed_) ADD_FAILURE() << "stream destroyed without Close";
        }
        io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
        Error Close() override {
            if (!closed_) --*open_;
            closed_ = true;
            return {};
        }

    private:
        io::BytesReader r_;
        std::shared_ptr<int> open_;
        bool closed_ = false;
    };

    std::shared_ptr<std::vector<uint8_t>> data_;
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

// The columns of row i of the test files (see testdata/writer/make_testdata.mjs).
struct SampleRow {
    int32_t id;
    std::optional<std::string> name;
    std::optional<double> price;
    float ratio;
    std::optional<bool> flag;
    int64_t big;
    std::string code;
};

inline SampleRow sampleRow(int i) {
    static const char* names[] = {"alpha", "beta", "gamma"};
    SampleRow r;
    r.id = i + 1;
    if (i % 4 != 1) r.name = std::string(names[i % 3]) + (i >= 3 ? std::to_string(i) : "");
    if (i % 5 != 4) r.price = i * 1.5;
    r.ratio = static_cast<float>(0.1 * (i + 1));
    if (i % 3 != 2) r.flag = i % 2 == 0;
    r.big = int64_t{i} * 10000000000 - 3;
    r.code = {static_cast<char>(0x41 + i % 26), static_cast<char>(0x30 + i % 10), 'z'};
    return r;
}

// Reads every row; fails the test on a read error.
inline std::vector<Record> readAll(Reader& r, size_t max = 100000) {
    std::vector<Record> rows;
    for (size_t i = 0; i < max; ++i) {
        auto rec = r.Read();
        if (!rec.ok()) {
            EXPECT_EQ(rec.err(), io::ErrEOF) << rec.err().Message();
            break;
        }
        rows.push_back(std::move(*rec));
    }
    return rows;
}

}  // namespace vorex::parquet::testing
