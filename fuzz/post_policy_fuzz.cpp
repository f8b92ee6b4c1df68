// A browser form's policy document, parsed and then checked against a form
// whose fields come from the same input. The first byte splits the input.
// A form that passes has every field named by a condition (or exempt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/api/post_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = data[0] % (in.size() + 1);
    auto form = vorex::parsePostPolicyForm(in.substr(0, cut));
    if (!form.ok()) return 0;
    for (const auto& [name, conds] : form->Conditions.Policies) {
        for (const auto& cond : conds) {
            if (cond.Operator != "eq" && cond.Operator != "starts-with") std::abort();
        }
    }
    // The rest: "name=value" lines as form fields.
    vorex::http::Header fields;
    std::string rest = in.substr(cut);
    for (size_t at = 0; at < rest.size();) {
        size_t nl = rest.find('\n', at);
        if (nl == std::string::npos) nl = rest.size();
        const std::string line = rest.substr(at, nl - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields.Add(vorex::http::CanonicalHeaderKey(line.substr(0, eq)), line.substr(eq + 1));
        at = nl + 1;
    }
    vorex::Error err = vorex::checkPostPolicy(fields, *form, vorex::Time::FromUnix(1700000000));
    if (err && err.Message().rfind("Invalid according to Policy: ", 0) != 0) std::abort();
    if (err) return 0;
    // A form that passes has no field the policy leaves unnamed, but for the
    // exempt ones.
    for (const auto& f : fields) {
        static const char* exempt[] = {"File", "Policy", "X-Amz-Signature", "Signature", "Awsaccesskeyid", "Bucket"};
        bool free = f.Key.rfind("X-Ignore-", 0) == 0;
        for (const char* e : exempt) free = free || f.Key == e;
        if (free) continue;
        bool named = false;
        for (const auto& [name, conds] : form->Conditions.Policies) {
            named = named || (!name.empty() && name[0] == '$' &&
                              vorex::http::CanonicalHeaderKey(name.substr(1)) == f.Key);
        }
        if (!named) std::abort();
    }
    return 0;
}
