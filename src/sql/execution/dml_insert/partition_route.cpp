#include "sql/execution/dml_insert/partition_route.h"

#include <chrono>

#include "sql/execution/dml_insert/column_values.h"

namespace korvel::sql::execution::dml_insert {

void write::partition_route(const storage::catalog::schema::TableMeta& meta, types::RecordBatch batch,
                            const PartitionBatchWrite& write) {
    const std::size_t rows = batch.num_rows();
    if (meta.partition_key.empty() || rows == 0) {
        write("", std::move(batch));
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto profile = [&] { fast::profile_stage("partition_route", rows, std::chrono::steady_clock::now() - start); };
    const std::optional<storage::partition_function::PartitionFunction> function =
        storage::partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!function || meta.partition_key_idx < 0 ||
        static_cast<std::size_t>(meta.partition_key_idx) >= batch.columns().size()) {
        profile();
        write("", std::move(batch));
        return;
    }
    storage::partition_split::split_batch(*function, static_cast<std::size_t>(meta.partition_key_idx),
                                          std::move(batch), write, profile);
}

}  // namespace korvel::sql::execution::dml_insert
