// The direct segment write of INSERT batches: the write road by bulk import and partitioning, the key
// checks on the catalog's copy (former column names included) and the resident store of a HOT table.

#include <gtest/gtest.h>

#include <mutex>

#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/services/hot_feed_guard.h"
#include "storage/hot_store/manager.h"
#include "storage/segment_writer/bulk_decode.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Calls the batch insert beneath the INSERT statement with rows decoded from a bulk payload, so
// the `bulk` flag can be set freely.
class DirectWriteTest : public BulkEngineTest {
  protected:
    // The payload's rows as the INSERT executor would hand them over.
    types::RecordBatch batch_of(const std::string& table, const Bytes& payload) {
        // Decodes against the catalog's present columns; after a rename a payload has to use the
        // new name.
        const auto meta = table_meta("main", table);
        return storage::segment_manager::helpers::decode_bulk_payload(protocol::bulk_batch::parse(payload),
                                                                      meta->columns);
    }
    std::uint64_t insert(const std::string& table, const Bytes& payload, bool bulk) {
        return engine_->bulk().insert_bulk_batch("main", table, *table_meta("main", table), batch_of(table, payload),
                                          bulk);
    }
    // Uses the road outside bulk import, and gives "ok" if nothing was thrown.
    std::string insert_error(const std::string& table, const Bytes& payload) {
        try {
            insert(table, payload, false);
            return "ok";
        } catch (const DbError& e) {
            return e.message();
        }
    }
    // Rows a fresh reader of each segment file sees, by file name: published rows only (none in a file
    // that holds only its header).
    std::map<std::string, std::uint64_t> published(const std::string& table) const {
        // The files are opened directly instead of through the engine's segment manager, so rows
        // that are still buffered do not count.
        std::map<std::string, std::uint64_t> out;
        for (const auto& e : fs::directory_iterator(data_ / "main" / table)) {
            if (e.path().extension() != ".dat") continue;
            std::uint64_t rows = 0;
            try {
                rows =
                    storage::segment::SegmentReader::open(*engine_->context(), e.path(), true).total_rows();
            } catch (const DbError&) {
            }
            // A file that could not be opened is kept with 0 rows, which lets a test tell a
            // header-only file from a missing one.
            out[e.path().filename().string()] = rows;
        }
        return out;
    }
};

// `rows_of` gives id 1 the value 10 and id 2 the value 20, and the partition value is part of the
// file name: p10_0001.dat and p20_0001.dat.
TEST_F(DirectWriteTest, TheRoadFollowsBulkImportAndPartitioning) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE p (id INT64, v INT64) PARTITION BY v"), "ok");
    using Published = std::map<std::string, std::uint64_t>;

    // Outside bulk import: the rows are visible at once.
    EXPECT_EQ(insert("t", rows_of("t", {1, 2}), false), 2u);
    EXPECT_EQ(published("t"), (Published{{"seg_00001.dat", 2}}));
    EXPECT_EQ(insert("p", rows_of("p", {1}), false), 1u);
    EXPECT_EQ(published("p"), (Published{{"p10_0001.dat", 1}}));
    EXPECT_TRUE(engine_->bulk().bulk_loaded_tables().empty());

    // The bulk road buffers them and remembers the table, for a bulk INSERT or while any session imports.
    EXPECT_EQ(insert("t", rows_of("t", {3}), true), 1u);
    EXPECT_EQ(published("t"), (Published{{"seg_00001.dat", 2}}));
    // From here on an insert with `bulk` false is buffered too: the file for value 20 exists but
    // shows no rows.
    engine_->bulk().start_bulk_import();
    EXPECT_EQ(insert("p", rows_of("p", {2}), false), 1u);
    EXPECT_EQ(published("p"), (Published{{"p10_0001.dat", 1}, {"p20_0001.dat", 0}}));
    EXPECT_EQ(engine_->bulk().bulk_loaded_tables(),
              (std::set<std::pair<std::string, std::string>>{{"main", "p"}, {"main", "t"}}));
    // Ending the import clears the list of remembered tables. Row 3 of `t`, accepted before the
    // import began, is stored as well.
    engine_->bulk().end_bulk_import();
    EXPECT_TRUE(engine_->bulk().bulk_loaded_tables().empty());
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(DirectWriteTest, KeysAreCheckedOnTheCatalogsCopy) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v INT64, UNIQUE KEY uv (v))"), "ok");
    ASSERT_EQ(insert("t", rows_of("t", {1, 2}), false), 2u);
    // The index was defined over `v`, which is now `w`.
    {
        // The rename is made in the catalog directly, under its write lock. The index still names
        // `v`, so the check has to find the column through its former names.
        std::unique_lock write(engine_->catalogs()->lock);
        auto* meta = engine_->catalogs()->map.at("main").table_mut("t");
        meta->columns[1].name = "w";
        meta->columns[1].previous_names = {"v"};
    }
    // Id 9 is new and 20 is the value stored with id 2, so the unique index alone can refuse this
    // batch.
    const Bytes renamed = storage::bulk_test::payload(
        "t", 1,
        {fixed<std::int64_t>("id", DataType::Int64, {9}), fixed<std::int64_t>("w", DataType::Int64, {20})});
    EXPECT_EQ(insert_error("t", renamed), "duplicate unique key 'uv' for table 't': (20)");
    // Id 1 is stored while 80 and 81 are new, which leaves the primary key as the sole reason for
    // a refusal.
    const Bytes repeated_key =
        storage::bulk_test::payload("t", 2,
                                    {fixed<std::int64_t>("id", DataType::Int64, {1, 8}),
                                     fixed<std::int64_t>("w", DataType::Int64, {80, 81})});
    EXPECT_EQ(insert_error("t", repeated_key), "duplicate primary key for table 't'");
    // The value 80 was in the refused batch before and was not stored, so the conflict here is
    // between the two rows of this batch.
    const Bytes repeated_unique =
        storage::bulk_test::payload("t", 2,
                                    {fixed<std::int64_t>("id", DataType::Int64, {5, 6}),
                                     fixed<std::int64_t>("w", DataType::Int64, {80, 80})});
    EXPECT_EQ(insert_error("t", repeated_unique), "duplicate unique key 'uv' for table 't': (80)");
    {
        std::unique_lock write(engine_->catalogs()->lock);
        // `zz` is neither a present nor a former column name. The insert has to fail on it, since
        // skipping the index would let duplicates in.
        engine_->catalogs()->map.at("main").table_mut("t")->unique_indexes[0].columns = {"zz"};
    }
    const Bytes fresh = storage::bulk_test::payload(
        "t", 1,
        {fixed<std::int64_t>("id", DataType::Int64, {7}), fixed<std::int64_t>("w", DataType::Int64, {70})});
    EXPECT_EQ(insert_error("t", fresh), "unique index column 'zz' not found");
    // The four refused batches left nothing behind; the checks come before the write.
    EXPECT_EQ(stored_ids("t"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
}

TEST_F(DirectWriteTest, AHotTableIsFedAndAnEmptyBatchLeavesItsStore) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    EXPECT_EQ(insert("h", hot_rows("h", {1, 2}), false), 2u);
    auto store = engine_->hot_store()->get("main", "h");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->resident_rows(), 2u);
    store->mark_all_covered();
    // An empty batch must not disturb the store: the same object stays in place, still covered and
    // with its two rows.
    EXPECT_EQ(insert("h", hot_rows("h", {}), false), 0u);
    ASSERT_EQ(engine_->hot_store()->get("main", "h"), store);
    EXPECT_TRUE(store->covers_partition(std::nullopt));
    EXPECT_EQ(store->resident_rows(), 2u);
}

// A feed that began before another write invalidated the store does not put its coverage back.
TEST_F(DirectWriteTest, ARestoreAfterAnotherInvalidationLeavesTheCoverageEmpty) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    ASSERT_EQ(insert("h", hot_rows("h", {1}), false), 1u);
    auto store = engine_->hot_store()->get("main", "h");
    store->mark_all_covered();
    {
        bulk::HotFeedGuard guard = engine_->bulk().begin_hot_feed("main", "h", *table_meta("main", "h"));
        EXPECT_FALSE(store->covers_partition(std::nullopt));
        // Stands for the other write: it moves the generation on while the guard is still open.
        engine_->hot_store()->bump_generation("main", "h");
        guard.restore();
    }
    // Checked after the guard is gone, so neither `restore` nor its destructor has brought the
    // coverage back.
    EXPECT_FALSE(store->covers_partition(std::nullopt));
    EXPECT_EQ(engine_->hot_store()->get("main", "h"), store);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
