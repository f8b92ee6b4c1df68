// Process initialisation of the server package.
//
// `processInit()` is called first in every main: it runs, once per process
// and in a fixed order, what each subsystem needs done before anything else
// (the console colours, the logger and its start-up error formatter, the
// default metrics registry's histogram, collector and version gauge, the API
// error table, the local address sets, the flag defaults, the wire error
// table, the object decryption, the notification target makers, the clean-up
// of a deleted bucket's stored configuration, and the process's background
// tasks: the CPU and memory samplers).
// Nothing else starts threads or touches the system before it, and nothing
// relies on the order in which static values of different files are made:
// the values made before main are fixed texts and numbers only.
//
// The order: colours and the logger's formatter come first, so that a fatal
// message of any later step is already a start-up error message; the API
// error table comes before anything could answer a request.
//
// A second call returns at once; a call from inside a step (a re-entry while
// the initialisation runs) is a fault that ends the process. Tests call
// `processInitForTests()`, which runs the same steps but starts no
// background task.
//
// Thread safety: call from main, before any other thread exists.
#pragma once

#include <span>
#include <string_view>

namespace vorex {

struct processInitStep {
    std::string_view name;
    void (*run)();
    bool background;  // starts a task for the life of the process
};

// The steps in the order processInit runs them.
std::span<const processInitStep> processInitSteps();

void processInit();
void processInitForTests();

}  // namespace vorex
