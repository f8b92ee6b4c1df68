/*
 * Keeps recently served cache copies open in a fixed table where a key's hash picks its single
 * slot, so a newer copy takes the place of whatever is there. A caller reads epoch() before
 * opening a file and hands it to keep; find later returns the entry after checking it, and
 * newCacheCopyReader reads from it. Each filled slot accounts for one unit of the shared budget,
 * taken in keep and given back in emptySlotLocked. Entries leave a slot under its stripe's mutex
 * but are released after it, so a close does not hold up other tasks.
 */
#include "cmd/cache/cache_copy_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "cmd/storage/storage_datatypes.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

std::shared_ptr<cacheFileBudget> cacheFileBudget::process() {
    static const std::shared_ptr<cacheFileBudget> budget = [] {
        struct rlimit rl {};
        int64_t limit = 0;
        // A soft limit of 1024 gives 64, and 1048576 gives 65536, cut to 4096 below. If the call
        // fails the limit stays 0, and a table built on this budget gets no slots.
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            limit = rl.rlim_cur == RLIM_INFINITY ? 4096 : int64_t(rl.rlim_cur / 16);
        }
        return std::make_shared<cacheFileBudget>(std::min<int64_t>(limit, 4096));
    }();
    return budget;
}

bool cacheFileBudget::reserveOne() {
    int64_t n = held_.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so the limit is tested again before each try: with one unit
    // left, two racing tasks cannot both take it.
    while (n < limit_) {
        if (held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void cacheFileBudget::returnOne() {
    held_.fetch_sub(1, std::memory_order_relaxed);
}

Result<FileStat> cacheCopyFile::check() const {
    // fstat(2) itself: the link count, which FileStat does not carry, tells
    // a file that lost its name (replaced by a rename or removed).
    struct stat st {};
    if (::fstat(file->Fd(), &st) != 0) return SysError("fstat", key, errno);
    if (st.st_nlink == 0) return errFileNotFound;
    const FileStat fs = fileStatFrom(st);
    if (identityOf(fs) != id) return errFileNotFound;
    return fs;
}

// Without a settle time or a budget the table gets zero slots, and find, keep and forget return at
// once. The initializers read limits_ because l has been moved from, which relies on limits_ being
// declared first.
cacheCopyFiles::cacheCopyFiles(limits l)
    : limits_(std::move(l)),
      budget_(limits_.budget ? limits_.budget : cacheFileBudget::process()),
      slots_(limits_.settle > Duration::zero() && budget_->limit() > 0 ? limits_.slots : 0) {}

cacheCopyFiles::~cacheCopyFiles() {
    forgetAll();
}

// Needs at least one slot, or the modulo would divide by zero; callers return early on an empty
// table. Different keys can share a slot, so a lookup must compare the stored key too.
size_t cacheCopyFiles::slotOf(const std::string& key) const {
    return std::hash<std::string>{}(key) % slots_.size();
}

std::shared_ptr<const cacheCopyFile> cacheCopyFiles::emptySlotLocked(size_t i, const cacheCopyFile* f) {
    auto& s = slots_[i];
    if (!s || (f && s.get() != f)) return nullptr;
    budget_->returnOne();
    return std::move(s);
}

std::shared_ptr<const cacheCopyFile> cacheCopyFiles::find(const std::string& key, FileStat& now) {
    if (slots_.empty()) return nullptr;
    const size_t i = slotOf(key);
    std::shared_ptr<const cacheCopyFile> f;
    {
        std::lock_guard<std::mutex> l(stripeOf(i));
        if (slots_[i] && slots_[i]->key == key) f = slots_[i];
    }
    if (!f) return nullptr;
    // Checked without the mutex, so a slow fstat does not block the stripe. The slot may be
    // refilled meanwhile; passing f.get() below empties it only if it still holds this entry.
    if (auto st = f->check(); st.ok()) {
        now = *st;
        return f;
    }
    std::shared_ptr<const cacheCopyFile> dropped;  // closed after the mutex
    std::lock_guard<std::mutex> l(stripeOf(i));
    dropped = emptySlotLocked(i, f.get());
    return nullptr;
}

void cacheCopyFiles::keep(std::shared_ptr<const cacheCopyFile> f, const FileStat& st, uint64_t epoch) {
    if (slots_.empty() || !st.IsRegular() || st.Size > limits_.maxSize) return;
    // Only a settled file: a change still to come stamps another status.
    const Time cutoff = (limits_.now ? limits_.now() : UTCNow()).Add(-limits_.settle);
    if (!st.ChangeTime.Before(cutoff)) return;
    const size_t i = slotOf(f->key);
    std::shared_ptr<const cacheCopyFile> replaced;  // closed after the mutex
    std::lock_guard<std::mutex> l(stripeOf(i));
    // Read under the slot's mutex: a forget raises the epoch before it takes
    // the mutex, so it either finds this entry or this check sees the raise.
    if (epoch_.load(std::memory_order_seq_cst) != epoch) return;
    // An occupied slot already has its unit, which passes to the new entry; only filling an empty
    // slot takes another.
    if (!slots_[i] && !budget_->reserveOne()) return;
    replaced = std::exchange(slots_[i], std::move(f));
}

void cacheCopyFiles::forget(const std::string& key) {
    if (slots_.empty()) return;
    // Raised even if the key has no entry, since a task may have opened the old file and not
    // reached keep yet. The epoch covers the whole table, so a pending keep of another key is
    // turned away too, which costs only a later reopening.
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    const size_t i = slotOf(key);
    std::shared_ptr<const cacheCopyFile> dropped;
    std::lock_guard<std::mutex> l(stripeOf(i));
    if (slots_[i] && slots_[i]->key == key) dropped = emptySlotLocked(i, nullptr);
}

void cacheCopyFiles::forgetPrefix(std::string_view prefix) {
    if (slots_.empty()) return;
    // Raised once before the walk, so a keep with an older epoch cannot refill a slot the loop has
    // already passed.
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    std::vector<std::shared_ptr<const cacheCopyFile>> dropped;
    for (size_t i = 0; i < slots_.size(); i++) {
        std::lock_guard<std::mutex> l(stripeOf(i));
        if (slots_[i] && std::string_view(slots_[i]->key).starts_with(prefix)) {
            dropped.push_back(emptySlotLocked(i, nullptr));
        }
    }
}

size_t cacheCopyFiles::entries() const {
    size_t n = 0;
    for (size_t i = 0; i < slots_.size(); i++) {
        std::lock_guard<std::mutex> l(stripeOf(i));
        if (slots_[i]) n++;
    }
    return n;
}

namespace {

const Error errCopyReaderClosed = Error::New("cached copy reader already closed");

class cacheCopyReader final : public io::ReadCloser {
public:
    cacheCopyReader(std::shared_ptr<const cacheCopyFile> f, int64_t offset, int64_t length)
        : f_(std::move(f)), off_(offset), left_(length) {}

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (!f_) return {0, errCopyReaderClosed};
        if (left_ <= 0) return {0, io::ErrEOF};
        // Must come before the read: zero bytes read into an empty buffer would look like a file
        // that ended early.
        if (p.empty()) return {};
        if (int64_t(p.size()) > left_) p = p.first(size_t(left_));
        auto n = f_->file->PreadOnce(p, off_);
        if (!n.ok()) return {0, n.err()};
        if (*n == 0) return {0, io::ErrUnexpectedEOF};
        off_ += int64_t(*n);
        left_ -= int64_t(*n);
        return {*n, {}};
    }

    Error Close() override {
        f_.reset();
        return {};
    }

private:
    std::shared_ptr<const cacheCopyFile> f_;
    int64_t off_;
    int64_t left_;
};

}  // namespace

std::unique_ptr<io::ReadCloser> newCacheCopyReader(std::shared_ptr<const cacheCopyFile> f, int64_t offset,
                                               int64_t length) {
    return std::make_unique<cacheCopyReader>(std::move(f), offset, length);
}

}  // namespace vorex
