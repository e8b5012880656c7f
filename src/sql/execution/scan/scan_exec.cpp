/*
 * Builds the table scan in its streaming or materialized form and routes pulls and pushed IN lists
 * to the form it holds. The ReadPlan and the row limit of a cursor are derived from its
 * conditions, so they must be derived again whenever a condition is added. Both forms take new IN
 * lists only until their rows are being read.
 */
#include "sql/execution/scan/scan_exec.h"

#include <utility>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/scan/executor.h"

namespace korvel::sql::execution::scan {

using storage::catalog::schema::TableMeta;

bool ScanCursor::add_in_list_filter(std::uint64_t column, std::vector<types::ScalarValue> values) {
    if (started || values.empty()) return false;
    spec.in_lists.push_back(ColumnInList{std::move(values), column});
    // The old plan was built without this list. Resetting the limit loses no count, because
    // nothing has been returned before the start.
    read_plan = ReadPlan::build(spec, schema, table_meta);
    remaining = read_plan.limit;
    return true;
}

ScanExec ScanExec::create(ScanSpec spec, ScanStorage storage, std::vector<types::ColumnDef> schema,
                          TableMeta table_meta, std::string database) {
    // Only an ORDER BY above the scan makes the streaming form decline.
    if (!spec.has_order) {
        // The dereference holds because create_streaming returns none only for has_order, which is
        // false here.
        return *create_streaming(std::move(spec), std::move(storage), std::move(schema),
                                 std::move(table_meta), std::move(database));
    }
    // Copied first, since the schema itself is moved into the form below.
    std::vector<types::ColumnDef> output = schema;
    MaterializedForm m{std::move(spec),   std::move(table_meta), std::move(storage),
                       std::move(schema), std::move(database),   std::nullopt};
    return ScanExec(Form(std::move(m)), std::move(output));
}

std::optional<ScanExec> ScanExec::create_streaming(ScanSpec spec, ScanStorage storage,
                                                   std::vector<types::ColumnDef> schema, TableMeta table_meta,
                                                   std::string database) {
    if (spec.has_order) return std::nullopt;
    ScanCursor c;
    // The plan reads the spec, schema and table_meta, so it is built before they are moved into
    // the cursor.
    c.read_plan = ReadPlan::build(spec, schema, table_meta);
    c.remaining = c.read_plan.limit;
    c.spec = std::move(spec);
    c.table_meta = std::move(table_meta);
    c.storage = std::move(storage);
    c.schema = schema;
    c.database = std::move(database);
    return ScanExec(Form(std::move(c)), std::move(schema));
}

ScanExec ScanExec::with_output_columns(std::vector<types::ColumnDef> columns) && {
    output_columns_ = std::move(columns);
    return std::move(*this);
}

std::optional<types::RecordBatch> ScanExec::next_batch() {
    common::query_cancel::check_current();
    if (auto* c = std::get_if<ScanCursor>(&form_)) return c->next_batch();
    return scan_executor::next_materialized_batch(std::get<MaterializedForm>(form_));
}

bool ScanExec::push_in_list_filter(operators::InListFilter filter) {
    if (filter.values.empty()) return false;
    if (auto* c = std::get_if<ScanCursor>(&form_))
        return c->add_in_list_filter(filter.column, std::move(filter.values));
    auto& m = std::get<MaterializedForm>(form_);
    if (m.batches) return false;
    // This form holds no ReadPlan, so there is nothing to rebuild after the list is added.
    m.spec.in_lists.push_back(ColumnInList{std::move(filter.values), filter.column});
    return true;
}

}  // namespace korvel::sql::execution::scan
