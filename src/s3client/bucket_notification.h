// A bucket's notification configuration as the object-storage client models
// it (which events go to which topic, queue or function, under which name
// filters), its XML form, and the event records a listening delivers.
//
// Thread safety: plain values owned by one caller; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pugi {
class xml_node;
}

namespace vorex::s3client {

struct Arn {
    std::string Partition;
    std::string Service;
    std::string Region;
    std::string AccountID;
    std::string Resource;
    std::string String() const;
};

using NotificationEventType = std::string;

struct FilterRule {
    std::string Name;
    std::string Value;
};
struct S3Key {
    std::vector<FilterRule> FilterRules;
};
struct Filter {
    S3Key Key;  // "S3Key"
};

struct NotificationConfig {
    std::string ID;
    Arn arn;  // never written or read; empty in configurations read from a server
    std::vector<NotificationEventType> Events;
    // Rules that share this very record count as having the same filter.
    std::shared_ptr<Filter> filter;

    void AddEvents(const std::vector<NotificationEventType>& events);
    void AddFilterPrefix(std::string_view prefix);
    void AddFilterSuffix(std::string_view suffix);
};

// A rule and the text form of its target.
struct TargetConfig {
    NotificationConfig config;
    std::string target;
};

struct BucketNotification {
    std::vector<TargetConfig> LambdaConfigs;
    std::vector<TargetConfig> TopicConfigs;
    std::vector<TargetConfig> QueueConfigs;

    // False, changing nothing, for a rule that names a target and the same
    // filter record as an existing one with a shared event.
    bool AddTopic(const NotificationConfig& c);
    bool AddQueue(const NotificationConfig& c);
    bool AddLambda(const NotificationConfig& c);
    void RemoveTopicByArn(const Arn& a);
    void RemoveQueueByArn(const Arn& a);
    void RemoveLambdaByArn(const Arn& a);

    std::string marshalXML() const;
};
// Reads a configuration; the root's local name must be
// "NotificationConfiguration".
Error decodeBucketNotification(const pugi::xml_node& root, BucketNotification& out);

struct identity {
    std::string PrincipalID;
};
struct bucketMeta {
    std::string Name;
    identity OwnerIdentity;
    std::string ARN;
};
struct objectMeta {
    std::string Key;
    int64_t Size = 0;
    std::string ETag;
    std::string VersionID;
    std::string Sequencer;
};
struct eventMeta {
    std::string SchemaVersion;
    std::string ConfigurationID;
    bucketMeta Bucket;
    objectMeta Object;
};
struct sourceInfo {
    std::string Host;
    std::string Port;
    std::string UserAgent;
};
struct NotificationEvent {
    std::string EventVersion;
    std::string EventSource;
    std::string AwsRegion;
    std::string EventTime;
    std::string EventName;
    identity UserIdentity;
    std::map<std::string, std::string> RequestParameters;
    std::map<std::string, std::string> ResponseElements;
    eventMeta S3;
    sourceInfo Source;
};
struct NotificationInfo {
    std::vector<NotificationEvent> Records;
    Error Err;  // set only on an entry that reports a failure
};
// One line of a listening answer (white space around the record allowed).
Error decodeNotificationInfo(std::string_view line, NotificationInfo& out);

}  // namespace vorex::s3client
