#include "sql/execution/query/select_exec/subqueries.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/query/select_exec/nested_query.h"
#include "sql/execution/services/query_result.h"
#include "sql/execution/services/services.h"
#include "storage/segment/context.h"

namespace korvel::sql::execution::query::select_exec {

using engine::QueryResult;
using parser::Expr;
using parser::Statement;
using types::ScalarValue;

namespace {

// The rows of a nested query's result; `message` when it answered a count.
QueryResult::Rows sq_rows(QueryResult result, std::string_view message) {
    auto* rows = std::get_if<QueryResult::Rows>(&result.value);
    if (rows == nullptr) throw DbError::sql(std::string(message));
    return std::move(*rows);
}

// The column of the inner result that the single select item of `SELECT item FROM (inner) alias` names:
// the first for `*`, else a bare column or one qualified by the alias; none for anything else.
std::optional<std::size_t> sq_derived_column(const parser::SelectItem& item, std::string_view alias,
                                             const std::vector<types::ColumnDef>& inner) {
    if (std::holds_alternative<parser::SelectItem::Star>(item.node)) return 0;
    const Expr& e = std::get<parser::SelectItem::ExprItem>(item.node).expr;
    if (const auto* c = e.as_if<Expr::Column>()) return types::Schema::column_index(inner, c->name);
    if (const auto* q = e.as_if<Expr::QualifiedColumn>(); q && common::ascii_iequals(q->table, alias)) {
        return types::Schema::column_index(inner, q->column);
    }
    return std::nullopt;
}

// The inner query of an IN subquery that is one derived table with a single select item and nothing that
// filters, groups or cuts the rows; none otherwise. DISTINCT and ORDER BY do not change what IN tests.
const parser::TableRef::Subquery* sq_lone_derived_table(const Statement& statement) {
    const auto* s = statement.as_if<Statement::Select>();
    if (s == nullptr || !s->from || s->where_clause || s->having || s->limit || s->offset || !s->group_by.empty() ||
        s->select_list.size() != 1) {
        return nullptr;
    }
    const auto* item = std::get_if<parser::TableRef>(&s->from->node);
    if (item == nullptr) return nullptr;
    const auto* derived = std::get_if<parser::TableRef::Subquery>(&item->node);
    return derived != nullptr && derived->query ? derived : nullptr;
}

// The scale a DECIMAL column's values carry, which a value taken out of the column lacks.
std::optional<std::uint32_t> sq_decimal_scale(const types::ColumnDef& column) {
    if (column.data_type != types::DataType::Decimal) return std::nullopt;
    return static_cast<std::uint32_t>(column.scale < 0 ? 0 : column.scale);
}

// One rewriting walk; the engine and the database outlive it.
class SqMaterializer {
public:
  SqMaterializer(engine::EngineServices& engine, std::string_view current_database, std::uint64_t txn_id)
      : engine_(engine), db_(current_database), txn_id_(txn_id) {}

    void expr(Expr& e) {
        parser::check_copy_stack();
        if (const auto* sub = e.as_if<Expr::Subquery>()) {
            e = scalar_subquery_literal(engine_, db_, *sub->query, txn_id_);
            return;
        }
        if (const auto* exists = e.as_if<Expr::Exists>(); exists && exists->expr) {
            if (const auto* sub = exists->expr->as_if<Expr::Subquery>()) {
                const bool found = eval_exists_subquery(engine_, db_, *sub->query, txn_id_);
                e = Expr::Literal{ScalarValue::boolean(found)};
                return;
            }
        }
        if (auto* in = e.as_if<Expr::In>()) {
            if (in->expr) expr(*in->expr);
            const Expr::Subquery* sub = in->values.size() == 1 ? in->values[0].as_if<Expr::Subquery>() : nullptr;
            if (sub == nullptr) {
                for (Expr& v : in->values) expr(v);
                return;
            }
            InSubqueryAnswer answer = in_subquery_answer(engine_, db_, *sub->query, txn_id_);
            in->answer = std::make_shared<const std::vector<ScalarValue>>(std::move(answer.values));
            in->answer_scale = answer.decimal_scale;
            in->values.clear();
            return;
        }
        // A window function's own arguments are evaluated per row of its partition, not folded here.
        if (auto* w = e.as_if<Expr::WindowFunction>()) {
            for (Expr& p : w->partition_by) expr(p);
            order_by(w->order_by);
            return;
        }
        e.for_each_child([this](Expr& c) { expr(c); });
    }

    void statement(Statement& s) {
        parser::check_copy_stack();
        if (auto* select = s.as_if<Statement::Select>()) {
            for (parser::SelectItem& item : select->select_list) {
                if (auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node)) expr(x->expr);
            }
            opt(select->where_clause);
            for (Expr& g : select->group_by) expr(g);
            opt(select->having);
            order_by(select->order_by);
            opt(select->limit);
            opt(select->offset);
        } else if (auto* u = s.as_if<Statement::Union>()) {
            if (u->left) statement(*u->left);
            if (u->right) statement(*u->right);
            order_by(u->order_by);
            opt(u->limit);
            opt(u->offset);
        }
    }

private:
    void opt(parser::Box<Expr>& e) {
        if (e) expr(*e);
    }
    void order_by(std::vector<parser::OrderByItem>& items) {
        for (parser::OrderByItem& item : items) expr(item.expr);
    }

    engine::EngineServices& engine_;
    std::string_view db_;
    std::uint64_t txn_id_;
};

// The bytes of a text are held by the value and by each key set made of it.
constexpr std::uint64_t kInValueBytes = kInValueReservedBytes;
constexpr std::uint64_t kInTextCopies = 3;
constexpr std::size_t kInCheckEvery = 65536;

// The values of `column` of the subquery's answer, reserved from the query memory pool for the rest of
// the statement: ResourceBusy once the pool or its limit refuses them, before they are all copied.
std::vector<ScalarValue> sq_in_values(engine::EngineServices& engine,
                                      const std::vector<types::RecordBatch>& batches, std::size_t column) {
    common::QueryMemoryPool& pool = engine.context()->query_memory();
    // Only the values are held for the statement; the answer's batches go when this returns, and as views
    // they share chunks, so summing their sizes would count one chunk once per batch.
    common::MemoryReservation reservation("IN subquery", pool.limit_bytes(), pool);
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;
    for (const types::RecordBatch& b : batches) {
        if (column < b.columns().size()) rows += b.num_rows();
    }
    std::vector<ScalarValue> out;
    // Made to size, so that growing it never holds two copies.
    reservation.try_resize(base::saturating_mul(rows, sizeof(ScalarValue)));
    out.reserve(rows);
    for (const types::RecordBatch& b : batches) {
        if (column >= b.columns().size()) continue;
        const types::ColumnArray& values = b.columns()[column];
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            if (out.size() % kInCheckEvery == 0) {
                common::query_cancel::check_current();
                // The next stretch of values is reserved before it is made.
                const std::uint64_t upto = std::min<std::uint64_t>(out.size() + kInCheckEvery, rows);
                reservation.try_resize(base::saturating_add(bytes, base::saturating_mul(upto, kInValueBytes)));
            }
            ScalarValue v = values.scalar(i);
            if (v.data_type() == types::DataType::VarChar && !v.is_null()) {
                bytes = base::saturating_add(bytes, kInTextCopies * v.as_string().size());
            }
            out.push_back(std::move(v));
        }
    }
    reservation.try_resize(base::saturating_add(bytes, base::saturating_mul(out.size(), kInValueBytes)));
    common::hold_for_statement(std::move(reservation));
    return out;
}

}  // namespace

InSubqueryAnswer in_subquery_answer(engine::EngineServices& engine, std::string_view current_database,
                                    const Statement& subquery, std::uint64_t txn_id) {
    const auto answer = [&engine](const QueryResult::Rows& rows, std::size_t column) {
        return InSubqueryAnswer{sq_in_values(engine, rows.batches, column),
                                column < rows.schema.size() ? sq_decimal_scale(rows.schema[column]) : std::nullopt};
    };
    const Statement copy = with_materialized_subqueries(engine, current_database, subquery, txn_id);
    if (const parser::TableRef::Subquery* derived = sq_lone_derived_table(copy)) {
        const Statement inner = with_materialized_subqueries(engine, current_database, *derived->query, txn_id);
        QueryResult::Rows rows = sq_rows(run_nested_query(engine, current_database, inner, txn_id),
                                         "derived IN subquery must be a SELECT");
        const parser::SelectItem& item = copy.as_if<Statement::Select>()->select_list[0];
        if (const std::optional<std::size_t> column = sq_derived_column(item, derived->alias, rows.schema)) {
            return answer(rows, *column);
        }
    }
    QueryResult::Rows rows =
        sq_rows(run_nested_query(engine, current_database, copy, txn_id), "IN subquery must be a SELECT");
    return answer(rows, 0);
}

std::vector<ScalarValue> eval_in_subquery(engine::EngineServices& engine, std::string_view current_database,
                                          const Statement& subquery, std::uint64_t txn_id) {
    return in_subquery_answer(engine, current_database, subquery, txn_id).values;
}

bool eval_exists_subquery(engine::EngineServices& engine, std::string_view current_database,
                          const Statement& subquery, std::uint64_t txn_id) {
    Statement copy = subquery;
    // One row decides; an OFFSET stays, so the row found is one that counts.
    if (auto* select = copy.as_if<Statement::Select>(); select && !select->limit) {
        select->limit = parser::make_box<Expr>(Expr::Literal{ScalarValue::int64(1)});
    }
    const QueryResult::Rows rows =
        sq_rows(run_nested_query(engine, current_database, copy, txn_id), "EXISTS subquery must be a SELECT");
    for (const types::RecordBatch& b : rows.batches) {
        if (b.num_rows() > 0) return true;
    }
    return false;
}

Expr::Literal scalar_subquery_literal(engine::EngineServices& engine, std::string_view current_database,
                                     const Statement& subquery, std::uint64_t txn_id) {
    std::uint64_t rows = 0;
    std::optional<ScalarValue> value;
    std::optional<std::vector<types::ColumnDef>> columns;
    columns = run_scalar_subquery(engine, current_database, subquery, txn_id, rows, value);
    if (!columns) {
        QueryResult::Rows result = sq_rows(run_nested_query(engine, current_database, subquery, txn_id),
                                           "scalar subquery must be a SELECT");
        for (const types::RecordBatch& b : result.batches) {
            if (b.columns().empty()) continue;
            if (!value && b.num_rows() > 0) value = b.columns()[0].scalar(0);
            rows += b.num_rows();
        }
        columns = std::move(result.schema);
    }
    if (rows >= 2) throw DbError::sql(fmt::format("scalar subquery returned more than one row ({})", rows));
    const types::ColumnDef* first = columns && !columns->empty() ? &columns->front() : nullptr;
    Expr::Literal out{value ? std::move(*value)
                            : ScalarValue::null(first != nullptr ? first->data_type : types::DataType::Int64)};
    // A DECIMAL value is a scaled integer: without its column's scale, 1.50 would read as 150.
    if (first != nullptr) out.decimal_scale = sq_decimal_scale(*first);
    return out;
}

ScalarValue eval_scalar_subquery(engine::EngineServices& engine, std::string_view current_database,
                                 const Statement& subquery, std::uint64_t txn_id) {
    return scalar_subquery_literal(engine, current_database, subquery, txn_id).value;
}

void materialize_subqueries(engine::EngineServices& engine, std::string_view current_database, Expr& expr,
                            std::uint64_t txn_id) {
    SqMaterializer(engine, current_database, txn_id).expr(expr);
}

void materialize_statement_subqueries(engine::EngineServices& engine, std::string_view current_database,
                                      Statement& statement, std::uint64_t txn_id) {
    SqMaterializer(engine, current_database, txn_id).statement(statement);
}

Statement with_materialized_subqueries(engine::EngineServices& engine, std::string_view current_database,
                                       const Statement& statement, std::uint64_t txn_id) {
    Statement copy = statement;
    materialize_statement_subqueries(engine, current_database, copy, txn_id);
    return copy;
}

std::vector<ScalarValue> column_values(const std::vector<types::RecordBatch>& batches, std::size_t column) {
    std::vector<ScalarValue> out;
    for (const types::RecordBatch& b : batches) {
        if (column >= b.columns().size()) continue;
        const types::ColumnArray& values = b.columns()[column];
        for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(values.scalar(i));
    }
    return out;
}

}  // namespace korvel::sql::execution::query::select_exec
