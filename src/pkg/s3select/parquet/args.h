// ReaderArgs: the Parquet input arguments of a Select request (the "Parquet"
// element of "InputSerialization"). The element has no fields: its content is
// read and ignored, its presence selects Parquet input.
//
// Thread safety: a plain value.
#pragma once

namespace pugi {
class xml_node;
}

#include "base/error.h"

namespace vorex::s3select::parquet {

struct ReaderArgs {
    // True until the element was decoded.
    bool IsEmpty() const { return !unmarshaled; }
    // Takes the "Parquet" element; never fails.
    Error UnmarshalXML(const pugi::xml_node& element);

    bool unmarshaled = false;
};

}  // namespace vorex::s3select::parquet
