// quick::Config: one configuration record that loads and saves itself as a
// JSON or YAML document (chosen by the name's extension), either in a local
// file, replaced atomically with the previous file kept as "<name>.old", or
// under an etcd key.
//
// A record is any structure with a field table (see record.h) that has a
// string field named `Version`. The Config holds the caller's record by
// reference: loading fills it, saving writes it.
//
// Errors are returned, never logged; nor is a record or its text ever logged
// here, since configuration records hold credentials.
//
// Thread safety: Load and Save of one Config exclude each other; Data,
// Version, String, Diff and DeepDiff take no lock. Two Configs on the same
// file are not coordinated.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/quick/record.h"

namespace vorex::etcd {
class Client;
}

namespace vorex::quick {

// One field of a record, as Diff and DeepDiff list them.
struct FieldRef {
    const FieldInfo* Info = nullptr;
    const void* Value = nullptr;  // the field inside its record
    std::string_view Name() const { return Info ? Info->Name : std::string_view(); }
};

class Config {
public:
    virtual ~Config() = default;
    // The record.
    virtual RecordRef Data() const = 0;
    // Fields of this record whose value deeply equals no field of the other's.
    virtual Result<std::vector<FieldRef>> DeepDiff(const Config& other) const = 0;
    // Fields of this record whose name is the name of no field of the other's.
    virtual Result<std::vector<FieldRef>> Diff(const Config& other) const = 0;
    // Fills the record from the file (or etcd key) `name`.
    virtual Error Load(const std::string& name) = 0;
    // Writes the record to the file (or etcd key) `name`.
    virtual Error Save(const std::string& name) = 0;
    // The record as indented JSON; empty when it cannot be encoded.
    virtual std::string String() const = 0;
    // The record's `Version`.
    virtual std::string Version() const = 0;
};

// "interface must be struct type" for a value that is not a record; then the
// `Version` field must exist and be a string.
Error CheckData(RecordRef data);

// A Config over `data`, kept in files (no client) or in etcd.
Result<std::shared_ptr<Config>> NewConfig(RecordRef data, std::shared_ptr<etcd::Client> clnt = nullptr);

// The Config is given also when the load failed (null only when `data` is
// not a valid record).
struct LoadResult {
    std::shared_ptr<Config> config;
    Error err;
};
LoadResult LoadConfig(const std::string& name, std::shared_ptr<etcd::Client> clnt, RecordRef data);

Error SaveConfig(RecordRef data, const std::string& name, std::shared_ptr<etcd::Client> clnt = nullptr);

// The "version" member of the document.
Result<std::string> GetVersion(const std::string& name, std::shared_ptr<etcd::Client> clnt = nullptr);

// Writes `data` to `name` through a safe::File.
Error writeFile(const std::string& name, std::string_view data);

}  // namespace vorex::quick
