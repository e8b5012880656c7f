/*
 * Two ways of listing the tables a query names. The shallow one reads the items of a single FROM
 * clause and passes over derived tables. The deep one walks a whole statement, with `statement`
 * and `expr` calling each other so that tables inside derived tables, ON conditions and nested
 * subqueries are reached too. Both make their entries with `entry_of`, so a name resolves against
 * the current database in the same way. Neither removes duplicates, so a table named twice is
 * listed twice.
 */
#include "sql/planner/table_refs.h"

#include <tuple>
#include <type_traits>
#include <variant>

#include "sql/parser/ast_enums.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace korvel::sql::planner {

using parser::Expr;
using parser::FromClause;
using parser::Statement;
using parser::TableRef;

namespace {

// With current database "main", `t` gives qualified name "t" and database "main", while `db.t`
// gives "db.t" and "db". The qualified name keeps the query's spelling, so `t` and `main.t` name
// the same database and table but compare as different entries.
TableRefEntry entry_of(const TableRef::Table& t, std::string_view current_database) {
    TableRefEntry e;
    e.qualified_name = qualified_table_name(t.name);
    e.database = t.name.database ? *t.name.database : std::string(current_database);
    e.table = t.name.name;
    return e;
}

// Declared without a body: only the tuple form below can be used, and any other second argument
// fails to compile.
template <class T, class Tuple>
struct in_tuple;
// True when T is exactly one of the tuple's types, false for an empty tuple.
template <class T, class... Ts>
struct in_tuple<T, std::tuple<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

// Statement kinds that read no table through their own fields. Every kind is either here or has its own
// overload below, so a new kind does not compile until someone decides which it is.
using ReadsNothing =
    std::tuple<Statement::CreateIndex, Statement::CreateTable, Statement::DropTable, Statement::DropIndex,
               Statement::AlterTable, Statement::Truncate, Statement::CreateDatabase, Statement::DropDatabase,
               Statement::CreateUser, Statement::AlterUser, Statement::CreateRole, Statement::DropUser,
               Statement::DropRole, Statement::Grant, Statement::Revoke, Statement::ReplaceSelect,
               Statement::InsertSelect, Statement::ShowTables, Statement::ShowDatabases, Statement::ShowColumns,
               Statement::ShowIndexes, Statement::ShowUniqueIndexStatus, Statement::RebuildUniqueIndex,
               Statement::ShowCreateTable, Statement::ShowUsers, Statement::ShowRoles, Statement::ShowGrants,
               Statement::ShowPartitions, Statement::ShowStats, Statement::ShowPerformanceBaselines,
               Statement::ShowEngines, Statement::ShowProcesslist, Statement::UseDatabase, Statement::Explain,
               Statement::Begin, Statement::Commit, Statement::Rollback, Statement::FlushTable,
               Statement::OptimizeTable, Statement::AnalyzeTable, Statement::PauseFlush, Statement::ResumeFlush,
               Statement::ResetPerformanceBaselines, Statement::KillQuery>;

// One walk over one statement tree; appends to `out` in walk order.
class TableRefWalker {
public:
    // Holds a view of the database name and a reference to the caller's vector, so both must
    // outlive the walker.
    TableRefWalker(std::string_view current_database, std::vector<TableRefEntry>& out)
        : db_(current_database), out_(out) {}

    // Trees deeper than this thread's stack allows end with the parser's nesting error, not a crash.
    void statement(const Statement& s) {
        parser::check_copy_stack();
        s.visit([this](const auto& n) { (*this)(n); });
    }

    void expr(const Expr& e) {
        parser::check_copy_stack();
        // Child expressions recurse here, while a statement nested in the expression goes back
        // through `statement`; that is how a subquery at any depth adds its tables.
        e.for_each_child([this](const Expr& c) { expr(c); }, [this](const Statement& q) { statement(q); });
        // A correlated subquery's parts belong to no child expression.
        if (const auto* c = e.as_if<Expr::Correlated>(); c && c->subquery) {
            opt(c->subquery->lhs);
            if (c->subquery->stmt) statement(*c->subquery->stmt);
            for (const auto& x : c->subquery->conjuncts) expr(x);
        }
    }

    // ---- statements ----
    void operator()(const Statement::Select& s) {
        // FROM is walked before the select list, so the query's own tables come ahead of those in
        // its subqueries: SELECT (SELECT x FROM b) FROM a lists a, then b.
        if (s.from) from(*s.from);
        for (const auto& item : s.select_list) {
            if (const auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node)) expr(x->expr);
        }
        opt(s.where_clause);
        for (const auto& g : s.group_by) expr(g);
        opt(s.having);
        for (const auto& o : s.order_by) expr(o.expr);
        opt(s.limit);
        opt(s.offset);
    }
    void operator()(const Statement::Union& u) {
        // Each leg is a full statement and may itself be a union; a null leg is skipped.
        if (u.left) statement(*u.left);
        if (u.right) statement(*u.right);
        for (const auto& o : u.order_by) expr(o.expr);
        opt(u.limit);
        opt(u.offset);
    }
    // The target table is not added. Only the value expressions are walked, since a subquery among
    // them can read a table.
    void operator()(const Statement::Insert& s) { rows(s.values); }
    void operator()(const Statement::Replace& s) { rows(s.values); }
    // UPDATE t SET a = (SELECT x FROM u) lists u and not t; t appears only if a subquery names it
    // as well.
    void operator()(const Statement::Update& s) {
        for (const auto& a : s.assignments) expr(a.value);
        opt(s.where_clause);
    }
    void operator()(const Statement::Delete& s) { opt(s.where_clause); }
    template <class T>
        requires in_tuple<T, ReadsNothing>::value
    void operator()(const T&) {}

private:
    // A null box is a clause the statement does not have, and adds nothing.
    void opt(const parser::Box<Expr>& e) {
        if (e) expr(*e);
    }
    void rows(const std::vector<std::vector<Expr>>& values) {
        for (const auto& row : values) {
            for (const auto& v : row) expr(v);
        }
    }
    // A derived table gets no entry of its own; the tables its query reads are listed in its
    // place.
    void table_ref(const TableRef& ref) {
        if (const auto* t = std::get_if<TableRef::Table>(&ref.node)) {
            out_.push_back(entry_of(*t, db_));
        } else if (const auto* d = std::get_if<TableRef::Subquery>(&ref.node); d && d->query) {
            statement(*d->query);
        }
    }
    void from(const FromClause& f) {
        if (const auto* single = std::get_if<TableRef>(&f.node)) {
            table_ref(*single);
            return;
        }
        const auto& join = std::get<parser::JoinExpr>(f.node);
        table_ref(join.left);
        // Each ON condition is walked right after the table it joins, so a JOIN b ON a.x IN
        // (SELECT x FROM c) JOIN d lists a, b, c, d.
        for (const auto& clause : join.joins) {
            table_ref(clause.right);
            opt(clause.condition);
        }
    }

    std::string_view db_;
    std::vector<TableRefEntry>& out_;
};

}  // namespace

std::string qualified_table_name(const parser::ObjectName& name) {
    return name.database ? *name.database + "." + name.name : name.name;
}

// Unlike the walker, this neither enters derived tables nor looks at ON conditions: a JOIN (SELECT
// * FROM b) s JOIN c gives a and c.
std::vector<TableRefEntry> collect_table_refs(const FromClause& from, std::string_view current_database) {
    std::vector<TableRefEntry> out;
    auto add = [&](const TableRef& ref) {
        if (const auto* t = std::get_if<TableRef::Table>(&ref.node)) out.push_back(entry_of(*t, current_database));
    };
    if (const auto* single = std::get_if<TableRef>(&from.node)) {
        add(*single);
        return out;
    }
    const auto& join = std::get<parser::JoinExpr>(from.node);
    add(join.left);
    for (const auto& clause : join.joins) add(clause.right);
    return out;
}

// Entries already in `out` stay in front, so a caller can gather several statements into one
// vector.
void statement_table_refs(const Statement& stmt, std::string_view current_database, std::vector<TableRefEntry>& out) {
    TableRefWalker(current_database, out).statement(stmt);
}

}  // namespace korvel::sql::planner
