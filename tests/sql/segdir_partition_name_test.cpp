/*
 * Checks which partition key `partition_key_from_file_name` reads from a data file's name, and
 * which names give none.
 */
#include <gtest/gtest.h>

#include "sql/execution/ddl/partition_name.h"

namespace korvel::sql::execution::ddl::partition {
namespace {

TEST(PartitionFileName, KeyIsBetweenPrefixAndLastUnderscore) {
    EXPECT_EQ(partition_key_from_file_name("pnew_york_0012.dat"), "new_york");
    EXPECT_EQ(partition_key_from_file_name("p3_10000.dat"), "3");
    EXPECT_EQ(partition_key_from_file_name("p_0001.dat"), "");
    // Three digits after the last underscore are too few; four, as above, are enough.
    EXPECT_EQ(partition_key_from_file_name("p2024_001.dat"), std::nullopt);
    EXPECT_EQ(partition_key_from_file_name("seg_00001.dat"), std::nullopt);
}

}  // namespace
}  // namespace korvel::sql::execution::ddl::partition
