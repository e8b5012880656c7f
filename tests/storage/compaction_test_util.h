/*
 * Builds sealed segments from short descriptions and reads back what a compaction left behind. A
 * SegmentSpec becomes a batch, the batch is written in row groups and sealed with a deletion
 * bitmap, and the fixture's put does this inside the table directory. Afterwards the live ids of a
 * file or a whole directory, leftover temporary names and captured log events can be compared with
 * expectations. SetUp has to run first, since it creates the manager and directory the fixture's
 * helpers use.
 */
#pragma once
// A scratch table directory with sealed segments of (id INT64, ts TIMESTAMP, name VARCHAR) rows for the
// compaction tests, and readers of what a directory holds afterwards.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/compaction/records.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::storage::compaction::testing {

namespace fs = std::filesystem;
using segment_manager::SegmentManager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

// Tests refer to these columns by position, such as TTL column 1 or sort column 0, so the order
// matters as much as the names.
inline std::vector<ColumnDef> compaction_schema() {
    return {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
            ColumnDef::make("name", DataType::VarChar)};
}

inline std::int64_t compaction_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One segment's rows: ids, optional TIMESTAMP per row (absent: an hour ahead), rows deleted by position.
struct SegmentSpec {
    std::vector<std::int64_t> ids;
    // Row positions within the whole segment, not ids and not positions within a row group.
    std::vector<std::uint64_t> deleted;
    std::uint64_t row_group_rows = 8192;
    // May be shorter than ids: rows past its end get the default time, while an empty optional
    // inside it stores a NULL. With three ids and one entry, rows 1 and 2 take the default.
    std::vector<std::optional<std::int64_t>> ts;
};

inline RecordBatch compaction_batch(const std::vector<ColumnDef>& schema, const SegmentSpec& s) {
    std::vector<ColumnArray> cols = types::Schema::arrays_with_capacity(schema, s.ids.size());
    const std::int64_t later = compaction_now_us() + 3600LL * 1000000;
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
        // Only the first column may vary in type, INT32 or INT64. The other two are always filled
        // as a timestamp and a text, so a custom schema must keep them in place.
        cols[0].push_scalar(schema[0].data_type == DataType::Int32
                                ? types::ScalarValue::int32(static_cast<std::int32_t>(s.ids[i]))
                                : types::ScalarValue::int64(s.ids[i]));
        cols[1].push_scalar(types::ScalarValue::timestamp(i < s.ts.size() ? s.ts[i] : std::optional(later)));
        cols[2].push_scalar(types::ScalarValue::varchar("n" + std::to_string(s.ids[i] % 5)));
    }
    return RecordBatch::try_new(types::Schema{schema}, std::move(cols));
}

// Writes a sealed segment at `path` holding `s`.
inline void write_compaction_segment(SegmentManager& m, const fs::path& path, const SegmentSpec& s,
                                     const std::vector<ColumnDef>& schema = compaction_schema()) {
    fs::create_directories(path.parent_path());
    auto w = segment::SegmentWriter::create(m.ctx(), path, schema, s.row_group_rows, {}, 1);
    RecordBatch b = compaction_batch(schema, s);
    // Each append of at most a row group keeps the group sizes the test asked for.
    for (std::size_t first = 0; first < b.num_rows(); first += s.row_group_rows) {
        // The last piece takes what is left: 10 rows with groups of 4 are appended as 4, 4 and 2.
        // The slice below takes an end position, not a length.
        const std::size_t n = std::min<std::size_t>(s.row_group_rows, b.num_rows() - first);
        std::vector<ColumnArray> part;
        for (const auto& c : b.columns()) part.push_back(c.slice(first, first + n));
        w.append_batch(RecordBatch::try_new(b.schema_ptr(), std::move(part)));
    }
    std::vector<std::uint8_t> bitmap;
    for (std::uint64_t r : s.deleted) {
        // One bit per row, lowest bit first, and the bitmap grows only as far as the highest
        // deleted row. Row 10 needs 10 / 8 + 1 = 2 bytes and sets bit 2 of the second. With no
        // deletions the bitmap stays empty.
        if (bitmap.size() <= r / 8) bitmap.resize(r / 8 + 1, 0);
        bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    }
    // The count comes from the list, not from the bits, so a position listed twice would be
    // counted twice while setting one bit.
    std::move(w).seal(bitmap, s.deleted.size());
    // Tests write the same path again with other contents, so state cached for the previous file
    // must not survive.
    m.invalidate_segment_caches(path);
}

// The end is excluded, so (0, 10) gives 0 to 9, and first >= end gives an empty list.
inline std::vector<std::int64_t> compaction_seq(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = first; i < end; ++i) v.push_back(i);
    return v;
}

// The live ids of one segment, in stored order.
inline std::vector<std::int64_t> compaction_live_ids(const segment::StorageContext& ctx, const fs::path& segment) {
    segment::SegmentReader r = segment::SegmentReader::open(ctx, segment, true);
    std::vector<std::int64_t> out;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        RecordBatch b = r.read_all_columns(g);
        const auto& col = b.columns()[0].materialized();
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            // Deletions are looked up by position in the segment, so the group's start is added:
            // with groups of 37, row 5 of group 2 is row 79. The id must not be null, as it is
            // dereferenced unchecked.
            if (!r.is_deleted(r.row_group_starts()[g] + i)) out.push_back(*col.int_at(i));
        }
    }
    return out;
}

// The live ids of every listed segment of a directory, sorted.
inline std::vector<std::int64_t> compaction_dir_ids(const segment::StorageContext& ctx, const fs::path& dir) {
    // Duplicates are kept, so a row present in two segments shows up twice instead of being
    // hidden.
    std::vector<std::int64_t> out;
    for (const fs::path& p : segment::snapshot::list_segments(ctx, dir)) {
        auto ids = compaction_live_ids(ctx, p);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Names in a directory that a finished compaction must not leave.
inline std::vector<std::string> compaction_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find("compact_tmp") != std::string::npos || n.find(".merge.tmp.") != std::string::npos) {
            out.push_back(n);
        }
    }
    return out;
}

inline catalog::schema::TableMeta compaction_meta(std::vector<std::string> cluster_key = {},
                                                  bool partitioned = false) {
    catalog::schema::TableMeta meta;
    meta.name = "t";
    meta.database = "d";
    meta.columns = compaction_schema();
    // Columns are given by name here, unlike the positions a partition job takes.
    meta.cluster_key = std::move(cluster_key);
    if (partitioned) meta.partition_type = catalog::schema::PartitionType::Value;
    return meta;
}

inline std::vector<common::log::Event> compaction_events(const std::vector<common::log::Event>& all,
                                                         std::string_view message) {
    std::vector<common::log::Event> out;
    for (const auto& e : all) {
        // Matches the whole message exactly, so rewording a log line makes the result empty.
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// A data directory with one table "d.t" and its manager.
class CompactionTableTest : public segment_manager::testing::DataDirTest {
  public:
    void SetUp() override {
        // The base goes first because the steps below build on data_. The directory names d and t
        // match the database and table names used in jobs and metadata.
        DataDirTest::SetUp();
        manager_ = segment_manager::testing::make_manager(data_);
        dir_ = data_ / "d" / "t";
        fs::create_directories(dir_);
        ctx_ = std::make_unique<CompactionContext>(data_, manager_);
    }
    void put(const std::string& name, const SegmentSpec& s) { write_compaction_segment(*manager_, dir_ / name, s); }
    std::vector<std::int64_t> ids() const { return compaction_dir_ids(manager_->ctx(), dir_); }

    // Declared before ctx_, which is built from it, so the context is destroyed first.
    std::shared_ptr<SegmentManager> manager_;
    fs::path dir_;
    std::unique_ptr<CompactionContext> ctx_;
};

}  // namespace korvel::storage::compaction::testing
