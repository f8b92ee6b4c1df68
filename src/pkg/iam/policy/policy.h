// The identity policy document: the canned policies of the identity store
// and the session policies of temporary credentials. A near twin of the
// bucket policy document, not tied to any bucket.
//
// ParseConfig reads a document submitted by a client or operator strictly;
// UnmarshalJSON reads one back from storage, skipping undeclared members.
// Both apply every validity rule.
//
// Thread safety: a Policy is immutable once read, and so are the built-in
// canned policies; IsAllowed may run on any number of tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "pkg/iam/policy/statement.h"

namespace vorex::iampolicy {

struct Policy {
    policy::ID ID;
    std::string Version;
    std::vector<Statement> Statements;

    // Deny statements first (a match refuses, even the owner), then the
    // owner, then Allow statements; no match refuses.
    bool IsAllowed(const Args& args) const;
    bool IsEmpty() const { return Statements.empty(); }
    // Version, every statement, then no two overlapping statements.
    Error isValid() const;
    // isValid, then every statement's Validate.
    Error Validate() const;

    Result<std::string> MarshalJSON() const;
    Result<nlohmann::ordered_json> ToJSON() const;
    // The first JSON value of `text`, undeclared members skipped, then
    // isValid. On error the policy is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);
    static Result<Policy> FromJSON(const nlohmann::ordered_json& j, bool strict);

    friend bool operator==(const Policy&, const Policy&) = default;
};

// A parsed document and its error: a JSON or element error leaves `policy`
// empty, a failed Validate returns the decoded policy beside it. Any error
// means the document is refused.
struct ParsedPolicy {
    std::optional<Policy> policy;
    Error err;
};

// Reads the first JSON value of the reader's text strictly, then Validate.
ParsedPolicy ParseConfig(io::Reader& reader);
ParsedPolicy ParseConfig(std::string_view text);

// The built-in canned policies, each one Allow statement on every bucket
// and object: "readwrite" ("s3:*"), "readonly" ("s3:GetBucketLocation",
// "s3:GetObject") and "writeonly" ("s3:PutObject").
const Policy& ReadWrite();
const Policy& ReadOnly();
const Policy& WriteOnly();
// The three by name, in that order.
const std::vector<std::pair<std::string, Policy>>& DefaultPolicies();

}  // namespace vorex::iampolicy
