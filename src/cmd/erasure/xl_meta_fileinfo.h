// The reader that turns the bytes of an object's xl.json into the drive
// layer's FileInfo, for walks and listings.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cmd/storage/storage_datatypes.h"

namespace vorex {

// The FileInfo of an object from the bytes of its xl.json: Volume and Name as
// given, ModTime and Size from "stat", Metadata from "meta", Parts from
// "parts", Quorum from the erasure section's "data"; Mode 0. Bytes that do
// not decode give an empty FileInfo.
FileInfo readMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& path);

}  // namespace vorex
