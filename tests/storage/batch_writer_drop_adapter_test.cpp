// The batch writer's services for DROP DATABASE: its drains, and the dropped tables' memtables removed
// even when the last drain fails.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "batch_writer_test_util.h"
#include "storage/batch_writer/drop_database_services.h"
#include "storage/segment_manager/drop_database.h"

namespace korvel::storage::batch_writer::testing {
namespace {

class DropAdapterTest : public BatchWriterFixture {
  protected:
    void SetUp() override {
        BatchWriterFixture::SetUp();
        start();
    }
    BatchWriterDropServices services() {
        return BatchWriterDropServices(*bw_, [this](std::string_view db) { removed_.emplace_back(db); });
    }
    std::vector<std::string> removed_;
};

TEST_F(DropAdapterTest, DrainsClearAndRemoveThroughTheWriter) {
    insert_durable(mt_rows(0, 10));
    BatchWriterDropServices s = services();
    s.drain_table_tail("db", "t");
    EXPECT_EQ(live_memtables().size(), 1u);
    s.drain_tail_before_clear("db", "t");
    EXPECT_TRUE(live_memtables().empty());
    s.remove_catalog_entry("db");
    EXPECT_EQ(removed_, std::vector<std::string>{"db"});
}

TEST_F(DropAdapterTest, FailedDrainStillRemovesTheDroppedTablesMemtables) {
    insert_durable(mt_rows(0, 10));
    bw_->committer()->shutdown();
    BatchWriterDropServices s = services();
    // The first drain refuses the drop while it can still be refused.
    EXPECT_THROW(s.drain_table_tail("db", "t"), DbError);
    EXPECT_EQ(live_memtables().size(), 1u);
    // Once the drop is done, rows of the dropped table must not stay behind for a table of that name.
    EXPECT_NO_THROW(s.drain_tail_before_clear("db", "t"));
    EXPECT_TRUE(sink_->find("failed to drain durable tail before clear"));
    EXPECT_TRUE(live_memtables().empty());
}

TEST_F(DropAdapterTest, DropDatabaseLeavesNoMemtableAndNoCatalogEntry) {
    insert_durable(mt_rows(0, 10), "k");
    auto in = segment_manager::DropDatabaseInputs::for_database(*manager_, "db", {"t"});
    fs::create_directories(in.catalog_file.parent_path());
    std::ofstream(in.catalog_file) << "{}";
    BatchWriterDropServices s = services();
    const std::vector<std::string> tables = {"t"};
    manager_->with_database_tables_locked("db", tables, [&] {
        segment_manager::database_auth::drop_database_locked(*manager_, s, in);
    });
    EXPECT_EQ(removed_, std::vector<std::string>{"db"});
    EXPECT_TRUE(live_memtables().empty());
    EXPECT_FALSE(fs::exists(in.catalog_file));
    EXPECT_FALSE(fs::exists(data_ / "db"));
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
