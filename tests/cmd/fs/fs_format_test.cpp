/*
 * Checks how an FS backend's format.json is created, migrated, completed and refused, using real
 * files under a temporary root. Most tests seed a document through Root, run initFormatFS and read
 * the file back, so they judge what reached the disk rather than what a call returned. The lock
 * that initFormatFS hands back stays alive in the test while the file is inspected. One test adds
 * a second process and a manual clock to drive the retry path without sitting through its delay.
 */
#include "cmd/fs/fs_format.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cmd/fs/lock_holder_process.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

using testutil::TempDir;

// Waits (yielding, never sleeping) until `pred` holds or 20 seconds pass.
bool eventually(const std::function<bool()>& pred) {
    // The steady clock keeps the limit independent of wall clock changes. The predicate is tested
    // ahead of the deadline, so it runs at least once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A throwaway backend root. write() also creates the multipart directory, whereas a test of a
// fresh root makes just .vorex.sys, which lets it see who adds the rest.
struct Root {
    TempDir d;
    std::string format() const { return d / ".vorex.sys/format.json"; }
    void write(const std::string& doc) const {
        std::filesystem::create_directories(d / ".vorex.sys/multipart");
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before anything else opens it. An empty doc leaves a zero-byte file.
        std::ofstream(format(), std::ios::trunc) << doc;
    }
    nlohmann::json read() const {
        std::ifstream in(format());
        return nlohmann::json::parse(in);
    }
};

TEST(InitFormatFS, AFreshRootGetsVersionTwoAndMode0600) {
    Root r;
    std::filesystem::create_directories(r.d / ".vorex.sys");
    auto lk = initFormatFS(Context::Background(), r.d.path());
    ASSERT_TRUE(lk.ok()) << lk.err().Message();
    auto j = r.read();
    // Two versions are in play: the outer one stays 1, while the one inside "fs" is the one that
    // migration raises to 2.
    EXPECT_EQ(j["version"], "1");
    EXPECT_EQ(j["format"], "fs");
    // 36 characters is the text length of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(j["fs"], nlohmann::json({{"version", "2"}}));
    // The id is also published through clusterDeploymentID and has to match the one on disk.
    EXPECT_EQ(clusterDeploymentID.Get(), j["id"]);
    EXPECT_TRUE(std::filesystem::is_directory(r.d / ".vorex.sys/multipart"));
    struct stat st {};
    ASSERT_EQ(::stat(r.format().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Held shared for the layer's life: no other open may rewrite it.
    EXPECT_EQ(lockedOpenFile(r.format(), O_RDWR, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
    // Close returns an Error, which tests false when nothing went wrong.
    ASSERT_FALSE((*lk)->Close());
    // The document begins with the members in order.
    std::ifstream in(r.format());
    std::string doc((std::istreambuf_iterator<char>(in)), {});
    // rfind with position 0 can match just at the start, which makes this a prefix test. It works
    // on the raw text because nlohmann::json sorts object members, so the parsed value can't show
    // their order.
    EXPECT_EQ(doc.rfind("{\"version\":\"1\",\"format\":\"fs\",\"id\":\"", 0), 0u) << doc;
}

TEST(InitFormatFS, MigratesVersionOneAndDropsUploads) {
    Root r;
    r.write(R"({"version":"1","format":"fs","id":"0b6f1dd6-1b1f-4d1e-8b7e-7a46b0a0c0de","fs":{"version":"1"}})");
    std::filesystem::create_directories(r.d / ".vorex.sys/multipart/bucket/object/upload");
    std::ofstream(r.d / ".vorex.sys/multipart/bucket/object/upload/fs.json") << "{}";
    auto lk = initFormatFS(Context::Background(), r.d.path());
    ASSERT_TRUE(lk.ok()) << lk.err().Message();
    EXPECT_EQ(r.read()["fs"]["version"], "2");
    // Migration must carry the deployment id over unchanged.
    EXPECT_EQ(r.read()["id"], "0b6f1dd6-1b1f-4d1e-8b7e-7a46b0a0c0de");
    // is_empty throws for a missing path, so the multipart directory itself has to survive while
    // its contents go.
    EXPECT_TRUE(std::filesystem::is_empty(r.d / ".vorex.sys/multipart"));
}

TEST(InitFormatFS, RefusesWhatItCannotUse) {
    struct Case {
        std::string doc;
        std::string want;  // text of the error, or of its uiErr message
    } cases[] = {
        {R"({"version":"1","format":"fs","id":"x","fs":{"version":"3"}})", "Backend version seems to be too recent"},
        {R"({"version":"1","format":"xl","id":"x","xl":{}})", "format.json file: expected format-type: fs, found: xl"},
        {R"({"version":"2","format":"fs","id":"x","fs":{"version":"2"}})", "format.Version expected: 1, got: 2"},
        {R"({"version":)", "format.json: not a JSON document"},
    };
    for (const auto& c : cases) {
        Root r;
        r.write(c.doc);
        auto lk = initFormatFS(Context::Background(), r.d.path());
        ASSERT_FALSE(lk.ok()) << c.doc;
        // The detail text speaks of version 3, so it fits the first case alone. The other refusals
        // are compared by their plain message.
        if (auto ui = lk.err().As<uiErr>()) {
            EXPECT_EQ(ui->msg, c.want);
            EXPECT_EQ(ui->detail, "format.json file: expected FS version: 2, found FS version: 3");
        } else {
            EXPECT_EQ(lk.err().Message(), c.want);
        }
    }
}

TEST(InitFormatFS, FillsAnEmptyIdOnceAndKeepsFS) {
    Root r;
    r.write(R"({"version":"1","format":"fs","id":"","fs":{"version":"2","extra":[1]}})");
    auto lk = initFormatFS(Context::Background(), r.d.path());
    ASSERT_TRUE(lk.ok()) << lk.err().Message();
    auto j = r.read();
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    // Filling in the id must leave the "fs" member as it was, including members the code doesn't
    // know.
    EXPECT_EQ(j["fs"], nlohmann::json::parse(R"({"version":"2","extra":[1]})"));
    // The first lock is given up before the second start, which must then keep the id it finds.
    ASSERT_FALSE((*lk)->Close());
    const std::string id = j["id"];
    auto again = initFormatFS(Context::Background(), r.d.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(r.read()["id"], id);
}

TEST(FormatFSFixDeploymentID, RetriesWhileAnotherProcessHoldsTheFile) {
    Root r;
    r.write(R"({"version":"1","format":"fs","id":"","fs":{"version":"2"}})");
    // A running server holds its format.json shared for its whole life.
    testing::LockHolderProcess child(r.format(), LOCK_SH);
    ASSERT_TRUE(child.locked());
    ManualClock clock;
    RetryTimerOptions retry;
    retry.clock = &clock;
    // A constant in place of the random source makes the retry delay the same on every run.
    retry.random = [] { return 0.0; };
    // Starts out as an error, so the final check passes only if the thread really stored a
    // success.
    Error result = Error::New("not done");
    std::thread fixer([&] { result = formatFSFixDeploymentID(r.format(), retry); });
    // The first attempt is refused; the next one waits on the timer.
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() >= 1; }));
    // The lock has to be released before the clock moves; otherwise the retry would meet the same
    // holder again.
    child.release();
    clock.Advance(std::chrono::seconds(30));
    // join also makes the thread's write to result visible here.
    fixer.join();
    EXPECT_FALSE(result) << result.Message();
    EXPECT_EQ(r.read()["id"].get<std::string>().size(), 36u);
}

TEST(InitFormatFS, AZeroByteFileCountsAsMissing) {
    Root r;
    r.write("");
    auto lk = initFormatFS(Context::Background(), r.d.path());
    ASSERT_TRUE(lk.ok()) << lk.err().Message();
    EXPECT_EQ(r.read()["fs"]["version"], "2");
}

TEST(FormatFSV1, DecodeIgnoresUnknownMembersAndChecksTypes) {
    auto f = decodeFormatFSV1(io::AsBytes(R"({"id":"i","fs":{"version":"2","x":1},"format":"fs","y":2})"));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->ID, "i");
    EXPECT_EQ(f->FS.Version, "2");
    // A missing member decodes to its empty value, while one of the wrong type fails the whole
    // decode.
    EXPECT_TRUE(f->Version.empty());
    EXPECT_FALSE(decodeFormatFSV1(io::AsBytes(R"({"fs":"2"})")).ok());
    EXPECT_FALSE(decodeFormatFSV1(io::AsBytes(R"({"id":5})")).ok());
}

}  // namespace
}  // namespace vorex
