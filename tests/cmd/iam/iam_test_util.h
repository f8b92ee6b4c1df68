// Fixtures of the identity-store tests: one erasure set over temporary
// drives as the object layer, and a store bound to it.
//
// The set does not list or delete objects yet, so `iamTestObjects` serves
// those two operations from the set's drives (a directory level of the
// first drives that answer, in pages of `pageSize`; a delete through the
// set's own deleteObject). Everything else is the set's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/strings.h"
#include "cmd/config/config_object.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/iam/iam_store.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

struct IAMSysTestPeer {
    static bool waitWatchOpened(IAMSys& s, Duration d) { return s.watchOpened_.WaitFor(d); }
    static bool waitBackgroundEnded(IAMSys& s, Duration d) { return s.backgroundDone_.WaitFor(d); }
};

namespace testing {

struct iamTestObjects : xlObjects {
    int pageSize = 1000;
    // Called before every listing; an error fails it.
    std::function<Error()> listFault;
    // Called before every object read (it may stall the read).
    std::function<void()> readFault;
    // Called after every object read with the object's name (it may stall
    // the reader between its read and what it does with it).
    std::function<void(const std::string& object)> afterRead;
    std::atomic<int> listings{0};

    Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                    int64_t length, io::Writer& writer, const std::string& etag,
                    const ObjectOptions& opts) override {
        if (readFault) readFault();
        Error err = xlObjects::GetObject(ctx, bucket, object, startOffset, length, writer, etag, opts);
        if (afterRead) afterRead(object);
        return err;
    }

    Result<ListObjectsInfo> ListObjects(const Context&, const std::string& bucket, const std::string& prefix,
                                        const std::string& marker, const std::string& delimiter,
                                        int maxKeys) override {
        listings++;
        if (listFault) {
            if (Error err = listFault()) return err;
        }
        EXPECT_EQ(delimiter, "/");
        std::set<std::string> entries;
        for (const auto& d : getDisks()) {
            if (!d) continue;
            auto names = d->ListDir(bucket, prefix, -1, std::string(xlJSONFileName));
            if (!names.ok()) {
                if (names.err() == errFileNotFound || names.err() == errVolumeNotFound) continue;
                return names.err();
            }
            for (auto& n : *names) entries.insert(prefix + n);
        }
        ListObjectsInfo out;
        const int limit = std::min(pageSize, maxKeys);
        for (auto it = entries.upper_bound(marker); it != entries.end(); ++it) {
            if (static_cast<int>(out.Objects.size() + out.Prefixes.size()) == limit) {
                out.IsTruncated = true;
                break;
            }
            if (HasSuffix(*it, "/")) {
                out.Prefixes.push_back(*it);
            } else {
                ObjectInfo oi;
                oi.Bucket = bucket;
                oi.Name = *it;
                out.Objects.push_back(oi);
            }
            out.NextMarker = *it;
        }
        if (!out.IsTruncated) out.NextMarker.clear();
        return out;
    }

    Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override {
        if (!isObject(bucket, object)) return ObjectNotFound(bucket, object);
        const int n = static_cast<int>(getDisks().size());
        return deleteObject(ctx, bucket, object, n / 2 + 1, false);
    }
};

// An erasure set of four drives and stores bound to it, stopped at the end.
class IAMFixture {
public:
    IAMFixture() {
        static_cast<xlObjects&>(*obj) = set.xl;
        auto [ctx, cancel] = WithCancel(Context::Background());
        service = ctx;
        stopService = cancel;
    }
    ~IAMFixture() {
        stopService();
        for (auto& s : started) {
            EXPECT_TRUE(IAMSysTestPeer::waitBackgroundEnded(*s, std::chrono::seconds(30)));
        }
    }

    IAMSys::Options options() {
        IAMSys::Options o;
        o.objectLayer = [this] { return published ? std::shared_ptr<ObjectLayer>(obj) : nullptr; };
        o.policyAgent = [] { return std::shared_ptr<const Opa>(); };
        o.clock = &clock;
        o.serviceDone = service;
        o.retry.clock = &realClock();
        return o;
    }
    // A store of this set; Init'ed unless asked not to.
    std::shared_ptr<IAMSys> store(bool init = true) { return store(options(), init); }
    std::shared_ptr<IAMSys> store(IAMSys::Options o, bool init) {
        auto s = IAMSys::New(std::move(o));
        if (init) {
            Error err = s->Init(Context::Background(), obj);
            EXPECT_FALSE(err) << err.Message();
            started.push_back(s);
        }
        return s;
    }

    // The stored document, or the read error's text.
    std::string doc(const std::string& name) {
        auto d = readConfig(Context::Background(), *obj, name);
        if (!d.ok()) return "error: " + d.err().Message();
        return std::string(d->begin(), d->end());
    }
    Error put(const std::string& name, const std::string& data) {
        return saveConfig(Context::Background(), *obj, name,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }

    XLSet set{4};
    std::shared_ptr<iamTestObjects> obj = std::make_shared<iamTestObjects>();
    bool published = true;
    ManualClock clock;
    Context service;
    CancelFunc stopService;
    std::vector<std::shared_ptr<IAMSys>> started;
};

}  // namespace testing
}  // namespace vorex
