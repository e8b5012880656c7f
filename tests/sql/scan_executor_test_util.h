#pragma once
// A table directory with a memtable store and a hot-store manager beside it, for the tests of the
// materializing scan.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_segment_test_util.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"

namespace korvel::sql::execution::scan::testing {

using storage::memtable::MemtablePtr;
using storage::memtable::MemtableStore;

using Keys = std::vector<std::optional<std::int64_t>>;

inline Keys keys_of(const std::vector<RecordBatch>& batches) {
    Keys out;
    for (const RecordBatch& b : batches) {
        const Keys k = sc_ints_of(b, 0);
        out.insert(out.end(), k.begin(), k.end());
    }
    return out;
}

inline Keys key_range(std::int64_t first, std::int64_t last) {
    Keys out;
    for (std::int64_t k = first; k <= last; ++k) out.push_back(k);
    return out;
}

// Removes the segment-read hook on every exit.
struct ReadHook {
    explicit ReadHook(std::function<void(const fs::path&)> hook) { scan_executor::set_segment_read_hook(std::move(hook)); }
    ~ReadHook() { scan_executor::set_segment_read_hook(nullptr); }
};

// (k INT64, v INT64) in the table directory, with a memtable store and a hot-store manager beside it.
class ScanExecutorTest : public SegmentDirTest {
  protected:
    // A manager over the same directory with other settings or faults.
    void remake(const std::function<void(storage::segment::StorageContext::Parts&)>& change) {
        auto parts = storage::segment::StorageContext::standalone_parts();
        change(parts);
        manager_ = storage::segment_manager::SegmentManager::create(
            storage::segment::StorageContext::create(std::move(parts)), data_);
    }

    RecordBatch rows(const Keys& k) const {
        Keys v;
        for (std::size_t i = 0; i < k.size(); ++i) v.push_back(static_cast<std::int64_t>(i));
        return sc_batch(cols_, {sc_int64s(k), sc_int64s(v)});
    }
    fs::path segment(int n, const Keys& k, std::uint64_t row_group_rows = 8192) {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return write_segment(name, rows(k), SegmentFile{.row_group_rows = row_group_rows, .deleted = {}, .bloom_positions = {}});
    }
    MemtablePtr memtable(const Keys& k) {
        MemtablePtr m = memtables_->get_or_create("db", "t", "", cols_, 0);
        m->append(manager_->ctx(), rows(k));
        return m;
    }

    ScanSpec spec(std::optional<std::uint64_t> limit = std::nullopt) const {
        ScanSpec s;
        s.table_name = "t";
        s.schema = cols_;
        s.limit = limit;
        return s;
    }
    // ORDER BY k [DESC] LIMIT n over a table clustered by k.
    ScanSpec ordered(std::uint64_t limit, bool descending) const {
        ScanSpec s = spec(limit);
        s.cluster_key = std::vector<std::string>{"k"};
        s.has_order = true;
        s.order_columns = {OrderColumn{0, descending}};
        return s;
    }

    // (k INT64, p INT32) of a HOT table partitioned by p whose hot store mirrors the partitions above 4:
    // two rows (1, 5) in the hot store, the same rows sealed before in seg_00001.dat.
    void mirrored_hot_table() {
        cols_ = {sc_def("k", DataType::Int64), sc_def("p", DataType::Int32)};
        meta_ = sc_meta(cols_);
        meta_.hot_time_column = "k";
        meta_.hot_index_column = "k";
        meta_.partition_type = storage::catalog::schema::PartitionType::Value;
        meta_.partition_key = "p";
        meta_.partition_key_idx = 1;
        meta_.hot_mirror_covers_from = 4;
        types::Int32Array p;
        p.values = {5, 5};
        p.nulls = types::Bitmap::new_cleared(2);
        const RecordBatch rows = sc_batch(cols_, {sc_int64s({1, 1}), ColumnArray(std::move(p))});
        hot_->get_or_create("db", "t", meta_)->append_batch(rows);
        write_segment("seg_00001.dat", rows);
    }

    std::vector<RecordBatch> run(ScanSpec s, ScanStats::Map* stats = nullptr) {
        MaterializedScan scan{std::move(s), meta_, cols_, ScanStorage{data_, manager_, memtables_, hot_},
                              "db", stats, std::nullopt, false};
        return scan_executor::materialize(scan);
    }

    std::vector<ColumnDef> cols_ = sc_int64_columns({"k", "v"});
    TableMeta meta_ = sc_meta(cols_);
    std::shared_ptr<MemtableStore> memtables_ = MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_ =
        std::make_shared<storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
};

}  // namespace korvel::sql::execution::scan::testing
