// Drive arguments with ranges: any text either fails cleanly or expands
// within the limits, each expanded argument made of its patterns' texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/ellipses/ellipses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view arg(reinterpret_cast<const char*>(data), size);
    auto patterns = vorex::ellipses::FindEllipsesPatterns(arg);
    if (!patterns.ok()) return 0;
    uint64_t combinations = 1;
    for (const auto& p : *patterns) {
        if (p.Seq.empty()) std::abort();
        combinations *= p.Seq.size();
    }
    if (combinations > vorex::ellipses::kMaxExpandedArgs) std::abort();
    auto expanded = patterns->Expand();
    if (expanded.size() != combinations) std::abort();
    size_t text = 0;
    for (const auto& parts : expanded) {
        if (parts.size() != patterns->size()) std::abort();
        for (const auto& s : parts) text += s.size();
    }
    if (text > vorex::ellipses::kMaxExpandedBytes) std::abort();
    return 0;
}
