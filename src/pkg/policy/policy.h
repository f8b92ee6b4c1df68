// The bucket policy document: its statements, validity rules, JSON form,
// validation against the bucket it is attached to, and the evaluation of one
// authorisation question.
//
// A document submitted by a client is read with ParseConfig (strict: members
// the records do not declare are refused); one read back from storage with
// UnmarshalJSON, which skips such members. Both apply every validity rule.
//
// Thread safety: a Policy is immutable once read; IsAllowed and the writers
// only read it, from any number of tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "pkg/policy/args.h"
#include "pkg/policy/statement.h"

namespace vorex::policy {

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
    // isValid, then every statement's Validate against `bucket`.
    Error Validate(std::string_view bucket) const;

    // The document; the error of isValid or of any member. "ID" is left out
    // when empty, "Version" always written.
    Result<std::string> MarshalJSON() const;
    Result<nlohmann::ordered_json> ToJSON() const;
    // The first JSON value of `text`, undeclared members skipped, then
    // isValid. On error the policy is left unchanged.
    [[nodiscard]] Error UnmarshalJSON(std::string_view text);
    static Result<Policy> FromJSON(const nlohmann::ordered_json& j, bool strict);

    friend bool operator==(const Policy&, const Policy&) = default;
};

// A parsed document and the error that came with it. A JSON or element
// error leaves `policy` empty; a failed Validate returns the decoded policy
// beside its error. Any error means the document is refused.
struct ParsedPolicy {
    std::optional<Policy> policy;
    Error err;
};

// Reads the first JSON value of the reader's text strictly, then validates
// it against `bucket`.
ParsedPolicy ParseConfig(io::Reader& reader, std::string_view bucket);
ParsedPolicy ParseConfig(std::string_view text, std::string_view bucket);

}  // namespace vorex::policy
