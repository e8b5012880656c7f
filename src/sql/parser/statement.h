/*
 * Models parsed SQL as plain values: the parts of a statement are small structs, choices are
 * variants, and a Statement wraps one of its nested kinds. The parser builds a kind and converts
 * it to a Statement; later code asks for it through is, as_if or visit instead of reading the
 * variant. Queries recurse from Statement through Select, FromClause and TableRef back to a boxed
 * Statement, and the box keeps these types finite. Equality is structural and defaulted member by
 * member, except for Statement, whose operator is defined out of line.
 */
#pragma once
// The statement tree: one `Statement` per SQL statement, 50 kinds whose variant index is their number in
// the statement table (later stages print it). Nested statements are owned boxes; a copy is deep.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/box.h"
#include "sql/parser/expr.h"
#include "sql/parser/object_name.h"
#include "types/column_def.h"
#include "types/data_type.h"

// Declared here without their enumerators, which keeps the catalog and user-store headers out of every
// user of the tree; include their own headers to name the values.
namespace korvel::storage::catalog::schema {
// The fixed underlying type makes the enum complete without its enumerators, so it can sit in an
// optional below. The defining header must name the same underlying type, or the two declarations
// conflict.
enum class Durability : std::uint8_t;
}
namespace korvel::storage::catalog::auth {
enum class PermissionType : std::uint8_t;
}
namespace korvel::sql::parser {
// JoinClause holds this type by value, which the fixed size allows, but code that names a value
// such as JoinType::Cross has to include the header with the enumerators.
enum class JoinType : std::uint8_t;  // sql/parser/ast_enums.h
}

namespace korvel::sql::parser {

using storage::catalog::auth::PermissionType;
using storage::catalog::schema::Durability;

// ---- Column definitions ----

struct ColumnDefAst {
    // Shared by CREATE TABLE and by the add and modify operations of ALTER TABLE. The initial
    // values describe a nullable Int64 column with no key and no default, so code that fills this
    // in only has to set what differs.
    std::string name;
    types::DataType data_type = types::DataType::Int64;
    bool nullable = true;
    std::int32_t scale = 0;
    std::int32_t precision = 0;
    bool auto_increment = false;
    bool primary_key = false;
    bool unique = false;
    // An empty optional means that no default is recorded, which stays distinct from any default
    // value that is held.
    std::optional<types::DefaultValue> default_value;
    friend bool operator==(const ColumnDefAst&, const ColumnDefAst&) = default;
};

// ---- Table options ----

struct UniqueKeyDef {
    // Empty when the key has no name; the order of `columns` counts in the comparison, so (a, b)
    // and (b, a) are different keys.
    std::optional<std::string> name;
    std::vector<std::string> columns;
    friend bool operator==(const UniqueKeyDef&, const UniqueKeyDef&) = default;
};

// The alternatives without members act as mere tags; Hash and Mod also carry their number. A
// default-constructed strategy is Day, the first alternative, so an unset strategy cannot be told
// from a chosen Day.
struct PartitionStrategy {
    struct Day {
        friend bool operator==(const Day&, const Day&) = default;
    };
    struct Year {
        friend bool operator==(const Year&, const Year&) = default;
    };
    struct Month {
        friend bool operator==(const Month&, const Month&) = default;
    };
    struct Value {
        friend bool operator==(const Value&, const Value&) = default;
    };
    struct Hash {
        std::int32_t buckets = 0;
        friend bool operator==(const Hash&, const Hash&) = default;
    };
    struct Mod {
        std::int32_t modulus = 0;
        friend bool operator==(const Mod&, const Mod&) = default;
    };
    std::variant<Day, Year, Month, Value, Hash, Mod> kind;
    friend bool operator==(const PartitionStrategy&, const PartitionStrategy&) = default;
};

// The number of a Hash or Mod strategy has a place both in `strategy` and in `param`. Equality
// compares the two separately, so definitions that differ only in `param` are unequal.
struct PartitionDef {
    std::string column;
    PartitionStrategy strategy;
    std::optional<std::int32_t> param;  // present for Hash and Mod
    friend bool operator==(const PartitionDef&, const PartitionDef&) = default;
};

struct TtlDef {
    std::string column;
    // Held in seconds whatever unit was written: seven days are 7 * 86400 = 604800.
    std::int64_t duration_secs = 0;
    friend bool operator==(const TtlDef&, const TtlDef&) = default;
};

struct HotDef {
    std::string time_column;
    // Only the time column is mandatory; this and `close_time` are empty when not given, which is
    // different from an empty string.
    std::optional<std::string> index_column;
    std::optional<std::string> close_time;
    friend bool operator==(const HotDef&, const HotDef&) = default;
};

// ---- ALTER operations ----

struct AlterTableOperation {
    // Each operation is a type of its own, so an operation carries just the fields it needs.
    // AddColumn takes a whole column definition, with its key and default settings.
    struct AddColumn {
        ColumnDefAst column;
        friend bool operator==(const AddColumn&, const AddColumn&) = default;
    };
    struct DropColumn {
        std::string name;
        friend bool operator==(const DropColumn&, const DropColumn&) = default;
    };
    struct AddUniqueKey {
        UniqueKeyDef key;
        friend bool operator==(const AddUniqueKey&, const AddUniqueKey&) = default;
    };
    struct DropIndex {
        std::string name;
        friend bool operator==(const DropIndex&, const DropIndex&) = default;
    };
    struct RenameColumn {
        std::string old_name;
        std::string new_name;
        friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
    };
    struct ModifyColumn {
        // A full definition, not a list of changes: a field that was not set holds the
        // ColumnDefAst default, for example nullable = true, and cannot be told apart from one set
        // to that value.
        ColumnDefAst column;
        friend bool operator==(const ModifyColumn&, const ModifyColumn&) = default;
    };
    struct RenameTable {
        std::string new_name;
        friend bool operator==(const RenameTable&, const RenameTable&) = default;
    };
    struct DropPartition {
        std::string partition_key;
        friend bool operator==(const DropPartition&, const DropPartition&) = default;
    };
    struct TruncatePartition {
        std::string partition_key;
        friend bool operator==(const TruncatePartition&, const TruncatePartition&) = default;
    };
    struct SetHot {
        HotDef hot;
        friend bool operator==(const SetHot&, const SetHot&) = default;
    };
    struct SetTtl {
        TtlDef ttl;
        friend bool operator==(const SetTtl&, const SetTtl&) = default;
    };
    struct DropTtl {
        friend bool operator==(const DropTtl&, const DropTtl&) = default;
    };
    struct SetCompressionLevel {
        std::optional<std::int32_t> level;  // absent for DEFAULT
        friend bool operator==(const SetCompressionLevel&, const SetCompressionLevel&) = default;
    };
    // One operation per object; a statement with several holds them in order in
    // AlterTable::operations. Visiting code has to handle all 13 alternatives.
    std::variant<AddColumn, DropColumn, AddUniqueKey, DropIndex, RenameColumn, ModifyColumn, RenameTable,
                 DropPartition, TruncatePartition, SetHot, SetTtl, DropTtl, SetCompressionLevel>
        kind;
    friend bool operator==(const AlterTableOperation&, const AlterTableOperation&) = default;
};

struct AlterUserOperation {
    struct SetPassword {
        // Holds the real text, which equality compares; debug() replaces it with a fixed mask.
        std::string password;
        friend bool operator==(const SetPassword&, const SetPassword&) = default;
    };
    struct Lock {
        friend bool operator==(const Lock&, const Lock&) = default;
    };
    struct Unlock {
        friend bool operator==(const Unlock&, const Unlock&) = default;
    };
    // AlterUserOperation::debug() switches on the index, with 0 for SetPassword, 1 for Lock and
    // anything else as Unlock. A new or moved alternative needs a change there too.
    std::variant<SetPassword, Lock, Unlock> kind;
    // SetPassword { password: "***" }, Lock, Unlock: the password never shows.
    std::string debug() const;
    friend bool operator==(const AlterUserOperation&, const AlterUserOperation&) = default;
};

// ---- Privileges ----

struct GrantObject {
    struct Table {
        std::string name;  // t, db.t or db.* as written
        friend bool operator==(const Table&, const Table&) = default;
    };
    struct Database {
        std::string name;
        friend bool operator==(const Database&, const Database&) = default;
    };
    struct AllTables {
        friend bool operator==(const AllTables&, const AllTables&) = default;
    };
    struct AllDatabases {
        friend bool operator==(const AllDatabases&, const AllDatabases&) = default;
    };
    // The form `db.*` is kept as the text of a Table, so code that reads Table::name must be ready
    // for a wildcard and a qualifier, not just a bare name.
    std::variant<Table, Database, AllTables, AllDatabases> kind;
    friend bool operator==(const GrantObject&, const GrantObject&) = default;
};

// ---- Queries ----

struct SelectItem {
    struct ExprItem {
        Expr expr;
        Box<std::string> alias;  // empty without one, as most items are
        friend bool operator==(const ExprItem&, const ExprItem&) = default;
    };
    struct Star {
        friend bool operator==(const Star&, const Star&) = default;
    };
    // A star has neither an expression nor an alias, so code that walks a select list has to test
    // for ExprItem before it reads either, as detach_children does.
    std::variant<ExprItem, Star> node;
    friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

// One item of a FROM clause. Statement is not yet defined at this point, so the subquery can only
// be held through a box; that box is also the point where the tree nests into another query.
struct TableRef {
    struct Table {
        ObjectName name;
        Box<std::string> alias;  // empty without one
        friend bool operator==(const Table&, const Table&) = default;
    };
    // A derived table: always a Select or a Union, always aliased.
    struct Subquery {
        // Owned by this item. It is empty after detach_children has moved the query out, which is
        // why that code tests it first.
        Box<Statement> query;
        std::string alias;
        friend bool operator==(const Subquery&, const Subquery&) = default;
    };
    std::variant<Table, Subquery> node;
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

struct JoinClause {
    // Starts at the enumerator with value zero, whatever its name, so code that builds a clause
    // should set it explicitly, as finish_from does.
    JoinType join_type{};
    TableRef right;
    Box<Expr> condition;  // empty exactly for Cross
    friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

// For `a JOIN b ON x JOIN c ON y`, `left` is a and `joins` holds b with x, then c with y, which
// reads as (a JOIN b) JOIN c. The order of the vector is therefore part of the meaning.
struct JoinExpr {
    TableRef left;
    std::vector<JoinClause> joins;  // never empty, applied left to right
    friend bool operator==(const JoinExpr&, const JoinExpr&) = default;
};

// Index 0 is the single-item form (`Table`), index 1 the joined form (`Join`).
struct FromClause {
    // With one item the TableRef is held directly, so there are two shapes to handle; finish_from
    // picks JoinExpr only when it has found at least one join.
    std::variant<TableRef, JoinExpr> node;
    friend bool operator==(const FromClause&, const FromClause&) = default;
};

// Kept in Statement::Union, so that one kind stands for UNION, INTERSECT and EXCEPT alike. Code
// that finds a Union must look at `op` before it assumes which one it is.
enum class SetOperator : std::uint8_t { Union, Intersect, Except };

// ---- DML ----

struct Assignment {
    std::string column;
    // Held by value, so an assignment always has an expression object; after detach_children that
    // object is in a moved-from state.
    Expr value;
    friend bool operator==(const Assignment&, const Assignment&) = default;
};

// A value type; the special members and the comparison live in statement.cpp so that the 50-way variant
// is visited there only.
struct Statement {
    struct CreateIndex {
        std::string name;
        ObjectName table;
        std::vector<std::string> columns;
        bool unique = false;
        bool if_not_exists = false;
        // Empty when no index type is given; the choice of a default is left to the code that
        // reads the statement.
        std::optional<std::string> index_type;
        friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
    };
    struct CreateTable {
        ObjectName name;
        std::vector<ColumnDefAst> columns;
        bool if_not_exists = false;
        // The key columns listed for the table as a whole. Nothing in these types ties them to the
        // primary_key flags of the single columns, so the two can be set independently.
        std::vector<std::string> primary_key;
        std::vector<UniqueKeyDef> unique_keys;
        // The optional around the vector keeps an absent clause apart from an empty list. The
        // options below follow the same pattern: empty means not given, and no default is filled
        // in here.
        std::optional<std::vector<std::string>> cluster_by;
        std::optional<PartitionDef> partition_by;
        std::optional<TtlDef> ttl;
        std::optional<HotDef> hot;
        std::optional<Durability> durability;
        std::optional<std::int32_t> compression_level;
        friend bool operator==(const CreateTable&, const CreateTable&) = default;
    };
    struct DropTable {
        ObjectName name;
        bool if_exists = false;
        friend bool operator==(const DropTable&, const DropTable&) = default;
    };
    struct DropIndex {
        std::string name;
        ObjectName table;
        bool if_exists = false;
        friend bool operator==(const DropIndex&, const DropIndex&) = default;
    };
    struct AlterTable {
        ObjectName name;
        // Kept in order, since a later operation can depend on an earlier one, for example a
        // rename followed by a change under the new name.
        std::vector<AlterTableOperation> operations;
        friend bool operator==(const AlterTable&, const AlterTable&) = default;
    };
    struct Truncate {
        ObjectName table;
        friend bool operator==(const Truncate&, const Truncate&) = default;
    };
    struct CreateDatabase {
        std::string name;
        bool if_not_exists = false;
        friend bool operator==(const CreateDatabase&, const CreateDatabase&) = default;
    };
    struct DropDatabase {
        std::string name;
        bool if_exists = false;
        friend bool operator==(const DropDatabase&, const DropDatabase&) = default;
    };
    struct CreateUser {
        std::string name;
        // The actual text, compared by equality like any other field. Output meant for logs should
        // come from debug(), which masks it.
        std::string password;
        // CreateUser { name: "u", password: "***" }: the password never shows.
        std::string debug() const;
        friend bool operator==(const CreateUser&, const CreateUser&) = default;
    };
    struct AlterUser {
        std::string name;
        // In order and possibly several, such as a new password followed by Lock; an empty list
        // prints as `operations: []`.
        std::vector<AlterUserOperation> operations;
        // AlterUser { name: "u", operations: [SetPassword { password: "***" }, Lock] }
        std::string debug() const;
        friend bool operator==(const AlterUser&, const AlterUser&) = default;
    };
    struct CreateRole {
        std::string name;
        friend bool operator==(const CreateRole&, const CreateRole&) = default;
    };
    struct DropUser {
        std::string name;
        bool if_exists = false;
        friend bool operator==(const DropUser&, const DropUser&) = default;
    };
    struct DropRole {
        std::string name;
        bool if_exists = false;
        friend bool operator==(const DropRole&, const DropRole&) = default;
    };
    struct Grant {
        // The order and repetition of privileges are preserved, so two grants that list the same
        // ones in a different order compare unequal.
        std::vector<PermissionType> privileges;
        // Empty when the statement names no object; this differs from AllTables and AllDatabases,
        // which are explicit choices.
        std::optional<GrantObject> on;
        std::string to;
        friend bool operator==(const Grant&, const Grant&) = default;
    };
    struct Revoke {
        std::vector<PermissionType> privileges;
        std::optional<GrantObject> on;
        std::string from;
        friend bool operator==(const Revoke&, const Revoke&) = default;
    };
    struct Insert {
        ObjectName table;
        std::vector<std::string> columns;
        // One inner vector per row: `VALUES (1, 2), (3, 4)` gives two rows of two expressions. The
        // type does not tie the row length to `columns`, so code that pairs them up has to compare
        // the sizes.
        std::vector<std::vector<Expr>> values;
        friend bool operator==(const Insert&, const Insert&) = default;
    };
    struct Replace {
        ObjectName table;
        std::vector<std::string> columns;
        std::vector<std::vector<Expr>> values;
        friend bool operator==(const Replace&, const Replace&) = default;
    };
    // The counterpart of Replace with a query as its source. The two are separate kinds, so code
    // that handles REPLACE as a whole has to test for both; the same goes for Insert and
    // InsertSelect.
    struct ReplaceSelect {
        ObjectName table;
        std::vector<std::string> columns;
        Box<Statement> query;
        friend bool operator==(const ReplaceSelect&, const ReplaceSelect&) = default;
    };
    struct InsertSelect {
        ObjectName table;
        std::vector<std::string> columns;
        Box<Statement> query;
        friend bool operator==(const InsertSelect&, const InsertSelect&) = default;
    };
    struct Update {
        ObjectName table;
        std::optional<std::string> alias;
        std::vector<Assignment> assignments;
        // Empty means there is no WHERE, so the update is not restricted to certain rows. Delete
        // uses the same convention, and code that reads either must test the box before using it.
        Box<Expr> where_clause;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Delete {
        ObjectName table;
        std::optional<std::string> alias;
        Box<Expr> where_clause;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    // The largest kind held directly in Node, so it sets the size of every Statement. A member
    // added here makes all statements bigger, including those that hold nothing.
    struct Select {
        std::vector<SelectItem> select_list;
        Box<FromClause> from;  // empty without FROM
        Box<Expr> where_clause;
        std::vector<Expr> group_by;
        Box<Expr> having;
        // The ordering, `limit` and `offset` are not filled by parse_select_core_into, which stops
        // after HAVING; they stay empty unless other code sets them.
        std::vector<OrderByItem> order_by;
        Box<Expr> limit;
        Box<Expr> offset;
        bool distinct = false;
        friend bool operator==(const Select&, const Select&) = default;
    };
    // Both sides are boxed statements, so a side can itself be a Union and longer chains nest. The
    // ordering, limit and offset here belong to the combined result, apart from those that a
    // Select on either side has of its own.
    struct Union {
        Box<Statement> left;
        Box<Statement> right;
        SetOperator op = SetOperator::Union;
        bool all = false;
        std::vector<OrderByItem> order_by;
        Box<Expr> limit;
        Box<Expr> offset;
        friend bool operator==(const Union&, const Union&) = default;
    };
    struct ShowTables {
        // Empty when the statement names no database; the reader has to decide which one applies.
        std::optional<std::string> database;
        friend bool operator==(const ShowTables&, const ShowTables&) = default;
    };
    struct ShowDatabases {
        friend bool operator==(const ShowDatabases&, const ShowDatabases&) = default;
    };
    struct ShowColumns {
        ObjectName table;
        friend bool operator==(const ShowColumns&, const ShowColumns&) = default;
    };
    struct ShowIndexes {
        ObjectName table;
        friend bool operator==(const ShowIndexes&, const ShowIndexes&) = default;
    };
    struct ShowUniqueIndexStatus {
        ObjectName table;
        friend bool operator==(const ShowUniqueIndexStatus&, const ShowUniqueIndexStatus&) = default;
    };
    struct RebuildUniqueIndex {
        ObjectName table;
        // Without a name the statement identifies only the table, not a particular index.
        std::optional<std::string> index_name;
        friend bool operator==(const RebuildUniqueIndex&, const RebuildUniqueIndex&) = default;
    };
    struct ShowCreateTable {
        ObjectName table;
        friend bool operator==(const ShowCreateTable&, const ShowCreateTable&) = default;
    };
    struct ShowUsers {
        friend bool operator==(const ShowUsers&, const ShowUsers&) = default;
    };
    struct ShowRoles {
        friend bool operator==(const ShowRoles&, const ShowRoles&) = default;
    };
    struct ShowGrants {
        std::optional<std::string> user;
        friend bool operator==(const ShowGrants&, const ShowGrants&) = default;
    };
    struct ShowPartitions {
        // Optional here, unlike in ShowColumns or ShowIndexes, so it must be tested before use.
        std::optional<ObjectName> table;
        friend bool operator==(const ShowPartitions&, const ShowPartitions&) = default;
    };
    struct ShowStats {
        friend bool operator==(const ShowStats&, const ShowStats&) = default;
    };
    struct ShowPerformanceBaselines {
        friend bool operator==(const ShowPerformanceBaselines&, const ShowPerformanceBaselines&) = default;
    };
    struct ShowEngines {
        friend bool operator==(const ShowEngines&, const ShowEngines&) = default;
    };
    struct ShowProcesslist {
        bool full = false;
        friend bool operator==(const ShowProcesslist&, const ShowProcesslist&) = default;
    };
    // The one unnamed text of this kind: the database name.
    struct UseDatabase {
        std::string name;
        friend bool operator==(const UseDatabase&, const UseDatabase&) = default;
    };
    struct Explain {
        bool analyze = false;
        // Any kind of statement fits here, another Explain included, so code that walks through it
        // has to allow for nesting.
        Box<Statement> stmt;
        friend bool operator==(const Explain&, const Explain&) = default;
    };
    struct Begin {
        friend bool operator==(const Begin&, const Begin&) = default;
    };
    struct Commit {
        friend bool operator==(const Commit&, const Commit&) = default;
    };
    struct Rollback {
        friend bool operator==(const Rollback&, const Rollback&) = default;
    };
    struct FlushTable {
        // Empty when no table is named. OptimizeTable, by contrast, requires a table and leaves
        // only the partition optional.
        std::optional<ObjectName> table;
        friend bool operator==(const FlushTable&, const FlushTable&) = default;
    };
    struct OptimizeTable {
        ObjectName table;
        std::optional<std::string> partition;
        friend bool operator==(const OptimizeTable&, const OptimizeTable&) = default;
    };
    struct AnalyzeTable {
        ObjectName table;
        friend bool operator==(const AnalyzeTable&, const AnalyzeTable&) = default;
    };
    struct PauseFlush {
        friend bool operator==(const PauseFlush&, const PauseFlush&) = default;
    };
    struct ResumeFlush {
        friend bool operator==(const ResumeFlush&, const ResumeFlush&) = default;
    };
    struct ResetPerformanceBaselines {
        friend bool operator==(const ResetPerformanceBaselines&, const ResetPerformanceBaselines&) = default;
    };
    struct KillQuery {
        std::uint64_t query_id = 0;
        friend bool operator==(const KillQuery&, const KillQuery&) = default;
    };

    // The kinds larger than a SELECT are boxed, so that a list of small statements costs what they hold:
    // read the node through `is`, `as_if` and `visit`, which see through the boxes.
    using Node = std::variant<
        Box<CreateIndex>, Box<CreateTable>, DropTable, DropIndex, AlterTable, Truncate, CreateDatabase,
        DropDatabase, CreateUser, AlterUser, CreateRole, DropUser, DropRole, Grant, Revoke, Insert, Replace,
        ReplaceSelect, InsertSelect, Box<Update>, Delete, Select, Union, ShowTables, ShowDatabases, ShowColumns,
        ShowIndexes, ShowUniqueIndexStatus, RebuildUniqueIndex, ShowCreateTable, ShowUsers, ShowRoles, ShowGrants,
        ShowPartitions, ShowStats, ShowPerformanceBaselines, ShowEngines, ShowProcesslist, UseDatabase, Explain,
        Begin, Commit, Rollback, FlushTable, OptimizeTable, AnalyzeTable, PauseFlush, ResumeFlush,
        ResetPerformanceBaselines, KillQuery>;
    // Holds exactly one kind, either directly or as a Box. Its index is the public number of the
    // kind, so a new kind inserted in the middle would shift all those after it.
    Node node;

    // Lets a kind convert implicitly, as in make_box<Statement>(Statement::Select{}), with hold_in
    // boxing it where Node asks for that. Statement itself is excluded; otherwise a non-const
    // Statement would match this template better than the copy constructor.
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Statement>>>
    Statement(T&& alternative) : node(hold_in<Node>(std::forward<T>(alternative))) {}
    Statement(const Statement& o);
    // The declared destructor suppresses implicit moves, so they are spelled out. Being noexcept,
    // they let a std::vector of statements move its elements when it grows instead of deep-copying
    // them.
    Statement(Statement&& o) noexcept;
    Statement& operator=(const Statement& o);
    Statement& operator=(Statement&& o) noexcept;
    // Not defaulted: when the stack is nearly exhausted it first moves the children out, so a
    // deeply nested tree is not torn down by recursion alone.
    ~Statement();

    // The number of the kind in the statement table (0 CreateIndex .. 49 KillQuery).
    std::size_t kind_index() const { return node.index(); }
    // T is the kind itself, not its box: is<Update>() checks for Box<Update>, because HeldIn maps
    // the type to the form that Node holds.
    template <class T>
    bool is() const { return std::holds_alternative<HeldIn<T, Node>>(node); }
    // Null when another kind is held, so it serves as test and access in one. The pointer refers
    // into this statement and is invalid once the node is assigned or destroyed.
    template <class T>
    T* as_if() { return unboxed_get_if<T>(node); }
    template <class T>
    const T* as_if() const { return unboxed_get_if<T>(node); }
    // `std::visit` over the kinds themselves.
    template <class F>
    decltype(auto) visit(F&& f) const { return visit_unboxed(f, node); }
    // This overload gives `f` mutable access, so a kind can be changed in place. As with
    // std::visit, `f` must accept every kind and return the same type for each.
    template <class F>
    decltype(auto) visit(F&& f) { return visit_unboxed(f, node); }

    friend bool operator==(const Statement& a, const Statement& b);
};

// Must change together with Node; a static_assert in statement.cpp compares the two and stops the
// build when they differ.
inline constexpr std::size_t kStatementKindCount = 50;

}  // namespace korvel::sql::parser
