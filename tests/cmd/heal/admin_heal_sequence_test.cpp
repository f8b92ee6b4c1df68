// The walk of an admin heal sequence over a four-drive set, its status pops
// and stops, and heals that meet client writes between the walk's listing
// and the heal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "cmd/heal/background_heal.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/sets/xl_sets.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/util/utils.h"

namespace vorex {
namespace {

using std::chrono::seconds;
using testing::getText;
using testing::putText;
using testing::SetsDrives;

const Context bg = Context::Background();
// An upper bound for a hung test, not an expected delay: the waits return as soon as their
// condition holds.
constexpr Duration kHardLimit = seconds(60);

bool waitFor(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    while (!cond() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Asked once more after the loop, so a condition that comes true just at the deadline still
    // counts.
    return cond();
}

std::string readFile(const std::string& p) {
    // A file that is missing gives an empty string, which shardData turns into "" as well.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data of a one-block shard file without its leading block digest: a
// rebuilt shard gets a key of its own, so only its data is the old one's.
std::string shardData(const std::string& raw) {
    constexpr size_t digest = 32;
    // A file of 100 bytes gives its last 68. One of 32 bytes or fewer holds no data and gives "",
    // which also keeps substr within its range.
    return raw.size() > digest ? raw.substr(digest) : "";
}

// One set of four drives with the buckets "photos" and "music", a heal
// worker over it and a registry for admin sequences.
struct AdminHealFixture {
    AdminHealFixture() : d(1, 4) {
        // The namespace locks belong to the process, so only the first fixture makes them and
        // later ones share them.
        if (!namespaceLocks()) initNSLock(false);
        sets = d.make();
        // Fatal assertions do not compile in a constructor, hence the EXPECT forms here.
        EXPECT_TRUE(sets);
        EXPECT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
        EXPECT_FALSE(sets->MakeBucketWithLocation(bg, "music", ""));
        healingEnv env;
        env.objectLayer = layer();
        worker = std::make_shared<healRoutine>(env);
        // The task holds its own reference to the worker, which therefore outlives the fixture
        // until run() returns.
        go([w = worker] { w->run(); });
    }
    // Closing the channel is what ends the worker's loop; nothing waits here for it to finish.
    ~AdminHealFixture() { worker->doneCh->Close(); }

    std::function<std::shared_ptr<ObjectLayer>()> layer() const {
        // The callback captures the pointer and not the fixture, so a sequence still running at
        // the end of a test can go on using the layer.
        auto obj = sets;
        return [obj] { return std::static_pointer_cast<ObjectLayer>(obj); };
    }
    // Without w the running worker does the heals. A test that passes its own routine, which
    // nobody runs, receives the tasks itself and decides when each is answered. The 4 is the drive
    // count that the status later shows as NumDisks.
    std::shared_ptr<healSequence> seq(const std::string& bucket, const std::string& prefix,
                                      vadmin::HealOpts o, std::shared_ptr<healRoutine> w = nullptr) {
        healSequenceEnv env;
        env.worker = w ? w : worker;
        env.objectLayer = layer();
        return newHealSequence(bucket, prefix, "192.0.2.7", 4, o, false, env);
    }
    // Slots count from 0 and match the indexes of the "drives" arrays in the heal results.
    std::string part(int slot, const std::string& bucket, const std::string& object) const {
        return d.path(0, slot, bucket + "/" + object + "/part.1");
    }
    // Launches, waits for the end and pops everything.
    nlohmann::json run(const std::shared_ptr<healSequence>& h) {
        EXPECT_EQ(state.LaunchNewHealSequence(h).code, ErrNone);
        // Launching only starts the sequence. Popping before the end would give a partial list and
        // the summary "running".
        EXPECT_TRUE(waitFor([&] { return h->hasEnded(); }));
        return pop(h);
    }
    nlohmann::json pop(const std::shared_ptr<healSequence>& h) {
        healStatusPop p = state.PopHealStatusJSON(h->path, h->clientToken);
        EXPECT_EQ(p.code, ErrNone);
        // Parsing without exceptions: a malformed body gives a discarded value, and the checks on
        // it fail instead of the test being torn down by a throw.
        return nlohmann::json::parse(p.body, nullptr, false);
    }

    SetsDrives d;
    std::shared_ptr<xlSets> sets;
    std::shared_ptr<healRoutine> worker;
    allHealState state;
};

std::vector<std::string> itemsOf(const nlohmann::json& status) {
    std::vector<std::string> out;
    // A status with nothing to hand out has null here, not an empty array.
    if (!status["Items"].is_array()) return out;
    for (const auto& it : status["Items"]) {
        // Gives strings such as "bucket photos" or "object photos/2024/a.jpg". The format item has
        // no bucket, so it comes out as "metadata " with a trailing blank.
        out.push_back(it["type"].get<std::string>() + " " + it["bucket"].get<std::string>() +
                      (it["object"].get<std::string>().empty() ? "" : "/" + it["object"].get<std::string>()));
    }
    return out;
}

TEST(AdminHealSequence, RecursiveWalkRebuildsAMissingPartAndReportsEveryItem) {
    AdminHealFixture f;
    const std::string data(300000, 'p');
    ASSERT_TRUE(putText(*f.sets, "photos", "2024/a.jpg", data).ok());
    ASSERT_TRUE(putText(*f.sets, "music", "song.mp3", "tune").ok());
    const std::string lost = f.part(2, "photos", "2024/a.jpg");
    // Read before the file is removed, to compare with the rebuilt shard later.
    const std::string shard = readFile(lost);
    ASSERT_FALSE(shard.empty());
    std::filesystem::remove(lost);

    vadmin::HealOpts o;
    o.Recursive = true;
    auto h = f.seq("", "", o);
    nlohmann::json st = f.run(h);
    EXPECT_EQ(st["Summary"], "finished") << st.dump();
    EXPECT_FALSE(st.contains("Detail"));
    EXPECT_EQ(st["NumDisks"], 4);
    EXPECT_EQ(st["Settings"],
              nlohmann::json::parse(R"({"recursive":true,"dryRun":false,"remove":false,"scanMode":0})"));
    // The format first, then each bucket (in listed order) with its objects.
    std::vector<std::string> items = itemsOf(st);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), "metadata ");
    // Gives the position of an item, or items.size() if it is absent.
    auto at = [&](const std::string& s) { return std::find(items.begin(), items.end(), s) - items.begin(); };
    EXPECT_LT(at("bucket music"), at("object music/song.mp3"));
    EXPECT_LT(at("object music/song.mp3"), at("bucket photos"));
    EXPECT_LT(at("bucket photos"), at("object photos/2024/a.jpg"));
    // Completes the chain above: each position is below the next and the last one is in range, so
    // all four items were found. It also has to hold before the position is used as an index
    // further down.
    ASSERT_LT(at("object photos/2024/a.jpg"), int64_t(items.size()));
    int64_t want = 1;
    for (const auto& it : st["Items"]) EXPECT_EQ(it["resultId"], want++) << "numbered from 1 without gaps";
    const auto& healed = st["Items"][at("object photos/2024/a.jpg")];
    // Index 2 is the drive whose part was removed.
    EXPECT_EQ(healed["before"]["drives"][2]["state"], "missing") << healed.dump();
    for (const auto& drive : healed["after"]["drives"]) EXPECT_EQ(drive["state"], "ok") << healed.dump();
    EXPECT_EQ(healed["objectSize"], int64_t(data.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print the whole shard.
    EXPECT_TRUE(shardData(readFile(lost)) == shardData(shard)) << "the shard's data is back byte for byte";
    auto got = getText(*f.sets, "photos", "2024/a.jpg");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == data);

    // Every result was handed out: a second pop has none.
    nlohmann::json again = f.pop(h);
    // Popping hands results over and forgets them, so a client has to keep what it received.
    EXPECT_TRUE(again["Items"].is_null());
}

TEST(AdminHealSequence, PathsAndOptionsChooseWhatIsHealed) {
    struct Case {
        std::string name, bucket, prefix;
        bool recursive, dryRun;
        std::vector<std::string> items;  // after the format
        bool rebuilt;
    };
    // In every case one part of 2024/a.jpg is missing, and rebuilt says whether the run brings it
    // back. Without recursion only the bucket is healed, unless the prefix is exactly an object's
    // name. A dry run reports the same items as a real one but writes nothing.
    const std::vector<Case> cases = {
        {"a bucket, not recursive", "photos", "", false, false, {"bucket photos"}, false},
        {"a prefix naming an object",
         "photos",
         "2024/a.jpg",
         false,
         false,
         {"bucket photos", "object photos/2024/a.jpg"},
         true},
        {"a prefix naming no object", "photos", "2024/", false, false, {"bucket photos"}, false},
        {"a prefix, recursive",
         "photos",
         "2024/",
         true,
         false,
         {"bucket photos", "object photos/2024/a.jpg", "object photos/2024/b.jpg"},
         true},
        {"dry run",
         "photos",
         "",
         true,
         true,
         {"bucket photos", "object photos/2024/a.jpg", "object photos/2024/b.jpg", "object photos/zz.jpg"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since a rebuilt part from one case would spoil the next.
        AdminHealFixture f;
        for (const char* n : {"2024/a.jpg", "2024/b.jpg", "zz.jpg"})
            ASSERT_TRUE(putText(*f.sets, "photos", n, n).ok());
        const std::string lost = f.part(1, "photos", "2024/a.jpg");
        std::filesystem::remove(lost);

        vadmin::HealOpts o;
        o.Recursive = c.recursive;
        o.DryRun = c.dryRun;
        nlohmann::json st = f.run(f.seq(c.bucket, c.prefix, o));
        EXPECT_EQ(st["Summary"], "finished") << st.dump();
        std::vector<std::string> items = itemsOf(st);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front(), "metadata ");
        // The format item comes first in every case, so it is checked once and left out of the
        // expected lists.
        items.erase(items.begin());
        // Items of the type "bucket-metadata" are not what the cases are about and would only blur
        // the comparison.
        std::erase_if(items, [](const std::string& s) { return s.starts_with("bucket-metadata"); });
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(std::filesystem::exists(lost), c.rebuilt);
    }
}

TEST(AdminHealSequence, WithoutAnObjectLayerItStopsWithTheReason) {
    AdminHealFixture f;
    healSequenceEnv env;
    env.worker = f.worker;
    // The callback exists but yields no layer, as on a server that is still starting.
    env.objectLayer = [] { return std::shared_ptr<ObjectLayer>(); };
    auto h = newHealSequence("photos", "", "", 4, {}, false, env);
    nlohmann::json st = f.run(h);
    EXPECT_EQ(st["Summary"], "stopped");
    EXPECT_EQ(st["Detail"], "Server not initialized, please try again");
    EXPECT_TRUE(st["Items"].is_null());
    // The registry key is the path made of bucket and prefix, here just "photos".
    EXPECT_EQ(f.state.getHealSequence("photos"), h) << "registered, though it stopped at once";
}

TEST(AdminHealSequence, PopsNeedTheTokenAndStopsUnregister) {
    AdminHealFixture f;
    ASSERT_TRUE(putText(*f.sets, "photos", "a", "x").ok());

    // With nothing registered the two calls differ: a pop is an error, while a stop succeeds and
    // answers with the token "invalid" and an empty address.
    EXPECT_EQ(f.state.PopHealStatusJSON("photos", "whatever").code, ErrXVorexHealNoSuchProcess);
    healStopAnswer unknown = f.state.stopHealSequence("photos");
    EXPECT_EQ(unknown.err, apiErrorNone);
    nlohmann::json u = nlohmann::json::parse(unknown.body);
    EXPECT_EQ(u["clientToken"], "invalid");
    EXPECT_EQ(u["clientAddress"], "");

    // A sequence held at its first item by a worker that is never run.
    auto held = std::make_shared<healRoutine>();
    auto h = f.seq("photos", "", {}, held);
    healLaunchResult launched = f.state.LaunchNewHealSequence(h);
    ASSERT_EQ(launched.code, ErrNone);
    // The launch answer carries the token that later pops must present, along with the client
    // address and the start time of the sequence.
    nlohmann::json start = nlohmann::json::parse(launched.body);
    EXPECT_EQ(start["clientToken"], h->clientToken);
    EXPECT_EQ(start["clientAddress"], "192.0.2.7");
    EXPECT_EQ(start["startTime"], FormatRFC3339Nano(h->startTime));

    // The sequence starts in a task of its own: wait until it runs.
    EXPECT_TRUE(waitFor([&] {
        // The status is written by the sequence's own task, so even a single read needs the lock.
        std::shared_lock<std::shared_mutex> l(h->currentStatus.updateLock);
        return h->currentStatus.Summary == healRunningStatus;
    }));
    // Its traversal hands its first item to the held worker and waits for the answer.
    auto t = held->tasks->RecvFor(kHardLimit);
    // With the task taken and unanswered, the traversal cannot move on. The result counts below
    // are therefore exact: only what the test pushes is there.
    ASSERT_TRUE(t);
    // Give the sequence one result, so that a wrong token's pop can be seen to leave it.
    ASSERT_FALSE(h->pushHealResultItem({}));
    EXPECT_EQ(f.state.PopHealStatusJSON("photos", h->clientToken + "x").code,
              ErrXVorexHealInvalidClientToken);
    // The refused pop took nothing away.
    EXPECT_EQ(h->unpoppedCount(), 1u);
    nlohmann::json st = f.pop(h);
    EXPECT_EQ(st["Summary"], "running");
    EXPECT_EQ(st["Items"].size(), 1u);
    // A pop with the right token empties the list even while the sequence is still running.
    EXPECT_EQ(h->unpoppedCount(), 0u);

    // The stop answers the sequence's token once it has ended, and unregisters it.
    healStopAnswer stopped = f.state.stopHealSequence("photos");
    EXPECT_EQ(nlohmann::json::parse(stopped.body)["clientToken"], h->clientToken);
    EXPECT_TRUE(h->hasEnded());
    EXPECT_FALSE(f.state.getHealSequence("photos"));
    // The traversal still waits for its item's answer: answer it.
    ASSERT_TRUE(t->responseCh->Send(healResult{}));
    // A stopped sequence can count as ended while its traversal still waits for an answer. Waiting
    // for this second signal keeps the traversal from running on past the fixture.
    EXPECT_TRUE(waitFor([&] { return h->traverseAndHealDoneCh->IsClosed(); }));
}

// A worker under the test's control: the sequence's task is taken, the test
// changes the object as a client would, then the real heal runs.
healResult healAfter(AdminHealFixture& f, healRoutine& held, const std::function<void()>& clientWrite,
                     const std::string& wantPath) {
    // Serves every task until the wanted one, since the walk reaches the object only after its
    // earlier items are answered. Nothing is received after the return, so the wanted item has to
    // be the walk's last.
    for (;;) {
        auto t = held.tasks->RecvFor(kHardLimit);
        // A plain EXPECT, because a function that returns a value cannot use the fatal form; the
        // next line leaves in its place.
        EXPECT_TRUE(t);
        if (!t) return {};
        healResult r;
        if (t->path == wantPath) {
            // The walk has already listed the object when its task arrives, so the client's change
            // falls exactly between the listing and the heal.
            clientWrite();
            // The path is "photos/a.jpg"; cutting the 7 characters of "photos/" leaves the object
            // name "a.jpg".
            HealItemResult hr =
                f.worker->bgHealObject("photos", t->path.substr(std::string("photos/").size()), t->opts);
            r = {hr.result, hr.err};
            // The traversal blocks on this channel, so each task taken must be answered or the
            // sequence never ends.
            EXPECT_TRUE(t->responseCh->Send(r));
            return r;
        }
        // How much of the path is filled chooses the heal: an empty path means the disk format,
        // "photos" the bucket, "photos/a.jpg" the object.
        BucketObject bo = urlPath2BucketObjectName(t->path);
        HealItemResult hr = bo.bucket.empty()   ? f.worker->bgHealDiskFormat(t->opts)
                            : bo.object.empty() ? f.worker->bgHealBucket(bo.bucket, t->opts)
                                                : f.worker->bgHealObject(bo.bucket, bo.object, t->opts);
        EXPECT_TRUE(t->responseCh->Send(healResult{hr.result, hr.err}));
    }
}

TEST(AdminHealSequence, AHealAfterTheListingNeitherRevertsANewerVersionNorRevivesADeletedObject) {
    struct Case {
        std::string name;
        // A fatal assertion inside such a callback leaves only the callback. The test goes on, and
        // the failure is still recorded.
        std::function<void(ObjectLayer&)> client;
        std::optional<std::string> want;  // the object's content after the heal; none: absent
    };
    const std::vector<Case> cases = {
        {"overwritten",
         [](ObjectLayer& o) { ASSERT_TRUE(putText(o, "photos", "a.jpg", "version two").ok()); },
         "version two"},
        {"deleted", [](ObjectLayer& o) { ASSERT_FALSE(o.DeleteObject(bg, "photos", "a.jpg")); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdminHealFixture f;
        ASSERT_TRUE(putText(*f.sets, "photos", "a.jpg", "version one").ok());
        // A part missing from drive 3 gives the heal real work on the listed version, which is
        // what could bring back old data.
        std::filesystem::remove(f.part(3, "photos", "a.jpg"));

        auto held = std::make_shared<healRoutine>();
        vadmin::HealOpts o;
        o.Recursive = true;
        auto h = f.seq("photos", "", o, held);
        ASSERT_EQ(f.state.LaunchNewHealSequence(h).code, ErrNone);
        // Runs on the test's own thread and returns once the object's heal is done and answered.
        healAfter(
            f, *held, [&] { c.client(*f.sets); }, "photos/a.jpg");
        ASSERT_TRUE(waitFor([&] { return h->hasEnded(); }));

        nlohmann::json st = f.pop(h);
        EXPECT_EQ(st["Summary"], "finished") << st.dump();
        auto got = getText(*f.sets, "photos", "a.jpg");
        if (c.want) {
            ASSERT_TRUE(got.ok()) << got.err().Message();
            EXPECT_EQ(*got, *c.want);
            // A new version is written to all four drives, so no slot may lack its part, not even
            // the one emptied before.
            for (int slot = 0; slot < 4; slot++) {
                EXPECT_TRUE(std::filesystem::exists(f.part(slot, "photos", "a.jpg"))) << slot;
            }
        } else {
            EXPECT_FALSE(got.ok());
            EXPECT_NE(got.err().As<ObjectNotFound>(), nullptr) << got.err().Message();
            for (int slot = 0; slot < 4; slot++) {
                // The object's whole directory must be gone on each drive. A single shard put back
                // by the heal would be the start of a revived object.
                EXPECT_FALSE(std::filesystem::exists(f.d.path(0, slot, "photos/a.jpg"))) << slot;
            }
            // What the heal reports of it says so too.
            for (const auto& it : st["Items"]) {
                // The walk also reports items without this object, such as the bucket, whose
                // drives may well be "ok".
                if (it["object"] != "a.jpg") continue;
                for (const auto& drive : it["after"]["drives"]) EXPECT_NE(drive["state"], "ok") << it.dump();
            }
        }
    }
}

// Heals and writes of one object at the same time: whatever order the locks
// give, the last write stands on every drive once a final heal has run.
TEST(AdminHealSequence, HealsBesideWritesKeepTheLastWrite) {
    AdminHealFixture f;
    ASSERT_TRUE(putText(*f.sets, "photos", "a.jpg", "v0").ok());
    std::atomic<bool> done{false};
    // A plain string is enough: the writer alone touches it, and the test reads it only after the
    // join.
    std::string last;
    std::thread writer([&] {
        for (int i = 1; i <= 40; i++) {
            last = "v" + std::to_string(i);
            EXPECT_TRUE(putText(*f.sets, "photos", "a.jpg", last).ok());
            // Takes the part from drives 1, 2, 3, 0 and so on in turn, which gives the heals
            // running beside the writer something to rebuild.
            std::filesystem::remove(f.part(i % 4, "photos", "a.jpg"));
        }
        done = true;
    });
    vadmin::HealOpts o;
    o.Recursive = true;
    int runs = 0;
    // The second condition guarantees at least one heal even if the writer finishes before the
    // loop is first checked.
    while (!done.load() || runs == 0) {
        // A sequence serves one run, so each round makes a new one. The same path can be launched
        // again because run() has waited for the previous one to end.
        auto h = f.seq("photos", "", o);
        nlohmann::json st = f.run(h);
        EXPECT_EQ(st["Summary"], "finished") << st.dump();
        runs++;
    }
    writer.join();
    // After the join nothing writes any more. This run repairs what the writer removed last: round
    // 40 took the part from drive 40 % 4 = 0.
    nlohmann::json st = f.run(f.seq("photos", "", o));
    EXPECT_EQ(st["Summary"], "finished");
    auto got = getText(*f.sets, "photos", "a.jpg");
    ASSERT_TRUE(got.ok());
    // An older value here would mean that a heal had put back a version that was already
    // overwritten.
    EXPECT_EQ(*got, last);
    for (int slot = 0; slot < 4; slot++)
        EXPECT_TRUE(std::filesystem::exists(f.part(slot, "photos", "a.jpg")));
}

TEST(AdminHealSequence, InternalErrorsTakeThePluggedForm) {
    const Error err(BucketNotFound("photos"));
    // The form used while no function is plugged in: a fixed lead-in followed by the error's own
    // message.
    EXPECT_EQ(healInternalError(bg, err).Message(), "Heal internal error: Bucket not found: photos");
    setHealInternalError(
        [](const Context&, const Error& e) { return Error::New("plugged: " + e.Message()); });
    EXPECT_EQ(healInternalError(bg, err).Message(), "plugged: Bucket not found: photos");
    // The plugged function is shared by the process, so it is taken out again before other tests
    // run.
    setHealInternalError(nullptr);
}

}  // namespace
}  // namespace vorex
