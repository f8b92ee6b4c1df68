/*
 * Writes and reads a target's ARN text; `parseARN` accepts what `String` writes only if ID and
 * Name are not empty and no field holds a colon.
 */
#include "pkg/event/arn.h"

#include "base/strings.h"

namespace vorex::event {
namespace {
constexpr std::string_view kARNPrefix = "arn:vorex:sqs:";
}

std::string ARN::String() const {
    if (ID.empty() && Name.empty() && region.empty()) return {};
    return std::string(kARNPrefix) + region + ":" + TargetID::String();
}

Result<ARN> parseARN(std::string_view s) {
    // The prefix is 14 characters: shorter text cannot carry it.
    if (s.size() < kARNPrefix.size() || !HasPrefix(s, kARNPrefix)) return ErrInvalidARN(std::string(s));
    auto tokens = Split(s, ":");
    // The region, tokens[3], may be empty: "arn:vorex:sqs::1:webhook" is accepted.
    if (tokens.size() != 6 || tokens[4].empty() || tokens[5].empty()) return ErrInvalidARN(std::string(s));
    return ARN(TargetID{std::move(tokens[4]), std::move(tokens[5])}, std::move(tokens[3]));
}

}  // namespace vorex::event
