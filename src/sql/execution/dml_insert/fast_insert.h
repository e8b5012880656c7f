#pragma once
// The fast INSERT road: a plain INSERT ... VALUES text taken straight from its bytes, without tokens or a
// syntax tree, into one batch for `write::insert_batch`. Every syntax decision is made in a first pass
// over the text, before any value is converted, so a text it does not take costs no conversion and one it
// takes is never handed to the parser half-way. Column lists resolve through a process-wide plan cache
// keyed by the text up to VALUES. Any thread; the cache has its own mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/dml_insert/column_values.h"
#include "sql/execution/dml_insert/fast_literal.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_insert::fast {

// How the values of one statement shape land in the table's columns; shared and never changed once built.
struct FastInsertPlan {
    std::string schema_signature;
    std::vector<std::size_t> target_positions;  // table column of each value of a row, in value order
    std::vector<write::ColumnSlot> column_slots;  // one per table column
    std::vector<std::size_t> unspecified_auto_increment;  // ascending; auto_increment columns given no value
};

// A taken statement's rows as one batch in table column order, with the table it was built for.
struct FastInsertBatch {
    std::string database;
    std::string table;
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
    types::RecordBatch batch;
    std::vector<std::size_t> unspecified_auto_increment;
};

// The recognising and converting half of `try_fast_insert`: the batch, or none for a text this road does
// not take; the privilege, column, NULL and conversion errors as there.
std::optional<FastInsertBatch> materialize_fast_insert(engine::EngineServices& engine,
                                                       std::string_view database, std::string_view sql,
                                                       std::int32_t tz_offset_hours, std::string_view user);

// The rows written, or none when the text is not one this road takes (the caller parses it then). Checks
// the user's Insert privilege on the named table before looking it up (`Sql` "access denied for user '{}'
// to {} on {} '{}.{}'"); the column, NULL and conversion errors and those of `write::insert_batch` fail the
// statement with nothing of it written by this road.
std::optional<std::uint64_t> try_fast_insert(engine::EngineServices& engine, std::string_view database,
                                             std::string_view sql, std::int32_t tz_offset_hours,
                                             std::uint64_t txn, std::uint8_t bulk_import_mode,
                                             std::string_view user);

// Per column: lower-cased name, type, scale and auto-increment flag; a plan built under another
// signature is not reused.
std::string schema_signature(std::span<const types::ColumnDef> columns);

// The cached plan of `cache_key` when built for these columns, else a new one stored in its place (the
// cache emptied first when it is full). `Sql` "column '{}' not found", "column '{}' specified more than
// once". No column list: every column in table order.
std::shared_ptr<const FastInsertPlan> resolve_plan(std::string_view cache_key,
                                                   const std::vector<types::ColumnDef>& columns,
                                                   const std::optional<std::vector<std::string>>& column_list);
std::vector<std::size_t> unspecified_auto_increment_columns(std::span<const write::ColumnSlot> slots,
                                                            std::span<const types::ColumnDef> columns);
// The keys the plan cache holds now, in no order.
std::vector<std::string> plan_cache_keys();

// From `pos`: no list (none, `pos` unchanged past the white space), the names of a list (`pos` past its
// ")"), or false for a list this road does not read.
bool parse_column_list(std::string_view text, std::size_t& pos, std::optional<std::vector<std::string>>& names);
// White space, then the word VALUES; `pos` past it.
bool match_values_keyword(std::string_view text, std::size_t& pos);
// One literal at `pos` (`pos` past it), or none for one this road does not take.
std::optional<ScannedLiteral> scan_literal(std::string_view text, std::size_t& pos);
// true, false, or the shape of a number (digits, signs, dots, exponents).
bool is_bare_literal(std::string_view token);

// One empty column per table column, each with room for `rows` rows.
std::vector<types::ColumnArray> empty_batch_with_capacity(std::span<const types::ColumnDef> columns, std::size_t rows);
// A given value into its column: NULL only where the column takes one (`Sql` "column '{}' cannot be NULL").
void append_literal(types::ColumnArray& column, const types::ColumnDef& def, const ScannedLiteral& literal,
                    std::int32_t tz_offset_hours);
// One row in row mode: every table column, the left-out ones by `omitted_column_value`.
void append_row(const storage::catalog::AutoIncrementRegistry& registry, std::string_view database,
                std::string_view table, const storage::catalog::AutoIncrementCounterPtr& counter,
                const FastInsertPlan& plan, const std::vector<types::ColumnDef>& columns,
                std::vector<types::ColumnArray>& arrays, std::span<const ScannedLiteral> row,
                std::int32_t tz_offset_hours);

}  // namespace korvel::sql::execution::dml_insert::fast
