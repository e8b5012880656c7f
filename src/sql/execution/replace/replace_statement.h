#pragma once
// The REPLACE statement: its new rows stored and every stored row with the same primary key or unique key
// removed. The driver refuses transactions and pinned tables, holds the table's constraint insert lock for
// the whole statement, de-duplicates the rows (the later row wins), flushes large memtables that hold a few
// colliding keys, runs the change under the table lock, waits for durability and then finalises the
// deletions or undoes the whole statement. Any thread; the caller holds no engine lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "storage/table_write/write_types.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::write {

// A REPLACE made durable, before its segment delete journals are finished; and half-way through that
// finishing, its journals done, the statement guards of its memtables still there.
inline constexpr std::string_view kReplaceCrashAfterCommitWait = "replace.after_commit_wait";
inline constexpr std::string_view kReplaceCrashMidCleanup = "replace.mid_cleanup";

// The row's values at `key_list`, in order; none when one is NULL or lies beyond the batch's columns.
std::optional<storage::index::KeyTuple> row_key_tuple(const types::RecordBatch& batch, std::size_t row,
                                                      std::span<const std::uint64_t> key_list);

// The affected-row count: the rows given, plus those a later row of the statement superseded, plus the
// stored rows replaced. `Sql` "server is running as a replication standby and is read-only" on a standby,
// then `Sql` "REPLACE is not supported inside an explicit transaction", then `ResourceBusy` "table '{}.{}'
// is pinned by an open transaction; retry after it commits or rolls back", then the errors of INSERT's
// materialisation and of the stages.
std::uint64_t replace_rows(engine::EngineServices& engine, const std::string& database,
                           const std::string& table, const std::vector<std::string>& columns,
                           const std::vector<std::vector<parser::Expr>>& rows, std::int32_t tz_offset_hours,
                           bool in_explicit_transaction);

}  // namespace korvel::sql::execution::dml_insert::write
