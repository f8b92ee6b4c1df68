// Browser service requests from anyone: the body goes through the JSON-RPC
// server with one registered method whose argument record reads every kind
// of field, so the envelope decoder, the lenient argument reader and the
// answer writer all see outside bytes. Every answer must be JSON (or, for a
// notification, empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "cmd/web/json_rpc.h"

namespace {

using namespace vorex;

// Stands in for a client that accepts everything: writes never fail or fall short, and the answer
// is kept for the checks at the end.
class recordingWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int status) override {
        // 0 means no status yet, so the first one sticks and later calls change nothing.
        if (status_ == 0) status_ = status;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (status_ == 0) status_ = 200;
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status_ != 0; }
    int status() const { return status_; }
    std::string body;

private:
    http::Header header_;
    int status_ = 0;
};

// Has a field for each reader: strings, a string list and an integer. FromJSON stops at the first
// field that fails and returns its error.
struct anyArgs {
    std::string bucketName, prefix;
    std::vector<std::string> objects;
    int64_t expiry = 0;
    static Result<anyArgs> FromJSON(const nlohmann::json& obj) {
        anyArgs a;
        if (Error err = jsonrpc::readString(obj, "bucketName", a.bucketName)) return err;
        if (Error err = jsonrpc::readString(obj, "prefix", a.prefix)) return err;
        if (Error err = jsonrpc::readStrings(obj, "objects", a.objects)) return err;
        if (Error err = jsonrpc::readInt(obj, "expiry", a.expiry)) return err;
        return a;
    }
};
struct anyReply {
    std::string text;
    nlohmann::json ToJSON() const { return {{"text", text}}; }
};

// Built on the first call and shared by all later inputs. It is never deleted, so no destructor
// runs at exit.
const jsonrpc::Server& server() {
    static const jsonrpc::Server* s = [] {
        auto* srv = new jsonrpc::Server;
        srv->RegisterCodec("application/json");
        std::function<Error(http::Request&, anyArgs&, anyReply&)> fn = [](http::Request&, anyArgs& a, anyReply& r) {
            // The mask keeps the added number within 0 to 7 even for a negative or huge expiry.
            // Bucket "b", prefix "p/", two objects and expiry -1 give 2 + 7, so the text is
            // "bp/9".
            r.text = a.bucketName + a.prefix + std::to_string(a.objects.size() + static_cast<size_t>(a.expiry & 7));
            // This one bucket name lets an input reach the path where the method itself fails.
            return a.bucketName == "fail" ? Error::New("failed") : Error();
        };
        // Without the method, inputs would no longer reach the argument reader, so a failed
        // registration stops the run.
        if (srv->RegisterTyped<anyArgs, anyReply>("Web", "Any", fn)) std::abort();
        return srv;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::Request r;
    r.Method = "POST";
    r.Header.Set("Content-Type", "application/json");
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(std::string(reinterpret_cast<const char*>(data), size)));
    recordingWriter w;
    server().ServeHTTP(w, r);
    // Bad envelopes and failed methods must also answer 200, with the error carried in the body. A
    // server that writes nothing leaves the status at 0 and aborts here.
    if (w.status() != 200) std::abort();
    if (!w.body.empty() && nlohmann::json::parse(w.body, nullptr, false).is_discarded()) std::abort();
    return 0;
}
