// table: the decoded entries of one page (or of several, merged): per value
// slot its repetition level, its definition level and its value, none for a
// slot whose definition level is below the column's maximum.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parquet/encoding.h"
#include "parquet/metadata.h"

namespace vorex::parquet {

struct Table {
    FieldRepetitionType RepetitionType = FieldRepetitionType::REQUIRED;
    parquet::Type Type = parquet::Type::BOOLEAN;
    int32_t MaxDefinitionLevel = 0;
    int32_t MaxRepetitionLevel = 0;
    std::vector<std::string> Path;
    std::vector<Datum> Values;
    std::vector<int32_t> DefinitionLevels;
    std::vector<int32_t> RepetitionLevels;
    // Carried, not used while reading.
    std::optional<int32_t> ConvertedType;
    parquet::Encoding Encoding = parquet::Encoding::PLAIN;
    int32_t BitWidth = 0;

    // Appends each table's slots in order; keeps the larger maximum levels.
    void Merge(std::vector<Table>&& tables);
    // Splits off the slots of the first n rows (a row starts at every slot
    // with repetition level 0) as a new table of the same type and path.
    Table Pop(int64_t n);
};

}  // namespace vorex::parquet
