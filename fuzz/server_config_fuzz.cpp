// The server's configuration record as an administrator uploads it or as it
// is read from the meta bucket or etcd, and the small parsers its sections
// use (AMQP URI, MySQL data source name, storage class). Any text decodes or
// is refused; what decodes validates without failing hard and encodes again
// to a document that decodes to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/config/server_config.h"
#include "cmd/config/storage_class.h"
#include "pkg/event/target/amqp.h"
#include "pkg/event/target/mysql.h"
#include "pkg/quick/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vorex::target::parseAMQPURI(text).Message();
    vorex::target::parseMySQLDSN(text).Message();
    if (auto sc = vorex::parseStorageClass(text); sc.ok()) {
        vorex::validateParity(sc->Parity, 0, {true, 16}).Message();
    }

    if (vorex::quick::checkDupJSONKeys(text)) return 0;
    vorex::serverConfigV33 cfg;
    if (vorex::unmarshalServerConfig(text, cfg)) return 0;
    cfg.Validate().Message();
    auto again = vorex::marshalServerConfig(cfg);
    if (!again.ok()) std::abort();
    vorex::serverConfigV33 back;
    if (vorex::Error err = vorex::unmarshalServerConfig(*again, back)) std::abort();
    if (!cfg.ConfigDiff(&back).empty()) std::abort();
    return 0;
}
