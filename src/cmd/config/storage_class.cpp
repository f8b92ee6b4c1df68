#include "cmd/config/storage_class.h"

#include <charconv>
#include <vector>

#include "base/strings.h"
#include "cmd/util/ui_errors.h"
#include "console/format.h"

namespace vorex {
std::string storageClassText(const storageClass& sc) {
    if (sc.Scheme.empty() || sc.Parity == 0) return "";
    return sc.Scheme + ":" + std::to_string(sc.Parity);
}

Result<storageClass> parseStorageClass(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t i = text.find(':', start);
        parts.push_back(text.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
        if (i == std::string_view::npos) break;
        start = i + 1;
    }
    if (parts.size() > 2) return uiErrStorageClassValue().Msg("Too many sections in " + std::string(text));
    if (parts.size() < 2) return uiErrStorageClassValue().Msg("Too few sections in " + std::string(text));
    if (parts[0] != "EC") {
        return uiErrStorageClassValue().Msg("Unsupported scheme " + std::string(parts[0]) +
                                              ". Supported scheme is EC");
    }
    std::string_view num = parts[1];
    int parity = 0;
    const char* b = num.data();
    const char* e = num.data() + num.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, parity);
    if (b == e || ec != std::errc() || p != e) {
        std::string why = ec == std::errc::result_out_of_range ? "is out of range" : "is not an integer";
        return uiErrStorageClassValue(Error::New("parity " + quote(num) + " " + why));
    }
    return storageClass{"EC", parity};
}

Error validateParity(int ssParity, int rrsParity, const erasureLayout& layout) {
    if (ssParity == 0 && rrsParity == 0) return {};
    if (!layout.erasureMode) return Error::New("Setting storage class only allowed for erasure coding mode");
    // A negative parity would give more data drives than the set has.
    if (ssParity == 1 || ssParity < 0) {
        return Error::New(console::Sprintf("Standard storage class parity %d should be greater than or equal to %d",
                                           {ssParity, 2}));
    }
    if (rrsParity == 1 || rrsParity < 0) {
        return Error::New(console::Sprintf(
            "Reduced redundancy storage class parity %d should be greater than or equal to %d", {rrsParity, 2}));
    }
    const int half = layout.setDriveCount / 2;
    if (ssParity > half) {
        return Error::New(console::Sprintf("Standard storage class parity %d should be less than or equal to %d",
                                           {ssParity, half}));
    }
    if (rrsParity > half) {
        return Error::New(console::Sprintf(
            "Reduced redundancy storage class parity %d should be less than  or equal to %d", {rrsParity, half}));
    }
    if (ssParity > 0 && rrsParity > 0 && ssParity < rrsParity) {
        return Error::New(console::Sprintf("Standard storage class parity disks %d should be greater than or equal to "
                                           "Reduced redundancy storage class parity disks %d",
                                           {ssParity, rrsParity}));
    }
    return {};
}

}  // namespace vorex

namespace vorex::quick {

Error Codec<storageClass>::Decode(const Value& v, storageClass& out, Naming n, std::string_view where) {
    if (v.kind == Value::Kind::Null) return {};
    std::string text;
    if (Error err = decodeString(v, text, n, where)) return err;
    if (text.empty()) return {};
    auto sc = parseStorageClass(text);
    if (!sc.ok()) return sc.err();
    // "EC:0" is an unset class and reads as one, so that it is written back
    // as the empty text and compares equal to it.
    out = sc->Parity == 0 ? storageClass{} : *sc;
    return {};
}

}  // namespace vorex::quick
