#pragma once
// `DirectWrites`: the part of the engine's bulk loader the executors reach through their services record:
// an INSERT batch straight into segments, the resident-store feed around a write, and forgetting a table's
// known segment partitions when DDL or the TTL purge moves its files. The loader implements it; any thread.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sql/execution/services/hot_feed_guard.h"

namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema
namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types

namespace korvel::sql::execution::engine::bulk {

class DirectWrites {
  public:
    DirectWrites(const DirectWrites&) = delete;
    DirectWrites& operator=(const DirectWrites&) = delete;

    // An INSERT batch straight into the table's active segments, `meta` as the executor holds it; keys are
    // checked against the catalog's copy. The rows written; the row count is the executor's to record.
    // `stored`, when given, receives the rows written also when the call fails part-way.
    virtual std::uint64_t insert_bulk_batch(std::string_view database, std::string_view table,
                                            const storage::catalog::schema::TableMeta& meta,
                                            types::RecordBatch batch, bool bulk,
                                            std::uint64_t* stored = nullptr) = 0;
    // The guard of a write that feeds the table's resident store (a HOT table with a usable hot key), else
    // one that does nothing.
    virtual HotFeedGuard begin_hot_feed(std::string_view database, std::string_view table,
                                        const storage::catalog::schema::TableMeta& meta) = 0;
    // The feed; past the hard memory limit once more after relieving the store. Whether the first feed was
    // enough.
    virtual bool feed_hot_store_with_relief(const storage::catalog::schema::TableMeta& meta,
                                            const types::RecordBatch& batch, HotFeedGuard& ticket) = 0;
    // RENAME and TRUNCATE: the table is no longer known to have segment files (nor any of its partitions).
    virtual void forget_table_paths(std::string_view database, std::string_view table) = 0;
    // DROP TABLE and the TTL purge: the same by table directory.
    virtual void forget_table(const std::filesystem::path& table_dir) = 0;

  protected:
    DirectWrites() = default;
    ~DirectWrites() = default;
};

}  // namespace korvel::sql::execution::engine::bulk
