/*
 * Validates queue settings, letting an empty directory or format pass as unset, and opens a
 * target's event store under a path built from its kind and id.
 */
#include "pkg/event/target/queue_args.h"

#include "base/strings.h"

namespace vorex::target {

Error checkQueueDir(const std::string& queueDir) {
    if (!queueDir.empty() && queueDir.front() != '/') return Error::New("queueDir path should be absolute");
    return {};
}

Error checkQueueLimit(uint64_t queueLimit) {
    if (queueLimit > maxQueueLimit) return Error::New("queueLimit should not exceed 10000");
    return {};
}

Error checkFormat(const std::string& format, const char* unrecognized) {
    if (format.empty()) return {};
    std::string f = ToLower(format);
    if (f != "namespace" && f != "access") return Error::New(unrecognized);
    return {};
}

Result<std::shared_ptr<QueueStore>> openQueue(const std::string& kind, const std::string& id,
                                              const std::string& queueDir, uint64_t queueLimit) {
    // A "/" would nest the store in another directory, and a NUL would cut the path short in
    // system calls.
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
        return Error::New("invalid " + kind + " target id '" + id + "'");
    }
    // "/var/q", "mysql" and "1" give "/var/q/vorex-mysql-1".
    auto store = NewQueueStore(queueDir + "/vorex-" + kind + "-" + id, queueLimit);
    if (Error err = store->Open()) return err;
    return store;
}

}  // namespace vorex::target
