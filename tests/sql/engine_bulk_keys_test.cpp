// The bulk load's key stage: keys repeated or NULL in the payload, keys already stored, the unique sets the
// load publishes, and the full checks that answer when an index cannot.

#include <gtest/gtest.h>

#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/index/index_manager.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class BulkKeysTest : public BulkEngineTest {
  protected:
    bulk::BulkKeys keys_of(const std::string& table, const Bytes& payload) {
        const auto meta = table_meta("main", table);
        const auto parsed = protocol::bulk_batch::parse(payload);
        return bulk::validate_bulk_keys(*engine_, "main", table, parsed, *meta, meta->columns);
    }
};

TEST_F(BulkKeysTest, KeysRepeatedOrNullInThePayloadFailBeforeAnythingIsWritten) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE w (id INT64, v INT64, UNIQUE KEY uv (v))"), "ok");
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;
    };
    const Case cases[] = {
        {"rows 3 and 7", rows_of("t", {0, 1, 2, 3, 4, 5, 6, 3, 8}), "duplicate primary key for table 't'"},
        {"unique repeated", rows_of("w", {4, 5, 4}), "duplicate unique key 'uv' for table 'w'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bulk(c.payload), c.error);
    }
    EXPECT_TRUE(stored_ids("t").empty());
    EXPECT_TRUE(stored_ids("w").empty());
    // The schema check refuses a NULL in a NOT NULL column first; the key stage holds its own test.
    const Bytes null_key = storage::bulk_test::payload(
        "t", 2, {fixed<std::int64_t>("id", DataType::Int64, {1, 0}, {1}), fixed<std::int64_t>("v", DataType::Int64, {1, 2})});
    try {
        keys_of("t", null_key);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "primary key column 'id' cannot be NULL");
    }
}

TEST_F(BulkKeysTest, TheKeySetsHoldTheRowsWithCompleteKeys) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE w (id INT64 PRIMARY KEY, v INT64, UNIQUE KEY uv (v), UNIQUE KEY ui (id))"),
              "ok");
    const Bytes null_v = storage::bulk_test::payload(
        "w", 3,
        {fixed<std::int64_t>("id", DataType::Int64, {1, 2, 3}), fixed<std::int64_t>("v", DataType::Int64, {0, 0, 0}, {0, 1, 2})});
    const bulk::BulkKeys keys = keys_of("w", null_v);
    EXPECT_EQ(keys.primary_keys.size(), 3u);
    ASSERT_EQ(keys.unique_sets.size(), 2u);
    EXPECT_EQ(keys.unique_sets[0].index, "uv");
    EXPECT_TRUE(keys.unique_sets[0].entries.empty());
    EXPECT_EQ(keys.unique_sets[1].positions, (std::vector<std::size_t>{0}));
    ASSERT_EQ(keys.unique_sets[1].entries.size(), 3u);
    EXPECT_EQ(keys.unique_sets[1].entries[2].position, 2u);
    EXPECT_EQ(bulk(null_v), "3");
    EXPECT_EQ(bulk(null_v), "duplicate primary key for table 'w'");
}

// Without the stored keys' check an index that cannot tell let the load store a key the table held.
TEST_F(BulkKeysTest, AStoredPrimaryKeyFailsWhileTheIndexCannotTell) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    ASSERT_EQ(bulk(rows_of("t", {1, 2})), "2");
    EXPECT_EQ(bulk(rows_of("t", {2})), "duplicate primary key for table 't'");
    engine_->index_manager()->invalidate_primary_location("main", "t");
    EXPECT_EQ(bulk(rows_of("t", {3, 2})), "duplicate unique key '__korvel_primary_location' for table 't': (2)");
    EXPECT_EQ(bulk(rows_of("t", {3})), "1");
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// The bulk-import road the loaders take: each refused batch leaves nothing behind, whether its key repeats
// inside it, repeats an earlier batch of the import, or repeats a row stored before the import began.
TEST_F(BulkKeysTest, ABulkImportRefusesEveryRepeatedKeyAndKeepsTheRest) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)"), "ok");
    ASSERT_EQ(bulk(rows_of("t", {100, 101})), "2");
    engine_->bulk().start_bulk_import();
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        const char* result;
    };
    const Case cases[] = {
        {"first batch", {1, 2, 3}, "3"},
        {"within the batch", {4, 5, 4}, "duplicate primary key for table 't'"},
        {"an earlier batch", {6, 3}, "duplicate primary key for table 't'"},
        {"a row stored before", {7, 101}, "duplicate primary key for table 't'"},
        {"out of order, fresh", {9, 8}, "2"},
        {"the batch just stored", {8}, "duplicate primary key for table 't'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bulk(rows_of("t", c.ids), /*bulk_import_mode=*/true), c.result);
    }
    engine_->bulk().end_bulk_import();
    EXPECT_EQ(stored_ids("t"),
              (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {8, 1}, {9, 1}, {100, 1}, {101, 1}}));
}

TEST_F(BulkKeysTest, AUniqueIndexWithoutSnapshotTakesTheFullCheck) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE w (id INT64, v INT64, UNIQUE KEY uv (v))"), "ok");
    ASSERT_EQ(bulk(rows_of("w", {1, 2})), "2");  // v 10 and 20
    engine_->index_manager()->remove_index_files("main", "w", "uv");
    EXPECT_EQ(bulk(rows_of("w", {3, 2})), "duplicate unique key 'uv' for table 'w': (20)");
    EXPECT_EQ(bulk(rows_of("w", {3})), "1");
    EXPECT_EQ(bulk(rows_of("w", {1})), "duplicate unique key 'uv' for table 'w'");
    EXPECT_EQ(stored_ids("w"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
