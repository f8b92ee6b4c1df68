#include "pkg/event/target/postgresql.h"

#include "pkg/event/target/mysql.h"
#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error PostgreSQLArgs::Validate() const {
    if (!Enable) return {};
    if (Table.empty()) return Error::New("empty table name");
    if (Error err = checkFormat(Format, "unrecognized format value")) return err;
    if (!ConnectionString.empty()) return {};
    if (Port.empty()) return Error::New("unspecified port");
    if (!isDecimalInteger(Port)) return Error::New("invalid port");
    if (Database.empty()) return Error::New("database unspecified");
    return {};
}

}  // namespace vorex::target
