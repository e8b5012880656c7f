// The row locator's reading of what a statement may change: the live memtables as a transaction sees them,
// restricted to a partition.

#include <gtest/gtest.h>

#include "table_write_fixture.h"
#include "storage/table_write/row_locator.h"

namespace korvel::storage::table_write {
namespace {

using memtable::testing::mt_batch;
using memtable::testing::mt_values;

class RowLocatorMemtables : public testing::TableWriteFixture {
  protected:
    // Each view's partition and visible values, in visiting order.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> views(const std::optional<std::string>& partition) {
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
        for_each_memtable_view(stores(), "db", "t", 0, {}, partition, [&](MemtableView& v) {
            EXPECT_FALSE(v.positions) << "no transaction hides a row here";
            EXPECT_EQ(v.visible->num_rows(), v.batch->num_rows());
            out.emplace_back(v.memtable->partition(), mt_values(*v.visible));
        });
        return out;
    }

};

TEST_F(RowLocatorMemtables, APartitionedStatementSeesOnlyItsPartitionsMemtable) {
    insert_durable(mt_batch({1, 2}), "a");
    insert_durable(mt_batch({3}), "b");
    using Views = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;
    EXPECT_EQ(views(std::string("b")), (Views{{"b", {3}}}));
    Views all = views(std::nullopt);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Views{{"a", {1, 2}}, {"b", {3}}}));
    EXPECT_TRUE(views(std::string("c")).empty());
}

}  // namespace
}  // namespace korvel::storage::table_write
