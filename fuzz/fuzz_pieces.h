// A stream over the harness input that hands out at most `chunk` bytes per
// read, so that readers meet every way their input can be split.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"

namespace vorex::fuzz {

class pieces final : public io::ReadCloser {
public:
    pieces(std::string d, size_t chunk) : d_(std::move(d)), chunk_(chunk) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (pos_ >= d_.size()) return {0, io::ErrEOF};
        size_t n = std::min({p.size(), chunk_, d_.size() - pos_});
        std::memcpy(p.data(), d_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    Error Close() override { return {}; }

private:
    std::string d_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace vorex::fuzz
