/*
 * Checks how a Table, one column's values with a repetition and a definition level for each, grows
 * by Merge and is cut at row boundaries by Pop.
 */
#include "parquet/table.h"

#include <gtest/gtest.h>

namespace vorex::parquet {
namespace {

// rep needs one entry per value. Every definition level is set to maxDef, so each value counts as
// present.
Table tableOf(std::vector<Datum> values, std::vector<int32_t> rep, int32_t maxDef, int32_t maxRep) {
    Table t;
    t.Type = Type::INT64;
    t.Path = {"c"};
    t.MaxDefinitionLevel = maxDef;
    t.MaxRepetitionLevel = maxRep;
    // Needs values.size(), so it has to run before values is moved from.
    t.DefinitionLevels.assign(values.size(), maxDef);
    t.RepetitionLevels = std::move(rep);
    t.Values = std::move(values);
    return t;
}

TEST(ParquetTable, MergeAppendsAndPopSplitsByRows) {
    Table t = tableOf({int64_t{1}}, {0}, 0, 0);
    std::vector<Table> more;
    more.push_back(tableOf({int64_t{2}, int64_t{3}, int64_t{4}}, {0, 1, 0}, 1, 1));
    more.push_back(tableOf({int64_t{5}, int64_t{6}}, {0, 1}, 1, 1));
    t.Merge(std::move(more));
    EXPECT_EQ(t.Values.size(), 6u);
    EXPECT_EQ(t.RepetitionLevels, (std::vector<int32_t>{0, 0, 1, 0, 0, 1}));
    // The maxima rise from 0 to the 1 of the merged tables.
    EXPECT_EQ(t.MaxDefinitionLevel, 1);
    EXPECT_EQ(t.MaxRepetitionLevel, 1);

    // Rows start at repetition level 0: [1] [2 3] [4] [5 6].
    Table first = t.Pop(2);
    // Two rows give three values, because 3 has repetition level 1 and stays with 2.
    EXPECT_EQ(first.Values, (std::vector<Datum>{int64_t{1}, int64_t{2}, int64_t{3}}));
    EXPECT_EQ(first.Path, t.Path);
    EXPECT_EQ(t.Values, (std::vector<Datum>{int64_t{4}, int64_t{5}, int64_t{6}}));
    // Asking for more rows than are left returns the rest, here 2 rows with 3 values.
    Table rest = t.Pop(10);
    EXPECT_EQ(rest.Values.size(), 3u);
    EXPECT_TRUE(t.Values.empty());
    EXPECT_TRUE(t.Pop(1).Values.empty());
}

}  // namespace
}  // namespace vorex::parquet
