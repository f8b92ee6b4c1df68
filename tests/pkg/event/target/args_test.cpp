#include <gtest/gtest.h>

#include <functional>

#include "pkg/event/target/amqp.h"
#include "pkg/event/target/elasticsearch.h"
#include "pkg/event/target/kafka.h"
#include "pkg/event/target/mqtt.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/nats.h"
#include "pkg/event/target/nsq.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/redis.h"
#include "pkg/event/target/webhook.h"
#include "pkg/quick/encoding.h"

namespace vorex::target {
namespace {

net::URL url(std::string_view s) { return *net::ParseURL(s); }
net::Host host(std::string_view s) { return *net::ParseHost(s); }

struct Case {
    std::string name;
    std::function<Error()> validate;
    std::string want;  // empty: valid
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.validate().Message(), c.want) << c.name;
}

template <class A>
std::function<Error()> check(A a) {
    return [a] { return a.Validate(); };
}

TEST(TargetArgs, DisabledEntriesAlwaysPass) {
    AMQPArgs amqp;
    amqp.URL = url("http://x");
    ElasticsearchArgs es;
    es.QueueLimit = 99999;
    MQTTArgs mqtt;
    mqtt.QueueDir = "rel";
    run({{"amqp", check(amqp), ""},
         {"es", check(es), ""},
         {"kafka", check(KafkaArgs{}), ""},
         {"mqtt", check(mqtt), ""},
         {"mysql", check(MySQLArgs{}), ""},
         {"nats", check(NATSArgs{}), ""},
         {"nsq", check(NSQArgs{}), ""},
         {"postgresql", check(PostgreSQLArgs{}), ""},
         {"redis", check(RedisArgs{}), ""},
         {"webhook", check(WebhookArgs{}), ""}});
}

TEST(TargetArgs, QueuedKinds) {
    auto es = [](std::string_view u, std::string fmt, std::string index, uint64_t limit, std::string dir = "") {
        ElasticsearchArgs a;
        a.Enable = true;
        if (!u.empty()) a.URL = url(u);
        a.Format = fmt;
        a.Index = index;
        a.QueueLimit = limit;
        a.QueueDir = dir;
        return a;
    };
    auto redis = [](std::string fmt, std::string key, std::string dir, uint64_t limit) {
        RedisArgs a;
        a.Enable = true;
        a.Format = fmt;
        a.Key = key;
        a.QueueDir = dir;
        a.QueueLimit = limit;
        return a;
    };
    auto hook = [](std::string_view u, std::string dir, uint64_t limit) {
        WebhookArgs a;
        a.Enable = true;
        if (!u.empty()) a.Endpoint = url(u);
        a.QueueDir = dir;
        a.QueueLimit = limit;
        return a;
    };
    run({
        {"es no url", check(es("", "", "i", 0)), "empty URL"},
        {"es format", check(es("http://es:9200", "json", "i", 0)), "format value unrecognized"},
        {"es format any case", check(es("http://es:9200", "NameSpace", "i", 0)), ""},
        {"es index", check(es("http://es:9200", "access", "", 0)), "empty index value"},
        {"es limit", check(es("http://es:9200", "", "i", 10001)), "queueLimit should not exceed 10000"},
        {"es limit edge, relative dir", check(es("http://es:9200", "", "i", 10000, "rel")), ""},
        {"redis format", check(redis("x", "k", "", 0)), "unrecognized format"},
        {"redis key", check(redis("access", "", "", 0)), "empty key"},
        {"redis dir", check(redis("", "k", "rel/q", 0)), "queueDir path should be absolute"},
        {"redis limit", check(redis("", "k", "/q", 20000)), "queueLimit should not exceed 10000"},
        {"redis ok", check(redis("namespace", "k", "/q", 10)), ""},
        {"webhook endpoint", check(hook("", "", 0)), "endpoint empty"},
        {"webhook dir", check(hook("http://h/x", "q", 0)), "queueDir path should be absolute"},
        {"webhook ok", check(hook("http://h/x", "/q", 5)), ""},
    });
}

TEST(TargetArgs, BrokerKinds) {
    KafkaArgs kafka;
    kafka.Enable = true;
    KafkaArgs kafkaDir = kafka;
    kafkaDir.Brokers = {host("k:9092")};
    kafkaDir.QueueDir = "q";
    MQTTArgs mqtt;
    mqtt.Enable = true;
    mqtt.Broker = url("http://broker:1883");
    MQTTArgs mqttQoS = mqtt;
    mqttQoS.Broker = url("tcp://broker:1883");
    mqttQoS.QueueDir = "/q";
    MQTTArgs mqttOK = mqttQoS;
    mqttOK.QoS = 1;
    AMQPArgs amqp;
    amqp.Enable = true;
    amqp.URL = url("amqp://user:pass@rabbit:5672/vhost");
    AMQPArgs amqpBad = amqp;
    amqpBad.URL = url("https://rabbit");
    AMQPArgs amqpNoURL;
    amqpNoURL.Enable = true;
    NSQArgs nsq;
    nsq.Enable = true;
    nsq.NSQDAddress = host("nsqd:4150");
    run({
        {"kafka no broker", check(kafka), "no broker address found"},
        {"kafka dir", check(kafkaDir), "queueDir path should be absolute"},
        {"mqtt scheme", check(mqtt), "unknown protocol in broker address"},
        {"mqtt qos", check(mqttQoS), "qos should be set to 1 or 2 if queueDir is set"},
        {"mqtt ok", check(mqttOK), ""},
        {"amqp ok", check(amqp), ""},
        {"amqp scheme", check(amqpBad), "AMQP URI must begin with amqp:// or amqps://"},
        {"amqp empty", check(amqpNoURL), "AMQP URI must begin with amqp:// or amqps://"},
        {"nsq topic", check(nsq), "empty topic"},
    });
}

TEST(TargetArgs, DatabaseKinds) {
    auto my = [](std::string fmt, std::string table, std::string dsn, std::string port, std::string db) {
        MySQLArgs a;
        a.Enable = true;
        a.Format = fmt;
        a.Table = table;
        a.DSN = dsn;
        a.Port = port;
        a.Database = db;
        return a;
    };
    auto pg = [](std::string fmt, std::string table, std::string conn, std::string port, std::string db) {
        PostgreSQLArgs a;
        a.Enable = true;
        a.Format = fmt;
        a.Table = table;
        a.ConnectionString = conn;
        a.Port = port;
        a.Database = db;
        return a;
    };
    run({
        {"mysql format first", check(my("x", "", "", "", "")), "unrecognized format"},
        {"mysql table", check(my("", "", "", "", "")), "table unspecified"},
        {"mysql dsn ok", check(my("", "t", "u:p@tcp(db:3306)/events?parseTime=true", "", "")), ""},
        {"mysql dsn no slash", check(my("", "t", "u:p@tcp(db:3306)", "", "")),
         "invalid data source name: missing the slash before the database name"},
        {"mysql dsn open address", check(my("", "t", "u:p@tcp(db:3306/x", "", "")),
         "invalid data source name: network address not terminated by a closing parenthesis"},
        {"mysql port", check(my("", "t", "", "", "d")), "unspecified port"},
        {"mysql port text", check(my("", "t", "", "33a", "d")), "invalid port"},
        {"mysql database", check(my("access", "t", "", "3306", "")), "database unspecified"},
        {"pg table first", check(pg("x", "", "", "", "")), "empty table name"},
        {"pg format", check(pg("x", "t", "", "", "")), "unrecognized format value"},
        {"pg connection string alone", check(pg("", "t", "host=db sslmode=disable", "", "")), ""},
        {"pg port", check(pg("", "t", "", "x", "d")), "invalid port"},
        {"pg ok", check(pg("namespace", "t", "", "5432", "d")), ""},
    });
    // A password in the name never shows in the error.
    Error err = parseMySQLDSN("root:hunter2-secret@tcp(db:3306");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos);
}

TEST(TargetArgs, AMQPURIForms) {
    for (std::string ok : {"amqp://localhost", "amqps://u:p@h:5671/v", "amqp://[::1]:5672/", "amqp://[::1]"}) {
        EXPECT_FALSE(parseAMQPURI(ok)) << ok;
    }
    for (std::string bad : {"amqp:/h", "amqp://h:0", "amqp://h:70000", "amqp://h:x/", "amqp://[::1", "amqp://h:"}) {
        EXPECT_TRUE(parseAMQPURI(bad)) << bad;
    }
}

TEST(TargetArgs, JSONFormKeepsTheFieldOrderAndLeavesOutTrustedRoots) {
    MQTTArgs a;
    a.Enable = true;
    a.Broker = url("tcp://b:1883");
    a.RootCAs = "PEM";
    a.KeepAlive = std::chrono::seconds(1);
    auto text = quick::jsonEncoding().Marshal(quick::RecordRef(a));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n\t\"enable\": true,\n\t\"broker\": \"tcp://b:1883\",\n\t\"topic\": \"\",\n\t\"qos\": 0,\n"
              "\t\"username\": \"\",\n\t\"password\": \"\",\n\t\"reconnectInterval\": 0,\n"
              "\t\"keepAliveInterval\": 1000000000,\n\t\"queueDir\": \"\",\n\t\"queueLimit\": 0\n}");
    MQTTArgs back;
    ASSERT_FALSE(quick::jsonEncoding().Unmarshal(*text, quick::RecordRef(back)));
    EXPECT_EQ(back.Broker.String(), "tcp://b:1883");
    EXPECT_EQ(back.KeepAlive, std::chrono::seconds(1));
    EXPECT_EQ(back.RootCAs, "");

    KafkaArgs k;
    EXPECT_TRUE(quick::jsonEncoding().Unmarshal(R"({"brokers": ["a:b:c"]})", quick::RecordRef(k)))
        << "a broker that is not a host cannot be read";
}

}  // namespace
}  // namespace vorex::target
