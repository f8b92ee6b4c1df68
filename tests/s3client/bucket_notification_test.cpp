// The client's model of a bucket's notification configuration, its XML and
// the records of a listening.
#include "s3client/bucket_notification.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace vorex::s3client {
namespace {

// The first half covers rules built in memory, where filters are shared records. The second half
// writes a configuration as XML and decodes it again.
TEST(BucketNotification, RulesTargetsAndTheirDocument) {
    EXPECT_EQ((Arn{"p", "s", "r", "a", "x"}).String(), "arn:p:s:r:a:x");
    // Five empty parts still need their separators: one colon belongs to the "arn:" start and four
    // stand between the parts.
    EXPECT_EQ(Arn{}.String(), "arn:" + std::string(4, ':'));

    Arn topic{"vorex", "sns", "us-east-1", "1", "webhook"};
    NotificationConfig first;
    first.arn = topic;
    first.AddEvents({"A", "B"});
    first.AddFilterPrefix("old/");
    // A second prefix replaces the first instead of adding a rule. With the suffix that makes two
    // rules, and the prefix keeps place 0.
    first.AddFilterPrefix("photos/");
    first.AddFilterSuffix(".jpg");
    ASSERT_EQ(first.filter->Key.FilterRules.size(), 2u);
    EXPECT_EQ(first.filter->Key.FilterRules[0].Value, "photos/");

    BucketNotification n;
    ASSERT_TRUE(n.AddTopic(first));
    NotificationConfig overlapping = first;  // the same filter record
    // Event B is in both configurations and the filter pointer is the same, so this one is
    // refused.
    overlapping.Events = {"B", "C"};
    EXPECT_FALSE(n.AddTopic(overlapping));
    // C and D do not meet A and B, so the same target and filter are accepted. The refused pair of
    // B and C must not have been stored, or C would clash here.
    overlapping.Events = {"C", "D"};
    EXPECT_TRUE(n.AddTopic(overlapping));
    NotificationConfig sameContent = first;
    // The events A and B repeat those of the first topic, yet the topic is accepted: filters are
    // compared by the record they point to and not by their rules.
    sameContent.filter = std::make_shared<Filter>(*first.filter);  // another record
    EXPECT_TRUE(n.AddTopic(sameContent));
    EXPECT_EQ(n.TopicConfigs.size(), 3u);
    // Only the last part of this target differs, and that must be enough to keep the three topics.
    n.RemoveTopicByArn(Arn{"vorex", "sns", "us-east-1", "1", "other"});
    EXPECT_EQ(n.TopicConfigs.size(), 3u);

    NotificationConfig q;
    q.ID = "id1";
    q.arn = Arn{"vorex", "sqs", "", "1", "amqp"};
    q.AddEvents({"s3:ObjectCreated:*", "s3:ObjectRemoved:*"});
    q.AddFilterPrefix("in/");
    BucketNotification only;
    ASSERT_TRUE(only.AddQueue(q));
    // The order of elements is part of the expectation: id, events, filter, then the target. The
    // empty region of the target stays visible as two colons in a row.
    EXPECT_EQ(only.marshalXML(),
              "<NotificationConfiguration><QueueConfiguration><Id>id1</Id><Event>s3:ObjectCreated:*</Event>"
              "<Event>s3:ObjectRemoved:*</Event><Filter><S3Key><FilterRule><Name>prefix</Name><Value>in/</Value>"
              "</FilterRule></S3Key></Filter><Queue>arn:vorex:sqs::1:amqp</Queue></QueueConfiguration>"
              "</NotificationConfiguration>");
    EXPECT_EQ(BucketNotification{}.marshalXML(), "<NotificationConfiguration></NotificationConfiguration>");

    // Read back from a server's document, the targets are matched as text.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(("<?xml version=\"1.0\"?>" + only.marshalXML()).c_str()));
    BucketNotification read;
    // The decoder returns an error that is false on success, hence the inverted check.
    ASSERT_FALSE(decodeBucketNotification(doc.document_element(), read));
    ASSERT_EQ(read.QueueConfigs.size(), 1u);
    EXPECT_EQ(read.QueueConfigs[0].config.Events.size(), 2u);
    EXPECT_EQ(read.QueueConfigs[0].target, "arn:vorex:sqs::1:amqp");
    read.RemoveQueueByArn(q.arn);
    EXPECT_TRUE(read.QueueConfigs.empty());
    pugi::xml_document other;
    ASSERT_TRUE(other.load_string("<Other/>"));
    // A document that is well-formed but has another root element must be refused.
    EXPECT_TRUE(decodeBucketNotification(other.document_element(), read));
}

TEST(NotificationInfo, LinesOfAListening) {
    NotificationInfo info;
    // The blanks before the brace are deliberate input: a padded line must still decode.
    ASSERT_FALSE(decodeNotificationInfo(
        R"(   {"Records":[{"eventVersion":"2.0","eventName":"s3:ObjectCreated:Put","s3":{"bucket":{"name":"b"},"object":{"key":"k","size":5,"eTag":"e"}},"source":{"host":"h"}}]})",
        info));
    ASSERT_EQ(info.Records.size(), 1u);
    EXPECT_EQ(info.Records[0].EventName, "s3:ObjectCreated:Put");
    EXPECT_EQ(info.Records[0].S3.Bucket.Name, "b");
    EXPECT_EQ(info.Records[0].S3.Object.Size, 5);
    EXPECT_EQ(info.Records[0].Source.Host, "h");
    NotificationInfo bad;
    // Two different failures: text that is not JSON at all, then valid JSON whose Records is a
    // number where an array belongs.
    EXPECT_TRUE(decodeNotificationInfo("{not json", bad));
    EXPECT_TRUE(decodeNotificationInfo(R"({"Records":5})", bad));
}

}  // namespace
}  // namespace vorex::s3client
