#pragma once
// The storage handles a table scan carries: its own shared references (the query's context keeps others).

#include <filesystem>
#include <memory>

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStoreManager;
}
namespace korvel::storage::index {
class IndexManager;
}

namespace korvel::sql::execution::scan {

class ScanStatsSink;

struct ScanStorage {
    std::filesystem::path data_dir;
    std::shared_ptr<storage::segment_manager::SegmentManager> segment_manager;
    std::shared_ptr<storage::memtable::MemtableStore> memtables;
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_store;
    // Where a profiled query's scans count what they read (EXPLAIN ANALYZE); null elsewhere.
    std::shared_ptr<ScanStatsSink> stats;
    // Where a PRIMARY KEY lookup finds its rows; null where no index is at hand.
    std::shared_ptr<storage::index::IndexManager> indexes;
};

}  // namespace korvel::sql::execution::scan
