// A child process that holds a file under a flock(2) lock until told to let
// go: the conflicts of whole-file locks between two processes.
//
// Thread safety: one test thread drives it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vorex::testing {

// A child process that holds `path` under a flock of kind `how` until the
// parent writes to its pipe. Only system calls after the fork: the test
// process has other threads.
class LockHolderProcess {
public:
    LockHolderProcess(const std::string& path, int how) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const char* p = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only our own ends: the child sees the parent go away as an end of file.
            ::close(up[0]);
            ::close(down[1]);
            int fd = ::open(p, O_RDWR);
            char c = (fd >= 0 && ::flock(fd, how) == 0) ? 'L' : 'E';
            if (::write(up[1], &c, 1) != 1) ::_exit(2);
            if (::read(down[0], &c, 1) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        toChild_ = down[1];
        char c = 0;
        locked_ = ::read(up[0], &c, 1) == 1 && c == 'L';
        ::close(up[0]);
    }
    ~LockHolderProcess() { release(); }
    bool locked() const { return locked_; }
    // Lets the child exit and waits for it: its lock is gone afterwards.
    void release() {
        if (pid_ <= 0) return;
        char c = 'q';
        if (::write(toChild_, &c, 1) != 1) ADD_FAILURE() << "write to child";
        ::close(toChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool locked_ = false;
};

}  // namespace vorex::testing
