// Harness inputs made of several texts: the input split at NUL bytes into
// exactly `n` parts (missing ones empty, the last one holding the rest).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorex::fuzz {

inline std::vector<std::string> parts(std::string_view in, size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        size_t p = in.find('\0');
        if (p == std::string_view::npos) break;
        out.emplace_back(in.substr(0, p));
        in.remove_prefix(p + 1);
    }
    out.emplace_back(in);
    out.resize(n);
    return out;
}

}  // namespace vorex::fuzz
