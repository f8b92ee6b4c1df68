// A bucket's notification configuration as a client sends it: any bytes
// either parse or are refused; what parses is written, read back to the same
// entries (the written form is what is stored), and turned into rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes_reader.h"
#include "pkg/event/config.h"
#include "pkg/event/target_list.h"

namespace {

using namespace vorex;
using namespace vorex::event;

class NullTarget final : public Target {
public:
    explicit NullTarget(TargetID id) : id_(std::move(id)) {}
    Error Close() override { return {}; }
    TargetID ID() const override { return id_; }
    Error Save(const Event&) override { return {}; }
    Error Send(const std::string&) override { return {}; }

private:
    TargetID id_;
};

const TargetList& targets() {
    static TargetList* list = [] {
        auto* l = new TargetList();
        (void)l->Add(std::make_shared<NullTarget>(TargetID{"1", "webhook"}));
        (void)l->Add(std::make_shared<NullTarget>(TargetID{"2", "amqp"}));
        return l;
    }();
    return *list;
}

void check(std::string_view data, const std::string& region) {
    io::BytesReader r(io::AsBytes(data));
    auto cfg = ParseConfig(r, region, targets());
    if (!cfg.ok()) {
        (void)cfg.err().Message();
        (void)IsEventError(cfg.err());
        return;
    }
    std::string xml = cfg->ToXML();
    io::BytesReader again(io::AsBytes(xml));
    auto back = ParseConfig(again, region, targets());
    if (!back.ok()) std::abort();
    if (!(back->QueueList == cfg->QueueList) || back->ToXML() != xml) std::abort();
    RulesMap m = cfg->ToRulesMap();
    for (const auto& [name, rules] : m.names()) {
        if (name.String().empty() || name.Expand().size() != 1) std::abort();
        (void)rules.Match("images/photo.jpg");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    check(in, "");
    check(in, "us-east-1");
    return 0;
}
