#include "cmd/logger/audit.h"

#include "cmd/logger/logger.h"
#include "cmd/logger/message/audit/entry.h"

namespace vorex::logger {

void ResponseWriter::WriteHeader(int code) {
    if (!HeaderWritten()) statusCode = code;
    http::ResponseWriterWrapper::WriteHeader(code);
}

std::unique_ptr<ResponseWriter> NewResponseWriter(http::ResponseWriter& w) {
    return std::make_unique<ResponseWriter>(w);
}

void AuditLog(http::ResponseWriter& w, const http::Request& r, std::string_view api,
              const nlohmann::json* claims) {
    auto targets = AuditTargets();
    if (targets->empty()) return;
    int statusCode = 0;
    // The status recorder may sit under other wrappers (a trace recorder, say).
    for (http::ResponseWriter* cur = &w; cur != nullptr;) {
        if (auto* lw = dynamic_cast<ResponseWriter*>(cur)) {
            statusCode = lw->StatusCode();
            break;
        }
        auto* wrapper = dynamic_cast<http::ResponseWriterWrapper*>(cur);
        cur = wrapper ? &wrapper->Inner() : nullptr;
    }
    std::string deploymentID = GetDeploymentID();
    for (const auto& t : *targets) {
        // Built anew per target, so each entry carries its own time.
        Record entry{audit::ToEntry(w, r, api, statusCode, claims, deploymentID, state().clock())};
        ignoreError(t->Send(entry), "target failures never reach the request");
    }
}

}  // namespace vorex::logger
