/*
 * Turns a parsed CREATE TABLE statement into a catalogued table and supplies checks that other
 * table DDL reuses. The work runs in two phases under the catalogs write lock. The first converts
 * the statement's columns, merges in the table-level primary key and runs the validators, so a bad
 * statement throws with nothing changed. The second adds the catalog entry, registers a counter,
 * makes the directory and the index files and saves the catalog last, while a scope guard undoes
 * these steps if one of them throws. The column list must be complete, primary-key flags included,
 * before it is validated and before unique keys are resolved against it.
 */
#include "sql/execution/ddl/table/create_table.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/index/index_manager.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;
using types::ColumnDef;
using types::DataType;
using storage::catalog::IdentifierKind;
using storage::catalog::validate_identifier;

namespace {

// The six characters are spelled out instead of calling std::isspace, whose answer depends on the
// locale and which is undefined for negative char values.
bool create_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Gives null for an unknown name, so callers choose their own error text. The pointer aims into
// the caller's vector and is void once that vector grows or is moved from.
const ColumnDef* find_column(const std::vector<ColumnDef>& columns, std::string_view name) {
    const std::int32_t at = schema::column_position(columns, name);
    return at < 0 ? nullptr : &columns[static_cast<std::size_t>(at)];
}

// One or two digits read as a number, none otherwise.
std::optional<int> clock_field(std::string_view s) {
    // The length limit keeps the result at 99 or less, so the sum below cannot overflow. Without
    // the empty check "12:" would read as 12:00.
    if (s.empty() || s.size() > 2) return std::nullopt;
    int v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "23" the value goes 0, 2, then 2 * 10 + 3 = 23.
        v = v * 10 + (c - '0');
    }
    return v;
}

// Maps the parser's strategy variant to the catalog's enum. For each alternative just one branch
// survives if constexpr, so each instantiation has a single return. An alternative added without a
// branch here makes the lambda return void for it, and std::visit then refuses to compile because
// the return types differ.
schema::PartitionType partition_type_of(const parser::PartitionStrategy& s) {
    using S = parser::PartitionStrategy;
    return std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, S::Day>) return schema::PartitionType::Day;
            if constexpr (std::is_same_v<K, S::Year>) return schema::PartitionType::Year;
            if constexpr (std::is_same_v<K, S::Month>) return schema::PartitionType::Month;
            if constexpr (std::is_same_v<K, S::Value>) return schema::PartitionType::Value;
            if constexpr (std::is_same_v<K, S::Hash>) return schema::PartitionType::Hash;
            if constexpr (std::is_same_v<K, S::Mod>) return schema::PartitionType::Mod;
        },
        s.kind);
}

// A number given on the partition definition wins over the one inside the strategy: Hash with 8
// buckets and a param of 16 gives 16, and without a param 8. Strategies other than Hash and Mod
// have no number and give 0.
std::int32_t partition_param_of(const parser::PartitionDef& p) {
    if (const auto* h = std::get_if<parser::PartitionStrategy::Hash>(&p.strategy.kind)) return p.param.value_or(h->buckets);
    if (const auto* m = std::get_if<parser::PartitionStrategy::Mod>(&p.strategy.kind)) return p.param.value_or(m->modulus);
    return 0;
}

struct CollectedKey {
    std::string name;
    std::vector<std::string> columns;
};

// Steps 6 and 7: column UNIQUE flags first, then the table-level keys numbered from 1; names checked as
// index names and against each other (also by their file stems, which name the index files).
std::vector<CollectedKey> collect_unique_keys(const parser::Statement::CreateTable& stmt,
                                              const std::vector<ColumnDef>& columns) {
    std::vector<CollectedKey> keys;
    for (const parser::ColumnDefAst& c : stmt.columns) {
        // A column flagged PRIMARY KEY in its own definition gets no extra key, since create_table
        // builds the primary-key index for it. A column named only in the table-level list keeps
        // its key: PRIMARY KEY (a, b) does not make a alone unique.
        if (c.unique && !c.primary_key) keys.push_back({fmt::format("uk_{}", c.name), {c.name}});
    }
    std::size_t number = 0;
    for (const parser::UniqueKeyDef& k : stmt.unique_keys) {
        // Named keys are counted too, so a key called k followed by an unnamed one yields "k" and
        // "uk_2", not "uk_1".
        ++number;
        if (k.columns.empty()) throw DbError::sql("unique key must contain at least one column");
        for (const std::string& col : k.columns) {
            if (!find_column(columns, col)) throw DbError::sql(fmt::format("unique key column '{}' not found", col));
        }
        keys.push_back({k.name.value_or(fmt::format("uk_{}", number)), k.columns});
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        table::validate_unique_index_name(keys[i].name);
        for (std::size_t j = 0; j < i; ++j) {
            // Derived names take part as well: a UNIQUE column email yields "uk_email", which
            // clashes with an explicit key named UK_EMAIL. The comparison ignores ASCII case.
            if (common::ascii_iequals(keys[j].name, keys[i].name)) {
                throw DbError::sql(fmt::format("duplicate unique key '{}'", keys[i].name));
            }
        }
    }
    return keys;
}

// An uncatalogued directory holds only what a crashed CREATE TABLE leaves: nothing, or files under
// "indexes".
bool holds_only_index_files(const platform::FileLayer& files, const fs::path& dir) {
    // An empty directory skips the loop and counts as a leftover. One top-level entry other than
    // "indexes" is enough to refuse, because the caller goes on to take the directory over.
    for (const fs::path& entry : files.list(dir)) {
        if (entry.filename() != "indexes") return false;
        // The tree is walked with an explicit stack. Entries called "unique" are pushed and their
        // contents are judged by the same rule.
        std::vector<fs::path> pending{entry};
        while (!pending.empty()) {
            const fs::path d = pending.back();
            pending.pop_back();
            for (const fs::path& inner : files.list(d)) {
                // A name that has no UTF-8 form counts as foreign. The test leans towards refusing
                // because create_table deletes the whole "indexes" tree after a true answer.
                const std::optional<std::string> name = storage::segment::path_text::utf8_file_name(inner);
                if (inner.filename() == "unique") {
                    pending.push_back(inner);
                } else if (!name || !(name->ends_with(".kvi") || name->ends_with(".kvi.tmp") ||
                                      name->ends_with(".invalid") || platform::is_unique_temporary_name(*name))) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// Gives a reference instead of a copy, so changes made through it land in the shared map. It
// should not be kept past the lock: drop_table looks the catalog up again on each attempt.
schema::DatabaseCatalog& require_database(engine::CatalogMap& catalogs, std::string_view database) {
    schema::DatabaseCatalog* catalog = engine::catalog::find_database(catalogs, database);
    if (!catalog) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    return *catalog;
}

// Works on path text alone and does not touch the disk. For "/data", "shop" and "orders" it gives
// "/data/shop/orders", whose second parent is "/data" again. Should a ".." get past the name
// checks, normalising would swallow a level and the parent comparison would fail.
fs::path table_dir(const fs::path& data_dir, std::string_view database, std::string_view table) {
    validate_identifier(IdentifierKind::Database, database);
    validate_identifier(IdentifierKind::Table, table);
    const fs::path base = data_dir.lexically_normal();
    const fs::path dir = (data_dir / std::string(database) / std::string(table)).lexically_normal();
    fs::path up = dir.parent_path().parent_path();
    // The second comparison puts a trailing separator on both sides, so a data directory
    // configured as "/data/" still matches the computed parent "/data".
    if (up.lexically_normal() != base && (up / "").lexically_normal() != (base / "").lexically_normal()) {
        throw InternalFault(fmt::format("table directory '{}' is not under the data directory", dir.string()));
    }
    return dir;
}

std::optional<std::pair<int, int>> parse_hh_mm(std::string_view text) {
    // The split is at the first colon, so "9:5" gives (9, 5), while "12:30:15" leaves "30:15" as
    // the minute field, which clock_field refuses as too long.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<int> h = clock_field(text.substr(0, colon));
    const std::optional<int> m = clock_field(text.substr(colon + 1));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::pair{*h, *m};
}

// Only the outer ends are trimmed: " 7:05 " passes, but "7 :05" fails because the space stays
// inside the hour field. The view is a copy, so the caller's text is unchanged.
bool is_hh_mm(std::string_view text) {
    while (!text.empty() && create_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && create_space(text.back())) text.remove_suffix(1);
    return parse_hh_mm(text).has_value();
}

// Reads the columns without changing them, so create_table can run it before the catalog entry
// exists. The index column is optional in the parsed clause but required here, and is checked for
// existence only, not for its type.
void validate_hot_clause(const std::vector<ColumnDef>& columns, std::string_view table, const parser::HotDef& hot) {
    const ColumnDef* time = find_column(columns, hot.time_column);
    if (!time) throw DbError::sql(fmt::format("HOT BY column '{}' not found in table '{}'", hot.time_column, table));
    if (time->data_type != DataType::Timestamp) {
        throw DbError::sql(fmt::format("HOT BY column '{}' must be TIMESTAMP, got {}", hot.time_column,
                                       types::data_type_sql_name(time->data_type)));
    }
    if (!hot.index_column) throw DbError::sql("HOT INDEX column is required; use HOT BY (...) INDEX (...)");
    if (!find_column(columns, *hot.index_column)) {
        throw DbError::sql(fmt::format("HOT INDEX column '{}' not found in table '{}'", *hot.index_column, table));
    }
    // A missing close time is accepted; the format is checked only when one was written.
    if (hot.close_time && !is_hh_mm(*hot.close_time)) {
        throw DbError::sql(fmt::format("HOT CLOSE AT time '{}' must use HH:MM format", *hot.close_time));
    }
}

// The default is copied as parsed and takes the column's type only in validate_columns. The
// definition's unique flag is not carried over, since collect_unique_keys turns it into an index
// instead.
ColumnDef table::column_def_from_ast(const parser::ColumnDefAst& ast) {
    ColumnDef c = ColumnDef::make(ast.name, ast.data_type);
    c.nullable = ast.nullable;
    c.scale = ast.scale;
    c.precision = ast.precision;
    c.auto_increment = ast.auto_increment;
    c.primary_key = ast.primary_key;
    c.default_value = ast.default_value;
    return c;
}

// Must run after all primary-key flags are set, or columns named only in the table-level PRIMARY
// KEY list would stay nullable. It throws at the first bad column, by which time earlier ones are
// already adjusted, so the list should be discarded on failure.
void table::validate_columns(std::vector<ColumnDef>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        ColumnDef& c = columns[i];
        // Each column is compared with those before it, ignoring ASCII case. For "Id" followed by
        // "ID" the error names the later spelling, "ID".
        for (std::size_t j = 0; j < i; ++j) {
            if (common::ascii_iequals(columns[j].name, c.name)) {
                throw DbError::sql(fmt::format("duplicate column '{}'", c.name));
            }
        }
        if (c.primary_key) c.nullable = false;
        if (!c.default_value) continue;
        // This case has to be settled before literal_value() is dereferenced below, as
        // CURRENT_TIMESTAMP is not a literal and is evaluated later than here.
        if (c.default_value->is_current_timestamp()) {
            if (c.data_type != DataType::Timestamp) {
                throw DbError::sql(fmt::format("CURRENT_TIMESTAMP default requires TIMESTAMP column '{}'", c.name));
            }
            continue;
        }
        // The default is wrapped as an expression so that the shared constant evaluator converts
        // it for the column. A negative scale is raised to 0 first, since casting -1 to uint32_t
        // would give 4294967295.
        const parser::Expr literal{parser::Expr::Literal{*c.default_value->literal_value()}};
        types::ScalarValue v = helpers::scalar_utils::eval_constant_for_column(
            literal, c.data_type, static_cast<std::uint32_t>(std::max(c.scale, 0)), 0);
        // A NULL default is stored without the type comparison that other values must pass.
        if (v.is_null()) {
            c.default_value = types::DefaultValue::literal(std::move(v));
        } else if (v.data_type() == c.data_type) {
            c.default_value = types::DefaultValue::literal(std::move(v));
        } else {
            throw DbError::sql(fmt::format("default value for column '{}' has type {}, expected {}", c.name,
                                           types::data_type_sql_name(v.data_type()),
                                           types::data_type_sql_name(c.data_type)));
        }
    }
}

void table::validate_ttl(const std::vector<ColumnDef>& columns, const parser::TtlDef& ttl) {
    // Zero is refused along with negative durations, and before the column is looked up, so with
    // both wrong the duration is the error reported.
    if (ttl.duration_secs <= 0) throw DbError::sql("TTL duration must be a positive number of seconds");
    const ColumnDef* c = find_column(columns, ttl.column);
    if (!c) throw DbError::sql(fmt::format("TTL column '{}' not found", ttl.column));
    if (c->data_type != DataType::Timestamp) {
        throw DbError::sql(fmt::format("TTL column '{}' must be TIMESTAMP", ttl.column));
    }
}

void table::validate_compression_level(std::optional<std::int32_t> level) {
    // Both ends are allowed: 1 and 22 pass, 0 and 23 are refused. No level at all passes too.
    if (level && (*level < 1 || *level > 22)) {
        throw DbError::sql(fmt::format("COMPRESSION_LEVEL must be between 1 and 22, got {}", *level));
    }
}

engine::QueryResult table::create_table(engine::EngineServices& engine, const std::string& database,
                                        const parser::Statement::CreateTable& stmt) {
    const std::string& name = stmt.name.name;
    storage::catalog::validate_new_identifier(IdentifierKind::Table, name);
    const platform::FileLayer& files = engine.files();
    // Held until return, so no other holder of this lock can add the same name between the
    // existence check and the catalog save.
    std::unique_lock write(engine.catalogs()->lock);
    // 1, 2
    schema::DatabaseCatalog& catalog = require_database(engine.catalogs()->map, database);
    // With IF NOT EXISTS this returns before the columns are looked at, so a statement with
    // invalid columns still succeeds when the table is there.
    if (catalog.get_table(name)) {
        if (stmt.if_not_exists) return engine::QueryResult::affected(0);
        throw DbError::sql(fmt::format("table '{}.{}' already exists", database, name));
    }
    const fs::path dir = table_dir(engine.data_dir(), database, name);
    // 3, 4, 5
    std::vector<ColumnDef> columns;
    columns.reserve(stmt.columns.size());
    for (const parser::ColumnDefAst& ast : stmt.columns) {
        validate_identifier(IdentifierKind::Column, ast.name);
        columns.push_back(column_def_from_ast(ast));
    }
    // The table-level list is folded into the same flags that column definitions set. Only
    // membership is recorded, not the position in the list.
    for (const std::string& pk : stmt.primary_key) {
        const std::int32_t at = schema::column_position(columns, pk);
        if (at < 0) throw DbError::sql(fmt::format("primary key column '{}' not found", pk));
        columns[static_cast<std::size_t>(at)].primary_key = true;
    }
    validate_columns(columns);
    // 6 to 10
    const std::vector<CollectedKey> keys = collect_unique_keys(stmt, columns);
    if (stmt.ttl) validate_ttl(columns, *stmt.ttl);
    if (stmt.hot) validate_hot_clause(columns, name, *stmt.hot);
    validate_compression_level(stmt.compression_level);

    // From here on a failure undoes what this statement made: the entry, a counter it registered, the
    // directory it made or took over (index files included) and the index states it cached.
    bool committed = false;
    bool entry_added = false;
    bool counter_registered = false;
    // Stays false until the directory is known to be this statement's, so that the guard cannot
    // delete one it found and refused.
    bool dir_owned = false;
    const std::shared_ptr<storage::catalog::AutoIncrementRegistry>& counters = engine.auto_increment();
    const std::shared_ptr<storage::index::IndexManager>& indexes = engine.index_manager();
    // Declared after the write lock and therefore destroyed before it, so the undo still runs
    // under the lock. Each flag is raised next to the step it stands for, and the guard reverses
    // only the steps whose flag is set.
    ScopeExit undo([&] {
        if (committed) return;
        if (entry_added) catalog.tables.erase(name);
        if (counter_registered) counters->remove(database, name);
        if (dir_owned) {
            if (indexes) indexes->evict_table_states(database, name);
            files.try_remove_all(dir);
        }
    });

    // 11, 12
    catalog.add_table(name, std::move(columns));
    entry_added = true;
    // Refers to the entry inside the catalog, so the options set below are what save_catalog
    // writes. The local columns vector has been moved from; later code has to read meta.columns.
    schema::TableMeta& meta = *catalog.table_mut(name);
    for (const CollectedKey& k : keys) meta.add_unique_index(k.name, k.columns);
    if (stmt.cluster_by) meta.cluster_key = *stmt.cluster_by;
    if (stmt.hot) {
        meta.hot_time_column = stmt.hot->time_column;
        // Kept as written: validation trims only its own view, so outer white space stays in the
        // stored text.
        meta.hot_close_time = stmt.hot->close_time;
        meta.hot_index_column = stmt.hot->index_column;
    }
    if (stmt.partition_by) {
        meta.partition_key = stmt.partition_by->column;
        meta.partition_type = partition_type_of(stmt.partition_by->strategy);
        // Other partition types leave the parameter at the value the new entry came with.
        if (meta.partition_type == schema::PartitionType::Hash || meta.partition_type == schema::PartitionType::Mod) {
            meta.partition_param = partition_param_of(*stmt.partition_by);
        }
        meta.refresh_partition_key_idx();
    }
    if (stmt.ttl) meta.set_ttl(stmt.ttl->column, stmt.ttl->duration_secs);
    if (stmt.durability) meta.durability = *stmt.durability;
    if (stmt.compression_level) meta.compression_level = stmt.compression_level;

    // 13
    auto auto_column = std::find_if(meta.columns.begin(), meta.columns.end(),
                                    [](const ColumnDef& c) { return c.auto_increment; });
    if (auto_column != meta.columns.end()) {
        meta.auto_increment_next_value = 1;
        // Asked before registering, because afterwards the lookup would find the new counter. One
        // that was already there is not removed by the undo.
        const bool existed = counters->get(database, name) != nullptr;
        counters->register_counter(database, name, auto_column->name, 1);
        counter_registered = !existed;
    }

    // 14
    if (files.exists(dir)) {
        // Throwing here leaves dir_owned false, so the guard drops the entry and the counter but
        // keeps its hands off the directory.
        if (!holds_only_index_files(files, dir)) {
            throw DbError::storage(fmt::format("cannot create table '{}.{}': directory '{}' already exists", database,
                                               name, dir.string()));
        }
        // Ownership is claimed before the old files are removed, so a failure halfway still has
        // the guard clear the rest. Cached index states go first, so that none outlives the files
        // it was built on.
        dir_owned = true;
        if (indexes) indexes->evict_table_states(database, name);
        files.remove_all(dir / "indexes");
    }
    dir_owned = true;
    // Also reached for a directory that was taken over, which still exists and is now empty.
    files.create_directories(dir);
    files.crash_point(kCreateTableDirMade);

    // 15, 16
    if (indexes) {
        for (const schema::UniqueIndexMeta& u : meta.unique_indexes) {
            indexes->create_index(database, name, u.name, u.columns, {},
                                  engine.segment_manager()->flush_epoch(database, name), std::nullopt);
            files.crash_point(kCreateTableIndexMade);
        }
        // Read from the catalogued columns, whose flags cover both ways of declaring the key. A
        // table without a primary key gets no primary index.
        const std::vector<std::string> pk = schema::primary_key_names(meta.columns);
        if (!pk.empty()) {
            indexes->create_index(database, name, storage::index::index_manager::kPrimaryLocationIndex, pk, {},
                                  engine.segment_manager()->flush_epoch(database, name), std::nullopt);
            files.crash_point(kCreateTableIndexMade);
        }
    }

    // 17, 18
    schema::save_catalog(files, catalog, engine.data_dir() / "meta");
    committed = true;
    // The segment manager is told only after the commit, since the guard has no step to take these
    // settings back. Both calls are also made for a table without a level or partitions, passing
    // on that absence.
    std::optional<std::uint32_t> level;
    // The cast cannot wrap, as validation has limited the level to 1 through 22.
    if (meta.compression_level) level = static_cast<std::uint32_t>(*meta.compression_level);
    engine.segment_manager()->set_table_compression_level(database, name, level);
    engine.segment_manager()->set_table_partitioned(database, name, meta.partition_type != schema::PartitionType::None);
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl
