// Storage classes: the text form "EC:<parity>" of a class, its parser, the
// parity rules of a set's drive count, and the "storageclass" section of the
// configuration record.
//
// The parity rules depend on the erasure layout (erasure mode and drives per
// set), which the caller passes: reading a stored section only parses it, and
// whoever reads a configuration checks the parities against its own layout.
//
// Thread safety: pure functions and plain records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cmd/util/server_values.h"
#include "pkg/quick/record.h"

namespace vorex {

// The erasure layout the parity rules are judged against.
struct erasureLayout {
    bool erasureMode = false;
    int setDriveCount = 0;
};

// "EC:3"; the empty text for an unset class (empty scheme or parity 0).
std::string storageClassText(const storageClass& sc);

// "EC:<integer>". Errors are start-up errors ("Invalid storage class value"
// with the messages "Too many sections in ...", "Too few sections in ...",
// "Unsupported scheme ... Supported scheme is EC", or the integer parser's
// text as detail). No range check here.
Result<storageClass> parseStorageClass(std::string_view text);

// The parity rules, first match wins: both 0 is valid; outside erasure mode
// any class is refused; parity 1, parity above half the set, and a standard
// parity below the reduced-redundancy one are refused with their texts.
Error validateParity(int ssParity, int rrsParity, const erasureLayout& layout);

// The storage-class names a request may give: "STANDARD" and "REDUCED_REDUNDANCY".
inline constexpr std::string_view standardStorageClassName = "STANDARD";
inline constexpr std::string_view reducedRedundancyStorageClassName = "REDUCED_REDUNDANCY";
inline bool isValidStorageClassMeta(std::string_view sc) {
    return sc == standardStorageClassName || sc == reducedRedundancyStorageClassName;
}

struct storageClassConfig {
    storageClass Standard;
    storageClass RRS;

    static constexpr auto quickRecord() {
        return quick::Record<storageClassConfig>("storageClassConfig",
                                                 quick::Field("Standard", "standard", &storageClassConfig::Standard),
                                                 quick::Field("RRS", "rrs", &storageClassConfig::RRS));
    }
};

}  // namespace vorex

namespace vorex::quick {

// The text form; the empty text reads as unset.
template <>
struct Codec<storageClass> {
    static void Encode(const storageClass& sc, Value& out, Naming) { out = Value::String(storageClassText(sc)); }
    static Error Decode(const Value& v, storageClass& out, Naming n, std::string_view where);
    static bool Equal(const storageClass& a, const storageClass& b) {
        return a.Scheme == b.Scheme && a.Parity == b.Parity;
    }
    static std::string TypeName() { return "storageClass"; }
};

}  // namespace vorex::quick
