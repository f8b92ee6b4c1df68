// The reader that turns the bytes of an object's xl.json into the drive
// layer's FileInfo, for walks and listings.
//
// A listing decodes the xl.json of every object on every drive, so the
// reader is a single pass over the bytes that builds only the FileInfo: it
// accepts exactly the documents the JSON library accepts (RFC 8259, UTF-8
// checked, an optional byte-order mark, no comments) and reads duplicate
// members as the library does, the last one winning.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cmd/storage/storage_datatypes.h"

namespace vorex {

// The FileInfo of an object from the bytes of its xl.json: Volume and Name as
// given, ModTime and Size from "stat", Metadata from "meta", Parts from
// "parts", Quorum from the erasure section's "data"; Mode 0. Bytes that do
// not decode give an empty FileInfo.
FileInfo readMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& path);

// As readMetadata, but none for bytes that do not decode, so that a walk can
// leave a damaged object out instead of listing an entry without a name.
std::optional<FileInfo> decodeMetadata(std::span<const uint8_t> buf, const std::string& volume,
                                       const std::string& path);

}  // namespace vorex
