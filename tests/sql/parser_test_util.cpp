/*
 * Turns parsed statements and expressions into compact one-line text, so tests can compare whole
 * trees as strings, and wraps the parser in helpers that return a tree, its text or its error
 * message. The show overloads and the local show_ helpers call each other recursively: a statement
 * shows its expressions, and an expression may hold a subquery that is a statement again. Selects
 * and unions are rendered in show(Statement), the other kinds in show_other. The expect_ helpers
 * run tables of SQL and expected text through these paths. The exact spelling is what tests
 * compare, so changing a separator or label here breaks their expected strings.
 */
#include "parser_test_util.h"

#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/json/float_format.h"
#include "sql/parser/ast_enums.h"
#include "sql/parser/lexer.h"
#include "storage/catalog/auth/auth_store.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::parser::testing {

namespace {

// Puts the separator before each part but the first, so an empty list gives an empty string and a
// single part stands alone.
std::string join(const std::vector<std::string>& parts, std::string_view sep = ", ") {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string show_list(const std::vector<Expr>& v) {
    std::vector<std::string> parts;
    for (const auto& e : v) parts.push_back(show(e));
    return join(parts);
}

// A null of type Int64 is shown as a bare NULL, while a null of another type carries its type
// name, so a typed null can be told from the plain one.
std::string show_literal(const types::ScalarValue& v) {
    using types::DataType;
    // Must come before the switch, which goes by type alone and would read a value that is not
    // there.
    if (v.is_null()) {
        return v.data_type() == DataType::Int64 ? "NULL" : "NULL " + std::string(types::data_type_sql_name(v.data_type()));
    }
    switch (v.data_type()) {
        case DataType::Int64: return std::to_string(v.as_i64());
        // The f prefix keeps a float apart from an integer, whose digits could otherwise look the
        // same.
        case DataType::Float64: return "f" + common::json::format_f64(v.as_f64());
        // Quotes inside the string are not doubled again: the SQL literal 'it''s' is shown as
        // 'it's'.
        case DataType::VarChar: return "'" + v.as_string() + "'";
        case DataType::Bool: return v.as_bool() ? "true" : "false";
        default: return v.debug();
    }
}

// Descending items are marked and ascending ones are not, so an explicit ASC reads the same as no
// direction.
std::string show_order(const std::vector<OrderByItem>& items) {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(show(i.expr) + (i.desc ? " DESC" : ""));
    return join(parts);
}

// The case numbers follow the order of the alternatives in FrameBound::kind. If that order
// changes, std::get in cases 1 and 3 throws, while the plain labels would silently be wrong.
std::string show_bound(const FrameBound& b) {
    switch (b.kind.index()) {
        case 0: return "UnboundedPreceding";
        case 1: return "Preceding " + std::to_string(std::get<FrameBound::Preceding>(b.kind).rows);
        case 2: return "CurrentRow";
        case 3: return "Following " + std::to_string(std::get<FrameBound::Following>(b.kind).rows);
        default: return "UnboundedFollowing";
    }
}

// Gives, for example, Window(Lead(a, 1); PARTITION b; ORDER c DESC; Rows Preceding 2 ..
// CurrentRow). Empty partition and order lists and a missing frame leave out their section along
// with its separator.
std::string show_window(const Expr::WindowFunction& w) {
    std::string f;
    const WindowFunc& func = *w.func;
    // At most one of these tests can match, since func.kind holds one alternative. A function kind
    // without a line here leaves f empty and shows as Window() with no name.
    if (std::holds_alternative<WindowFunc::RowNumber>(func.kind)) f = "RowNumber";
    if (std::holds_alternative<WindowFunc::Rank>(func.kind)) f = "Rank";
    if (std::holds_alternative<WindowFunc::DenseRank>(func.kind)) f = "DenseRank";
    // Lead and Lag have the same fields, so one generic lambda serves both. The offset is written
    // even if the SQL left it out; the default value appears only when there is one.
    auto lead_lag = [](std::string_view n, const auto& x) {
        std::string s = std::string(n) + "(" + show(*x.arg) + ", " + std::to_string(x.offset);
        if (x.default_value) s += ", " + show(*x.default_value);
        return s + ")";
    };
    if (const auto* x = std::get_if<WindowFunc::Lead>(&func.kind)) f = lead_lag("Lead", *x);
    if (const auto* x = std::get_if<WindowFunc::Lag>(&func.kind)) f = lead_lag("Lag", *x);
    if (const auto* x = std::get_if<WindowFunc::Aggregate>(&func.kind)) {
        f = "Aggregate " + x->name + "(" + (x->distinct ? "DISTINCT " : "") + show_list(x->args) + ")";
    }
    std::string s = "Window(" + f;
    if (!w.partition_by.empty()) s += "; PARTITION " + show_list(w.partition_by);
    if (!w.order_by.empty()) s += "; ORDER " + show_order(w.order_by);
    if (w.frame) {
        // Frame types other than Rows are written as Range, so a further type would need its own
        // label.
        s += std::string("; ") + (w.frame->frame_type == FrameType::Rows ? "Rows" : "Range") + " " +
             show_bound(w.frame->start) + " .. " + show_bound(w.frame->end);
    }
    return s + ")";
}

// A lone table is shown directly. Otherwise the left table comes first and the joins follow in
// stored order, without brackets, as in: a Inner b ON ..., where the join word comes from
// variant_name.
std::string show_from(const FromClause& f) {
    if (const auto* t = std::get_if<TableRef>(&f.node)) return show(*t);
    const auto& j = std::get<JoinExpr>(f.node);
    std::string s = show(j.left);
    for (const auto& c : j.joins) {
        s += " " + std::string(variant_name(c.join_type)) + " " + show(c.right);
        // A join without a condition shows no ON, which tells it from a join whose condition is
        // merely trivial.
        if (c.condition) s += " ON " + show(*c.condition);
    }
    return s;
}

// Shared by selects and unions. The result goes inside the closing bracket of its owner, so the
// text shows whether an ORDER BY or LIMIT belongs to the whole union or to its right-hand select.
std::string show_trailing(const std::vector<OrderByItem>& order, const Box<Expr>& limit, const Box<Expr>& offset) {
    std::string s;
    if (!order.empty()) s += "; ORDER " + show_order(order);
    if (limit) s += "; LIMIT " + show(*limit);
    if (offset) s += "; OFFSET " + show(*offset);
    return s;
}

std::string show_name(const ObjectName& n) {
    return n.database ? *n.database + "." + n.name : n.name;
}

std::string show_names(const std::vector<std::string>& names) {
    return "(" + join(names) + ")";
}

// Flags come out in this fixed order whatever order the SQL used, so expected strings must follow
// the code and not the source text.
std::string show_column(const ColumnDefAst& c) {
    std::string s = c.name + " " + std::string(types::data_type_sql_name(c.data_type));
    // Written when either number is non-zero, so precision 10 with scale 0 gives (10, 0), while
    // two zeros give nothing.
    if (c.precision != 0 || c.scale != 0) s += "(" + std::to_string(c.precision) + ", " + std::to_string(c.scale) + ")";
    if (!c.nullable) s += " NOT NULL";
    if (c.auto_increment) s += " AUTO_INCREMENT";
    if (c.primary_key) s += " PRIMARY KEY";
    if (c.unique) s += " UNIQUE";
    if (c.default_value) s += " DEFAULT " + c.default_value->debug();
    return s;
}

// An unnamed key gives UNIQUE (a, b); a named one puts the name before the columns.
std::string show_unique_key(const UniqueKeyDef& k) {
    return "UNIQUE " + (k.name ? *k.name + " " : std::string()) + show_names(k.columns);
}

std::string show_partition(const PartitionDef& d) {
    // Indexed by the position of the alternative in strategy.kind, so the names must keep the same
    // order and number as those alternatives.
    static constexpr std::string_view kNames[] = {"Day", "Year", "Month", "Value", "Hash", "Mod"};
    std::string s = std::string(kNames[d.strategy.kind.index()]);
    // The count is part of the strategy and follows its name directly: 8 buckets on column id give
    // Hash(8) id.
    if (const auto* h = std::get_if<PartitionStrategy::Hash>(&d.strategy.kind)) s += "(" + std::to_string(h->buckets) + ")";
    if (const auto* m = std::get_if<PartitionStrategy::Mod>(&d.strategy.kind)) s += "(" + std::to_string(m->modulus) + ")";
    s += " " + d.column;
    if (d.param) s += " param " + std::to_string(*d.param);
    return s;
}

std::string show_ttl(const TtlDef& t) {
    return "TTL " + t.column + " " + std::to_string(t.duration_secs);
}

// The time column is always written; INDEX and CLOSE appear only when set, the latter in quotes.
std::string show_hot(const HotDef& h) {
    std::string s = "HOT BY " + h.time_column;
    if (h.index_column) s += " INDEX " + *h.index_column;
    if (h.close_time) s += " CLOSE '" + *h.close_time + "'";
    return s;
}

std::string show_operation(const AlterTableOperation& op) {
    using Op = AlterTableOperation;
    // The visitor is compiled once per operation type, and if constexpr drops the branches for
    // other types, so each may use fields that just its own type has. The chain has no final else
    // to supply a string, so a new operation needs a branch of its own.
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::AddColumn>) return "AddColumn " + show_column(o.column);
            if constexpr (std::is_same_v<T, Op::DropColumn>) return "DropColumn " + o.name;
            // The prefix is joined without a space, which gives AddUNIQUE k (a); SetHot and SetTtl
            // below likewise give SetHOT BY ... and SetTTL ....
            if constexpr (std::is_same_v<T, Op::AddUniqueKey>) return "Add" + show_unique_key(o.key);
            if constexpr (std::is_same_v<T, Op::DropIndex>) return "DropIndex " + o.name;
            if constexpr (std::is_same_v<T, Op::RenameColumn>) return "RenameColumn " + o.old_name + " TO " + o.new_name;
            if constexpr (std::is_same_v<T, Op::ModifyColumn>) return "ModifyColumn " + show_column(o.column);
            if constexpr (std::is_same_v<T, Op::RenameTable>) return "RenameTable " + o.new_name;
            if constexpr (std::is_same_v<T, Op::DropPartition>) return "DropPartition " + o.partition_key;
            if constexpr (std::is_same_v<T, Op::TruncatePartition>) return "TruncatePartition " + o.partition_key;
            if constexpr (std::is_same_v<T, Op::SetHot>) return "Set" + show_hot(o.hot);
            if constexpr (std::is_same_v<T, Op::SetTtl>) return "Set" + show_ttl(o.ttl);
            if constexpr (std::is_same_v<T, Op::DropTtl>) return "DropTtl";
            if constexpr (std::is_same_v<T, Op::SetCompressionLevel>) {
                // An empty level is a separate case from a number and is shown as DEFAULT.
                return "SetCompressionLevel " + (o.level ? std::to_string(*o.level) : std::string("DEFAULT"));
            }
        },
        op.kind);
}

// With no object the text ends after the bracketed list. With one, a single test below matches, as
// on->kind holds one alternative.
std::string show_privileges(const std::vector<PermissionType>& privileges, const std::optional<GrantObject>& on) {
    std::vector<std::string> names;
    for (PermissionType t : privileges) names.emplace_back(storage::catalog::auth::variant_name(t));
    std::string s = "[" + join(names) + "]";
    if (on) {
        if (const auto* t = std::get_if<GrantObject::Table>(&on->kind)) s += " ON Table " + t->name;
        if (const auto* d = std::get_if<GrantObject::Database>(&on->kind)) s += " ON Database " + d->name;
        if (std::holds_alternative<GrantObject::AllTables>(on->kind)) s += " ON AllTables";
        if (std::holds_alternative<GrantObject::AllDatabases>(on->kind)) s += " ON AllDatabases";
    }
    return s;
}

// Each row gets its own brackets, so two rows of two values give (1, 2), (3, 4) and cannot be
// confused with one row of four.
std::string show_rows(const std::vector<std::vector<Expr>>& rows) {
    std::vector<std::string> parts;
    for (const auto& row : rows) parts.push_back("(" + show_list(row) + ")");
    return join(parts);
}

// An empty column list is left out altogether, so an INSERT that names its columns differs from
// one that does not.
std::string show_target(const ObjectName& table, const std::vector<std::string>& columns) {
    return show_name(table) + (columns.empty() ? "" : " " + show_names(columns));
}

// The space after the words is included, so callers can put the result straight before a name;
// when the flag is off nothing is added, not even the space.
std::string show_if(bool flag, std::string_view words) {
    return flag ? std::string(words) + " " : std::string();
}

// The forms of the kinds that are no query.
std::string show_other(const Statement& s) {
    using S = Statement;
    // Unlike show_operation, this is one else-if chain that ends in a fallback, so a kind without
    // a branch still compiles and shows as a question mark.
    return s.visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, S::CreateTable>) {
                std::vector<std::string> cols;
                for (const auto& c : x.columns) cols.push_back(show_column(c));
                // The name comes first, then the columns, then one section per clause that is
                // present, each after a semicolon. The order is fixed here and does not depend on
                // the order of clauses in the SQL.
                std::string out = "CreateTable(" + show_if(x.if_not_exists, "IF NOT EXISTS") + show_name(x.name) + "; " +
                                  join(cols);
                // The table's own key list. A key flag set on a column is shown with that column
                // by show_column, so the two stay distinguishable.
                if (!x.primary_key.empty()) out += "; PRIMARY KEY " + show_names(x.primary_key);
                for (const auto& k : x.unique_keys) out += "; " + show_unique_key(k);
                // The optional holds the list itself, so a CLUSTER BY with an empty list would
                // still be shown, as empty brackets.
                if (x.cluster_by) out += "; CLUSTER BY " + show_names(*x.cluster_by);
                if (x.partition_by) out += "; PARTITION BY " + show_partition(*x.partition_by);
                if (x.ttl) out += "; " + show_ttl(*x.ttl);
                if (x.hot) out += "; " + show_hot(*x.hot);
                if (x.durability) out += "; DURABILITY " + std::string(storage::catalog::schema::variant_name(*x.durability));
                if (x.compression_level) out += "; COMPRESSION_LEVEL " + std::to_string(*x.compression_level);
                return out + ")";
            } else if constexpr (std::is_same_v<T, S::CreateIndex>) {
                return "CreateIndex(" + show_if(x.unique, "UNIQUE") + show_if(x.if_not_exists, "IF NOT EXISTS") + x.name +
                       " ON " + show_name(x.table) + " " + show_names(x.columns) +
                       (x.index_type ? " TYPE " + *x.index_type : "") + ")";
            } else if constexpr (std::is_same_v<T, S::DropTable>) {
                return "DropTable(" + show_if(x.if_exists, "IF EXISTS") + show_name(x.name) + ")";
            } else if constexpr (std::is_same_v<T, S::DropIndex>) {
                return "DropIndex(" + show_if(x.if_exists, "IF EXISTS") + x.name + " ON " + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::DropDatabase>) {
                return "DropDatabase(" + show_if(x.if_exists, "IF EXISTS") + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::DropUser>) {
                return "DropUser(" + show_if(x.if_exists, "IF EXISTS") + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::DropRole>) {
                return "DropRole(" + show_if(x.if_exists, "IF EXISTS") + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::AlterTable>) {
                std::vector<std::string> ops;
                for (const auto& op : x.operations) ops.push_back(show_operation(op));
                // Operations keep their stored order; with none, just the table name is shown.
                return "AlterTable(" + show_name(x.name) + (ops.empty() ? "" : "; " + join(ops)) + ")";
            } else if constexpr (std::is_same_v<T, S::Truncate>) {
                return "Truncate(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::CreateDatabase>) {
                return "CreateDatabase(" + show_if(x.if_not_exists, "IF NOT EXISTS") + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::CreateUser> || std::is_same_v<T, S::AlterUser>) {
                // Both user statements are shown through their own debug() text, so their expected
                // strings follow that format and not the one built here.
                return x.debug();
            } else if constexpr (std::is_same_v<T, S::CreateRole>) {
                return "CreateRole(" + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::Grant>) {
                return "Grant(" + show_privileges(x.privileges, x.on) + " TO " + x.to + ")";
            } else if constexpr (std::is_same_v<T, S::Revoke>) {
                return "Revoke(" + show_privileges(x.privileges, x.on) + " FROM " + x.from + ")";
            } else if constexpr (std::is_same_v<T, S::Insert>) {
                return "Insert(" + show_target(x.table, x.columns) + " VALUES " + show_rows(x.values) + ")";
            } else if constexpr (std::is_same_v<T, S::Replace>) {
                return "Replace(" + show_target(x.table, x.columns) + " VALUES " + show_rows(x.values) + ")";
            } else if constexpr (std::is_same_v<T, S::InsertSelect>) {
                // The source query goes through show(Statement), so its complete tree is nested in
                // the text.
                return "InsertSelect(" + show_target(x.table, x.columns) + " " + show(*x.query) + ")";
            } else if constexpr (std::is_same_v<T, S::ReplaceSelect>) {
                return "ReplaceSelect(" + show_target(x.table, x.columns) + " " + show(*x.query) + ")";
            } else if constexpr (std::is_same_v<T, S::Update>) {
                std::vector<std::string> sets;
                for (const auto& a : x.assignments) sets.push_back(a.column + " = " + show(a.value));
                // SET is written unconditionally, while the alias and WHERE appear only if
                // present.
                return "Update(" + show_name(x.table) + (x.alias ? " AS " + *x.alias : "") + "; SET " + join(sets) +
                       (x.where_clause ? "; WHERE " + show(*x.where_clause) : "") + ")";
            } else if constexpr (std::is_same_v<T, S::Delete>) {
                return "Delete(" + show_name(x.table) + (x.alias ? " AS " + *x.alias : "") +
                       (x.where_clause ? "; WHERE " + show(*x.where_clause) : "") + ")";
            } else if constexpr (std::is_same_v<T, S::ShowTables>) {
                // A missing database leaves the brackets empty, giving ShowTables(). ShowGrants,
                // ShowPartitions and FlushTable treat a missing argument the same way.
                return "ShowTables(" + x.database.value_or("") + ")";
            } else if constexpr (std::is_same_v<T, S::ShowColumns>) {
                return "ShowColumns(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::ShowIndexes>) {
                return "ShowIndexes(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::ShowUniqueIndexStatus>) {
                return "ShowUniqueIndexStatus(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::RebuildUniqueIndex>) {
                // ON is kept even without an index name, giving RebuildUniqueIndex(ON t).
                return "RebuildUniqueIndex(" + (x.index_name ? *x.index_name + " " : "") + "ON " + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::ShowCreateTable>) {
                return "ShowCreateTable(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::ShowGrants>) {
                return "ShowGrants(" + x.user.value_or("") + ")";
            } else if constexpr (std::is_same_v<T, S::ShowPartitions>) {
                return "ShowPartitions(" + (x.table ? show_name(*x.table) : "") + ")";
            } else if constexpr (std::is_same_v<T, S::ShowProcesslist>) {
                return std::string("ShowProcesslist(") + (x.full ? "FULL" : "") + ")";
            } else if constexpr (std::is_same_v<T, S::UseDatabase>) {
                return "UseDatabase(" + x.name + ")";
            } else if constexpr (std::is_same_v<T, S::Explain>) {
                // The explained statement is shown in full by recursion, so any statement kind can
                // stand inside.
                return "Explain(" + show_if(x.analyze, "ANALYZE") + show(*x.stmt) + ")";
            } else if constexpr (std::is_same_v<T, S::FlushTable>) {
                return "FlushTable(" + (x.table ? show_name(*x.table) : "") + ")";
            } else if constexpr (std::is_same_v<T, S::OptimizeTable>) {
                return "OptimizeTable(" + show_name(x.table) + (x.partition ? " ON PARTITION " + *x.partition : "") + ")";
            } else if constexpr (std::is_same_v<T, S::AnalyzeTable>) {
                return "AnalyzeTable(" + show_name(x.table) + ")";
            } else if constexpr (std::is_same_v<T, S::KillQuery>) {
                return "KillQuery(" + std::to_string(x.query_id) + ")";
            } else if constexpr (std::is_same_v<T, S::ShowDatabases>) {
                // From here on the kinds are shown by name alone, without brackets.
                return "ShowDatabases";
            } else if constexpr (std::is_same_v<T, S::ShowUsers>) {
                return "ShowUsers";
            } else if constexpr (std::is_same_v<T, S::ShowRoles>) {
                return "ShowRoles";
            } else if constexpr (std::is_same_v<T, S::ShowStats>) {
                return "ShowStats";
            } else if constexpr (std::is_same_v<T, S::ShowPerformanceBaselines>) {
                return "ShowPerformanceBaselines";
            } else if constexpr (std::is_same_v<T, S::ShowEngines>) {
                return "ShowEngines";
            } else if constexpr (std::is_same_v<T, S::Begin>) {
                return "Begin";
            } else if constexpr (std::is_same_v<T, S::Commit>) {
                return "Commit";
            } else if constexpr (std::is_same_v<T, S::Rollback>) {
                return "Rollback";
            } else if constexpr (std::is_same_v<T, S::PauseFlush>) {
                return "PauseFlush";
            } else if constexpr (std::is_same_v<T, S::ResumeFlush>) {
                return "ResumeFlush";
            } else if constexpr (std::is_same_v<T, S::ResetPerformanceBaselines>) {
                return "ResetPerformanceBaselines";
            } else {
                // show(Statement) takes out Select and Union before it calls this function, so a
                // question mark in a test's output points to a kind that still needs a branch.
                return "?";  // the queries, shown by the caller
            }
        });
}

}  // namespace

// A plain table shows its alias only if it has one; a subquery is bracketed and always followed by
// AS and its alias, as in (Select(1)) AS s.
std::string show(const TableRef& t) {
    if (const auto* x = std::get_if<TableRef::Table>(&t.node)) {
        std::string s = x->name.database ? *x->name.database + "." + x->name.name : x->name.name;
        if (x->alias) s += " AS " + *x->alias;
        return s;
    }
    const auto& sub = std::get<TableRef::Subquery>(t.node);
    return "(" + show(*sub.query) + ") AS " + sub.alias;
}

// Operators are written as prefix calls, so grouping is visible: a tree that binds b and c first
// reads Op(a, Op(b, c)). The case numbers must match the order of the alternatives in Expr::node,
// because each case reads its type through as_if and dereferences the result unchecked.
std::string show(const Expr& e) {
    switch (e.node.index()) {
        case 0: return show_literal(e.as_if<Expr::Literal>()->value);
        case 1: return "?" + std::to_string(e.as_if<Expr::Placeholder>()->index);
        case 2: return e.as_if<Expr::Column>()->name;
        case 3: {
            const auto* q = e.as_if<Expr::QualifiedColumn>();
            // The brackets tell table t with column c, shown as [t].c, from a single column whose
            // quoted name is t.c.
            return "[" + q->table + "]." + q->column;
        }
        case 4: {
            const auto* b = e.as_if<Expr::BinaryOp>();
            return std::string(variant_name(b->op)) + "(" + show(*b->left) + ", " + show(*b->right) + ")";
        }
        case 5: return "Not(" + show(*e.as_if<Expr::UnaryNot>()->expr) + ")";
        // A minus kept as an operator shows as Neg(12), whereas a literal that is already negative
        // shows as -12.
        case 6: return "Neg(" + show(*e.as_if<Expr::UnaryMinus>()->expr) + ")";
        case 7: return "IsNull(" + show(*e.as_if<Expr::IsNull>()->expr) + ")";
        case 8: return "IsNotNull(" + show(*e.as_if<Expr::IsNotNull>()->expr) + ")";
        case 9: {
            const auto* x = e.as_if<Expr::In>();
            // The values sit in square brackets to part them from the tested expression: NotIn(a,
            // [1, 2]).
            return std::string(x->negated ? "NotIn(" : "In(") + show(*x->expr) + ", [" + show_list(x->values) + "])";
        }
        case 10: {
            const auto* x = e.as_if<Expr::Between>();
            return std::string(x->negated ? "NotBetween(" : "Between(") + show(*x->expr) + ", " + show(*x->low) + ", " +
                   show(*x->high) + ")";
        }
        case 11: {
            const auto* x = e.as_if<Expr::Case>();
            // Parts are joined with semicolons, as in Case(x; WHEN 1 THEN 2; ELSE 3). Without an
            // operand the text starts at the first WHEN.
            std::vector<std::string> parts;
            if (x->operand) parts.push_back(show(*x->operand));
            for (const auto& [w, t] : x->when_clauses) parts.push_back("WHEN " + show(w) + " THEN " + show(t));
            if (x->else_clause) parts.push_back("ELSE " + show(*x->else_clause));
            return "Case(" + join(parts, "; ") + ")";
        }
        case 12: {
            const auto* x = e.as_if<Expr::Like>();
            return std::string(x->negated ? "NotLike(" : "Like(") + show(*x->expr) + ", " + show(*x->pattern) + ")";
        }
        case 13: return "Exists(" + show(*e.as_if<Expr::Exists>()->expr) + ")";
        case 14: return "Subquery(" + show(*e.as_if<Expr::Subquery>()->query) + ")";
        // No details are shown, so two different correlated nodes give the same text and a
        // comparison cannot tell them apart.
        case 15: return "Correlated";
        case 16: {
            const auto* f = e.as_if<Expr::Function>();
            return f->name + "(" + (f->distinct ? "DISTINCT " : "") + show_list(f->args) + ")";
        }
        // Reached by every index above 16, so a new alternative placed after the window function
        // needs a case of its own before this one.
        default: return show_window(*e.as_if<Expr::WindowFunction>());
    }
}

// Builds a select section by section and leaves out those that are absent, for example Select(a AS
// x; FROM t; LIMIT 5). Kinds other than Select and Union pass on to show_other.
std::string show(const Statement& s) {
    if (const auto* sel = s.as_if<Statement::Select>()) {
        std::vector<std::string> items;
        for (const auto& item : sel->select_list) {
            if (const auto* x = std::get_if<SelectItem::ExprItem>(&item.node)) {
                items.push_back(show(x->expr) + (x->alias ? " AS " + *x->alias : ""));
            } else {
                // Any item that is not an expression is shown as a star.
                items.push_back("*");
            }
        }
        // The conditional yields a plain character pointer, and two of those cannot be added, so
        // it is wrapped in a std::string first.
        std::string out = "Select(" + std::string(sel->distinct ? "DISTINCT " : "") + join(items);
        if (sel->from) out += "; FROM " + show_from(*sel->from);
        if (sel->where_clause) out += "; WHERE " + show(*sel->where_clause);
        if (!sel->group_by.empty()) out += "; GROUP " + show_list(sel->group_by);
        if (sel->having) out += "; HAVING " + show(*sel->having);
        return out + show_trailing(sel->order_by, sel->limit, sel->offset) + ")";
    }
    if (const auto* u = s.as_if<Statement::Union>()) {
        // The all flag is read for Union alone; for Intersect and Except it leaves no trace in the
        // text.
        const char* op = u->op == SetOperator::Union ? (u->all ? "UnionAll" : "Union")
                         : u->op == SetOperator::Intersect ? "Intersect"
                                                           : "Except";
        // Both sides are shown as full statements, so chained set operations show how they nest:
        // UnionAll(Select(1), Select(2); LIMIT 5) has its limit on the union.
        return std::string(op) + "(" + show(*u->left) + ", " + show(*u->right) +
               show_trailing(u->order_by, u->limit, u->offset) + ")";
    }
    return show_other(s);
}

// Parses one expression and checks that nothing follows it. The check is an EXPECT, so for an
// input such as 1 2 the failure is recorded and the tree for 1 is still returned.
Expr expr_of(std::string_view sql) {
    Parser p(lexer::tokenize(sql));
    Expr e = expr::parse_expr(p);
    EXPECT_TRUE(p.at(TokenKind::EndOfInput)) << "left over at " << p.peek().display() << " in " << sql;
    return e;
}

// Throws unless there is exactly one statement, so front() is never called on an empty list. The
// exception ends the calling test, where an EXPECT would let it go on without a tree.
Statement statement_of(std::string_view sql) {
    std::vector<Statement> all = parse_sql(sql);
    if (all.size() != 1) throw std::runtime_error("expected one statement, got " + std::to_string(all.size()));
    // Moves the statement out of the local vector, which is about to be destroyed anyway.
    return std::move(all.front());
}

// Catches DbError alone; another exception type passes through and fails the test. A wrong error
// kind is recorded as a failure, but the message is still returned, so the caller's comparison
// also runs. The closing "<no error>" marks a call that did not throw.
std::string sql_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql) << e.display();
        return e.message();
    }
    return "<no error>";
}

// The parsed statements are dropped, as only the error matters here.
std::string parse_error(std::string_view sql) {
    return sql_error([&] { parse_sql(sql); });
}

// Joins the statements with a bar, so a text with two selects gives Select(1) | Select(2) and a
// text with none gives an empty string.
std::string show_all(std::string_view sql) {
    std::vector<std::string> parts;
    for (const Statement& s : parse_sql(sql)) parts.push_back(show(s));
    return join(parts, " | ");
}

// Accepts any number of statements per case. Errors are not caught here, so an input that fails to
// parse ends the loop and the remaining cases do not run.
void expect_shown(std::initializer_list<ShownCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
}

void expect_expr_trees(std::initializer_list<ShownCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show(expr_of(c.sql)), c.shown);
    }
}

// Unlike expect_shown, this goes through statement_of and so insists on exactly one statement per
// case.
void expect_statement_trees(std::initializer_list<ShownCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show(statement_of(c.sql)), c.shown);
    }
}

// Here the shown field holds the expected error message, not a tree.
void expect_faults(std::initializer_list<ShownCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), c.shown);
    }
}

// Handy for deep or long inputs: repeat("(", 3) gives three brackets, and n = 0 gives an empty
// string. The full size is reserved up front, so the appends do not reallocate.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace korvel::sql::parser::testing

namespace korvel::sql::parser {

// GoogleTest finds PrintTo through argument-dependent lookup, so it has to live in the namespace
// of Statement and not in testing. With it, a failed comparison of statements prints the readable
// tree.
void PrintTo(const Statement& s, std::ostream* os) {
    *os << testing::show(s);
}

}  // namespace korvel::sql::parser
