// The policy document of a browser-form upload: its parsing and the check of
// a form's fields against it. The document is JSON,
//   {"expiration": "<RFC 3339>", "conditions": [...]}
// where each condition is an object ({"acl": "public-read"} means
// ["eq", "$acl", "public-read"]) or a three-element array ("eq",
// "starts-with" or "content-length-range").
//
// Thread safety: plain functions over values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex {

struct contentLengthRange {
    int64_t Min = 0;
    int64_t Max = 0;
    bool Valid = false;  // the policy has a content-length condition
};

struct PostPolicyCondition {
    std::string Operator;  // "eq" or "starts-with"
    std::string Value;
};

struct PostPolicyForm {
    Time Expiration;
    struct {
        // Lower-case names with their leading "$"; a later condition on a
        // name replaces an earlier one.
        std::map<std::string, PostPolicyCondition> Policies;
        contentLengthRange ContentLengthRange;
    } Conditions;
};

// The decoded policy text parsed; the error texts never reach a client (the
// upload answers MalformedPOSTRequest).
Result<PostPolicyForm> parsePostPolicyForm(std::string_view policy);

// No error when the form's fields (canonical names) satisfy the policy, as
// of `now`; else an error whose text is the client's answer. The
// content-length range is not looked at.
Error checkPostPolicy(const http::Header& formValues, const PostPolicyForm& postPolicyForm, Time now);
Error checkPostPolicy(const http::Header& formValues, const PostPolicyForm& postPolicyForm);

}  // namespace vorex
