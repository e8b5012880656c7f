/*
 * Defines the out-of-line members of the statement tree: copying, moving, comparing, destroying
 * and the debug text of the user statements. Compile-time checks tie the variant's order and size
 * to what the header promises. Destruction normally recurses through the members; when the stack
 * is nearly used up, the destructor has detach_children move child expressions and statements into
 * two vectors and passes them to release_detached, so the node's own members have little left to
 * destroy.
 */
#include "sql/parser/statement.h"


#include "base/error.h"
#include "sql/parser/ast_enums.h"
#include "storage/catalog/auth/auth_store.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::parser {

// These checks catch a kind that is added, removed or moved: the count must match, Select must
// stay at index 21 and KillQuery at 49.
static_assert(std::variant_size_v<Statement::Node> == kStatementKindCount);
static_assert(std::is_same_v<std::variant_alternative_t<21, Statement::Node>, Statement::Select>);
static_assert(std::is_same_v<std::variant_alternative_t<49, Statement::Node>, Statement::KillQuery>);
// The 8 bytes leave room for the variant's index. A kind that grows past Select breaks this check
// and belongs in a Box within Node.
static_assert(sizeof(Statement) <= sizeof(Statement::Select) + 8, "a statement is as small as a SELECT");

// The comma operator runs the stack check before any of the node is copied. A deep copy comes back
// through here for nested statements, so the check is repeated on the way down.
Statement::Statement(const Statement& o) : node((check_copy_stack(), o.node)) {}
Statement::Statement(Statement&& o) noexcept = default;
Statement& Statement::operator=(const Statement& o) = default;
Statement& Statement::operator=(Statement&& o) noexcept = default;
namespace {

// The quotes are part of the text, so it reads like a quoted value, and its fixed length tells
// nothing about the real password.
constexpr std::string_view kHiddenPassword = "\"***\"";

}  // namespace

std::string AlterUserOperation::debug() const {
    // The cases follow the order of the variant in AlterUserOperation; reordering it there would
    // print the wrong names here.
    switch (kind.index()) {
        case 0: return "SetPassword { password: " + std::string(kHiddenPassword) + " }";
        case 1: return "Lock";
        default: return "Unlock";
    }
}

std::string Statement::CreateUser::debug() const {
    return "CreateUser { name: " + common::debug_quote(name) + ", password: " + std::string(kHiddenPassword) + " }";
}

std::string Statement::AlterUser::debug() const {
    std::string out = "AlterUser { name: " + common::debug_quote(name) + ", operations: [";
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (i > 0) out += ", ";
        out += operations[i].debug();
    }
    return out + "] }";
}

namespace {

// Only the query box is moved out. The alias stays, and a plain table has no subtree to detach.
void detach_table_ref(TableRef& t, std::vector<Box<Statement>>& stmts) {
    if (auto* sub = std::get_if<TableRef::Subquery>(&t.node); sub && sub->query) stmts.push_back(std::move(sub->query));
}

}  // namespace

// Goes one level down: direct children are moved out, and their own children stay inside them. A
// new kind that holds an Expr or a boxed statement needs a branch here, or its subtree is still
// destroyed recursively.
void detach_children(Statement& s, std::vector<Expr>& exprs, std::vector<Box<Statement>>& stmts) {
    auto box = [&](Box<Expr>& b) {
        if (b) {
            exprs.push_back(std::move(*b));
            b.reset();
        }
    };
    auto list = [&](std::vector<Expr>& v) {
        for (Expr& x : v) exprs.push_back(std::move(x));
        v.clear();
    };
    auto order = [&](std::vector<OrderByItem>& v) {
        for (auto& item : v) exprs.push_back(std::move(item.expr));
        v.clear();
    };
    auto stmt = [&](Box<Statement>& b) {
        if (b) stmts.push_back(std::move(b));
    };
    if (auto* sel = s.as_if<Statement::Select>()) {
        for (auto& item : sel->select_list) {
            if (auto* x = std::get_if<SelectItem::ExprItem>(&item.node)) exprs.push_back(std::move(x->expr));
        }
        sel->select_list.clear();
        if (sel->from) {
            if (auto* t = std::get_if<TableRef>(&sel->from->node)) {
                detach_table_ref(*t, stmts);
            } else {
                auto& j = std::get<JoinExpr>(sel->from->node);
                detach_table_ref(j.left, stmts);
                for (auto& clause : j.joins) {
                    detach_table_ref(clause.right, stmts);
                    box(clause.condition);
                }
            }
            // The clause may be freed only now, after its subqueries and conditions have been
            // moved out; freeing it earlier would destroy them recursively.
            sel->from.reset();
        }
        box(sel->where_clause);
        list(sel->group_by);
        box(sel->having);
        order(sel->order_by);
        box(sel->limit);
        box(sel->offset);
    } else if (auto* u = s.as_if<Statement::Union>()) {
        stmt(u->left);
        stmt(u->right);
        order(u->order_by);
        box(u->limit);
        box(u->offset);
    } else if (auto* e = s.as_if<Statement::Explain>()) {
        stmt(e->stmt);
    } else if (auto* x = s.as_if<Statement::InsertSelect>()) {
        stmt(x->query);
    } else if (auto* x = s.as_if<Statement::ReplaceSelect>()) {
        stmt(x->query);
    } else if (auto* x = s.as_if<Statement::Insert>()) {
        for (auto& row : x->values) list(row);
    } else if (auto* x = s.as_if<Statement::Replace>()) {
        for (auto& row : x->values) list(row);
    } else if (auto* x = s.as_if<Statement::Update>()) {
        for (auto& a : x->assignments) exprs.push_back(std::move(a.value));
        box(x->where_clause);
    } else if (auto* x = s.as_if<Statement::Delete>()) {
        box(x->where_clause);
    }
}

Statement::~Statement() {
    // Returning here still destroys the members in the usual recursive way, which is the normal
    // path and costs no extra allocation.
    if (!platform::stack_nearly_exhausted()) return;  // see ~Expr
    std::vector<Expr> exprs;
    std::vector<Box<Statement>> stmts;
    detach_children(*this, exprs, stmts);
    release_detached(exprs, stmts);
}

bool operator==(const Statement& a, const Statement& b) {
    return a.node == b.node;
}

}  // namespace korvel::sql::parser
