// Config: a bucket's notification configuration document, its reading,
// checks and written form, the rules built from it, and the configuration
// errors of bucket notification.
//
// The document arrives from clients (the PUT of a bucket's notification
// configuration) and is stored as the bucket's "notification.xml"; both are
// read with ParseConfig, which decodes, checks and completes it and only
// returns a configuration that passed every step.
//
// Thread safety: value types and pure functions; ParseConfig reads the
// target list under its own lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "pkg/event/arn.h"
#include "pkg/event/name.h"
#include "pkg/event/rules.h"

namespace vorex::event {

class TargetList;

// The most bytes of a document ParseConfig reads.
inline constexpr size_t maxConfigSize = 1 << 20;

struct FilterRule {
    std::string Name;
    std::string Value;
    friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

struct FilterRuleList {
    std::vector<FilterRule> Rules;

    // NewPattern of the value of the last "prefix" rule and of the last
    // "suffix" rule (empty when there is none).
    std::string Pattern() const;
    friend bool operator==(const FilterRuleList&, const FilterRuleList&) = default;
};

struct S3Key {
    FilterRuleList RuleList;
    friend bool operator==(const S3Key&, const S3Key&) = default;
};

struct Queue {
    std::string ID;
    S3Key Filter;
    std::vector<Name> Events;
    event::ARN ARN;

    // ErrUnknownRegion when `region` is set and differs from the ARN's;
    // otherwise ErrARNNotFound when the list lacks the ARN's target.
    Error Validate(const std::string& region, const TargetList& targets) const;
    void SetRegion(const std::string& region) { ARN.region = region; }
    // NewRulesMap of the events, the filter's pattern (or "*") and the target.
    RulesMap ToRulesMap() const;
    // `<Queue><Id>..</Id><Filter><S3Key>..</S3Key></Filter><Event>..</Event>...<Queue>arn</Queue></Queue>`.
    std::string String() const;

    friend bool operator==(const Queue&, const Queue&) = default;
};

// A CloudFunctionConfiguration or TopicConfiguration: read only to be refused.
struct unsupportedConfig {
    std::string ARN;
};

struct Config {
    std::string XMLNS;
    std::vector<Queue> QueueList;
    std::vector<unsupportedConfig> LambdaList;
    std::vector<unsupportedConfig> TopicList;

    // Queue::Validate on each entry in document order; the first error.
    Error Validate(const std::string& region, const TargetList& targets) const;
    void SetRegion(const std::string& region);
    // The union of every entry's rules.
    RulesMap ToRulesMap() const;
    // The written form (no XML declaration): the root with "xmlns" when set,
    // then one QueueConfiguration per entry.
    std::string ToXML() const;
};

// Decodes (each element checked as soon as it is read, so the first failure
// in document order is returned), then Validate with `region` and
// `targets`, then SetRegion(region). Errors: the XML reader's, the
// configuration errors below, "missing event name(s)", and "notification
// configuration too large" beyond maxConfigSize bytes.
Result<Config> ParseConfig(io::Reader& r, const std::string& region, const TargetList& targets);
// The decoding step alone, for callers (and tests) that hold the bytes.
Result<Config> decodeConfig(std::string_view xml);

// ErrInvalidFilterValue for a value with a "." or ".." piece between "/",
// longer than 1024 bytes, not valid UTF-8, or holding a backslash.
Error ValidateFilterRuleValue(std::string_view value);

// True exactly for the eleven configuration error types (ErrInvalidEventName
// and ErrInvalidARN included); false for "missing event name(s)".
bool IsEventError(const Error& err);

class ErrInvalidFilterName : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrInvalidFilterName"; }
    explicit ErrInvalidFilterName(std::string n) : FilterName(std::move(n)) {}
    std::string Message() const override { return "invalid filter name '" + FilterName + "'"; }
    const std::string FilterName;
};

class ErrFilterNamePrefix : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrFilterNamePrefix"; }
    std::string Message() const override { return "more than one prefix in filter rule"; }
};

class ErrFilterNameSuffix : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrFilterNameSuffix"; }
    std::string Message() const override { return "more than one suffix in filter rule"; }
};

class ErrInvalidFilterValue : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrInvalidFilterValue"; }
    explicit ErrInvalidFilterValue(std::string v) : FilterValue(std::move(v)) {}
    std::string Message() const override { return "invalid filter value '" + FilterValue + "'"; }
    const std::string FilterValue;
};

class ErrDuplicateEventName : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrDuplicateEventName"; }
    explicit ErrDuplicateEventName(Name n) : EventName(n) {}
    std::string Message() const override { return "duplicate event name '" + EventName.String() + "' found"; }
    const Name EventName;
};

class ErrUnsupportedConfiguration : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrUnsupportedConfiguration"; }
    std::string Message() const override { return "topic or cloud function configuration is not supported"; }
};

class ErrDuplicateQueueConfiguration : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrDuplicateQueueConfiguration"; }
    explicit ErrDuplicateQueueConfiguration(event::Queue q) : Queue(std::move(q)) {}
    std::string Message() const override { return "duplicate queue configuration " + Queue.String(); }
    const event::Queue Queue;
};

class ErrUnknownRegion : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrUnknownRegion"; }
    explicit ErrUnknownRegion(std::string r) : Region(std::move(r)) {}
    std::string Message() const override { return "unknown region '" + Region + "'"; }
    const std::string Region;
};

class ErrARNNotFound : public ErrorBase {
public:
    std::string_view Kind() const override { return "ErrARNNotFound"; }
    explicit ErrARNNotFound(event::ARN a) : ARN(std::move(a)) {}
    std::string Message() const override { return "ARN '" + ARN.String() + "' not found"; }
    const event::ARN ARN;
};

}  // namespace vorex::event
