#include "parser_test_util.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/json/float_format.h"
#include "sql/parser/ast_enums.h"
#include "sql/parser/lexer.h"

namespace korvel::sql::parser::testing {

namespace {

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

std::string show_literal(const types::ScalarValue& v) {
    using types::DataType;
    if (v.is_null()) {
        return v.data_type() == DataType::Int64 ? "NULL" : "NULL " + std::string(types::data_type_sql_name(v.data_type()));
    }
    switch (v.data_type()) {
        case DataType::Int64: return std::to_string(v.as_i64());
        case DataType::Float64: return "f" + common::json::format_f64(v.as_f64());
        case DataType::VarChar: return "'" + v.as_string() + "'";
        case DataType::Bool: return v.as_bool() ? "true" : "false";
        default: return v.debug();
    }
}

std::string show_order(const std::vector<OrderByItem>& items) {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(show(i.expr) + (i.desc ? " DESC" : ""));
    return join(parts);
}

std::string show_bound(const FrameBound& b) {
    switch (b.kind.index()) {
        case 0: return "UnboundedPreceding";
        case 1: return "Preceding " + std::to_string(std::get<FrameBound::Preceding>(b.kind).rows);
        case 2: return "CurrentRow";
        case 3: return "Following " + std::to_string(std::get<FrameBound::Following>(b.kind).rows);
        default: return "UnboundedFollowing";
    }
}

std::string show_window(const Expr::WindowFunction& w) {
    std::string f;
    const WindowFunc& func = *w.func;
    if (std::holds_alternative<WindowFunc::RowNumber>(func.kind)) f = "RowNumber";
    if (std::holds_alternative<WindowFunc::Rank>(func.kind)) f = "Rank";
    if (std::holds_alternative<WindowFunc::DenseRank>(func.kind)) f = "DenseRank";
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
        s += std::string("; ") + (w.frame->frame_type == FrameType::Rows ? "Rows" : "Range") + " " +
             show_bound(w.frame->start) + " .. " + show_bound(w.frame->end);
    }
    return s + ")";
}

std::string show_from(const FromClause& f) {
    if (const auto* t = std::get_if<TableRef>(&f.node)) return show(*t);
    const auto& j = std::get<JoinExpr>(f.node);
    std::string s = show(j.left);
    for (const auto& c : j.joins) {
        s += " " + std::string(variant_name(c.join_type)) + " " + show(c.right);
        if (c.condition) s += " ON " + show(*c.condition);
    }
    return s;
}

std::string show_trailing(const std::vector<OrderByItem>& order, const Box<Expr>& limit, const Box<Expr>& offset) {
    std::string s;
    if (!order.empty()) s += "; ORDER " + show_order(order);
    if (limit) s += "; LIMIT " + show(*limit);
    if (offset) s += "; OFFSET " + show(*offset);
    return s;
}

}  // namespace

std::string show(const TableRef& t) {
    if (const auto* x = std::get_if<TableRef::Table>(&t.node)) {
        std::string s = x->name.database ? *x->name.database + "." + x->name.name : x->name.name;
        if (x->alias) s += " AS " + *x->alias;
        return s;
    }
    const auto& sub = std::get<TableRef::Subquery>(t.node);
    return "(" + show(*sub.query) + ") AS " + sub.alias;
}

std::string show(const Expr& e) {
    switch (e.node.index()) {
        case 0: return show_literal(e.as_if<Expr::Literal>()->value);
        case 1: return "?" + std::to_string(e.as_if<Expr::Placeholder>()->index);
        case 2: return e.as_if<Expr::Column>()->name;
        case 3: {
            const auto* q = e.as_if<Expr::QualifiedColumn>();
            return "[" + q->table + "]." + q->column;
        }
        case 4: {
            const auto* b = e.as_if<Expr::BinaryOp>();
            return std::string(variant_name(b->op)) + "(" + show(*b->left) + ", " + show(*b->right) + ")";
        }
        case 5: return "Not(" + show(*e.as_if<Expr::UnaryNot>()->expr) + ")";
        case 6: return "Neg(" + show(*e.as_if<Expr::UnaryMinus>()->expr) + ")";
        case 7: return "IsNull(" + show(*e.as_if<Expr::IsNull>()->expr) + ")";
        case 8: return "IsNotNull(" + show(*e.as_if<Expr::IsNotNull>()->expr) + ")";
        case 9: {
            const auto* x = e.as_if<Expr::In>();
            return std::string(x->negated ? "NotIn(" : "In(") + show(*x->expr) + ", [" + show_list(x->values) + "])";
        }
        case 10: {
            const auto* x = e.as_if<Expr::Between>();
            return std::string(x->negated ? "NotBetween(" : "Between(") + show(*x->expr) + ", " + show(*x->low) + ", " +
                   show(*x->high) + ")";
        }
        case 11: {
            const auto* x = e.as_if<Expr::Case>();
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
        case 15: return "Correlated";
        case 16: {
            const auto* f = e.as_if<Expr::Function>();
            return f->name + "(" + (f->distinct ? "DISTINCT " : "") + show_list(f->args) + ")";
        }
        default: return show_window(*e.as_if<Expr::WindowFunction>());
    }
}

std::string show(const Statement& s) {
    if (const auto* sel = s.as_if<Statement::Select>()) {
        std::vector<std::string> items;
        for (const auto& item : sel->select_list) {
            if (const auto* x = std::get_if<SelectItem::ExprItem>(&item.node)) {
                items.push_back(show(x->expr) + (x->alias ? " AS " + *x->alias : ""));
            } else {
                items.push_back("*");
            }
        }
        std::string out = "Select(" + std::string(sel->distinct ? "DISTINCT " : "") + join(items);
        if (sel->from) out += "; FROM " + show_from(*sel->from);
        if (sel->where_clause) out += "; WHERE " + show(*sel->where_clause);
        if (!sel->group_by.empty()) out += "; GROUP " + show_list(sel->group_by);
        if (sel->having) out += "; HAVING " + show(*sel->having);
        return out + show_trailing(sel->order_by, sel->limit, sel->offset) + ")";
    }
    if (const auto* u = s.as_if<Statement::Union>()) {
        const char* op = u->op == SetOperator::Union ? (u->all ? "UnionAll" : "Union")
                         : u->op == SetOperator::Intersect ? "Intersect"
                                                           : "Except";
        return std::string(op) + "(" + show(*u->left) + ", " + show(*u->right) +
               show_trailing(u->order_by, u->limit, u->offset) + ")";
    }
    return "Statement#" + std::to_string(s.kind_index());
}

Expr expr_of(std::string_view sql) {
    Parser p(lexer::tokenize(sql));
    Expr e = expr::parse_expr(p);
    EXPECT_TRUE(p.at(TokenKind::EndOfInput)) << "left over at " << p.peek().display() << " in " << sql;
    return e;
}

Statement statement_of(std::string_view sql) {
    std::vector<Statement> all = parse_sql(sql);
    if (all.size() != 1) throw std::runtime_error("expected one statement, got " + std::to_string(all.size()));
    return std::move(all.front());
}

std::string sql_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql) << e.display();
        return e.message();
    }
    return "<no error>";
}

std::string parse_error(std::string_view sql) {
    return sql_error([&] { parse_sql(sql); });
}

void run_on_stack(std::size_t stack_bytes, const std::function<void()>& f) {
    struct Job {
        const std::function<void()>* f;
        std::exception_ptr error;
    } job{&f, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                (*j->f)();
            } catch (...) {
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace korvel::sql::parser::testing
