// Shared by the harnesses that read several texts from one input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorex::fuzz {

// The input cut at newlines into `n` texts; missing ones are empty and
// whatever follows the n-th newline is dropped.
inline std::vector<std::string> fields(const uint8_t* data, size_t size, size_t n) {
    std::vector<std::string> out(n);
    size_t f = 0;
    for (size_t i = 0; i < size && f < n; i++) {
        if (data[i] == '\n') {
            f++;
        } else {
            out[f] += static_cast<char>(data[i]);
        }
    }
    return out;
}

}  // namespace vorex::fuzz
