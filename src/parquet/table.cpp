/*
 * Joins and splits the decoded slots of a column. A slot is one index across three parallel
 * vectors, so both operations treat values, definition levels and repetition levels alike to keep
 * them aligned.
 */
#include "parquet/table.h"

#include <algorithm>
#include <iterator>

namespace vorex::parquet {

// Only slots and maximum levels are taken over; type, path and encoding stay those of this table.
void Table::Merge(std::vector<Table>&& tables) {
    for (Table& t : tables) {
        std::move(t.Values.begin(), t.Values.end(), std::back_inserter(Values));
        DefinitionLevels.insert(DefinitionLevels.end(), t.DefinitionLevels.begin(), t.DefinitionLevels.end());
        RepetitionLevels.insert(RepetitionLevels.end(), t.RepetitionLevels.begin(), t.RepetitionLevels.end());
        MaxDefinitionLevel = std::max(MaxDefinitionLevel, t.MaxDefinitionLevel);
        MaxRepetitionLevel = std::max(MaxRepetitionLevel, t.MaxRepetitionLevel);
    }
}

Table Table::Pop(int64_t n) {
    Table out;
    out.RepetitionType = RepetitionType;
    out.Type = Type;
    out.MaxDefinitionLevel = MaxDefinitionLevel;
    out.MaxRepetitionLevel = MaxRepetitionLevel;
    out.Path = Path;
    out.ConvertedType = ConvertedType;
    out.Encoding = Encoding;
    out.BitWidth = BitWidth;
    size_t end = 0;
    int64_t rows = 0;
    // The shortest vector bounds the scan, so the copies and erases below stay in range.
    size_t slots = std::min({Values.size(), DefinitionLevels.size(), RepetitionLevels.size()});
    for (; end < slots; ++end) {
        if (RepetitionLevels[end] == 0) {
            // Stopping where the next row starts, not after n slots, keeps repeated values with
            // their row: levels 0, 1, 0, 0 with n = 2 give end = 3.
            if (rows == n) break;
            ++rows;
        }
    }
    auto d = static_cast<std::ptrdiff_t>(end);
    out.Values.assign(std::make_move_iterator(Values.begin()), std::make_move_iterator(Values.begin() + d));
    out.DefinitionLevels.assign(DefinitionLevels.begin(), DefinitionLevels.begin() + d);
    out.RepetitionLevels.assign(RepetitionLevels.begin(), RepetitionLevels.begin() + d);
    Values.erase(Values.begin(), Values.begin() + d);
    DefinitionLevels.erase(DefinitionLevels.begin(), DefinitionLevels.begin() + d);
    RepetitionLevels.erase(RepetitionLevels.begin(), RepetitionLevels.begin() + d);
    return out;
}

}  // namespace vorex::parquet
