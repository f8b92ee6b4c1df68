/*
 * Keeps object information in a fixed table with one entry per hash slot. A caller stats the file,
 * asks find with that status, and after a miss reads the file and passes the earlier status to
 * remember. An entry answers only while key and status both match. Entries are swapped under a
 * stripe mutex, but copied out or freed after it.
 */
#include "cmd/fs/fs_meta_memo.h"

#include <functional>

namespace vorex {

fileIdentity identityOf(const FileStat& st) {
    return fileIdentity{st.Dev, st.Ino, st.Size, st.ModTime.UnixNano(), st.ChangeTime.UnixNano()};
}

fsMetaMemo::fsMetaMemo(Duration settle, std::function<Time()> now, size_t slots)
    : settle_(settle), now_(std::move(now)), slots_(settle > Duration::zero() ? slots : 0) {}

// Callers must first return on an empty table, since the modulo would divide by zero.
size_t fsMetaMemo::slotOf(const std::string& key) const {
    return std::hash<std::string>{}(key) % slots_.size();
}

std::optional<ObjectInfo> fsMetaMemo::find(const std::string& key, const fileIdentity& id) const {
    if (slots_.empty()) return std::nullopt;
    const size_t i = slotOf(key);
    std::shared_ptr<const ObjectInfo> info;
    {
        std::lock_guard<std::mutex> l(stripeOf(i));
        const slot& s = slots_[i];
        if (!s.info || s.id != id || s.key != key) return std::nullopt;
        info = s.info;
    }
    return *info;
}

void fsMetaMemo::remember(const std::string& key, const FileStat& st, const ObjectInfo& info) {
    if (slots_.empty()) return;
    // Only a settled file: a change still to come stamps a later time.
    const Time cutoff = (now_ ? now_() : UTCNow()).Add(-settle_);
    // With settle at 2 s and now at 12:00:05, a change at 12:00:03 or later is refused and the
    // key's old entry dropped.
    if (!st.ChangeTime.Before(cutoff)) {
        forget(key);
        return;
    }
    std::shared_ptr<const ObjectInfo> kept = std::make_shared<const ObjectInfo>(info);
    const size_t i = slotOf(key);
    {
        std::lock_guard<std::mutex> l(stripeOf(i));
        slot& s = slots_[i];
        s.key = key;
        s.id = identityOf(st);
        s.info.swap(kept);  // the entry replaced goes after the mutex
    }
}

void fsMetaMemo::forget(const std::string& key) {
    if (slots_.empty()) return;
    const size_t i = slotOf(key);
    std::shared_ptr<const ObjectInfo> dropped;  // let go after the mutex
    std::lock_guard<std::mutex> l(stripeOf(i));
    slot& s = slots_[i];
    if (s.info && s.key == key) dropped.swap(s.info);
}

}  // namespace vorex
