// Makes permission bits bind the calling thread, root included, for the
// guard's life: the superuser passes them by two capabilities
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), which the guard lowers from the
// thread's effective set and raises again when it ends. Capabilities belong
// to a thread, so the process's other threads keep theirs. For an ordinary
// user (who lacks both) it changes nothing, so a test of a refused
// permission runs alike as root, which is how CI runs, and as anyone else.
//
// Thread safety: made and ended on one thread; the effect is that thread's.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorex::testutil {

class PermissionBitsBind {
public:
    PermissionBitsBind() {
        if (!get(saved_)) return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH));
        if (!set(lowered)) return;
        active_ = true;
    }
    ~PermissionBitsBind() {
        if (active_) set(saved_);
    }
    PermissionBitsBind(const PermissionBitsBind&) = delete;
    PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

    // Whether the thread's capabilities are lowered now (a failure to do so
    // has already failed the test).
    bool active() const { return active_; }

private:
    static constexpr __u32 bit(int cap) { return __u32{1} << cap; }
    static bool get(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &h, data) != 0) {
            ADD_FAILURE() << "capget: " << std::strerror(errno);
            return false;
        }
        return true;
    }
    static bool set(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capset, &h, data) != 0) {
            ADD_FAILURE() << "capset: " << std::strerror(errno);
            return false;
        }
        return true;
    }

    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace vorex::testutil
