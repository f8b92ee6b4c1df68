// Condition blocks of policies written by clients: any text either reads as
// a block or is refused. A block that reads must write back to a text that
// reads as a block with the same written form and the same answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/policy/condition/func.h"

namespace {

using namespace vorex::condition;

const ConditionValues& requestValues() {
    static const ConditionValues values{
        {"SourceIp", {"10.1.2.3"}},
        {"SecureTransport", {"true"}},
        {"username", {"alice"}},
        {"userid", {"alice"}},
        {"principaltype", {"User"}},
        {"UserAgent", {"fuzz/1.0"}},
        {"Prefix", {"home/alice/photos"}},
        {"X-Amz-Copy-Source", {"/mybucket/obj"}},
        {"X-Amz-Metadata-Directive", {"COPY"}},
        {"max-keys", {"10"}},
    };
    return values;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    ValueSet vs;
    if (!vs.UnmarshalJSON(text)) {
        vorex::Result<std::string> again = vs.MarshalJSON();
        check(again.ok());
        ValueSet back;
        check(!back.UnmarshalJSON(*again) && back == vs);
    }

    Functions fns;
    if (fns.UnmarshalJSON(text)) return 0;
    (void)fns.Evaluate(requestValues());
    (void)fns.Evaluate({});
    (void)fns.Keys();
    if (fns.empty()) return 0;

    vorex::Result<std::vector<uint8_t>> bytes = fns.GobEncode();
    check(bytes.ok());
    Functions back;
    check(!back.GobDecode(*bytes));
    // Two texts of one network are one value once written, so the written
    // forms, not the text forms, must agree.
    vorex::Result<std::string> written = fns.MarshalJSON(), rewritten = back.MarshalJSON();
    check(written.ok() && rewritten.ok() && *written == *rewritten);
    check(back.Evaluate(requestValues()) == fns.Evaluate(requestValues()));
    return 0;
}
