// STS requests from anyone: a form body and a query in any shape reach the
// token action, which must answer an STS error document (no identity store
// exists here, so nothing is ever issued), and the parameters it reads
// (DurationSeconds, Policy, the token) go through their parsers. The input
// is the body, a NUL, then the raw query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/form.h"
#include "cmd/config/config_apply.h"
#include "cmd/sts/sts_handlers.h"
#include "fuzz_parts.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iam/validator/jwt.h"

namespace {

class recordingWriter final : public vorex::http::ResponseWriter {
public:
    vorex::http::Header& Header() override { return header_; }
    void WriteHeader(int status) override {
        if (status_ == 0) status_ = status;
    }
    vorex::io::WriteResult Write(std::span<const uint8_t> p) override {
        if (status_ == 0) status_ = 200;
        body_.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    vorex::Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return status_ != 0; }

    int status_ = 0;
    std::string body_;

private:
    vorex::http::Header header_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return 0;
    static const bool once = [] {
        auto v = vorex::validator::NewValidators();
        (void)v->Add(std::make_shared<vorex::validator::JWT>(vorex::validator::JWKSArgs{}));
        vorex::tokenValidators.store(v);
        return true;
    }();
    (void)once;
    auto in = vorex::fuzz::parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);

    auto request = [&] {
        vorex::http::Request r;
        r.Method = "POST";
        r.URL.Path = "/";
        r.URL.RawQuery = in[1];
        r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
        r.ContentLength = static_cast<int64_t>(in[0].size());
        r.Body = vorex::io::NopCloser(
            std::make_unique<vorex::io::BytesReader>(std::vector<uint8_t>(in[0].begin(), in[0].end())));
        return r;
    };

    vorex::http::Request r = request();
    auto form = vorex::http::ParseForm(r, 1 << 20);
    if (form.ok()) {
        (void)vorex::validator::GetDefaultExpiration(form->Get("DurationSeconds"));
        (void)vorex::iampolicy::ParseConfig(form->Get("Policy"));
        std::string token = form->Get("Token");
        if (token.empty()) token = form->Get("WebIdentityToken");
        vorex::validator::JWT jwt(vorex::validator::JWKSArgs{});
        if (jwt.Validate(token, form->Get("DurationSeconds")).ok()) std::abort();  // it holds no keys
    }

    vorex::http::Request served = request();
    recordingWriter w;
    vorex::stsAPIHandlers::AssumeRoleWithJWT(w, served);
    if (w.status_ < 400) std::abort();
    if (w.body_.find("<ErrorResponse") == std::string::npos) std::abort();
    return 0;
}
