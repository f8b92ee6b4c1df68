// Bucket policy texts read into the canned-policy model: a remote cluster's
// answer, or a stored policy. Any text either decodes or is refused; a
// decoded document writes back to a text that decodes to the same written
// form, and every canned operation on it terminates without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "s3client/pkg/policy/bucket_policy.h"

namespace {

using namespace vorex;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    clientpolicy::BucketAccessPolicy doc;
    doc.Version = "2012-10-17";
    if (doc.UnmarshalJSON(text)) return 0;
    const std::string written = doc.MarshalJSON();
    clientpolicy::BucketAccessPolicy again;
    check(!again.UnmarshalJSON(written));
    check(again.MarshalJSON() == written);

    for (const std::string prefix : {"", "photos/"}) {
        (void)clientpolicy::GetPolicy(doc.Statements, "b", prefix);
        (void)clientpolicy::GetPolicies(doc.Statements, "b", prefix);
        for (const char* p : {"none", "readonly", "writeonly", "readwrite"}) {
            auto changed = clientpolicy::SetPolicy(doc.Statements, p, "b", prefix);
            // A canned policy set on the prefix is the one it then has,
            // unless a statement outside the scheme (a Deny, a condition)
            // decides otherwise; it always reads as one of the four.
            check(clientpolicy::IsValidBucketPolicy(clientpolicy::GetPolicy(changed, "b", prefix)));
        }
    }
    return 0;
}
