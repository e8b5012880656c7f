#pragma once
// The row-matching plan of DELETE and UPDATE: the table as the catalog holds it now, the WHERE clause
// checked against its columns, the simple column ranges the clause implies (for pruning only) and the one
// partition an equality on the partition column confines the statement to. Built once per statement; a
// plain value, used by one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/catalog_view.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::storage::table_write {
class SegmentRows;
}  // namespace korvel::storage::table_write
namespace korvel::sql::execution::eval {
class BoundPredicate;
}  // namespace korvel::sql::execution::eval

namespace korvel::sql::execution::txn_dml {

// A column's comparison with a constant of the column's type: `column` is a schema position, `op` 0 =,
// 1 <, 2 <=, 3 >, 4 >=. A NULL constant with op 0 stands for IS NOT NULL, never "= NULL".
using ColumnRange = storage::segment::PredicateTerm;

inline constexpr std::uint8_t kRangeEq = 0;
inline constexpr std::uint8_t kRangeLt = 1;
inline constexpr std::uint8_t kRangeLe = 2;
inline constexpr std::uint8_t kRangeGt = 3;
inline constexpr std::uint8_t kRangeGe = 4;

struct UniqueIndexSpec {
    std::string name;
    std::vector<std::string> columns;
};

struct DmlPlan {
    std::shared_ptr<const storage::catalog::schema::TableMeta> meta;
    std::vector<types::ColumnDef> schema;  // catalog order
    std::optional<parser::Expr> predicate;
    // The predicate bound against `schema`, made once for the statement's masks; set with `predicate`.
    std::shared_ptr<const eval::BoundPredicate> bound_predicate;
    // Schema positions the predicate reads, ascending, without repeats.
    std::vector<std::uint64_t> predicate_columns;
    std::optional<std::vector<ColumnRange>> column_ranges;
    std::optional<std::string> fixed_partition;
    bool partitioned = false;
    storage::catalog::schema::PartitionType partition_type = storage::catalog::schema::PartitionType::None;
    std::optional<std::string> cluster_key;
    std::vector<UniqueIndexSpec> unique_indexes;
    std::optional<std::int32_t> compression_level;
};

// `Sql` "database '{}' does not exist", "table '{}.{}' does not exist", the error of an uncorrelated
// subquery of the WHERE clause (run here, outside any transaction, before any lock), or the planner's
// error for a WHERE clause naming what the table (or `alias`) does not have. Each range holds its
// constant in its column's type; a constant that does not convert exactly gives no range.
DmlPlan plan_dml(engine::EngineServices& engine, std::string_view database, std::string_view table,
                 const parser::Expr* where, std::optional<std::string_view> alias = std::nullopt);

// Schema positions of the columns `predicate` reads, ascending and without repeats; a qualified column
// counts by its column part, a name the schema does not resolve counts for nothing. Subqueries are not
// entered.
std::vector<std::uint64_t> collect_predicate_columns(const parser::Expr& predicate,
                                                     std::span<const types::ColumnDef> schema);

// The partitions the statement locks: the one its WHERE pins, else none, which means the whole table.
std::optional<std::vector<std::string>> partitions_to_lock(const DmlPlan& plan);

// A WHERE constant in its column's type when it converts exactly, meeting every row as the row test meets
// it; none for a NULL, for a constant that does not convert and for one that would be rounded or read
// otherwise. Never fails.
std::optional<types::ScalarValue> constant_in_column_type(const types::ScalarValue& given,
                                                          const types::ColumnDef& column);

// The key of the one partition an equality between the partition column and a literal (through ANDs,
// left first) confines the statement to; none otherwise, also for a NULL literal or one that does not
// convert. Never fails.
std::optional<std::string> partition_key_from_where(const parser::Expr* where,
                                                     std::span<const types::ColumnDef> schema,
                                                     const storage::catalog::schema::TableMeta& meta);

// False when the segment cannot hold a row satisfying every range: a column the segment lacks is tested on
// the value its rows read as, the rest against the segment's statistics or, without those, every row
// group's. True whenever that cannot be told (no ranges, columns that do not resolve, missing statistics,
// a footer that does not read). The ranges hold constants of their columns' types, as `plan_dml` makes
// them.
bool segment_may_match(const storage::table_write::SegmentRows& segment,
                       std::span<const types::ColumnDef> schema, std::span<const ColumnRange> ranges);

// `ResourceBusy` "table '{}.{}' changed while the {statement} waited for its locks; retry the statement" when
// the table's columns or unique indexes are no longer those the plan was made for: the plan is made before
// the locks, and nothing has changed yet, so the statement can be retried.
void refuse_if_layout_changed(engine::EngineServices& engine, std::string_view database,
                              std::string_view table, const DmlPlan& plan, std::string_view statement);

}  // namespace korvel::sql::execution::txn_dml
