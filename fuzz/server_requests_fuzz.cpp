// The whole server against raw requests: each input is the bytes a client
// sends on one connection (any number of requests), served by the HTTP/1.1
// connection server through the assembled router and middleware chain, over
// the single-directory backend with its configuration, identity, policy and
// notification systems started as the server starts them. The bucket "pub"
// lets anonymous clients read, write, list and configure notifications, so
// that unsigned requests reach the handlers and their document readers.
// Anything may be answered with an error; a crash, a sanitizer report or a
// hang is a fault.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/server.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/bucket_policy_config.h"
#include "cmd/config/config_sys.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/iam/iam_store.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/policy/policy_sys.h"
#include "cmd/process_init.h"
#include "cmd/server/http_middleware.h"
#include "cmd/server/routers.h"
#include "cmd/server/server_tls_pending.h"
#include "cmd/util/server_values.h"
#include "fuzz_conn.h"
#include "pkg/auth/credentials.h"
#include "pkg/policy/policy.h"

namespace {

constexpr std::string_view kPublicPolicy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                           R"("Principal":{"AWS":["*"]},"Action":["s3:GetObject","s3:PutObject",)"
                                           R"("s3:DeleteObject","s3:AbortMultipartUpload",)"
                                           R"("s3:ListMultipartUploadParts"],"Resource":["arn:aws:s3:::pub/*"]},)"
                                           R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":[)"
                                           R"("s3:ListBucket","s3:ListBucketMultipartUploads",)"
                                           R"("s3:GetBucketLocation","s3:GetBucketNotification",)"
                                           R"("s3:PutBucketNotification"],"Resource":["arn:aws:s3:::pub"]}]})";

void fail(const char* what, const vorex::Error& err) {
    std::fprintf(stderr, "server_requests: %s: %s\n", what, err ? err.Message().c_str() : "");
    std::abort();
}

struct Server {
    std::string dir;
    std::shared_ptr<vorex::ObjectLayer> obj;
    vorex::http::ServerOptions opts;
    size_t served = 0;

    Server() {
        vorex::processInitForTests();
        char tmpl[] = "/tmp/vorex-server-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) fail("mkdtemp", {});
        dir = tmpl;
        const vorex::Context bg = vorex::Context::Background();

        vorex::ownerCredential.store(std::make_shared<const vorex::auth::Credentials>(
            *vorex::auth::CreateCredentials("fuzzowner", "fuzzowner-secret")));
        vorex::Endpoint ep;
        ep.URL.Path = dir;
        ep.IsLocal = true;
        vorex::serverEndpoints = {ep};
        vorex::initNSLock(false);

        auto handler = vorex::configureServerHandler(vorex::serverEndpoints);
        if (!handler.ok()) fail("router", handler.err());
        opts.Handler = vorex::criticalErrorHandler(*handler);
        opts.MaxHeaderBytes = 16 << 10;

        auto fs = vorex::NewFSObjectLayer(dir);
        if (!fs.ok()) fail("backend", fs.err());
        obj = *fs;
        vorex::setObjectLayer(obj);

        vorex::configStartup cs;
        cs.layout = vorex::erasureLayout{false, 0};
        cs.configDir = dir + "/.no-legacy-config";
        cs.getenv = [](std::string_view) { return std::optional<std::string>(); };
        if (auto err = vorex::ConfigSys{}.Init(obj.get(), cs)) fail("configuration", err);

        std::shared_ptr<vorex::IAMSys> iam = vorex::IAMSys::New();
        vorex::setIdentityStore(iam);
        if (auto err = iam->Init(bg, obj)) fail("identity store", err);
        auto policies = std::make_shared<vorex::PolicySys>();
        vorex::bucketPolicyStore.store(policies);
        if (auto err = policies->Init(obj)) fail("policy store", err);
        if (auto err = vorex::initNotificationSysAtStartup(obj, vorex::serverEndpoints)) fail("notifications", err);

        if (auto err = obj->MakeBucketWithLocation(bg, "pub", "")) fail("bucket", err);
        auto parsed = vorex::policy::ParseConfig(kPublicPolicy, "pub");
        if (parsed.err) fail("policy", parsed.err);
        if (auto err = vorex::savePolicyConfig(bg, *obj, "pub", *parsed.policy)) fail("saving the policy", err);
        policies->Set("pub", *parsed.policy);
    }

    // The objects written so far go: the data directory stays small over a
    // long run and each input meets a similar bucket.
    void sweep() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/pub", ec)) {
            std::filesystem::remove_all(e.path(), ec);
        }
    }
};

Server& server() {
    static Server* s = [] {
        auto* made = new Server();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(server().dir, ec);
        });
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A listener of bucket events streams until its client goes away, which
    // a connection without a peer never reports.
    if (std::string_view(reinterpret_cast<const char*>(data), size).find("events") != std::string_view::npos) return 0;
    Server& s = server();
    vorex::fuzz::MemConn conn(data, size, size);
    vorex::http::ServeConn(conn, s.opts);
    if (++s.served % 1024 == 0) s.sweep();
    return 0;
}
