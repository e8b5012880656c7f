#include "sql/execution/dml_insert/insert_batch.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::sql::execution::dml_insert::write {

// Stand-in until the insert road is built: an unpartitioned table's rows straight into its memtable.
std::uint64_t insert_batch(engine::Engine& engine, std::string_view database, std::string_view table,
                           const storage::catalog::schema::TableMeta& meta, std::vector<types::ColumnDef> columns,
                           types::RecordBatch batch, std::uint64_t txn, const InsertOptions& options) {
    if (meta.partition_type != storage::catalog::schema::PartitionType::None) {
        throw common::DbError::sql(fmt::format("INSERT into partitioned table '{}' is not supported yet", table));
    }
    const std::uint64_t n = batch.num_rows();
    if (n == 0) return 0;
    const std::string db(database);
    const std::string tb(table);
    const auto& writer = engine.batch_writer();
    engine.segment_manager()->with_partition_lock(db, tb, "", [&] {
        return writer->insert_batch(db, tb, "", std::move(batch), columns, txn,
                                    storage::batch_writer::PartitionMark::Set);
    });
    if (options.record_row_count) {
        if (txn != 0) engine.txn_mutations()->add_inserted_rows(txn, db, tb, n);
        engine.record_inserted_rows(db, tb, static_cast<std::int64_t>(n), false, true);
    }
    return n;
}

}  // namespace korvel::sql::execution::dml_insert::write
