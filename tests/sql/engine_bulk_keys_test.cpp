// The bulk load's key stage: keys repeated or NULL in the payload, keys already stored, the unique sets the
// load publishes, and the full checks that answer when an index cannot.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <variant>

#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/segment/reader.h"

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
    // The schema check refuses a NULL in a NOT NULL column first; the key stage holds its own test. Of a
    // NULL key and a repeated one, the fault of the earlier row is the one reported.
    struct NullCase {
        const char* name;
        std::vector<std::int64_t> ids;
        std::vector<std::size_t> nulls;
        const char* error;
    };
    const NullCase null_cases[] = {
        {"a NULL key", {1, 0}, {1}, "primary key column 'id' cannot be NULL"},
        {"NULL before the repeat", {1, 0, 2, 2}, {1}, "primary key column 'id' cannot be NULL"},
        {"repeat before the NULL", {2, 2, 0, 1}, {2}, "duplicate primary key for table 't'"},
    };
    for (const NullCase& c : null_cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = storage::bulk_test::payload(
            "t", static_cast<std::uint32_t>(c.ids.size()),
            {fixed<std::int64_t>("id", DataType::Int64, c.ids, c.nulls),
             fixed<std::int64_t>("v", DataType::Int64, std::vector<std::int64_t>(c.ids.size(), 1))});
        try {
            keys_of("t", payload);
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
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
    EXPECT_EQ(keys.primary_encoded.size(), 3u);
    ASSERT_EQ(keys.unique_sets.size(), 2u);
    EXPECT_EQ(keys.unique_sets[0].index, "uv");
    EXPECT_TRUE(keys.unique_sets[0].entries.empty());
    EXPECT_EQ(keys.unique_sets[1].positions, (std::vector<std::size_t>{0}));
    ASSERT_EQ(keys.unique_sets[1].entries.size(), 3u);
    EXPECT_EQ(keys.unique_sets[1].entries[2].position, 2u);
    EXPECT_EQ(bulk(null_v), "3");
    EXPECT_EQ(bulk(null_v), "duplicate primary key for table 'w'");
}

// A float key is stored by key equality (-0.0 as 0.0, every NaN as one), while its delta record carries the
// row's own bits beside it: the keys are encoded once from the columns for both forms.
TEST_F(BulkKeysTest, AFloatKeysDeltaRecordsCarryTheRowsOwnBits) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE f (k FLOAT64 PRIMARY KEY, v INT64)"), "ok");
    const std::vector<std::uint64_t> bits = {0x8000000000000000ull, std::bit_cast<std::uint64_t>(1.5),
                                             0x7FF8000000000001ull};
    const Bytes payload = storage::bulk_test::payload(
        "f", 3, {fixed<std::uint64_t>("k", DataType::Float64, bits), fixed<std::int64_t>("v", DataType::Int64, {1, 2, 3})});
    ASSERT_EQ(bulk(payload), "3");
    const std::string delta =
        engine_->index_manager()
            ->index_paths("main", "f", storage::index::index_manager::kPrimaryLocationIndex)
            .delta()
            .string();
    std::ifstream in(delta, std::ios::binary);
    ASSERT_TRUE(in) << delta;
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint64_t> carried;
    for (const auto& r : storage::index::index_codec::parse_delta_file(image).records) {
        const auto& ins = std::get<storage::index::index_codec::DeltaRecord::Insert>(r.value);
        ASSERT_EQ(ins.values.size(), 1u);
        carried.push_back(std::bit_cast<std::uint64_t>(ins.values[0].as_f64()));
        EXPECT_EQ(ins.key, storage::index::index_codec::encode_key(ins.values));
    }
    EXPECT_EQ(carried, bits);
    // 0.0 meets the stored -0.0 and a NaN of other bits the stored NaN.
    const Bytes again = storage::bulk_test::payload(
        "f", 2, {fixed<std::uint64_t>("k", DataType::Float64, {0, 0x7FF8000000000000ull}),
                 fixed<std::int64_t>("v", DataType::Int64, {4, 5})});
    EXPECT_EQ(bulk(again), "duplicate primary key for table 'f'");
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

// The index takes a load's keys from its payload, not from the segments it wrote: each key must still lead
// to the row holding it, across the chunks of a batch, a batch appended behind another in one segment, and
// segments that fill up within a batch.
TEST_F(BulkKeysTest, EveryLoadedKeyLeadsToTheRowThatHoldsIt) {
    struct Case {
        const char* table;
        std::uint64_t segment_bytes;  // 0 keeps the default
    };
    // One segment, then a segment for every chunk.
    for (const Case& c : {Case{"one", 0}, Case{"many", 1}}) {
        SCOPED_TRACE(c.table);
        config::EngineStorageSettings s = settings();
        s.row_group_target_rows = 3;
        if (c.segment_bytes > 0) {
            s.max_segment_size_bytes = c.segment_bytes;
            s.min_segment_seal_size_bytes = c.segment_bytes;
        }
        open_with(s);
        ASSERT_EQ(error_of(std::string("CREATE TABLE ") + c.table + " (id INT64 PRIMARY KEY, v INT64)"), "ok");
        const std::vector<std::vector<std::int64_t>> batches = {{5, 1, 9, 3, 7, 2, 8}, {20, 11, 15, 12}, {30, 33, 31}};
        for (std::size_t b = 0; b < batches.size(); ++b) {
            ASSERT_EQ(bulk(rows_of(c.table, batches[b]), /*bulk_import_mode=*/b == 1),
                      std::to_string(batches[b].size()));
        }
        storage::index::IndexManager& indexes = *engine_->index_manager();
        for (const auto& batch : batches) {
            for (const std::int64_t id : batch) {
                SCOPED_TRACE(id);
                const auto at =
                    indexes.lookup_row_locations("main", c.table, storage::index::index_manager::kPrimaryLocationIndex,
                                                 storage::index::KeyTuple{types::ScalarValue::int64(id)});
                ASSERT_TRUE(at.has_value());
                ASSERT_EQ(at->size(), 1u);
                const storage::segment::SegmentReader r =
                    storage::segment::SegmentReader::open(*engine_->context(), (*at)[0].segment_path, true);
                const std::uint64_t row = (*at)[0].row;
                const auto& starts = r.row_group_starts();
                const std::size_t g = static_cast<std::size_t>(
                    std::upper_bound(starts.begin(), starts.end(), row) - starts.begin() - 1);
                const types::RecordBatch rows = r.read_all_columns(g);
                const std::size_t i = static_cast<std::size_t>(row - starts[g]);
                ASSERT_LT(i, rows.num_rows());
                EXPECT_EQ(rows.columns()[0].scalar(i).as_i64(), id);
                EXPECT_EQ(rows.columns()[1].scalar(i).as_i64(), id * 10);
            }
        }
        EXPECT_EQ(bulk(rows_of(c.table, {40, 15})), fmt::format("duplicate primary key for table '{}'", c.table));
    }
}

// Large runs whose keys the index takes from the payload: every key leads to its row, in memory and in the
// delta file's records; a key whose row was deleted takes its new row; later loads meet every key.
TEST_F(BulkKeysTest, KeysOfLargeRunsLeadToTheirRowsInMemoryAndInTheDeltaFile) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE big (id INT64 PRIMARY KEY, v INT64)"), "ok");
    constexpr std::int64_t kRows = 150000;
    std::vector<std::vector<std::int64_t>> runs(3);
    for (std::int64_t i = 0; i < kRows; ++i) {
        for (std::int64_t r = 0; r < 3; ++r) runs[r].push_back(3 * i + r);
    }
    runs[2].push_back(4);  // again, after its row is deleted
    // In bulk-import mode the index is not compacted: the runs' records stay in the delta file.
    engine_->bulk().start_bulk_import();
    ASSERT_EQ(bulk(rows_of("big", runs[0]), true), std::to_string(kRows));
    ASSERT_EQ(bulk(rows_of("big", runs[1]), true), std::to_string(kRows));
    ASSERT_EQ(error_of("DELETE FROM big WHERE id = 4"), "ok");
    ASSERT_EQ(bulk(rows_of("big", runs[2]), true), std::to_string(kRows + 1));

    storage::index::IndexManager& indexes = *engine_->index_manager();
    // The value of the one live row the index names for `id`.
    const auto value_at = [&](std::int64_t id) -> std::optional<std::int64_t> {
        const auto at = indexes.lookup_row_locations("main", "big", storage::index::index_manager::kPrimaryLocationIndex,
                                                     storage::index::KeyTuple{types::ScalarValue::int64(id)});
        if (!at || at->size() != 1) return std::nullopt;
        const storage::segment::SegmentReader r =
            storage::segment::SegmentReader::open(*engine_->context(), (*at)[0].segment_path, true);
        const auto& starts = r.row_group_starts();
        const std::size_t g = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), (*at)[0].row) - starts.begin() - 1);
        const types::RecordBatch rows = r.read_all_columns(g);
        const std::size_t i = static_cast<std::size_t>((*at)[0].row - starts[g]);
        if (i >= rows.num_rows() || rows.columns()[0].scalar(i).as_i64() != id) return std::nullopt;
        return rows.columns()[1].scalar(i).as_i64();
    };
    // The delta file's last insert record of each key, as a load of the index reads it.
    const storage::index::IndexPaths paths =
        indexes.index_paths("main", "big", storage::index::index_manager::kPrimaryLocationIndex);
    const auto parsed = storage::index::index_codec::parse_delta_file(indexes.files().read_file(paths.delta()));
    std::unordered_map<std::string, storage::index::index_codec::DeltaRecord::Insert> filed;
    for (const auto& record : parsed.records) {
        if (const auto* insert = std::get_if<storage::index::index_codec::DeltaRecord::Insert>(&record.value)) {
            filed[insert->key] = *insert;
        }
    }
    EXPECT_GE(filed.size(), static_cast<std::size_t>(2 * kRows));
    std::vector<std::int64_t> probes{0, 1, 2, 3, 4, 5, 3 * kRows - 2, 3 * kRows - 1};
    for (std::int64_t id = 7; id < 3 * kRows; id += 7919) probes.push_back(id);
    for (const std::int64_t id : probes) {
        SCOPED_TRACE(id);
        EXPECT_EQ(value_at(id), id * 10);
        const storage::index::KeyTuple key{types::ScalarValue::int64(id)};
        const auto at =
            indexes.lookup_row_locations("main", "big", storage::index::index_manager::kPrimaryLocationIndex, key);
        const auto in_file = filed.find(storage::index::index_codec::encode_key(key));
        if (id % 3 == 0 || !at || at->empty()) continue;  // the first run's keys may sit in the base
        ASSERT_NE(in_file, filed.end());
        EXPECT_EQ(in_file->second.location, at->back());
        EXPECT_EQ(in_file->second.values, key);
    }
    for (const std::int64_t id : {std::int64_t{4}, std::int64_t{6}, std::int64_t{7}, 3 * kRows - 1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(bulk(rows_of("big", {3 * kRows + 10, id})), "duplicate primary key for table 'big'");
    }
    EXPECT_EQ(bulk(rows_of("big", {3 * kRows + 10})), "1");
    engine_->bulk().end_bulk_import();
}

// Loads of one keyed table at once: the index's sync of one load overlaps the checks of the next, which
// must still meet every key of the first. Of four loads of the same keys exactly one is taken.
TEST_F(BulkKeysTest, LoadsOfTheSameKeysAtOnceTakeOneAndRefuseTheRest) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE same (id INT64 PRIMARY KEY, v INT64)"), "ok");
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 150000; ++i) ids.push_back(i);
    const Bytes payload = rows_of("same", ids);
    ASSERT_EQ(bulk(rows_of("same", {-1})), "1");  // the index exists before the loads race
    std::vector<std::string> results(4);
    {
        std::vector<std::jthread> loaders;
        for (std::string& r : results) loaders.emplace_back([&] { r = bulk(payload); });
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), "150000"), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), "duplicate primary key for table 'same'"), 3);
    const std::map<std::int64_t, int> stored = stored_ids("same");
    EXPECT_EQ(stored.size(), ids.size() + 1);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [](const auto& e) { return e.second == 1; }));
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
