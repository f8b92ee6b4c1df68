#include "cmd/logger/state.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vorex::logger {

State& state() {
    // Never destroyed: detached tasks may still log while static destructors run.
    static State* s = new State();
    return *s;
}

void State::exit(int code) {
    if (auto hook = exitHook_.load()) hook(code);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Static destructors must not run while other tasks still use the process.
    std::_Exit(code);
}

void appendTarget(std::atomic<std::shared_ptr<const TargetList>>& list, std::shared_ptr<Target> t) {
    auto cur = list.load();
    for (;;) {
        auto next = std::make_shared<TargetList>(*cur);
        next->push_back(t);
        if (list.compare_exchange_weak(cur, std::shared_ptr<const TargetList>(std::move(next)))) return;
    }
}

}  // namespace vorex::logger
