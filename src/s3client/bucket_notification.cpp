/*
 * Edits a bucket's notification rules, converts them to and from XML, and decodes event records
 * from JSON. Function, topic and queue rules live in three lists handled by the same helpers; the
 * public methods choose the list and, for XML, the element names. Writing and reading must use the
 * same names, or a configuration would not survive the round trip. Decoding is lenient about
 * absent fields, which become empty, and strict about the outer shape, which yields an error.
 */
#include "s3client/bucket_notification.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <string>
#include <utility>

#include "base/json_detail.h"
#include "base/xml.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex::s3client {
namespace {

// Keeps one rule per name: prefix "a/" followed by prefix "b/" leaves only "b/". The Filter is
// held by shared pointer, so copies of a configuration, including one already added to a
// BucketNotification, see a change made here once the filter exists.
void notifySetRule(NotificationConfig& c, const std::string& name, std::string_view value) {
    if (!c.filter) c.filter = std::make_shared<Filter>();
    for (auto& r : c.filter->Key.FilterRules) {
        if (r.Name == name) {
            r.Value = std::string(value);
            return;
        }
    }
    c.filter->Key.FilterRules.push_back({name, std::string(value)});
}

// Refuses a rule whose events overlap those of an existing rule with the same target and filter.
// With {A, B} present, {B, C} is refused because of B, while {C} is added as a separate entry.
bool notifyAdd(std::vector<TargetConfig>& list, const NotificationConfig& c) {
    TargetConfig entry{c, c.arn.String()};
    set::StringSet mine;
    for (const auto& e : c.Events) mine.Add(e);
    for (const auto& existing : list) {
        // Filters are compared by pointer: two absent filters are equal, but two separate records
        // with identical rules are not.
        if (existing.target != entry.target || existing.config.filter != c.filter) continue;
        set::StringSet theirs;
        for (const auto& e : existing.config.Events) theirs.Add(e);
        if (!theirs.Intersection(mine).IsEmpty()) return false;
    }
    list.push_back(std::move(entry));
    return true;
}

// Compares the text form rather than the Arn, so it also finds rules read from a server, whose arn
// is empty. Every match goes, and no match leaves the list's content as it was.
void notifyRemove(std::vector<TargetConfig>& list, const Arn& a) {
    const std::string text = a.String();
    std::vector<TargetConfig> kept;
    for (auto& e : list) {
        // The target is tested before the move, and the moved-from entries vanish when the list is
        // replaced.
        if (e.target != text) kept.push_back(std::move(e));
    }
    list = std::move(kept);
}

void notifyWrite(XMLWriter& w, std::string_view element, std::string_view targetElement,
                 const std::vector<TargetConfig>& list) {
    for (const auto& e : list) {
        w.Open(element);
        // An empty ID is left out rather than sent as an empty element.
        if (!e.config.ID.empty()) w.Element("Id", e.config.ID);
        for (const auto& ev : e.config.Events) w.Element("Event", ev);
        if (e.config.filter) {
            w.Open("Filter").Open("S3Key");
            for (const auto& r : e.config.filter->Key.FilterRules) {
                w.Open("FilterRule").Element("Name", r.Name).Element("Value", r.Value).Close();
            }
            // Two levels are closed, S3Key and then Filter; the rule element stays open for the
            // target.
            w.Close().Close();
        }
        w.Element(targetElement, e.target);
        w.Close();
    }
}

// Drops a namespace prefix: "s3:TopicConfiguration" gives "TopicConfiguration", and a name without
// a colon is returned whole. The view points into the given string, so it must not outlive the
// node's name.
std::string_view notifyLocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Appends to the list without clearing it, so decoding into a configuration that already holds
// rules adds to them.
void notifyRead(const pugi::xml_node& root, std::string_view element, std::string_view targetElement,
                std::vector<TargetConfig>& out) {
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (notifyLocalName(n.name()) != element) continue;
        TargetConfig e;
        // pugixml gives empty text for a missing child, so an absent Id needs no test of its own.
        e.config.ID = n.child("Id").text().get();
        for (pugi::xml_node ev : n.children("Event")) e.config.Events.push_back(ev.text().get());
        if (pugi::xml_node f = n.child("Filter")) {
            // Each rule read gets a Filter record of its own, so a newly built configuration with
            // equal rules does not count as sharing it in notifyAdd.
            e.config.filter = std::make_shared<Filter>();
            for (pugi::xml_node r : f.child("S3Key").children("FilterRule")) {
                e.config.filter->Key.FilterRules.push_back({r.child("Name").text().get(), r.child("Value").text().get()});
            }
        }
        // The std::string copy supplies the terminating null that pugixml needs and a string_view
        // does not promise.
        e.target = n.child(std::string(targetElement).c_str()).text().get();
        out.push_back(std::move(e));
    }
}

// A value of another type counts as absent: both a missing key and the number 5 give an empty
// string.
std::string notifyText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps only string values: {"a": "x", "b": 1} yields just a.
std::map<std::string, std::string> notifyMap(const nlohmann::json& j, const char* key) {
    std::map<std::string, std::string> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return out;
    for (auto& [k, v] : it->items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
    }
    return out;
}

// Hands back a shared empty object when the key is missing or not an object, so nested lookups
// need no checks between levels. It is static because the result is a reference, which a local
// object would leave dangling.
const nlohmann::json& notifyObject(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

// Empty parts keep their colons, so a default Arn gives "arn:::::". This text is the key by which
// rules are matched and removed.
std::string Arn::String() const {
    return "arn:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

// Appends without looking for duplicates; an event added twice is also written twice.
void NotificationConfig::AddEvents(const std::vector<NotificationEventType>& events) {
    Events.insert(Events.end(), events.begin(), events.end());
}
void NotificationConfig::AddFilterPrefix(std::string_view prefix) { notifySetRule(*this, "prefix", prefix); }
void NotificationConfig::AddFilterSuffix(std::string_view suffix) { notifySetRule(*this, "suffix", suffix); }

bool BucketNotification::AddTopic(const NotificationConfig& c) { return notifyAdd(TopicConfigs, c); }
bool BucketNotification::AddQueue(const NotificationConfig& c) { return notifyAdd(QueueConfigs, c); }
bool BucketNotification::AddLambda(const NotificationConfig& c) { return notifyAdd(LambdaConfigs, c); }
void BucketNotification::RemoveTopicByArn(const Arn& a) { notifyRemove(TopicConfigs, a); }
void BucketNotification::RemoveQueueByArn(const Arn& a) { notifyRemove(QueueConfigs, a); }
void BucketNotification::RemoveLambdaByArn(const Arn& a) { notifyRemove(LambdaConfigs, a); }

// With no rules at all the result is the bare root element, which S3 takes as switching
// notifications off.
std::string BucketNotification::marshalXML() const {
    XMLWriter w;
    w.Open("NotificationConfiguration");
    notifyWrite(w, "CloudFunctionConfiguration", "CloudFunction", LambdaConfigs);
    notifyWrite(w, "TopicConfiguration", "Topic", TopicConfigs);
    notifyWrite(w, "QueueConfiguration", "Queue", QueueConfigs);
    w.Close();
    return std::move(w).str();
}

// The root is checked before anything is read, so a wrong document leaves the output untouched.
Error decodeBucketNotification(const pugi::xml_node& root, BucketNotification& out) {
    if (notifyLocalName(root.name()) != "NotificationConfiguration") {
        return Error::New("expected element type <NotificationConfiguration> but have <" + std::string(root.name()) +
                          ">");
    }
    notifyRead(root, "CloudFunctionConfiguration", "CloudFunction", out.LambdaConfigs);
    notifyRead(root, "TopicConfiguration", "Topic", out.TopicConfigs);
    notifyRead(root, "QueueConfiguration", "Queue", out.QueueConfigs);
    return {};
}

// A line without Records, or with null there, succeeds and adds nothing. Events are appended as
// they are decoded, so an error at the third leaves the first two in the output.
Error decodeNotificationInfo(std::string_view line, NotificationInfo& out) {
    nlohmann::json j = ParseJSON(line);
    if (j.is_discarded() || !j.is_object()) return Error::New("invalid notification record");
    auto recs = j.find("Records");
    if (recs == j.end() || recs->is_null()) return {};
    if (!recs->is_array()) return Error::New("invalid notification record: Records is not a list");
    for (const auto& r : *recs) {
        if (!r.is_object()) return Error::New("invalid notification record: an event is not an object");
        NotificationEvent e;
        e.EventVersion = notifyText(r, "eventVersion");
        e.EventSource = notifyText(r, "eventSource");
        e.AwsRegion = notifyText(r, "awsRegion");
        e.EventTime = notifyText(r, "eventTime");
        e.EventName = notifyText(r, "eventName");
        e.UserIdentity.PrincipalID = notifyText(notifyObject(r, "userIdentity"), "principalId");
        e.RequestParameters = notifyMap(r, "requestParameters");
        e.ResponseElements = notifyMap(r, "responseElements");
        // If "s3" is missing, this is the empty object, and the bucket and object lookups below
        // yield empty fields in turn.
        const auto& s3 = notifyObject(r, "s3");
        e.S3.SchemaVersion = notifyText(s3, "s3SchemaVersion");
        e.S3.ConfigurationID = notifyText(s3, "configurationId");
        const auto& b = notifyObject(s3, "bucket");
        e.S3.Bucket.Name = notifyText(b, "name");
        e.S3.Bucket.OwnerIdentity.PrincipalID = notifyText(notifyObject(b, "ownerIdentity"), "principalId");
        e.S3.Bucket.ARN = notifyText(b, "arn");
        const auto& o = notifyObject(s3, "object");
        e.S3.Object.Key = notifyText(o, "key");
        // Only a JSON integer is taken; 1.5 or "12" leaves Size at 0.
        if (auto sz = o.find("size"); sz != o.end() && sz->is_number_integer()) e.S3.Object.Size = sz->get<int64_t>();
        e.S3.Object.ETag = notifyText(o, "eTag");
        e.S3.Object.VersionID = notifyText(o, "versionId");
        e.S3.Object.Sequencer = notifyText(o, "sequencer");
        const auto& src = notifyObject(r, "source");
        e.Source.Host = notifyText(src, "host");
        e.Source.Port = notifyText(src, "port");
        e.Source.UserAgent = notifyText(src, "userAgent");
        out.Records.push_back(std::move(e));
    }
    return {};
}

}  // namespace vorex::s3client
