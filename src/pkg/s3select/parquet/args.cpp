/*
 * Decoding only sets the flag behind IsEmpty; the node is never inspected.
 */
#include "pkg/s3select/parquet/args.h"

namespace vorex::s3select::parquet {

Error ReaderArgs::UnmarshalXML(const pugi::xml_node&) {
    unmarshaled = true;
    return {};
}

}  // namespace vorex::s3select::parquet
