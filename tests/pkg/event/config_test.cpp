// The notification configuration document: decoding, checks, written form
// and the rules it gives.
#include "pkg/event/config.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "base/xml.h"
#include "pkg/event/stub_target.h"
#include "pkg/event/target_list.h"

namespace vorex::event {
namespace {

// Wraps one queue entry. The body goes in as it is, so a test can pass elements in any order,
// repeat them or leave them out.
std::string entry(const std::string& body) { return "<QueueConfiguration>" + body + "</QueueConfiguration>"; }
// Wraps entries in the root element with the S3 namespace. Tests of a wrong or missing root pass
// their text to parse directly.
std::string doc(const std::string& body) {
    return R"(<NotificationConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)" + body +
           "</NotificationConfiguration>";
}
// Name and value are not escaped, so raw bytes such as 0xff reach the parser unchanged.
std::string rule(const std::string& name, const std::string& value) {
    return "<FilterRule><Name>" + name + "</Name><Value>" + value + "</Value></FilterRule>";
}
std::string filter(const std::string& rules) { return "<Filter><S3Key>" + rules + "</S3Key></Filter>"; }
const std::string kPut = "<Event>s3:ObjectCreated:Put</Event>";
// Names the one target the fixture registers, ID 1 of webhook, with an empty region. That passes
// with the fixture's default region, but not with a server region such as us-east-1.
const std::string kARN = "<Queue>arn:vorex:sqs::1:webhook</Queue>";

// Gives each test a fresh target list holding a single stub target, and a parse helper that runs
// the full ParseConfig over a string. Tests that need decoding without the region and target
// checks call decodeConfig instead.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Add returns an Error that is false on success, and without the target every document
        // with an entry would be refused as having an unknown ARN.
        ASSERT_FALSE(targets_.Add(std::make_shared<testing::StubTarget>(TargetID{"1", "webhook"})));
    }
    Result<Config> parse(const std::string& xml, const std::string& region = "") {
        io::BytesReader r(io::AsBytes(xml));
        return ParseConfig(r, region, targets_);
    }
    TargetList targets_;
};

// Each document breaks at least one rule, and several break two to show which is reported. Within
// an entry the earlier element wins, and an earlier entry wins over a later one. Topic and cloud
// function entries are the exception: they are refused only after the queue entries have been
// checked for duplicates, even when they come first.
TEST_F(ConfigTest, DecodingErrorsComeInDocumentOrder) {
    // eventError says whether IsEventError must accept the error. It is false only for a missing
    // event name, which is a plain error.
    struct Case {
        std::string name;
        std::string xml;
        std::string want;
        bool eventError;
    };
    // One byte over the longest value allowed; AcceptedDocuments has the case of exactly 1024.
    const std::string longValue(1025, 'a');
    // Only the same event name twice is a duplicate, so s3:ObjectCreated:* between two Put events
    // does not change which name is reported. The duplicate entry message shows the entry in
    // written form, with an empty Id and Filter even when the document had none.
    std::vector<Case> cases = {
        {"filter name case", doc(entry(filter(rule("Prefix", "a")) + kPut + kARN)), "invalid filter name 'Prefix'",
         true},
        {"filter value dots", doc(entry(filter(rule("prefix", "a/../b")) + kPut + kARN)),
         "invalid filter value 'a/../b'", true},
        {"filter value dot", doc(entry(filter(rule("suffix", "./x")) + kPut + kARN)), "invalid filter value './x'",
         true},
        {"filter value long", doc(entry(filter(rule("prefix", longValue)) + kPut + kARN)),
         "invalid filter value '" + longValue + "'", true},
        {"filter value backslash", doc(entry(filter(rule("prefix", "a\\b")) + kPut + kARN)),
         "invalid filter value 'a\\b'", true},
        {"filter value not utf-8", doc(entry(filter(rule("prefix", "a\xff")) + kPut + kARN)),
         "invalid filter value 'a\xff'", true},
        {"two prefixes", doc(entry(filter(rule("prefix", "a") + rule("prefix", "b")) + kPut + kARN)),
         "more than one prefix in filter rule", true},
        {"two suffixes", doc(entry(filter(rule("suffix", "a") + rule("prefix", "p") + rule("suffix", "b")) + kPut +
                                   kARN)),
         "more than one suffix in filter rule", true},
        {"bad event", doc(entry("<Event>s3:objectcreated:put</Event>" + kARN)),
         "invalid event name 's3:objectcreated:put'", true},
        {"blank event", doc(entry("<Event> </Event>" + kARN)), "invalid event name ' '", true},
        {"bad arn", doc(entry(kPut + "<Queue>arn:aws:sqs::1:webhook</Queue>")),
         "invalid ARN 'arn:aws:sqs::1:webhook'", true},
        {"no events", doc(entry(kARN)), "missing event name(s)", false},
        {"duplicate event", doc(entry(kPut + "<Event>s3:ObjectCreated:*</Event>" + kPut + kARN)),
         "duplicate event name 's3:ObjectCreated:Put' found", true},
        // The filter comes before the bad event in the document: its error wins.
        {"first error wins", doc(entry(filter(rule("bad", "")) + "<Event>nope</Event>" + kARN)),
         "invalid filter name 'bad'", true},
        {"event before arn", doc(entry("<Event>nope</Event><Queue>bad</Queue>")), "invalid event name 'nope'", true},
        // An earlier entry's failure comes before a later entry's.
        {"entries in order", doc(entry(kARN) + entry("<Event>nope</Event>" + kARN)), "missing event name(s)", false},
        {"duplicate entries",
         doc(entry("<Id>a</Id>" + kPut + kARN) + entry("<Id>a</Id>" + kPut + kARN)),
         "duplicate queue configuration <Queue><Id>a</Id><Filter><S3Key></S3Key></Filter>"
         "<Event>s3:ObjectCreated:Put</Event><Queue>arn:vorex:sqs::1:webhook</Queue></Queue>",
         true},
        {"topic", doc("<TopicConfiguration><Topic>arn:x</Topic></TopicConfiguration>"),
         "topic or cloud function configuration is not supported", true},
        {"cloud function", doc("<CloudFunctionConfiguration><CloudFunction>x</CloudFunction></CloudFunctionConfiguration>"),
         "topic or cloud function configuration is not supported", true},
        {"duplicates before topic",
         doc("<TopicConfiguration><Topic>t</Topic></TopicConfiguration>" + entry(kPut + kARN) + entry(kPut + kARN)),
         "duplicate queue configuration <Queue><Id></Id><Filter><S3Key></S3Key></Filter>"
         "<Event>s3:ObjectCreated:Put</Event><Queue>arn:vorex:sqs::1:webhook</Queue></Queue>",
         true},
    };
    for (const auto& c : cases) {
        auto r = parse(c.xml);
        ASSERT_FALSE(r.ok()) << c.name;
        // The whole message is compared, including the offending value exactly as it was given,
        // bytes outside UTF-8 included.
        EXPECT_EQ(r.err().Message(), c.want) << c.name;
        EXPECT_EQ(IsEventError(r.err()), c.eventError) << c.name;
    }
}

// Text that cannot be read as this document gives an error from the XML reader, which must not
// count as an event error.
TEST_F(ConfigTest, MalformedDocumentsFailWithTheReadersError) {
    for (std::string bad : {"", "<NotificationConfiguration>", "<Other></Other>", "not xml at all"}) {
        auto r = parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_FALSE(IsEventError(r.err())) << bad;
    }
    auto r = parse("<Other/>");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "expected element type <NotificationConfiguration> but have <Other>");
}

// A reader that walks the tree recursively would run out of stack here (the
// deeper nest stays within the size bound).
TEST_F(ConfigTest, DeeplyNestedDocumentsAreRefused) {
    // The nest sits inside the root element, so kMaxXMLDepth levels of it make one level too many.
    // The deep case takes 7 bytes a level, 980000 bytes in all.
    for (size_t depth : {size_t(140000), kMaxXMLDepth}) {
        std::string nest;
        for (size_t i = 0; i < depth; ++i) nest += "<a>";
        for (size_t i = 0; i < depth; ++i) nest += "</a>";
        auto r = parse(doc(nest));
        ASSERT_FALSE(r.ok()) << depth;
        // The exact message matters: it shows that the depth check refused the document and not
        // the size limit.
        EXPECT_EQ(r.err().Message(), "XML syntax error: elements nested too deeply") << depth;
        EXPECT_FALSE(IsEventError(r.err())) << depth;
    }
}

// Documents close to a refusal that must still pass: a value of exactly 1024 bytes, an empty
// value, entries that differ only in their Id, and a wildcard next to an event it covers. Unknown
// elements are skipped, and names match whatever their namespace prefix.
TEST_F(ConfigTest, AcceptedDocuments) {
    struct Case {
        std::string name;
        std::string xml;
        size_t entries;
    };
    std::vector<Case> cases = {
        {"empty", doc(""), 0},
        {"no filter", doc(entry(kPut + kARN)), 1},
        {"empty s3key", doc(entry("<Filter><S3Key></S3Key></Filter>" + kPut + kARN)), 1},
        {"value of 1024 bytes and empty value",
         doc(entry(filter(rule("prefix", std::string(1024, 'p')) + rule("suffix", "")) + kPut + kARN)), 1},
        {"differ only in id", doc(entry("<Id>a</Id>" + kPut + kARN) + entry("<Id>b</Id>" + kPut + kARN)), 2},
        {"wildcard beside concrete", doc(entry("<Event>s3:ObjectCreated:*</Event>" + kPut + kARN)), 1},
        {"unknown elements ignored", doc("<Extra>1</Extra>" + entry("<Note>x</Note>" + kPut + kARN)), 1},
        {"prefixed names", R"(<s3:NotificationConfiguration xmlns:s3="u"><s3:QueueConfiguration>)"
                           R"(<s3:Event>s3:ObjectCreated:Put</s3:Event><s3:Queue>arn:vorex:sqs::1:webhook</s3:Queue>)"
                           R"(</s3:QueueConfiguration></s3:NotificationConfiguration>)",
         1},
    };
    for (const auto& c : cases) {
        auto r = parse(c.xml);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
        EXPECT_EQ(r->QueueList.size(), c.entries) << c.name;
    }
}

TEST_F(ConfigTest, WhatIsReadCanBeWrittenBack) {
    // XML cannot carry a control character, not even as a reference.
    for (std::string bad : {"<Id>&#1;</Id>", "<Id>a\x02</Id>"}) {
        // The first case spells the control character as a reference and the second holds the raw
        // byte; both have to be refused.
        auto r = parse(doc(entry(bad + kPut + kARN)));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_FALSE(IsEventError(r.err()));
        EXPECT_NE(r.err().Message().find("illegal character code"), std::string::npos) << r.err().Message();
    }
    // An identifier's stray bytes read as U+FFFD, as the written form shows them.
    auto r = parse(doc(entry("<Id>a\xff" "b</Id>" + kPut + kARN)));
    // The literals are split after the hex escapes because a following b would be taken as another
    // hex digit.
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The three bytes are U+FFFD in UTF-8, so the single stray byte became one replacement
    // character.
    EXPECT_EQ(r->QueueList[0].ID, "a\xef\xbf\xbd" "b");
    // The written form has to be readable again and give equal entries, because a stored
    // configuration is read back through the same checks.
    auto again = parse(r->ToXML());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->QueueList, r->QueueList);
}

// A later Id, Filter or Queue replaces the earlier one. If the two filters were merged, this would
// fail with more than one prefix, and if the first Queue counted, target 9 would not be found.
// Event elements add up instead, as other tests show.
TEST_F(ConfigTest, RepeatedElementLastCounts) {
    auto r = parse(doc(entry("<Id>a</Id><Id>b</Id>" + filter(rule("prefix", "x")) + filter(rule("prefix", "y")) +
                             kPut + "<Queue>arn:vorex:sqs::9:webhook</Queue>" + kARN)));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    const Queue& q = r->QueueList[0];
    EXPECT_EQ(q.ID, "b");
    ASSERT_EQ(q.Filter.RuleList.Rules.size(), 1u);
    EXPECT_EQ(q.Filter.RuleList.Rules[0].Value, "y");
    EXPECT_EQ(q.ARN.ID, "1");
}

// The duplicate check made while decoding is not symmetric in the region: the same two entries are
// duplicates in one order and not in the other. decodeConfig is called directly because
// ParseConfig checks again once the regions are set.
TEST_F(ConfigTest, RegionsOfDuplicateEntries) {
    const std::string withRegion = "<Queue>arn:vorex:sqs:us-east-1:1:webhook</Queue>";
    // Only the later one carries a region: still duplicates.
    auto later = decodeConfig(doc(entry(kPut + kARN) + entry(kPut + withRegion)));
    ASSERT_FALSE(later.ok());
    EXPECT_NE(later.err().As<ErrDuplicateQueueConfiguration>(), nullptr);
    // Only the earlier one carries a region: not duplicates.
    EXPECT_TRUE(decodeConfig(doc(entry(kPut + withRegion) + entry(kPut + kARN))).ok());
}

TEST_F(ConfigTest, EntriesEqualOnceTheRegionIsSetAreDuplicates) {
    // Apart only by the earlier entry's region, they would be stored equal
    // and the stored document refused when read back.
    const std::string xml = doc(entry(kPut + "<Queue>arn:vorex:sqs:us-east-1:1:webhook</Queue>") + entry(kPut + kARN));
    // Decoding alone accepts the document, so the refusal below comes from the later check in
    // ParseConfig. With an empty server region both ARNs end up with an empty region and the
    // entries become equal.
    ASSERT_TRUE(decodeConfig(xml).ok());
    auto r = parse(xml, "");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<ErrDuplicateQueueConfiguration>(), nullptr) << r.err().Message();
}

// Checks what ParseConfig adds after decoding: the ARN's region against the server's, then the
// target list. Each failure has its own error type, which callers can find with As.
TEST_F(ConfigTest, Validation) {
    const std::string west = doc(entry(kPut + "<Queue>arn:vorex:sqs:us-west-2:1:webhook</Queue>"));
    auto r = parse(west, "us-east-1");
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.err().As<ErrUnknownRegion>(), nullptr);
    EXPECT_EQ(r.err().Message(), "unknown region 'us-west-2'");

    // An ARN without a region is not taken as the server's own region: once the server has one,
    // the entry is refused with an empty name in the message.
    r = parse(doc(entry(kPut + kARN)), "us-east-1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "unknown region ''");

    // An empty server region takes any region and replaces it by its own.
    r = parse(west, "");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // us-west-2 has been replaced by the server's empty region. The entry is found in the target
    // list although that target was registered without any region.
    EXPECT_EQ(r->QueueList[0].ARN.region, "");

    r = parse(doc(entry(kPut + "<Queue>arn:vorex:sqs:us-east-1:1:webhook</Queue>")), "us-east-1");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->QueueList[0].ARN.region, "us-east-1");

    // The region passes and webhook is a known name, but only ID 1 is registered, so ID 2 is what
    // fails.
    r = parse(doc(entry(kPut + "<Queue>arn:vorex:sqs::2:webhook</Queue>")));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.err().As<ErrARNNotFound>(), nullptr);
    EXPECT_EQ(r.err().Message(), "ARN 'arn:vorex:sqs::2:webhook' not found");
    EXPECT_TRUE(IsEventError(r.err()));
}

TEST_F(ConfigTest, TooLargeDocumentIsRefused) {
    // The spaces alone fill the limit and the root element's tags push it over. Apart from its
    // size this is an acceptable empty document, so nothing else can cause the refusal.
    std::string big = doc(std::string(maxConfigSize, ' '));
    auto r = parse(big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "notification configuration too large");
}

// Compares the written form byte for byte: the elements come out in a fixed order, the ampersand
// in the Id is escaped again, and the wildcard event is kept as a wildcard and not expanded.
TEST_F(ConfigTest, WrittenFormReadsBackTheSame) {
    auto r = parse(doc(entry("<Id>i&amp;1</Id>" + filter(rule("prefix", "img/") + rule("suffix", ".jpg")) +
                             "<Event>s3:ObjectCreated:*</Event><Event>s3:ObjectRemoved:Delete</Event>" + kARN)),
                   "");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    const std::string want =
        R"(<NotificationConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><QueueConfiguration>)"
        R"(<Id>i&amp;1</Id><Filter><S3Key><FilterRule><Name>prefix</Name><Value>img/</Value></FilterRule>)"
        R"(<FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule></S3Key></Filter>)"
        R"(<Event>s3:ObjectCreated:*</Event><Event>s3:ObjectRemoved:Delete</Event>)"
        R"(<Queue>arn:vorex:sqs::1:webhook</Queue></QueueConfiguration></NotificationConfiguration>)";
    EXPECT_EQ(r->ToXML(), want);
    auto again = parse(r->ToXML());
    ASSERT_TRUE(again.ok());
    // Compares the parsed entries as well, so a loss that happens to write out the same text would
    // still be noticed.
    EXPECT_EQ(again->QueueList, r->QueueList);

    // A Config that was not read from a document has no namespace, so its root element is written
    // without the xmlns attribute.
    Config empty;
    EXPECT_EQ(empty.ToXML(), "<NotificationConfiguration></NotificationConfiguration>");
}

// "." and ".." are refused only as whole parts between slashes, so a..b/c. passes while a/. does
// not. The length limit is 1024 bytes. The bytes c3 28 are invalid UTF-8, since c3 needs a
// continuation byte after it, whereas c3 a9 is a proper character.
TEST(FilterRuleValue, Rules) {
    struct Case {
        std::string value;
        bool ok;
    };
    std::vector<Case> cases = {
        {"", true},           {"images/", true},  {std::string(1024, 'x'), true}, {"a..b/c.", true},
        {"a/../b", false},    {"..", false},      {"a/.", false},                 {std::string(1025, 'x'), false},
        {"a\\b", false},      {"\xc3\x28", false}, {"caf\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        Error err = ValidateFilterRuleValue(c.value);
        // An Error is true when it holds a failure, so its negation means the value was accepted.
        EXPECT_EQ(!err, c.ok) << c.value;
        if (err) {
            EXPECT_EQ(err.Message(), "invalid filter value '" + c.value + "'");
        }
    }
}

TEST(Pattern, FromPrefixAndSuffix) {
    struct Case {
        std::string prefix, suffix, want;
    };
    std::vector<Case> cases = {
        {"images/", "", "images/*"}, {"", ".jpg", "*.jpg"}, {"images/", ".jpg", "images/*.jpg"},
        {"a*", "*b", "a*b"},         {"", "", ""},           {"a**", "", "a*"},
        {"a***", "", "a**"},         {"*", "*", "*"},
    };
    for (const auto& c : cases) EXPECT_EQ(NewPattern(c.prefix, c.suffix), c.want) << c.prefix << "|" << c.suffix;

    // With two prefix rules the later one counts, giving y/ and not x/. ParseConfig refuses such a
    // list, so it is built by hand here.
    FilterRuleList list{{{"prefix", "x/"}, {"suffix", ".a"}, {"prefix", "y/"}}};
    EXPECT_EQ(list.Pattern(), "y/*.a");
}

// Lists the error types that must be recognised, each built with a sample argument where it takes
// one.
TEST(IsEventError, OnlyTheConfigurationErrors) {
    std::vector<Error> yes = {ErrInvalidFilterName("x"), ErrFilterNamePrefix(), ErrFilterNameSuffix(),
                              ErrInvalidFilterValue("x"), ErrDuplicateEventName(ObjectCreatedPut),
                              ErrUnsupportedConfiguration(), ErrDuplicateQueueConfiguration(Queue{}),
                              ErrUnknownRegion("x"), ErrARNNotFound(ARN{}), ErrInvalidARN("x"),
                              ErrInvalidEventName("x")};
    for (const auto& e : yes) EXPECT_TRUE(IsEventError(e)) << e.Message();
    // The text alone does not decide: this is a plain Error, the one a document without events
    // gives.
    EXPECT_FALSE(IsEventError(Error::New("missing event name(s)")));
    EXPECT_FALSE(IsEventError(Error()));
    // Wrapping hides the type from IsEventError, so code that adds context to such an error has to
    // classify it first.
    EXPECT_FALSE(IsEventError(Wrap("context", ErrFilterNamePrefix())));
}

}  // namespace
}  // namespace vorex::event
