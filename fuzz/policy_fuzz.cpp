// Bucket and identity policies written by clients and operators: any text
// either reads as a policy or is refused. A policy that reads must write
// back to a text that reads as the same policy, with the same written form
// and the same answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace {

using namespace vorex;

// Traps in every build, whereas an assert would vanish under NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Built on the first call and fixed from then on, so answers differ between inputs through the
// policy alone.
const condition::ConditionValues& requestValues() {
    static const condition::ConditionValues values{
        {"SourceIp", {"10.1.2.3"}},  {"SecureTransport", {"true"}}, {"username", {"alice"}},
        {"userid", {"alice"}},       {"principaltype", {"User"}},   {"Prefix", {"home/alice/"}},
        {"X-Amz-Copy-Source", {"/mybucket/obj"}},
    };
    return values;
}

// Args is named by the caller and Action is deduced, which lets one helper serve both policy
// packages. Account, bucket and condition values are the same in each question.
template <class Args, class Action>
Args question(Action action, std::string object, bool owner) {
    Args a;
    a.AccountName = "alice";
    a.Action = std::move(action);
    a.BucketName = "mybucket";
    a.ConditionValues = requestValues();
    a.IsOwner = owner;
    a.ObjectName = std::move(object);
    return a;
}

// Compares the policy with its reread copy in three ways: by equality, by written text and by the
// answer to each question. The text comparison also catches a form that changes on every write,
// which equality alone could miss. UnmarshalJSON returns an error, so a false result means
// success.
template <class P, class ArgsList>
void roundTrip(const P& p, const ArgsList& questions) {
    Result<std::string> written = p.MarshalJSON();
    check(written.ok());
    P back;
    check(!back.UnmarshalJSON(*written));
    check(back == p);
    Result<std::string> rewritten = back.MarshalJSON();
    check(rewritten.ok() && *rewritten == *written);
    for (const auto& q : questions) check(back.IsAllowed(q) == p.IsAllowed(q));
}

void bucketPolicy(std::string_view text) {
    // The questions cover a plain object, a name with dot segments, a bucket action with an empty
    // object name, and a request by the owner.
    static const policy::Args questions[] = {
        question<policy::Args>(policy::GetObjectAction, "home/alice/x", false),
        question<policy::Args>(policy::PutObjectAction, "a/../b", false),
        question<policy::Args>(policy::ListBucketAction, "", false),
        question<policy::Args>(policy::DeleteObjectAction, "x", true),
    };
    policy::ParsedPolicy parsed = policy::ParseConfig(text, "mybucket");
    if (parsed.policy) roundTrip(*parsed.policy, questions);
    // Unmarshalling directly gives a round trip that does not depend on ParseConfig returning a
    // policy.
    policy::Policy lenient;
    if (!lenient.UnmarshalJSON(text)) {
        (void)lenient.Validate("mybucket");
        roundTrip(lenient, questions);
    }
}

void identityPolicy(std::string_view text) {
    static const iampolicy::Args questions[] = {
        question<iampolicy::Args>(iampolicy::GetObjectAction, "home/alice/x", false),
        question<iampolicy::Args>(iampolicy::PutObjectAction, "a/../b", false),
        question<iampolicy::Args>(iampolicy::ListBucketAction, "", false),
        question<iampolicy::Args>(iampolicy::DeleteObjectAction, "x", true),
    };
    // No bucket name is passed, unlike for a bucket policy; the two reading paths are otherwise
    // tried in the same way.
    iampolicy::ParsedPolicy parsed = iampolicy::ParseConfig(text);
    if (parsed.policy) roundTrip(*parsed.policy, questions);
    iampolicy::Policy lenient;
    if (!lenient.UnmarshalJSON(text)) roundTrip(lenient, questions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Both readers get the same text, so one input can exercise either grammar without a selector
    // byte.
    bucketPolicy(text);
    identityPolicy(text);
    return 0;
}
