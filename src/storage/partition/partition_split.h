#pragma once
// Splitting one batch by partition key, shared by the INSERT routing and the direct segment append: a batch
// of one key goes on whole, contiguous stretches of keys as slices, and only keys that come back after
// another key's rows are regrouped row by row. Parts come in the order their keys first occur, rows in
// batch order. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/partition/partition_function.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::storage::partition_split {

// Consecutive rows [first, end) of one key.
struct RowRun {
    std::string key;
    std::size_t first = 0;
    std::size_t end = 0;
    friend bool operator==(const RowRun&, const RowRun&) = default;
};

// The rows of one key, ascending; row numbers are 32-bit.
struct PartitionGroup {
    std::string key;
    std::vector<std::uint32_t> rows;
    friend bool operator==(const PartitionGroup&, const PartitionGroup&) = default;
};

// The key of row 0 and the first row whose key differs from it (the row count when none does).
struct FirstKey {
    std::string key;
    std::size_t first_other = 0;
};

// The column holds at least one row.
FirstKey scan_first_key(const partition_function::PartitionFunction& f, const types::ColumnArray& column);

// The stretches of a column with more than one key, in row order; none when a key comes back after
// another key's rows.
std::optional<std::vector<RowRun>> contiguous_runs(const partition_function::PartitionFunction& f,
                                                   const types::ColumnArray& column, const FirstKey& first);

// Every row under its key, groups in first-appearance order. `InternalFault` from 2^32 rows on.
std::vector<PartitionGroup> group_rows(const partition_function::PartitionFunction& f,
                                       const types::ColumnArray& column);

// One part and its key, handed on in order; the first error ends the walk, parts handed on before stay.
using PartWrite = std::function<void(std::string_view key, types::RecordBatch part)>;

// The batch's rows of each run (slices) or group (gathers), assembled with the batch's schema.
void write_runs(const types::RecordBatch& batch, const std::vector<RowRun>& runs, const PartWrite& write);
void write_groups(const types::RecordBatch& batch, const std::vector<PartitionGroup>& groups,
                  const PartWrite& write);

// Scan, runs, else groups, for a batch of at least one row: `write` gets the whole batch when it holds
// one key. `after_scan` runs once the single-key scan has ended, before any part is written.
void split_batch(const partition_function::PartitionFunction& f, std::size_t column, types::RecordBatch batch,
                 const PartWrite& write, const std::function<void()>& after_scan = {});

}  // namespace korvel::storage::partition_split
