/*
 * Carries out CREATE INDEX, DROP INDEX and REBUILD UNIQUE INDEX by editing a table's record in the
 * catalog and, for unique indexes, the files that belong to them. The two catalog statements hold
 * the catalog lock exclusively, look up the table, edit a `TableChange` and commit it; a throw
 * before the commit leaves the saved catalog as it was. Around that commit the files follow a
 * fixed order: a new unique index has its stored keys checked before it is listed, and a dropped
 * one loses its files after it is unlisted. The rebuild takes no catalog lock here and works from
 * a shared record under the table's mutation lock.
 */
#include "sql/execution/ddl/table/index_ddl.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/stored_keys.h"
#include "sql/execution/ddl/table/table_change.h"
#include "sql/execution/ddl/table/work_neighbours.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/identifier.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_manager/write_work.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;
namespace index_manager = storage::index::index_manager;
using schema::SecondaryIndexType;
using storage::catalog::IdentifierKind;
using storage::catalog::identifier_kind_word;
using storage::catalog::validate_identifier;

namespace {

// The reference points into the catalog, so it is good only while the caller holds the catalog
// lock and the record is not replaced.
const schema::TableMeta& index_ddl_require_table(const schema::DatabaseCatalog& catalog, std::string_view database,
                                                 std::string_view table) {
    const schema::TableMeta* meta = catalog.get_table(table);
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    return *meta;
}

// A missing type means bloom. The text is lowered first, so `MinMax` and `MIN_MAX` both give
// `MinMax`, and the refusal quotes the lowered text rather than what the user typed.
SecondaryIndexType index_ddl_kind(const std::optional<std::string>& text) {
    std::string kind = text.value_or("bloom");
    for (char& c : kind) c = common::ascii_lower(c);
    if (kind == "bloom") return SecondaryIndexType::Bloom;
    if (kind == "minmax" || kind == "min_max") return SecondaryIndexType::MinMax;
    if (kind == "set") return SecondaryIndexType::Set;
    throw DbError::sql(fmt::format("unsupported index type '{}'; supported types: bloom, minmax, set", kind));
}

// Files of the name are stale when no unique index of the record owns them: left by a crash after a drop
// was saved, or by DROP COLUMN, which keeps them. A new index of the name must not start from them.
void index_ddl_remove_stale_files(engine::EngineServices& engine, const schema::TableMeta& meta,
                                  std::string_view database, std::string_view table, std::string_view name) {
    // When an index of the record owns the files, they are left alone: deleting them here would
    // take the files of a live index whose name merely has the same stem.
    if (names_unique_index_files(meta, name)) return;
    engine.index_manager()->remove_index_files(database, table, name);
}

}  // namespace

// Called after the catalog was saved, when there is nothing left to undo: throwing would report a
// failure for a drop that has already happened.
void remove_dropped_index_files(engine::EngineServices& engine, std::string_view database,
                                std::string_view table, std::string_view name) noexcept {
    try {
        engine.index_manager()->remove_index_files(database, table, name);
    } catch (const DbError& e) {
        common::log::warn("korvel::sql::execution::ddl", "dropped index files left in place",
                          {{"db", std::string(database)}, {"table", std::string(table)}, {"index", std::string(name)},
                           {"error", std::string(e.display())}});
    }
}

// For columns (id, city, zip) the names (zip, id) give positions 2 and 0. The list is never empty
// on return, and its order is the key order that the checks of a unique key are given.
std::vector<std::size_t> validate_index_columns(std::span<const types::ColumnDef> schema,
                                                std::span<const std::string> names) {
    if (names.empty()) throw DbError::sql("index must contain at least one column");
    std::vector<std::size_t> positions;
    positions.reserve(names.size());
    for (const std::string& name : names) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, name);
        if (!at) throw DbError::sql(fmt::format("index column '{}' not found", name));
        // Duplicates are compared by position, not by spelling, so a column named once by its
        // current and once by a former name is still caught.
        if (std::find(positions.begin(), positions.end(), *at) != positions.end()) {
            throw DbError::sql(fmt::format("duplicate index column '{}'", name));
        }
        positions.push_back(*at);
    }
    return positions;
}

// Unique and secondary indexes share one name space: a name used by either kind is taken for both.
bool has_index(const schema::TableMeta& meta, std::string_view name) {
    const auto named = [&](const auto& index) { return common::ascii_iequals(index.name, name); };
    return std::any_of(meta.unique_indexes.begin(), meta.unique_indexes.end(), named) ||
           std::any_of(meta.secondary_indexes.begin(), meta.secondary_indexes.end(), named);
}

// Every check comes before the single `push_back`, so a refusal leaves `meta` untouched. The name
// is tested here again although `create_index` has already done so, because other callers reach
// this function directly.
void add_secondary_index(schema::TableMeta& meta, std::string name, std::vector<std::string> columns,
                         SecondaryIndexType kind) {
    const auto named = [&](const auto& index) { return common::ascii_iequals(index.name, name); };
    if (std::any_of(meta.secondary_indexes.begin(), meta.secondary_indexes.end(), named) ||
        std::any_of(meta.unique_indexes.begin(), meta.unique_indexes.end(), named)) {
        throw DbError::sql(fmt::format("index '{}' already exists", name));
    }
    if (columns.empty()) throw DbError::sql("index must contain at least one column");
    std::vector<std::int32_t> seen;
    seen.reserve(columns.size());
    for (const std::string& c : columns) {
        // A negative position means the column was not found; the positions gathered in `seen`
        // serve only to spot a repeat, and the index stores the names as given.
        const std::int32_t at = schema::column_position(meta.columns, c);
        if (at < 0) throw DbError::sql(fmt::format("index column '{}' not found", c));
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) {
            throw DbError::sql(fmt::format("duplicate index column '{}'", c));
        }
        seen.push_back(at);
    }
    meta.secondary_indexes.push_back(schema::SecondaryIndexMeta{std::move(name), std::move(columns), kind});
}

// With indexes of the kind over (City, zip) and (city, day) the result is City, zip, day: the
// second spelling of city adds nothing. Indexes of another kind are passed over, and no match
// gives an empty list.
std::vector<std::string> secondary_index_columns(const schema::TableMeta& meta, SecondaryIndexType kind) {
    std::vector<std::string> out;
    for (const schema::SecondaryIndexMeta& s : meta.secondary_indexes) {
        if (s.index_type != kind) continue;
        for (const std::string& c : s.columns) {
            const bool known =
                std::any_of(out.begin(), out.end(), [&](const std::string& o) { return common::ascii_iequals(o, c); });
            if (!known) out.push_back(c);
        }
    }
    return out;
}

// The general identifier rule runs first, so its own refusal wins over the file stem test. The
// name is escaped in the message because it is still raw user text.
void validate_unique_index_name(std::string_view name) {
    validate_identifier(IdentifierKind::Index, name);
    // A stem of the hidden primary-location index would share its files.
    if (index_manager::same_file_stem(name, index_manager::kPrimaryLocationIndex)) {
        throw DbError::sql(fmt::format("invalid {} name '{}'", identifier_kind_word(IdentifierKind::Index),
                                       common::log::escape_text(name)));
    }
}

void check_unique_index_name_free(const schema::TableMeta& meta, std::string_view name) {
    // The record's own rule, asked of a probe that holds only the names.
    schema::TableMeta probe;
    probe.unique_indexes = meta.unique_indexes;
    // The probe is a throwaway copy, so the name added here, with no columns, never reaches
    // `meta`; what matters is whether the call throws.
    probe.add_unique_index(std::string(name), {});
}

bool share_index_files(std::string_view a, std::string_view b) {
    // Either test is enough: index names are compared without case throughout, and two different
    // names can still come down to one file stem.
    return common::ascii_iequals(a, b) || index_manager::same_file_stem(a, b);
}

// A pending memtable without rows does not refuse, since it has nothing that could become visible
// later. The answer holds only as long as the caller keeps new writes out, as `create_index` does
// with its two locks.
void refuse_uncommitted_rows(engine::EngineServices& engine, const std::string& database, const std::string& table) {
    for (const storage::memtable::MemtablePtr& m : engine.memtables()->table_memtables(database, table)) {
        if (m->visibility().kind == storage::memtable::MemtableVisibility::Kind::Pending && m->row_count() > 0) {
            dml_delete::throw_pinned(database, table);
        }
    }
}

bool names_unique_index_files(const schema::TableMeta& meta, std::string_view name) {
    return std::any_of(meta.unique_indexes.begin(), meta.unique_indexes.end(),
                       [&](const schema::UniqueIndexMeta& u) { return share_index_files(u.name, name); });
}

// A secondary index is only an edit of the record, so it is checked, added and committed in a few
// lines. A unique index must first prove that the rows already stored have distinct keys, and it
// leaves files behind while doing so, which is why its path has a cleanup guard and a strict
// order.
engine::QueryResult create_index(engine::EngineServices& engine, const std::string& database,
                                 const std::string& table, const std::string& name,
                                 const std::vector<std::string>& columns, bool unique, bool if_not_exists,
                                 const std::optional<std::string>& kind) {
    // Taken before the catalogs: a write holding its stripe reads the saved record.
    dml_insert::ConstraintInsertGuard keys;
    if (unique) keys = dml_insert::constraint_insert_lock(database, table);
    std::unique_lock write(engine.catalogs()->lock);
    schema::DatabaseCatalog& catalog = require_database(engine.catalogs()->map, database);
    const schema::TableMeta& current = index_ddl_require_table(catalog, database, table);
    TableChange change(catalog, table);
    const std::vector<types::ColumnDef>& columns_now = change.original().columns;
    // Comes before the name test, so IF NOT EXISTS with an unknown or repeated column is still an
    // error even when the index is already there.
    const std::vector<std::size_t> positions = validate_index_columns(columns_now, columns);
    if (has_index(current, name)) {
        if (if_not_exists) return engine::QueryResult::affected(0);
        throw DbError::sql(fmt::format("index '{}' already exists", name));
    }
    if (!unique) {
        validate_identifier(IdentifierKind::Index, name);
        add_secondary_index(change.meta(), name, columns, index_ddl_kind(kind));
        change.commit(engine.files(), engine.data_dir() / "meta");
        return engine::QueryResult::affected(0);
    }

    // These two name checks precede the removal of stale files: a name that shares files with the
    // primary location or with another unique index must be refused before anything is deleted
    // under it.
    validate_unique_index_name(name);
    check_unique_index_name_free(current, name);
    // Must come before the key check, which would otherwise meet entries of an older index under
    // the same name.
    index_ddl_remove_stale_files(engine, current, database, table, name);
    // The key check leaves a snapshot of the new index behind; it goes unless the index is committed.
    bool committed = false;
    // Declared after both locks, so it runs before either is released and no other statement can
    // create the same name while the files go. It covers each throw from here on, a failed commit
    // included, and may not throw itself because it can run while an exception unwinds.
    ScopeExit forget([&] {
        if (committed) return;
        try {
            engine.index_manager()->remove_index_files(database, table, name);
        } catch (...) {
            // Uncatalogued files are stale and go before a later index of the name is made.
        }
    });
    // Ahead of both key checks, because they would pass without having seen rows that a
    // transaction could still commit.
    refuse_uncommitted_rows(engine, database, table);
    check_stored_keys_distinct(engine, database, table, columns_now, positions, name);
    dml_insert::constraints::check_unique_key(engine, database, table, columns_now, positions, name, nullptr);
    // A crash here leaves files that no record lists; the next CREATE of the name clears them
    // through `index_ddl_remove_stale_files`.
    engine.files().crash_point(kUniqueKeyChecked);
    change.meta().add_unique_index(name, columns);
    change.commit(engine.files(), engine.data_dir() / "meta");
    // Set only after the commit returned. Set earlier, a failed save would leave the files of an
    // index that the catalog does not know.
    committed = true;
    return engine::QueryResult::affected(0);
}

// The kind of index is worked out from the record, not told by the caller, and a name that is both
// absent and covered by IF EXISTS returns without a commit.
engine::QueryResult drop_index(engine::EngineServices& engine, const std::string& database,
                               const std::string& table, const std::string& name, bool if_exists) {
    std::unique_lock write(engine.catalogs()->lock);
    schema::DatabaseCatalog& catalog = require_database(engine.catalogs()->map, database);
    const schema::TableMeta& current = index_ddl_require_table(catalog, database, table);
    const auto named = [&](const auto& index) { return common::ascii_iequals(index.name, name); };
    // Kept in a variable because the entry is erased below, while the choice to delete files is
    // made after the commit.
    const bool is_unique = std::any_of(current.unique_indexes.begin(), current.unique_indexes.end(), named);
    if (!is_unique && std::none_of(current.secondary_indexes.begin(), current.secondary_indexes.end(), named)) {
        if (if_exists) return engine::QueryResult::affected(0);
        throw DbError::sql(fmt::format("index '{}' does not exist", name));
    }
    TableChange change(catalog, table);
    schema::TableMeta& meta = change.meta();
    if (is_unique) {
        std::erase_if(meta.unique_indexes, named);
    } else {
        std::erase_if(meta.secondary_indexes, named);
    }
    change.commit(engine.files(), engine.data_dir() / "meta");
    // The files go after the save. The other way round, a failed save would leave the catalog
    // listing a unique index without its files. A secondary index has no files removed here.
    if (is_unique) {
        engine.files().crash_point(kDropIndexSaved);
        remove_dropped_index_files(engine, database, table, name);
    }
    return engine::QueryResult::affected(0);
}

// The shared pointer keeps the record alive through the rebuild even if the catalog moves on. The
// index definitions are copied out of it up front in the form the rebuild takes.
engine::QueryResult rebuild_unique_index(engine::EngineServices& engine, const std::string& database,
                                         const std::string& table, const std::optional<std::string>& name) {
    const std::shared_ptr<const schema::TableMeta> meta = engine.existing_table_meta(database, table);
    std::vector<storage::segment_manager::write_bodies::UniqueIndexDef> defs;
    defs.reserve(meta->unique_indexes.size());
    for (const schema::UniqueIndexMeta& u : meta->unique_indexes) defs.push_back({u.name, u.columns});
    // Done before the mutation lock is taken, so the flush does not run inside it.
    engine.flush_table_buffers(database, table);
    std::uint64_t rebuilt = 0;
    DdlWorkNeighbours neighbours(engine);
    // Unset means every unique index of the table; when set, it is a view into `name`, which
    // outlives the rebuild.
    const std::optional<std::string_view> requested =
        name ? std::optional<std::string_view>(*name) : std::optional<std::string_view>();
    engine.segment_manager()->with_table_mutation_lock(database, table, [&] {
        storage::segment_manager::write_bodies::rebuild_unique_indexes(neighbours, database, table, defs, requested,
                                                                       meta->columns, rebuilt);
    });
    // Known only after the rebuild, from its count. Without a name, zero is a plain result: a
    // table with no unique indexes reports 0 rather than an error.
    if (name && rebuilt == 0) throw DbError::sql(fmt::format("unique index '{}' does not exist", *name));
    return engine::QueryResult::affected(rebuilt);
}

}  // namespace korvel::sql::execution::ddl::table
