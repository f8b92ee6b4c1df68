// The storage REST client on loopback: the online state (offline for good
// after a network failure or a server restart), error mapping and streaming,
// against drives the tests control.
#include "base/http/test_util.h"
#include "cmd/storage/storage_rest_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/bytes_reader.h"
#include "base/http/conn.h"
#include "base/http/test_certs.h"
#include "base/http/tls.h"
#include "base/strings.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

const std::string kDrive = "/export/disk7";

::testing::AssertionResult IsErr(const Error& got, const Error& want) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got \"" << got.Message() << "\", want \"" << want.Message() << "\"";
}

// A drive with a few fixed answers and a counter of the calls that reached it.
class ScriptedDrive : public FakeDrive {
public:
    Result<::vorex::DiskInfo> DiskInfo() override {
        calls++;
        return ::vorex::DiskInfo{1000, 500, 500, false};
    }
    Result<FileInfo> StatFile(const std::string& volume, const std::string& path) override {
        calls++;
        if (path == "hang") {
            hangEntered.Close();
            hangRelease.WaitFor(std::chrono::seconds(20));
        }
        if (path == "faulty") return errFaultyDisk;
        if (path != "present") return errFileNotFound;
        FileInfo fi;
        fi.Volume = volume;
        fi.Name = path;
        fi.Size = 42;
        return fi;
    }
    ReadFileResult ReadFile(const std::string&, const std::string& path, int64_t, std::span<uint8_t> buf,
                            const BitrotVerifier*) override {
        calls++;
        // A drive's short read: the bytes it read are not sent, only the error.
        if (path == "past-end") return {static_cast<int64_t>(buf.size() / 2), io::ErrEOF};
        if (path == "rotten") return {0, HashMismatchError("ab12", "cd34")};
        std::fill(buf.begin(), buf.end(), uint8_t{'r'});
        // "short" gives fewer bytes than asked and no error, as no drive should.
        return {path == "short" ? int64_t{60} : static_cast<int64_t>(buf.size()), {}};
    }
    Error CreateFile(const std::string&, const std::string&, int64_t size, io::Reader& r) override {
        calls++;
        auto n = io::Copy(io::Discard, r);
        if (n.err) return n.err;
        received = n.n;
        return size >= 0 && n.n != size ? errLessData : Error();
    }

    Result<WalkResults> Walk(const std::string&, const std::string&, const std::string&, bool,
                             const std::string&, readMetadataFunc meta,
                             std::shared_ptr<Signal> end) override {
        std::lock_guard<std::mutex> l(mu);
        walkMeta = std::move(meta);
        walkEnd = end;
        return walkCh;
    }
    // Paths containing "missing" are not found; the rest are deleted. A call
    // with a path containing "refused" fails as a whole and deletes nothing.
    DeleteFileBulkResult DeleteFileBulk(const std::string&, const std::vector<std::string>& paths) override {
        calls++;
        {
            std::lock_guard<std::mutex> l(mu);
            bulkSizes.push_back(paths.size());
            bulkPaths.insert(bulkPaths.end(), paths.begin(), paths.end());
        }
        DeleteFileBulkResult r;
        for (const auto& p : paths) {
            if (p.find("refused") != std::string::npos) return {{}, errVolumeNotFound};
        }
        for (const auto& p : paths)
            r.errs.push_back(p.find("missing") != std::string::npos ? errFileNotFound : Error());
        return r;
    }

    std::vector<size_t> bulkSizes;       // guarded by mu: the paths of each bulk call
    std::vector<std::string> bulkPaths;  // guarded by mu: in the order they arrived
    std::atomic<int> calls{0};
    std::atomic<int64_t> received{0};
    std::mutex mu;
    readMetadataFunc walkMeta;        // guarded by mu
    std::shared_ptr<Signal> walkEnd;  // guarded by mu
    const WalkResults walkCh = MakeChan<FileInfo>(0);
    Signal hangEntered, hangRelease;
};

// The server side of TLS for "localhost" and 127.0.0.1, certified by `ca`.
Result<std::shared_ptr<http::ServerTLS>> localhostTLS(http::testing::TestCA& ca) {
    auto pair = ca.Issue("localhost", "DNS:localhost,IP:127.0.0.1");
    auto cert = http::TLSCertificate::FromPEM(pair.cert, pair.key);
    if (!cert.ok()) return cert.err();
    http::ServerTLSConfig cfg;
    cfg.Certificate = *cert;
    return http::ServerTLS::New(cfg);
}

class StorageRESTClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive_ = std::make_shared<ScriptedDrive>();
        harness_ = std::make_unique<StorageRESTHarness>(std::vector<LocalDrive>{{kDrive, drive_}});
    }

    StorageRESTClientOptions options() {
        StorageRESTClientOptions o;
        o.newAuthToken = [this] { return newAuthToken(kTestOwner, clock_.Now()); };
        o.clock = &clock_;
        o.proxyFromEnvironment = false;
        o.timeout = std::chrono::seconds(5);
        // The liveness check waits on a real node in real time; its tests
        // run on the real clock.
        o.suspectAfter = Duration::zero();
        return o;
    }
    std::unique_ptr<storageRESTClient> connect(const std::string& addr) { return connect(addr, options()); }
    std::unique_ptr<storageRESTClient> connect(const std::string& addr, StorageRESTClientOptions o) {
        URL ep;
        ep.Scheme = "http";
        ep.Host = addr;
        ep.Path = kDrive;
        auto c = newStorageRESTClient(ep, std::move(o));
        EXPECT_TRUE(c.ok()) << c.err().Message();
        return std::move(*c);
    }

    // Starts at the real time, which the server's clock check uses; the
    // tests move it only by seconds and minutes.
    ManualClock clock_{UTCNow()};
    std::shared_ptr<ScriptedDrive> drive_;
    std::unique_ptr<StorageRESTHarness> harness_;
};

TEST_F(StorageRESTClientTest, UnreachableServerGivesAnOfflineClient) {
    auto fd = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    std::string addr = http::SocketLocalAddr(*fd);
    ::close(*fd);
    auto c = connect(addr);
    EXPECT_FALSE(c->IsOnline());
    EXPECT_TRUE(rest::isNetworkError(c->LastError())) << c->LastError().Message();
    EXPECT_NE(c->LastError().As<rest::NetworkError>(), nullptr);
    EXPECT_TRUE(IsErr(c->DiskInfo().err(), errDiskNotFound));
    EXPECT_EQ(c->String(), "http://" + addr + kDrive);

    // A host that does not parse: no client at all.
    URL bad;
    bad.Scheme = "http";
    bad.Host = "bad host:9000";
    bad.Path = kDrive;
    EXPECT_FALSE(newStorageRESTClient(bad, options()).ok());
}

TEST_F(StorageRESTClientTest, RestartedServerTakesTheDriveOfflineForGood) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline()) << c->LastError().Message();
    const std::string firstID = c->instanceID();
    EXPECT_EQ(firstID, harness_->servers[0]->instanceID);
    ASSERT_TRUE(c->DiskInfo().ok());

    // The remote process restarts: its drive has a new instance id.
    harness_->restart({{kDrive, drive_}});
    const int before = drive_->calls;
    EXPECT_TRUE(IsErr(c->DiskInfo().err(), errDiskNotFound));
    EXPECT_FALSE(c->IsOnline());
    EXPECT_EQ(c->LastError().Message(), "connection stale, REST client/server instance-id mismatch");
    EXPECT_EQ(drive_->calls, before);

    // However long it waits, the client sends nothing more and stays offline:
    // the drive behind the address may have been wiped or replaced meanwhile.
    const int requests = harness_->requests;
    for (auto wait : {std::chrono::seconds(10), std::chrono::seconds(11), std::chrono::seconds(600)}) {
        clock_.Advance(wait);
        EXPECT_TRUE(IsErr(c->StatFile("v", "present").err(), errDiskNotFound));
        EXPECT_TRUE(IsErr(c->DiskInfo().err(), errDiskNotFound));
        EXPECT_FALSE(c->IsOnline());
    }
    EXPECT_EQ(harness_->requests, requests);
    EXPECT_EQ(drive_->calls, before);
    EXPECT_EQ(c->instanceID(), firstID);
    EXPECT_EQ(c->LastError().Message(), "connection stale, REST client/server instance-id mismatch");

    // Coming back is a new client, which learns the new instance id.
    auto fresh = connect(harness_->Addr());
    ASSERT_TRUE(fresh->IsOnline()) << fresh->LastError().Message();
    EXPECT_EQ(fresh->instanceID(), harness_->servers[0]->instanceID);
    EXPECT_NE(fresh->instanceID(), firstID);
    auto st = fresh->StatFile("v", "present");
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Size, 42);
    EXPECT_FALSE(c->IsOnline());

    // Closed: offline, with the server still up.
    ignoreError(fresh->Close(), "always succeeds");
    EXPECT_TRUE(IsErr(fresh->DiskInfo().err(), errDiskNotFound));
    EXPECT_FALSE(fresh->IsOnline());
}

TEST_F(StorageRESTClientTest, NetworkFailureTakesTheDriveOfflineForGood) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline()) << c->LastError().Message();
    harness_->stop();
    EXPECT_TRUE(IsErr(c->DiskInfo().err(), errDiskNotFound));
    EXPECT_FALSE(c->IsOnline());
    EXPECT_TRUE(rest::isNetworkError(c->LastError())) << c->LastError().Message();

    // A server answers on the same address again: the old client does not
    // even ask.
    harness_->restart({{kDrive, drive_}});
    const int requests = harness_->requests;
    clock_.Advance(std::chrono::minutes(10));
    EXPECT_TRUE(IsErr(c->StatFile("v", "present").err(), errDiskNotFound));
    EXPECT_FALSE(c->IsOnline());
    EXPECT_EQ(harness_->requests, requests);
}

TEST_F(StorageRESTClientTest, RemoteErrorsComeBackAsDriveErrors) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline());
    EXPECT_TRUE(IsErr(c->StatFile("v", "missing").err(), errFileNotFound));
    EXPECT_TRUE(c->IsOnline());
    EXPECT_EQ(c->LastError().Message(), "file not found");
    EXPECT_NE(c->LastError(), errFileNotFound);  // the raw error, before mapping

    Error faulty = c->StatFile("v", "faulty").err();
    EXPECT_EQ(faulty.Message(), "disk is faulty");
    EXPECT_NE(faulty, errFaultyDisk);
    EXPECT_TRUE(c->IsOnline());

    std::vector<uint8_t> buf(100);
    auto hm = c->ReadFile("v", "rotten", 0, buf, nullptr);
    EXPECT_EQ(hm.n, 0);
    const auto* m = hm.err.As<HashMismatchError>();
    ASSERT_NE(m, nullptr) << hm.err.Message();
    EXPECT_EQ(m->Expected, "ab12");
    EXPECT_EQ(m->Computed, "cd34");

    // A read past the end: the end-of-stream value itself, and none of the
    // bytes the remote drive did read.
    auto past = c->ReadFile("v", "past-end", 0, buf, nullptr);
    EXPECT_TRUE(IsErr(past.err, io::ErrEOF));
    EXPECT_EQ(past.n, 0);
    // A reply shorter than the buffer keeps the count that came.
    auto shortRead = c->ReadFile("v", "short", 0, buf, nullptr);
    EXPECT_TRUE(IsErr(shortRead.err, io::ErrUnexpectedEOF));
    EXPECT_EQ(shortRead.n, 60);
    EXPECT_EQ(buf[59], uint8_t{'r'});
    auto full = c->ReadFile("v", "full", 0, buf, nullptr);
    ASSERT_TRUE(IsErr(full.err, {}));
    EXPECT_EQ(full.n, 100);
    EXPECT_TRUE(c->IsOnline());
}

TEST_F(StorageRESTClientTest, BulkDeleteOfManyPathsGoesOutInCallsThatFit) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline());
    // Object-like paths whose query form grows with escaping (" " and "/").
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; i++) {
        std::string p = "bucket dir/object name " + std::to_string(i) + "/part.1";
        if (i % 7 == 3) p += ".missing";
        paths.push_back(p);
    }
    auto res = c->DeleteFileBulk("v", paths);
    ASSERT_TRUE(IsErr(res.err, {}));
    ASSERT_EQ(res.errs.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_TRUE(IsErr(res.errs[i], i % 7 == 3 ? errFileNotFound : Error()));
    }
    {
        std::lock_guard<std::mutex> l(drive_->mu);
        EXPECT_EQ(drive_->bulkPaths, paths);  // every path once, in order
        EXPECT_GT(drive_->bulkSizes.size(), 1u);
        drive_->bulkSizes.clear();
    }
    EXPECT_TRUE(c->IsOnline());

    // A handful goes in one call, and none makes no call at all.
    auto few = c->DeleteFileBulk("v", {"a", "b.missing", "c"});
    ASSERT_TRUE(IsErr(few.err, {}));
    ASSERT_EQ(few.errs.size(), 3u);
    EXPECT_TRUE(IsErr(few.errs[1], errFileNotFound));
    const int requests = harness_->requests;
    auto none = c->DeleteFileBulk("v", {});
    EXPECT_TRUE(IsErr(none.err, {}));
    EXPECT_TRUE(none.errs.empty());
    EXPECT_EQ(harness_->requests, requests);
    std::lock_guard<std::mutex> l(drive_->mu);
    EXPECT_EQ(drive_->bulkSizes, (std::vector<size_t>{3}));
}

// A split bulk delete whose later call fails: the files of the earlier calls
// are gone, so their results stand, and only the failed call's paths and those
// never sent carry its error. When the first call fails nothing was deleted,
// and the call as a whole reports the failure.
TEST_F(StorageRESTClientTest, ASplitBulkDeleteThatFailsLaterReportsPerPath) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline());
    struct Case {
        const char* name;
        int refusedAt;  // the path index that makes its call fail
        bool wholeCallFails;
    };
    const Case cases[] = {{"later call fails", 1500, false}, {"first call fails", 3, true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::string> paths;
        for (int i = 0; i < 2000; i++) {
            std::string p = "bucket dir/object name " + std::to_string(i) + "/part.1";
            if (i == 10) p += ".missing";
            if (i == tc.refusedAt) p += ".refused";
            paths.push_back(p);
        }
        {
            std::lock_guard<std::mutex> l(drive_->mu);
            drive_->bulkSizes.clear();
            drive_->bulkPaths.clear();
        }
        auto res = c->DeleteFileBulk("v", paths);
        if (tc.wholeCallFails) {
            EXPECT_TRUE(IsErr(res.err, errVolumeNotFound));
            EXPECT_TRUE(res.errs.empty());
            std::lock_guard<std::mutex> l(drive_->mu);
            EXPECT_EQ(drive_->bulkSizes.size(), 1u);  // nothing after the failed call
            continue;
        }
        ASSERT_TRUE(IsErr(res.err, {}));
        ASSERT_EQ(res.errs.size(), paths.size());
        size_t failedFrom = 0;
        {
            std::lock_guard<std::mutex> l(drive_->mu);
            ASSERT_GE(drive_->bulkSizes.size(), 2u);
            // Every call before the last succeeded; the last one held the refused path.
            for (size_t k = 0; k + 1 < drive_->bulkSizes.size(); k++) failedFrom += drive_->bulkSizes[k];
            ASSERT_LE(failedFrom, static_cast<size_t>(tc.refusedAt));
            ASSERT_GT(failedFrom + drive_->bulkSizes.back(), static_cast<size_t>(tc.refusedAt));
        }
        for (size_t i = 0; i < paths.size(); i++) {
            SCOPED_TRACE(paths[i]);
            Error want = i >= failedFrom ? errVolumeNotFound : i == 10 ? errFileNotFound : Error();
            EXPECT_TRUE(IsErr(res.errs[i], want));
        }
    }
    EXPECT_TRUE(c->IsOnline());  // an answered failure is no network failure
}

// The same paths in one call would pass the server's request-line limit: what
// the client's split avoids.
TEST_F(StorageRESTClientTest, BulkDeleteInOneCallPassesTheRequestLineLimit) {
    auto rc = harness_->client(kDrive);
    Values v;
    v.Set(storageRESTInstanceID, harness_->servers[0]->instanceID);
    v.Set(storageRESTVolume, "v");
    for (int i = 0; i < 2000; i++) v.Add(storageRESTFilePath, "bucket dir/object name " + std::to_string(i));
    auto r = rc->Call(storageRESTMethodDeleteFileBulk, &v, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(rest::isNetworkError(r.err())) << r.err().Message();
    EXPECT_NE(r.err().Message().find("414"), std::string::npos) << r.err().Message();
}

TEST_F(StorageRESTClientTest, AHungServerTakesTheDriveOffline) {
    StorageRESTClientOptions o = options();
    o.answerTimeout = std::chrono::minutes(2);
    URL ep;
    ep.Scheme = "http";
    ep.Host = harness_->Addr();
    ep.Path = kDrive;
    auto made = newStorageRESTClient(ep, o);
    ASSERT_TRUE(made.ok());
    auto& c = *made;
    ASSERT_TRUE(c->IsOnline());

    Result<FileInfo> r = Error::New("not yet");
    std::thread t([&] { r = c->StatFile("v", "hang"); });
    ASSERT_TRUE(drive_->hangEntered.WaitFor(std::chrono::seconds(10)));
    clock_.WaitForTimers(1);
    clock_.Advance(std::chrono::minutes(2));
    t.join();
    drive_->hangRelease.Close();
    EXPECT_TRUE(IsErr(r.err(), errDiskNotFound));
    EXPECT_FALSE(c->IsOnline());
    EXPECT_NE(c->LastError().Message().find("no answer within 2m0s"), std::string::npos)
        << c->LastError().Message();
}

TEST(StorageRESTClientFrozen, AFrozenNodeIsOfflineLikeADeadOne) {
    // A node that accepts connections and never answers: the client made
    // for it is offline after the liveness check, as for a dead node, and
    // does not hang its maker.
    http::testing::FrozenNode node;
    StorageRESTClientOptions o;
    o.newAuthToken = [] { return newAuthToken(kTestOwner, UTCNow()); };
    o.proxyFromEnvironment = false;
    o.suspectAfter = std::chrono::milliseconds(100);
    o.livenessTimeout = std::chrono::milliseconds(300);
    URL ep;
    ep.Scheme = "http";
    ep.Host = node.URL().substr(std::string_view("http://").size());
    ep.Path = kDrive;
    auto c = newStorageRESTClient(ep, o);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_FALSE((*c)->IsOnline());
    EXPECT_NE((*c)->LastError().Message().find("liveness check"), std::string::npos) << (*c)->LastError().Message();
    EXPECT_TRUE(IsErr((*c)->DiskInfo().err(), errDiskNotFound));
}

TEST_F(StorageRESTClientTest, CreateFileStreamsTheCallersData) {
    auto c = connect(harness_->Addr());
    ASSERT_TRUE(c->IsOnline());
    // A reader that is not in memory and gives its data piece by piece.
    class Generated final : public io::Reader {
    public:
        Generated(int64_t n, Error failAt = {}) : left_(n), fail_(std::move(failAt)) {}
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (left_ == 0) return {0, fail_ ? fail_ : io::ErrEOF};
            size_t k = static_cast<size_t>(std::min<int64_t>(left_, std::min<size_t>(p.size(), 64 << 10)));
            std::fill_n(p.begin(), k, uint8_t{'d'});
            left_ -= static_cast<int64_t>(k);
            return {k, {}};
        }

    private:
        int64_t left_;
        Error fail_;
    };
    const int64_t n = 10 << 20;
    Generated data(n);
    ASSERT_TRUE(IsErr(c->CreateFile("v", "shard", n, data), {}));
    EXPECT_EQ(drive_->received, n);
    Generated unknown(n);
    ASSERT_TRUE(IsErr(c->CreateFile("v", "shard2", -1, unknown), {}));
    EXPECT_EQ(drive_->received, n);

    // The caller's stream failing is the caller's error; the drive stays online.
    Error upstream = Error::New("client went away");
    for (int64_t size : {n, int64_t{-1}}) {
        SCOPED_TRACE(size);
        Generated failing(1 << 20, upstream);
        EXPECT_TRUE(IsErr(c->CreateFile("v", "shard3", size, failing), upstream));
        EXPECT_TRUE(c->IsOnline());
    }
    // Too little and too much for the announced size.
    Generated little(1000);
    EXPECT_TRUE(IsErr(c->CreateFile("v", "s4", 2000, little), errLessData));
    Generated much(3000);
    EXPECT_TRUE(IsErr(c->CreateFile("v", "s5", 2000, much), errMoreData));
    Generated some(1);
    EXPECT_TRUE(IsErr(c->CreateFile("v", "s6", 0, some), errMoreData));
    EXPECT_TRUE(c->IsOnline());
}

TEST_F(StorageRESTClientTest, WalkReadsMetadataHereAndEndsWithItsQueue) {
    StorageRESTClientOptions o = options();
    o.walkHandOver = std::chrono::milliseconds(5);
    URL ep;
    ep.Scheme = "http";
    ep.Host = harness_->Addr();
    ep.Path = kDrive;
    auto c = std::move(*newStorageRESTClient(ep, o));
    ASSERT_TRUE(c->IsOnline());

    // The caller's metadata reader runs on this side over the leaf's bytes.
    readMetadataFunc mine = [](std::span<const uint8_t> buf, const std::string& vol,
                               const std::string& name) -> Result<FileInfo> {
        FileInfo fi;
        fi.Volume = vol;
        fi.Name = name;
        fi.Metadata["leaf"] = std::string(buf.begin(), buf.end());
        if (name == "unreadable") return Error::New("bad metadata");
        return fi;
    };
    auto end = std::make_shared<Signal>();
    auto ch = c->Walk("vol", "", "", true, "xl.json", mine, end);
    ASSERT_TRUE(ch.ok()) << ch.err().Message();

    readMetadataFunc serverSide;
    std::shared_ptr<Signal> serverEnd;
    for (int i = 0; i < 100 && !serverSide; i++) {
        {
            std::lock_guard<std::mutex> l(drive_->mu);
            serverSide = drive_->walkMeta;
            serverEnd = drive_->walkEnd;
        }
        if (!serverSide) std::this_thread::yield();
    }
    // The walk was called on the server before the reply began.
    ASSERT_TRUE(serverSide);
    auto offer = [&](const std::string& name, const std::string& leaf) {
        ASSERT_TRUE(drive_->walkCh->Send(*serverSide(io::AsBytes(leaf), "vol", name)));
    };
    offer("unreadable", "x");  // left out, as the local drive leaves it out
    offer("obj1", "meta-1");
    auto got = (*ch)->RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, "obj1");
    EXPECT_EQ(got->Metadata.at("leaf"), "meta-1");

    // The caller walks away without raising the end signal: dropping the
    // queue ends the feeder, its connection and so the server's walk.
    ch = Result<WalkResults>(Error::New("dropped"));
    offer("obj2", "meta-2");
    // The feeder offers obj2 for its hand-over time (of the client's clock),
    // then parks and is freed with the queue.
    for (int i = 0; i < 1000 && !serverEnd->WaitFor(std::chrono::milliseconds(10)); i++) {
        clock_.Advance(o.walkHandOver);
    }
    EXPECT_TRUE(serverEnd->IsClosed());
    EXPECT_FALSE(end->IsClosed());
    EXPECT_TRUE(c->IsOnline());
}

// ---- batched walks -------------------------------------------------------------------

// The metadata reader of the batched walk cases: the leaf's bytes under
// "leaf"; the metadata of an object named "unreadable" cannot be read.
Result<FileInfo> leafMetadata(std::span<const uint8_t> buf, const std::string& vol, const std::string& name) {
    if (name == "unreadable") return Error::New("bad metadata");
    FileInfo fi;
    fi.Volume = vol;
    fi.Name = name;
    fi.Metadata["leaf"] = std::string(buf.begin(), buf.end());
    return fi;
}

// A drive whose batched walk the test feeds: the server's walk handler takes
// its batches from `batches`.
class BatchFedDrive : public ScriptedDrive {
public:
    Result<WalkBatchResults> WalkBatches(const std::string&, const std::string&, const std::string&, bool,
                                         const std::string&, readMetadataFunc meta,
                                         std::shared_ptr<Signal> end) override {
        {
            std::lock_guard<std::mutex> l(mu);
            walkMeta = std::move(meta);
            walkEnd = end;
        }
        walkStarted.Close();
        return batches;
    }

    const WalkBatchResults batches = MakeChan<std::vector<FileInfo>>(0);
    Signal walkStarted;
};

// What the server's drive has goes out at once, however few entries it
// holds; a caller that stops taking the walk (dropping its queue, or raising
// the end signal) makes the client let go of the reply, and the server's
// handler, waiting for the drive's next batch, ends the drive's walk.
TEST_F(StorageRESTClientTest, ARemoteBatchedWalkStreamsAndEndsTheServersWalkWhenStopped) {
    for (const bool dropQueue : {true, false}) {
        SCOPED_TRACE(dropQueue ? "queue dropped" : "end signal raised");
        auto drive = std::make_shared<BatchFedDrive>();
        StorageRESTHarness harness({{kDrive, drive}});
        StorageRESTClientOptions o = options();
        o.walkHandOver = std::chrono::milliseconds(5);
        auto c = connect(harness.Addr(), o);
        ASSERT_TRUE(c->IsOnline());
        auto end = std::make_shared<Signal>();
        auto ch = c->WalkBatches("vol", "", "", true, "xl.json", leafMetadata, end);
        ASSERT_TRUE(ch.ok()) << ch.err().Message();
        ASSERT_TRUE(drive->walkStarted.WaitFor(std::chrono::seconds(10)));
        readMetadataFunc serverSide;
        std::shared_ptr<Signal> serverEnd;
        {
            std::lock_guard<std::mutex> l(drive->mu);
            serverSide = drive->walkMeta;
            serverEnd = drive->walkEnd;
        }
        ASSERT_TRUE(serverSide);
        // As a drive makes them: an object's entry from the metadata reader
        // the server passed, a directory's from the walk itself.
        auto batch = [&](const std::vector<std::string>& names) {
            std::vector<FileInfo> b;
            for (const auto& n : names) {
                if (HasSuffix(n, "/")) {
                    FileInfo fi;
                    fi.Volume = "vol";
                    fi.Name = n;
                    fi.Mode = ModeDir;
                    b.push_back(std::move(fi));
                } else {
                    b.push_back(*serverSide(io::AsBytes("meta of " + n), "vol", n));
                }
            }
            return b;
        };

        ASSERT_TRUE(drive->batches->SendFor(batch({"a", "b/", "unreadable", "c"}), std::chrono::seconds(10)));
        std::vector<std::string> got;
        while (got.size() < 3) {
            auto b = (*ch)->RecvFor(std::chrono::seconds(10));
            ASSERT_TRUE(b.has_value()) << "the entries the server has did not come";
            for (const auto& fi : *b) {
                got.push_back(fi.Name);
                if (fi.IsDir()) {
                    EXPECT_TRUE(fi.Metadata.empty());
                } else {
                    EXPECT_EQ(fi.Metadata.at("leaf"), "meta of " + fi.Name);
                }
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b/", "c"}));
        EXPECT_FALSE(serverEnd->IsClosed());

        if (dropQueue) {
            ch = Result<WalkBatchResults>(Error::New("dropped"));
        } else {
            end->Close();
        }
        // The client's feeder waits on the reply for what comes next; it
        // lets go once it sees the end signal, or once its queue is full and
        // nobody takes it (for its hand-over time of the client's clock).
        // Until the server sees its client gone, it takes the drive's batches.
        for (int i = 0; i < 1000 && !serverEnd->IsClosed(); i++) {
            if (!drive->batches->SendFor(batch({"d" + std::to_string(i)}), std::chrono::milliseconds(100))) {
                break;
            }
            clock_.Advance(o.walkHandOver);
        }
        for (int i = 0; i < 1000 && !serverEnd->WaitFor(std::chrono::milliseconds(10)); i++) {
            clock_.Advance(o.walkHandOver);
        }
        EXPECT_TRUE(serverEnd->IsClosed());
        EXPECT_EQ(end->IsClosed(), !dropQueue);
        EXPECT_TRUE(c->IsOnline());
    }
}

// A server whose walk reply is the given bytes; a declared length beyond
// them cuts the reply short, as a connection lost in the middle does. The
// other methods are the storage REST server's, for a drive that has nothing.
class ScriptedWalkServer {
public:
    ScriptedWalkServer(std::vector<uint8_t> body, int64_t declared)
        : body_(std::move(body)), declared_(declared) {
        router_.NewRoute()
            .Methods({"POST"})
            .Path(storageRESTDrivePath(kDrive) + "/" + std::string(storageRESTMethodWalk))
            .Handler([this](http::ResponseWriter& w, http::Request&) {
                if (declared_ >= 0) w.Header().Set("Content-Length", std::to_string(declared_));
                w.WriteHeader(http::StatusOK);
                ignoreError(w.Write(body_).err, "test");
            });
        StorageRESTServerOptions so;
        so.credentials = [] { return kTestOwner; };
        servers_ = registerStorageRESTHandlers(router_, {{kDrive, std::make_shared<FakeDrive>()}}, so);
        http::ServerOptions ho;
        ho.Handler = router_.AsHandler();
        auto s = http::SimpleServer::Start("127.0.0.1:0", ho);
        EXPECT_TRUE(s.ok()) << s.err().Message();
        if (s.ok()) server_ = std::move(*s);
    }
    ~ScriptedWalkServer() {
        if (server_) server_->Close();
    }

    std::string Addr() const { return server_ ? server_->Addr() : "127.0.0.1:1"; }

private:
    const std::vector<uint8_t> body_;
    const int64_t declared_;
    http::Router router_;
    std::vector<std::shared_ptr<storageRESTServer>> servers_;
    std::unique_ptr<http::SimpleServer> server_;
};

// Whatever way a walk reply ends, the batched walk gives the entries of the
// whole records before it, in batches of at most walkBatchEntries, exactly
// as the one-entry walk does, and then ends. A reply cut short or ending
// inside a record is not a network failure of the drive.
TEST_F(StorageRESTClientTest, ARemoteBatchedWalkGivesTheWholeRecordsOfItsReply) {
    // Object "oNNN" (a directory "dNNN/" every 25th; "unreadable" as the
    // 11th) and its record.
    auto record = [](int i, rest::Encoder& e) -> std::string {
        char name[16];
        std::snprintf(name, sizeof name, i % 25 == 24 ? "d%03d/" : "o%03d", i);
        walkEntry entry;
        entry.Info.Volume = "vol";
        entry.Info.Name = i == 10 ? "unreadable" : name;
        if (HasSuffix(entry.Info.Name, "/")) {
            entry.Info.Mode = ModeDir;
        } else {
            const std::string leaf = "meta of " + entry.Info.Name;
            entry.Leaf.assign(leaf.begin(), leaf.end());
            entry.HasLeaf = true;
        }
        rest::encodeValue(e, entry);
        return entry.Info.Name == "unreadable" ? std::string() : entry.Info.Name;
    };
    struct Case {
        std::string name;
        int records;      // whole records at the start
        bool halfRecord;  // then the first half of one more
        bool notARecord;  // then a value that is no walk entry, and 5 more records
        bool cut;         // the declared length is beyond the bytes
    };
    const Case cases[] = {
        {"ends after its records", 150, false, false, false},
        {"cut after its records", 100, false, false, true},
        {"cut inside a record", 100, true, false, true},
        {"ends inside a record", 100, true, false, false},
        {"a value that is no walk entry", 70, false, true, false},
        {"cut inside the first record", 0, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rest::Encoder e;
        std::vector<std::string> want;
        for (int i = 0; i < c.records; i++) {
            if (auto n = record(i, e); !n.empty()) want.push_back(n);
        }
        std::vector<uint8_t> body = e.Bytes();
        if (c.halfRecord) {
            rest::Encoder more;
            ASSERT_FALSE(record(c.records, more).empty());
            body.insert(body.end(), more.Bytes().begin(), more.Bytes().begin() + more.Bytes().size() / 2);
        }
        if (c.notARecord) {
            rest::Encoder more;
            more.Int(5);
            for (int i = 0; i < 5; i++) record(c.records + i, more);
            body.insert(body.end(), more.Bytes().begin(), more.Bytes().end());
        }
        const int64_t declared = c.cut ? static_cast<int64_t>(body.size()) + 1000 : -1;
        ScriptedWalkServer server(body, declared);
        auto client = connect(server.Addr());
        ASSERT_TRUE(client->IsOnline()) << client->LastError().Message();

        auto batched = client->WalkBatches("vol", "", "", true, "xl.json", leafMetadata, nullptr);
        ASSERT_TRUE(batched.ok()) << batched.err().Message();
        std::vector<std::string> got;
        while (auto b = (*batched)->RecvFor(std::chrono::seconds(10))) {
            EXPECT_FALSE(b->empty());
            EXPECT_LE(b->size(), walkBatchEntries);
            for (const auto& fi : *b) {
                got.push_back(fi.Name);
                if (!fi.IsDir()) {
                    EXPECT_EQ(fi.Metadata.at("leaf"), "meta of " + fi.Name);
                }
            }
        }
        EXPECT_TRUE((*batched)->IsClosed()) << "walk stalled";
        EXPECT_EQ(got, want);

        auto one = client->Walk("vol", "", "", true, "xl.json", leafMetadata, std::make_shared<Signal>());
        ASSERT_TRUE(one.ok()) << one.err().Message();
        std::vector<std::string> oneByOne;
        while (auto fi = (*one)->RecvFor(std::chrono::seconds(10))) oneByOne.push_back(fi->Name);
        EXPECT_TRUE((*one)->IsClosed()) << "walk stalled";
        EXPECT_EQ(oneByOne, want);
        EXPECT_TRUE(client->IsOnline()) << client->LastError().Message();
    }
}

TEST_F(StorageRESTClientTest, TLS) {
    http::testing::TestCA ca("storage test CA");
    auto serverTLS = localhostTLS(ca);
    ASSERT_TRUE(serverTLS.ok()) << serverTLS.err().Message();
    StorageRESTHarness secure({{kDrive, drive_}}, nullptr, storageRESTVerifyKeepAlive, *serverTLS);
    ASSERT_EQ(secure.URL().substr(0, 8), "https://");

    URL ep;
    ep.Scheme = "https";
    ep.Host = secure.Addr();
    ep.Path = kDrive;
    StorageRESTClientOptions o = options();
    o.tls = http::ClientTLSConfig{};
    o.tls->RootCAsPEM = ca.CertPEM();
    auto c = newStorageRESTClient(ep, o);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->IsOnline()) << (*c)->LastError().Message();
    EXPECT_TRUE((*c)->StatFile("v", "present").ok());

    // Another CA's roots: the handshake fails and the drive is offline.
    http::testing::TestCA other("other CA");
    o.tls->RootCAsPEM = other.CertPEM();
    auto untrusted = newStorageRESTClient(ep, o);
    ASSERT_TRUE(untrusted.ok());
    EXPECT_FALSE((*untrusted)->IsOnline());
    EXPECT_TRUE(rest::isNetworkError((*untrusted)->LastError()));
}

// A local drive holding one shard of a few read buffers, served by its own
// harness (plain or TLS) and reached through a client of it.
class ServedShard {
public:
    static constexpr int64_t kMiB = 1048576;

    ServedShard(StorageRESTClientOptions o, int64_t size,
                std::shared_ptr<const http::ServerTLS> tls = nullptr, std::string caPEM = "")
        : data(static_cast<size_t>(size)) {
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
        PosixOptions po;
        po.isMountPoint = [](const std::string&) { return true; };  // no usage crawler
        auto d = newPosix(dir.path(), po);
        EXPECT_TRUE(d.ok()) << d.err().Message();
        drive = std::shared_ptr<StorageAPI>(std::move(*d));
        EXPECT_TRUE(IsErr(drive->MakeVol("vol"), {}));
        io::BytesReader r(data);
        EXPECT_TRUE(IsErr(drive->CreateFile("vol", "shard", size, r), {}));
        harness = std::make_unique<StorageRESTHarness>(std::vector<LocalDrive>{{dir.path(), drive}}, nullptr,
                                                       storageRESTVerifyKeepAlive, std::move(tls));
        URL ep;
        ep.Scheme = caPEM.empty() ? "http" : "https";
        ep.Host = harness->Addr();
        ep.Path = dir.path();
        if (!caPEM.empty()) {
            o.tls = http::ClientTLSConfig{};
            o.tls->RootCAsPEM = caPEM;
        }
        auto c = newStorageRESTClient(ep, o);
        EXPECT_TRUE(c.ok()) << c.err().Message();
        client = std::move(*c);
        EXPECT_TRUE(client->IsOnline()) << client->LastError().Message();
    }
    ~ServedShard() {
        ignoreError(client->Close(), "test");
        harness.reset();
    }

    // The descriptors of this process open on the shard's file.
    int openDescriptors() const {
        const std::filesystem::path file = std::filesystem::path(dir.path()) / "vol" / "shard";
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code lec;
            if (std::filesystem::read_symlink(e.path(), lec) == file) n++;
        }
        return n;
    }

    TempDir dir;
    std::vector<uint8_t> data;
    std::shared_ptr<StorageAPI> drive;
    std::unique_ptr<StorageRESTHarness> harness;
    std::unique_ptr<storageRESTClient> client;
};

TEST_F(StorageRESTClientTest, ReadFileStreamOfALocalDriveOverPlainAndTLS) {
    http::testing::TestCA ca("storage test CA");
    auto serverTLS = localhostTLS(ca);
    ASSERT_TRUE(serverTLS.ok()) << serverTLS.err().Message();

    const int64_t M = ServedShard::kMiB;
    const int64_t size = 3 * M + 12345;
    struct Case {
        int64_t off, len;
    };
    const Case cases[] = {
        {0, size},        // several of the server's buffers and a partial one
        {M + 3, 2 * M},   // a range across buffers
        {size - 5, 100},  // past the end: what is there
        {size + 5, 100},  // wholly past the end
        {10, 100},        // a short range
        {0, 0},
    };
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ServedShard s(options(), size, tls ? *serverTLS : nullptr, tls ? ca.CertPEM() : "");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
            auto r = s.client->ReadFileStream("vol", "shard", c.off, c.len);
            ASSERT_TRUE(r.ok()) << r.err().Message();
            std::vector<uint8_t> got;
            EXPECT_TRUE(IsErr(io::ReadAllInto(**r, got), {}));
            EXPECT_TRUE(IsErr((*r)->Close(), {}));
            const auto from = std::min<int64_t>(c.off, size);
            const auto to = std::min<int64_t>(c.off + c.len, size);
            ASSERT_EQ(static_cast<int64_t>(got.size()), to - from);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), s.data.begin() + from));
        }
        EXPECT_TRUE(s.client->IsOnline());
    }
}

TEST_F(StorageRESTClientTest, AStreamClosedEarlyReleasesTheServedFile) {
    // Far more than the socket buffers and the client's staging hold, so the
    // server is still sending when the reader stops.
    ServedShard s(options(), 48 * ServedShard::kMiB);
    auto r = s.client->ReadFileStream("vol", "shard", 0, static_cast<int64_t>(s.data.size()));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<uint8_t> first(ServedShard::kMiB);
    ASSERT_TRUE(IsErr(io::ReadFull(**r, first).err, {}));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), s.data.begin()));
    EXPECT_EQ(s.openDescriptors(), 1);
    EXPECT_TRUE(IsErr((*r)->Close(), {}));

    // The server's send fails once the connection is gone, and the handler
    // closes the file.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.openDescriptors() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.openDescriptors(), 0);

    // The drive stays online and serves the next read whole.
    auto again = s.client->ReadFileStream("vol", "shard", 5, 2 * ServedShard::kMiB);
    ASSERT_TRUE(again.ok()) << again.err().Message();
    std::vector<uint8_t> got;
    EXPECT_TRUE(IsErr(io::ReadAllInto(**again, got), {}));
    ASSERT_EQ(got.size(), size_t(2 * ServedShard::kMiB));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.data.begin() + 5));
    EXPECT_TRUE(IsErr((*again)->Close(), {}));
    EXPECT_TRUE(s.client->IsOnline());
}

TEST_F(StorageRESTClientTest, NewStorageAPIPicksTheImplementation) {
    TempDir dir;
    URL local;
    local.Path = dir.path();
    PosixOptions po;
    po.isMountPoint = [](const std::string&) { return true; };
    auto d = newStorageAPI(local, true, options(), po);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_NE(dynamic_cast<posix*>(d->get()), nullptr);
    EXPECT_TRUE((*d)->IsOnline());

    auto fd = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    URL remote;
    remote.Scheme = "http";
    remote.Host = http::SocketLocalAddr(*fd);
    remote.Path = "/data";
    ::close(*fd);
    auto r = newStorageAPI(remote, false, options());
    ASSERT_TRUE(r.ok()) << r.err().Message();  // unreachable is offline, not an error
    EXPECT_NE(dynamic_cast<storageRESTClient*>(r->get()), nullptr);
    EXPECT_FALSE((*r)->IsOnline());
    EXPECT_TRUE(IsErr((*r)->MakeVol("bucket"), errDiskNotFound));
}

}  // namespace
}  // namespace vorex::testing
