#include "pkg/sync/errgroup/errgroup.h"

#include <cstdlib>

namespace vorex::errgroup {

void Group::Go(std::function<Error()> f, size_t index) {
    if (index >= errs_.size()) std::abort();  // a slot the group was not made with
    wg_.Go([this, f = std::move(f), index] {
        if (Error err = f()) errs_[index] = std::move(err);
    });
}

std::vector<Error> Group::Wait() {
    wg_.Wait();
    return errs_;
}

std::unique_ptr<Group> WithNErrs(size_t n) {
    return std::make_unique<Group>(n);
}

}  // namespace vorex::errgroup
