// The generic middleware chain against arbitrary requests: the input is a
// method, a Host, a request target and header lines ("Name: value"), split
// at NUL bytes. Every request passes the guards, CORS, the browser wrappers
// and bucket forwarding (over a store whose buckets all live here) behind
// the critical-error guard; any other escape or an answer without a status
// is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/strings.h"
#include "base/url.h"
#include "cmd/server/generic_handlers.h"
#include "cmd/server/http_middleware.h"
#include "cmd/util/server_values.h"
#include "fuzz_parts.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/dns/config.h"

namespace {

class recordingWriter final : public vorex::http::ResponseWriter {
public:
    vorex::http::Header& Header() override { return header_; }
    void WriteHeader(int code) override {
        if (!status) status = code;
    }
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override {
        WriteHeader(200);
        return {p.size(), {}};
    }
    vorex::Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status != 0; }
    int status = 0;

private:
    vorex::http::Header header_;
};

// Every bucket but "gone" lives on this deployment.
// Forwarding only looks buckets up.
class localStore final : public vorex::dns::Config {
public:
    vorex::Result<std::vector<vorex::dns::SrvRecord>> Get(const std::string& bucket) override {
        if (bucket == "gone") return vorex::dns::errNoEntriesFound;
        vorex::dns::SrvRecord r;
        r.Host = "127.0.0.9";
        r.Port = 9000;
        return std::vector<vorex::dns::SrvRecord>{r};
    }
    vorex::Error Put(const std::string&) override { return vorex::Error::New("not used"); }
    vorex::Result<std::vector<vorex::dns::SrvRecord>> List() override { return vorex::Error::New("not used"); }
    vorex::Error Delete(const std::string&) override { return vorex::Error::New("not used"); }
};

const vorex::http::Handler& chain() {
    static const auto* h = [] {
        vorex::bucketDomains.Store({"example.com"});
        vorex::bucketDomainIPs.Add("127.0.0.9");
        vorex::bucketDNSStore.store(std::make_shared<localStore>());
        auto terminal = [](vorex::http::ResponseWriter& w, vorex::http::Request&) { w.WriteHeader(200); };
        return new vorex::http::Handler(
            vorex::criticalErrorHandler(vorex::registerHandlers(terminal, vorex::genericHandlers())));
    }();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    auto parts = vorex::fuzz::parts(std::string_view(reinterpret_cast<const char*>(data), size), 4);
    auto u = vorex::ParseRequestURI(parts[2]);
    if (!u.ok()) return 0;
    vorex::http::Request r;
    r.Method = parts[0];
    r.Host = parts[1];
    r.URL = *u;
    r.RequestURI = parts[2];
    r.RemoteAddr = "127.0.0.1:5000";
    for (const std::string& line : vorex::Split(parts[3], "\n")) {
        auto kv = vorex::Cut(line, ":");
        if (!kv.found || !vorex::http::ValidHeaderFieldName(kv.before)) continue;
        r.Header.Add(kv.before, std::string(vorex::TrimSpace(kv.after)));
    }
    recordingWriter w;
    chain()(w, r);
    if (w.status == 0) std::abort();
    return 0;
}
