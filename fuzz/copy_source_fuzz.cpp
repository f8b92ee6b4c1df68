// The copy request's own texts: "X-Amz-Copy-Source" and
// "X-Amz-Copy-Source-Range". The first byte splits the input between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http/handler.h"
#include "cmd/object/object_copy.h"

// Feeds one part of the input to each header parser and aborts when an accepted text yields
// unusable fields, or a refused range carries an error other than errInvalidRange.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The + 1 lets either part be empty and avoids a zero divisor; byte 7 before five bytes cuts
    // at 7 % 6 = 1.
    const size_t cut = data[0] % (in.size() + 1);
    const std::string source = in.substr(0, cut), range = in.substr(cut);

    vorex::http::Request r;
    r.Header.Set("X-Amz-Copy-Source", source);
    vorex::copySource cs = vorex::parseCopySource(r);
    if (cs.code == vorex::ErrNone && (cs.bucket.empty() || cs.object.empty())) std::abort();

    auto rs = vorex::parseCopyPartRangeSpec(range);
    // Start equal to End passes, as a one-byte range.
    if (rs.ok() && (rs->IsSuffixLength || rs->Start < 0 || rs->End < rs->Start)) std::abort();
    if (!rs.ok() && !vorex::Is(rs.err(), vorex::errInvalidRange)) std::abort();
    return 0;
}
