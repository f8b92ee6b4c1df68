// ARN: the text by which a bucket's notification configuration names a
// target: "arn:vorex:sqs:<region>:<ID>:<Name>".
//
// Thread safety: a value type.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/event/target_id.h"

namespace vorex::event {

struct ARN : TargetID {
    std::string region;

    ARN() = default;
    ARN(TargetID id, std::string r) : TargetID(std::move(id)), region(std::move(r)) {}

    const TargetID& targetID() const { return *this; }
    // The text form; empty when all three fields are empty.
    std::string String() const;

    friend bool operator==(const ARN&, const ARN&) = default;
};

// "invalid ARN '<ARN>'"; a configuration error (IsEventError).
class ErrInvalidARN : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrInvalidARN"; }
    explicit ErrInvalidARN(std::string arn) : ARN(std::move(arn)) {}
    std::string Message() const override { return "invalid ARN '" + ARN + "'"; }

    const std::string ARN;
};

// The text must start with "arn:vorex:sqs:" and split at every colon into
// exactly six pieces whose fifth (ID) and sixth (kind) are not empty; any
// failure is ErrInvalidARN carrying the whole text.
Result<ARN> parseARN(std::string_view s);

}  // namespace vorex::event
