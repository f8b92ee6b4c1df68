// The start-up banner: where the server listens, with which credentials, how
// to reach it with the command-line client and the S3 client libraries, the
// storage status and the certificates that expire soon.
//
// Every line goes through the logger's start-up console, which prints
// nothing in JSON and quiet mode. The credential lines and the command-line
// block print only when standard output and standard error are terminals;
// the secret key is never printed (a fixed mask stands for it).
//
// Thread safety: runs once in the start-up task; reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

// The mask printed in place of the secret key: the same whatever the key.
inline constexpr const char* kSecretKeyMask = "**********";

// The host (without port or brackets) does not parse as an IPv4 address.
bool isNotIPv4(const std::string& host);
// Parsed and printed again (standard ports dropped); a text that does not
// parse is kept; without serverHost, endpoints whose host is not IPv4 are left out.
std::vector<std::string> stripStandardPorts(const std::vector<std::string>& endpoints);

// Base-1024 size text of the cache line ("1.5 KiB", "10 GiB").
std::string humanizeIBytes(uint64_t size);
// "Status:" line text of an erasure backend; empty for any other.
std::string getStorageInfoMsg(const StorageInfo& info);

void printStartupMessage(const std::vector<std::string>& apiEndpoints);

}  // namespace vorex
