// The ZIP download's request body and the names of its archive entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex {

// The JSON body: keys matched without regard to case, others ignored; only
// the first JSON value of the body is read.
struct DownloadZipArgs {
    std::vector<std::string> Objects;  // relative to Prefix; "/" at the end: a folder
    std::string Prefix;
    std::string BucketName;  // "bucketname"
    static Result<DownloadZipArgs> Parse(std::string_view body);
};

// The entry name of an object: its name without the request's prefix, made
// of plain elements only (no leading "/", no "." or ".." element, no empty
// element), a folder keeping its final "/"; empty when nothing is left.
std::string zipEntryName(std::string_view fullName, std::string_view prefix);

}  // namespace vorex
