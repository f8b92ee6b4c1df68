// Group: tasks that each fill one error slot, and a wait for all of them.
//
// Used where a fan-out needs one error per index (one per erasure set or
// drive) rather than the first error; the group never cancels anything.
//
// Thread safety: Go may be called from any task; each started function
// writes only its own slot. Wait returns the slots once every started
// function has returned; the group may not be reused concurrently with Wait.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace vorex::errgroup {

class Group {
public:
    explicit Group(size_t n) : errs_(n) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Runs `f` in its own task; its error lands in slot `index`.
    // Precondition: index < the group's number of slots.
    void Go(std::function<Error()> f, size_t index);
    // Waits for every started function; the slots, empty where it succeeded.
    std::vector<Error> Wait();

private:
    WaitGroup wg_;
    std::vector<Error> errs_;  // slot i written only by the task of index i
};

// A group with n empty error slots.
std::unique_ptr<Group> WithNErrs(size_t n);

}  // namespace vorex::errgroup
