// An entry file of a target's event queue: whatever bytes a file holds
// either decode to an event record or are refused; a record that decodes
// encodes again and decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/event/event.h"
#include "pkg/event/target/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorex;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto e = event::UnmarshalEvent(in);
    if (!e.ok()) {
        (void)e.err().Message();
        return 0;
    }
    std::string json = event::MarshalEvent(*e);
    auto back = event::UnmarshalEvent(json);
    if (!back.ok()) std::abort();
    // Text that is not UTF-8 is written as U+FFFD, so compare the second round.
    if (event::MarshalEvent(*back) != json) std::abort();
    (void)target::eventKey(*e);
    (void)event::MarshalLog(event::Log{e->EventName, "k", {*e}});
    return 0;
}
