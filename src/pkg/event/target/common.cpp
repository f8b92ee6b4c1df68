/*
 * Small helpers for event targets: errno tests on failures, the key text of an event, and URL text
 * for messages.
 */
#include "pkg/event/target/common.h"

#include <cerrno>

#include "base/random.h"

namespace vorex::target {

Result<std::string> getNewUUID() { return NewUUID(); }

bool IsConnRefusedErr(const Error& err) { return errnoOf(err) == ECONNREFUSED; }

bool isConnResetErr(const Error& err) { return errnoOf(err) == ECONNRESET; }

Result<std::string> eventKey(const event::Event& e) {
    auto object = QueryUnescape(e.S3.Object.Key);
    if (!object.ok()) return object.err();
    return e.S3.Bucket.Name + "/" + *object;
}

std::string redactedURL(const net::URL& u) {
    if (!u.User) return u.String();
    // Only the copy is changed; the caller's URL keeps its login.
    net::URL copy = u;
    copy.User = Userinfo{"xxxxx"};
    return copy.String();
}

}  // namespace vorex::target
