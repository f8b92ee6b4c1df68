// The S3 handlers as a client meets them: the real router, real signatures
// and authorisation (authEnv), and an erasure set of four drives on
// temporary directories published as the object layer, holding the bucket
// "photos". Requests are served in process through the router.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http/router.h"
#include "cmd/api/api_router.h"
#include "cmd/api/auth_test_env.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex::s3test {

class S3Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        sets = drives.make();
        ASSERT_TRUE(sets);
        setObjectLayer(sets);
        registerAPIRouter(router, true, false);
        ASSERT_FALSE(router.Err());
        ASSERT_FALSE(sets->MakeBucketWithLocation(Context::Background(), "photos", ""));
    }
    void TearDown() override { setObjectLayer(nullptr); }

    utiltest::FakeResponseWriter serve(http::Request r) {
        utiltest::FakeResponseWriter w;
        router.ServeHTTP(w, r);
        return w;
    }
    // Signed by the owner unless `cred` says otherwise.
    utiltest::FakeResponseWriter send(const std::string& method, const std::string& target,
                                      authtest::signOpts o = {},
                                      const auth::Credentials& cred = sigtest::kOwner) {
        return serve(authtest::signedV4(method, target, cred, std::move(o)));
    }

    void put(const std::string& object, const std::string& data = "x",
             std::map<std::string, std::string> meta = {}) {
        auto info = testing::putText(*sets, "photos", object, data, std::move(meta));
        ASSERT_TRUE(info.ok()) << object << ": " << info.err().Message();
    }
    // Many small objects, a few writers at a time.
    void putMany(const std::vector<std::string>& names) {
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; t++) {
            writers.emplace_back([&] {
                for (size_t i = next++; i < names.size(); i = next++) {
                    if (!testing::putText(*sets, "photos", names[i], "x").ok()) failed++;
                }
            });
        }
        for (auto& t : writers) t.join();
        ASSERT_EQ(failed.load(), 0);
    }
    bool exists(const std::string& object) {
        return sets->GetObjectInfo(Context::Background(), "photos", object, ObjectOptions{}).ok();
    }

    // Drive i of the set taken away (its directory moved aside) or brought back.
    void driveGone(int i, bool gone) {
        const std::string p = drives.path(0, i);
        if (gone) {
            std::filesystem::rename(p, p + ".away");
        } else {
            std::filesystem::rename(p + ".away", p);
        }
    }

    static std::string codeOf(const std::string& body) { return between(body, "<Code>", "</Code>"); }
    // The text of the first element `open` ... `close` of `body`, "" without one.
    static std::string between(const std::string& body, const std::string& open, const std::string& close,
                               size_t from = 0) {
        auto b = body.find(open, from);
        if (b == std::string::npos) return "";
        auto e = body.find(close, b + open.size());
        return e == std::string::npos ? "" : body.substr(b + open.size(), e - b - open.size());
    }
    // Every text of the element `name` of `body`, in order.
    static std::vector<std::string> all(const std::string& body, const std::string& name) {
        std::vector<std::string> out;
        const std::string open = "<" + name + ">", close = "</" + name + ">";
        for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
            auto e = body.find(close, at);
            if (e == std::string::npos) break;
            out.push_back(body.substr(at + open.size(), e - at - open.size()));
        }
        return out;
    }

    authtest::authEnv env;
    testing::SetsDrives drives{1, 4};
    std::shared_ptr<xlSets> sets;
    http::Router router;
};

}  // namespace vorex::s3test
