/*
 * Computes a rotation of 1..n from a key and applies such a distribution to lists with one entry
 * per drive slot. Drives and metadata records go through the same template, so lists shuffled with
 * one distribution stay aligned with each other.
 */
#include "cmd/erasure/xl_drive_order.h"

#include <zlib.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vorex {

// With n = 4 and a checksum that leaves start = 2, the loop gives 4, 1, 2, 3.
std::vector<int> hashOrder(std::string_view key, int cardinality) {
    if (cardinality <= 0) return {};
    auto crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
    const auto n = static_cast<uint32_t>(cardinality);
    const uint32_t start = crc % n;
    std::vector<int> nums(cardinality);
    for (uint32_t i = 1; i <= n; i++) {
        nums[i - 1] = static_cast<int>(1 + ((start + i) % n));
    }
    return nums;
}

namespace {

// Copies the entries of an lvalue list and moves those of an rvalue one.
template <class List>
std::remove_cvref_t<List> shuffleByDistribution(List&& in, const std::vector<int>& distribution) {
    if (distribution.empty()) return std::forward<List>(in);
    std::remove_cvref_t<List> out(in.size());
    for (size_t i = 0; i < in.size() && i < distribution.size(); i++) {
        // Distributions count from 1, positions from 0: under 4, 1, 2, 3 the entry of slot 0 lands
        // at position 3 and that of slot 1 at position 0.
        const int pos = distribution[i] - 1;
        // A distribution read from a damaged xl.json must not write outside the list.
        if (pos < 0 || static_cast<size_t>(pos) >= out.size()) continue;
        if constexpr (std::is_rvalue_reference_v<List&&>) {
            out[pos] = std::move(in[i]);
        } else {
            out[pos] = in[i];
        }
    }
    return out;
}

}  // namespace

StorageDisks shuffleDisks(const StorageDisks& disks, const std::vector<int>& distribution) {
    return shuffleByDistribution(disks, distribution);
}

std::vector<xlMetaV1> shufflePartsMetadata(const std::vector<xlMetaV1>& partsMetadata,
                                           const std::vector<int>& distribution) {
    return shuffleByDistribution(partsMetadata, distribution);
}

// `partsMetadata` has a name and so is an lvalue here; without std::move the copying branch would
// be chosen.
std::vector<xlMetaV1> shufflePartsMetadata(std::vector<xlMetaV1>&& partsMetadata,
                                           const std::vector<int>& distribution) {
    return shuffleByDistribution(std::move(partsMetadata), distribution);
}

}  // namespace vorex
