/*
 * Holds the NSQ producer to its protocol with a loopback double that records what each connection
 * sent. A test points a target at the double, saves events and then compares the recorded
 * handshake, TLS state and published bodies. Construction succeeds even without a daemon, so
 * dialling, TLS and topic errors come out of Save. The frame reader is tested on its own, over
 * bytes in memory.
 */
#include "pkg/event/target/nsq.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/http/test_certs.h"
#include "nsqd_double.h"

namespace vorex::target {
namespace {

using testing::NSQDDouble;

event::Event nsqEvent(const std::string& escapedKey) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventName = event::ObjectAccessedGet;
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = escapedKey;
    e.S3.Object.Sequencer = "1";
    return e;
}

NSQArgs nsqArgs(const std::string& address, const std::string& topic = "bucket_events") {
    NSQArgs a;
    a.Enable = true;
    auto h = net::ParseHost(address);
    EXPECT_TRUE(h.ok()) << address;
    if (h.ok()) a.NSQDAddress = *h;
    a.Topic = topic;
    return a;
}

TEST(NSQTarget, IdentifiesThenPublishesEachEventOnOneConnection) {
    NSQDDouble nsqd;
    auto t = NewNSQTarget("1", nsqArgs(nsqd.addr()));
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "nsq"}));
    ASSERT_FALSE((*t)->Save(nsqEvent("a%2Fb+c.txt")));
    ASSERT_FALSE((*t)->Save(nsqEvent("second")));
    EXPECT_FALSE((*t)->Send("x"));

    // The double records a PUB before answering it, and Save reports that answer, so the records
    // are complete here without any waiting.
    auto recs = nsqd.Records();
    ASSERT_EQ(recs.size(), 1u) << "one connection for both events";
    // The magic is four bytes long, the two leading spaces included.
    EXPECT_EQ(recs[0].magic, "  V2");
    EXPECT_EQ(recs[0].identify["feature_negotiation"], true);
    EXPECT_EQ(recs[0].identify["tls_v1"], false);
    EXPECT_FALSE(recs[0].upgraded);
    ASSERT_EQ(recs[0].pubs.size(), 2u);
    EXPECT_EQ(recs[0].pubs[0].first, "bucket_events");
    auto j = nlohmann::json::parse(recs[0].pubs[0].second);
    EXPECT_EQ(j["EventName"], "s3:ObjectAccessed:Get");
    EXPECT_EQ(j["Key"], "photos/a/b c.txt");
    ASSERT_EQ(j["Records"].size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(recs[0].pubs[1].second)["Key"], "photos/second");
}

TEST(NSQTarget, DaemonAnswers) {
    struct Case {
        std::string name;
        NSQDDouble::Behaviour b;
        std::string err;  // "" for success
        int nops;
    };
    // Without negotiation the double answers IDENTIFY with a bare "OK" in place of a JSON feature
    // list; the producer has to accept both.
    NSQDDouble::Behaviour plainOK;
    plainOK.negotiate = false;
    NSQDDouble::Behaviour refuses;
    refuses.errorFrame = "E_PUB_FAILED PUB failed topic is exiting";
    NSQDDouble::Behaviour heartbeat;
    // The double sends its heartbeat ahead of the answer to a PUB and goes on only after reading a
    // NOP. A producer that took the heartbeat for the answer would fail here.
    heartbeat.heartbeatFirst = true;
    for (const Case& c :
         {Case{"identify answered OK", plainOK, "", 0},
          Case{"error frame", refuses, "nsq: publish refused: E_PUB_FAILED PUB failed topic is exiting", 0},
          Case{"heartbeat before each answer", heartbeat, "", 2}}) {
        SCOPED_TRACE(c.name);
        NSQDDouble nsqd(c.b);
        auto t = NewNSQTarget("1", nsqArgs(nsqd.addr()));
        ASSERT_TRUE(t.ok());
        Error err = (*t)->Save(nsqEvent("a"));
        EXPECT_EQ(err ? err.Message() : "", c.err);
        // After an error the next event dials again.
        Error again = (*t)->Save(nsqEvent("b"));
        EXPECT_EQ(again ? again.Message() : "", c.err);
        auto recs = nsqd.Records();
        ASSERT_FALSE(recs.empty());
        // The double ends the connection after an error frame, so two refused events leave two
        // records, while two accepted ones share a single connection. In the heartbeat case that
        // connection carries one NOP per event, hence 2.
        EXPECT_EQ(recs.size(), c.err.empty() ? 1u : 2u);
        EXPECT_EQ(recs[0].nops, c.nops);
    }
}

TEST(NSQTarget, TLSUpgrade) {
    http::testing::TestCA ca;
    auto pair = ca.Issue("localhost", "DNS:localhost,IP:127.0.0.1");
    auto cert = http::TLSCertificate::FromPEM(pair.cert, pair.key);
    ASSERT_TRUE(cert.ok());
    http::ServerTLSConfig cfg;
    cfg.Certificate = *cert;
    cfg.NextProtos = {};
    auto tls = http::ServerTLS::New(cfg);
    ASSERT_TRUE(tls.ok()) << tls.err().Message();

    struct Case {
        std::string name;
        bool offer, skipVerify;
        std::string roots;
        bool ok;
        std::string err;
    };
    // Empty roots leave the test's own authority unknown to the client. The last case skips
    // verification, so that its failure can come only from the daemon not offering TLS.
    for (const Case& c :
         {Case{"trusted root", true, false, ca.CertPEM(), true, ""},
          Case{"verification skipped", true, true, "", true, ""},
          Case{"untrusted certificate", true, false, "", false, "nsq: tls handshake with 127.0.0.1"},
          Case{"daemon without TLS", false, true, "", false, "does not offer TLS"}}) {
        SCOPED_TRACE(c.name);
        NSQDDouble::Behaviour b;
        b.offerTLS = c.offer;
        b.tls = *tls;
        NSQDDouble nsqd(b);
        NSQArgs args = nsqArgs(nsqd.addr());
        args.TLS.Enable = true;
        args.TLS.SkipVerify = c.skipVerify;
        NSQOptions opts;
        opts.rootCAs = c.roots;
        auto t = NewNSQTarget("1", args, opts);
        // The target is built in the failing cases too: the handshake belongs to the first event's
        // connection.
        ASSERT_TRUE(t.ok());
        Error err = (*t)->Save(nsqEvent("secret-name"));
        EXPECT_EQ(!err, c.ok) << (err ? err.Message() : "");
        if (err) {
            EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
        }
        auto recs = nsqd.Records();
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs[0].identify["tls_v1"], true);
        // The double sets this flag only after its side of the handshake has succeeded, so it
        // stays false both when the client rejects the certificate and when TLS was never offered.
        EXPECT_EQ(recs[0].upgraded, c.ok);
        // Nothing is published in clear text when TLS was asked for and failed.
        EXPECT_EQ(recs[0].pubs.size(), c.ok ? 1u : 0u);
    }
}

TEST(NSQTarget, DaemonDownFailsEachEventNotTheConstruction) {
    // Binding port 0 yields a free port, and closing the listener at once leaves an address where
    // nothing listens, so that dialling it is refused.
    auto fd = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    std::string addr = http::SocketLocalAddr(*fd);
    ::close(*fd);
    auto t = NewNSQTarget("1", nsqArgs(addr));
    ASSERT_TRUE(t.ok());
    // The second round shows that a failed dial is not final: the next event tries again and gets
    // its own error.
    for (int i = 0; i < 2; ++i) {
        Error err = (*t)->Save(nsqEvent("a"));
        ASSERT_TRUE(err);
        EXPECT_EQ(errnoOf(err), ECONNREFUSED) << err.Message();
    }
    EXPECT_FALSE((*t)->Close());
    EXPECT_TRUE((*t)->Save(nsqEvent("a"))) << "a stopped producer publishes nothing";
}

TEST(NSQTarget, TopicThatWouldChangeTheCommandIsRefused) {
    NSQDDouble nsqd;
    // The topic is written into the PUB command line, where a space would split it and a newline
    // would begin another command. The empty name, 65 characters against a bound of 64, and bytes
    // outside ASCII are refused as well.
    for (const std::string& topic :
         std::vector<std::string>{"a b", "evil\nNOP", "", std::string(65, 'x'), "ü"}) {
        auto t = NewNSQTarget("1", nsqArgs(nsqd.addr(), topic));
        ASSERT_TRUE(t.ok());
        Error err = (*t)->Save(nsqEvent("a"));
        ASSERT_TRUE(err) << topic;
        EXPECT_EQ(err.Message(), "nsq: invalid topic name");
    }
    // The double adds a record for every connection it accepts, so an empty list means that the
    // name was refused before dialling.
    EXPECT_TRUE(nsqd.Records().empty()) << "nothing was sent";
    for (const std::string& topic :
         std::vector<std::string>{"a", "bucket.events_1-x", "t#ephemeral", std::string(64, 'x')}) {
        EXPECT_TRUE(validNSQTopic(topic)) << topic;
    }
}

TEST(NSQTarget, FrameReader) {
    // Size and type are big-endian words of four bytes, and the size counts the type along with
    // the data: "E_X" gives 4 + 3 = 7. The size is a separate argument so that a case can state
    // one that does not match its data.
    auto frameOf = [](uint32_t size, uint32_t type, const std::string& data) {
        std::string s;
        for (int b = 24; b >= 0; b -= 8) s.push_back(static_cast<char>((size >> b) & 0xff));
        for (int b = 24; b >= 0; b -= 8) s.push_back(static_cast<char>((type >> b) & 0xff));
        return s + data;
    };
    struct Case {
        std::string name, input;
        std::string err;  // "" for a frame of type 1 and data "E_X"
    };
    // A size of 3 cannot even hold the type. The oversized frame has no data behind its header, so
    // the range error also shows that the size is checked before the data is read. A cut anywhere
    // inside a frame, such as after 6 of the 8 header bytes, is an unexpected EOF; only an input
    // with no bytes at all gives the plain EOF.
    for (const Case& c : {Case{"whole frame", frameOf(7, 1, "E_X"), ""},
                          Case{"size below the type", frameOf(3, 1, ""), "nsq: frame size 3 out of range"},
                          Case{"size above the bound", frameOf(nsqMaxFrameSize + 1, 0, ""),
                               "nsq: frame size 1048577 out of range"},
                          Case{"cut data", frameOf(7, 1, "E_"), io::ErrUnexpectedEOF.Message()},
                          Case{"cut header", frameOf(7, 1, "").substr(0, 6), io::ErrUnexpectedEOF.Message()},
                          Case{"nothing", "", io::ErrEOF.Message()}}) {
        SCOPED_TRACE(c.name);
        io::BytesReader r(io::AsBytes(c.input));
        auto f = readNSQFrame(r);
        if (c.err.empty()) {
            ASSERT_TRUE(f.ok()) << f.err().Message();
            EXPECT_EQ(f->type, nsqFrameError);
            EXPECT_EQ(f->data, "E_X");
        } else {
            ASSERT_FALSE(f.ok());
            EXPECT_EQ(f.err().Message(), c.err);
        }
    }
}

}  // namespace
}  // namespace vorex::target
