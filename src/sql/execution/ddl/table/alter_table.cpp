/*
 * Turns a parsed ALTER TABLE statement into one saved change of the table's record.
 * `alter_table_fs` picks the road: operations on the whole table go to their own executors, a
 * statement that adds or drops a column goes through `alter_column_layout`, and the rest go
 * straight to `alter_table`. Both of the latter end in `alter_table`, where an `AlterRun` applies
 * the operations in order to the copy held by a `TableChange` and collects what must wait for the
 * commit. Locks nest in a fixed order: the constraint lock for a new unique key, then the table
 * locks, then the catalogs' write lock. Until the commit the live counters stay untouched, and a
 * failure before it removes the index files that the key checks may have written.
 */
#include "sql/execution/ddl/table/alter_table.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/ddl/table/partition_drop.h"
#include "sql/execution/ddl/table/rename_table.h"
#include "sql/execution/ddl/table/stored_keys.h"
#include "sql/execution/ddl/table/table_change.h"
#include "sql/execution/ddl/table/work_neighbours.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/services/overloaded.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/identifier.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_work.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;
using AlterOp = parser::AlterTableOperation;
using storage::catalog::AutoIncrementCounterPtr;
using storage::catalog::AutoIncrementRegistry;
using types::ColumnDef;
using storage::catalog::IdentifierKind;
using storage::catalog::validate_identifier;

namespace {

// Microseconds since the Unix epoch; 0 before it.
std::int64_t alter_now_micros() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return std::max<std::int64_t>(micros, 0);
}

// A change of the table's live counter, made once the record is saved.
struct AlterCounterStep {
    // True takes the table's counter away, and `column` is then left empty and not read; false
    // registers one for `column`.
    bool remove = false;
    std::string column;  // registered with start value 1
};

// A unique index whose key check may have written files before the save.
struct AlterCheckedKey {
    std::string name;
    // Compared exactly, order included, when a failed statement decides whose files these are: (a,
    // b) and (b, a) count as different keys.
    std::vector<std::string> columns;
};

// The operations of one statement over one table's copy, and what they leave for after the save. The
// counters they would change are tried on a registry of their own, seeded with the table's live counter,
// so each refusal is the registry's own.
class AlterRun {
  public:
    // Keeps references to both names and to the change, so the caller's objects must outlive the
    // run. A table without a live counter starts with an empty trial registry; one whose counter
    // stands at 42 gets a trial counter at 42, which later inserts do not move.
    AlterRun(engine::EngineServices& engine, const std::string& database, const std::string& table,
             TableChange& change)
        : engine_(engine), database_(database), table_(table), change_(change) {
        if (const AutoIncrementCounterPtr live = engine.auto_increment()->get(database, table)) {
            trial_counters_.register_counter(database, table, live->column(), live->current());
        }
    }

    // Each operation sees the copy as the ones before it left it, so a column added first can be
    // used by a later unique key or TTL of the same statement.
    void apply(const AlterOp& op) {
        std::visit(engine::core::Overloaded{
                       [&](const AlterOp::AddColumn& o) { add_column(o.column); },
                       [&](const AlterOp::DropColumn& o) { drop_column(o.name); },
                       [&](const AlterOp::AddUniqueKey& o) { add_unique_key(o.key); },
                       [&](const AlterOp::DropIndex& o) { drop_index(o.name); },
                       [&](const AlterOp::RenameColumn& o) { rename_column(o.old_name, o.new_name); },
                       [&](const AlterOp::ModifyColumn& o) { modify_column(o.column); },
                       [&](const AlterOp::SetTtl& o) {
                           validate_ttl(meta().columns, o.ttl);
                           meta().set_ttl(o.ttl.column, o.ttl.duration_secs);
                       },
                       [&](const AlterOp::DropTtl&) { meta().ttl.reset(); },
                       [&](const AlterOp::SetCompressionLevel& o) {
                           validate_compression_level(o.level);
                           meta().compression_level = o.level;
                       },
                       [&](const auto&) {
                           // Reached only if the routing in `alter_table_fs` lets such an
                           // operation through; a new kind that changes metadata needs its own
                           // handler above, or it lands here.
                           throw InternalFault("a whole-table ALTER operation reached the metadata path");
                       },
                   },
                   op.kind);
    }

    // After the save: the counters, then (the crash point between) the files of the unique indexes the
    // record no longer lists.
    void finish_saved() {
        // Replayed in statement order, which matters when one numbered column replaces another:
        // dropping `id` and adding `seq` queues a removal, then a registration, and the live
        // counter ends on `seq` at 1. The other order would leave the table without a counter.
        AutoIncrementRegistry& live = *engine_.auto_increment();
        for (const AlterCounterStep& step : counter_steps_) {
            if (step.remove) {
                live.remove(database_, table_);
            } else {
                live.register_counter(database_, table_, step.column, 1);
            }
        }
    }
    // Must follow the commit: until then the saved record still lists these indexes, and a crash
    // would leave it pointing at files already gone.
    void remove_dropped_files(const schema::TableMeta& installed) {
        for (const std::string& name : dropped_unique_) {
            // An index of a name sharing these files came back in the same statement.
            if (names_unique_index_files(installed, name)) continue;
            remove_dropped_index_files(engine_, database_, table_, name);
        }
    }
    // The statement failed: the files its key checks wrote go, unless the unchanged record owns them as
    // they are (a check over the columns of the index of that name finds its snapshot and writes nothing).
    void forget_checked_files() noexcept {
        const schema::TableMeta& original = change_.original();
        for (const AlterCheckedKey& key : checked_) {
            const auto owner = std::find_if(
                original.unique_indexes.begin(), original.unique_indexes.end(),
                [&](const schema::UniqueIndexMeta& u) { return share_index_files(u.name, key.name); });
            // Say the record has `uk_a` over (a), and a failed statement dropped it and added
            // `uk_a` again. Over (a) the files are still the record's own and stay; over (b) they
            // may hold the check's output and are removed.
            if (owner != original.unique_indexes.end() && owner->columns == key.columns) continue;
            // Caught per key, so one failed removal does not keep the next from being tried.
            // Nothing may escape: this runs from a scope guard during unwinding and is noexcept,
            // so a throw would end the process.
            try {
                engine_.index_manager()->remove_index_files(database_, table_, key.name);
            } catch (...) {
                // Uncatalogued files are stale and go before a later index of the name is made.
            }
        }
    }

  private:
    schema::TableMeta& meta() { return change_.meta(); }

    void add_column(const parser::ColumnDefAst& ast) {
        validate_identifier(IdentifierKind::Column, ast.name);
        std::vector<ColumnDef> one{column_def_from_ast(ast)};
        if (one[0].default_value && one[0].default_value->is_current_timestamp()) {
            // Stamped before the definition is moved into the catalog copy; only a
            // CURRENT_TIMESTAMP default gets the time of this ALTER.
            one[0].added_at_micros = alter_now_micros();
        }
        validate_columns(one);
        ColumnDef& column = one[0];
        // Rows already stored would have no value for the column: with 3 rows it is refused, with
        // 0 it is accepted.
        if (!column.nullable && !column.default_value && meta().row_count > 0) {
            throw DbError::sql(
                fmt::format("cannot add NOT NULL column '{}' without default to non-empty table", column.name));
        }
        // Both are read now because `column` is moved from just below.
        const bool numbered = column.auto_increment;
        const std::string name = column.name;
        change_.catalog().add_column(table_, std::move(column));
        if (numbered) {
            meta().auto_increment_next_value = 1;
            // The trial registration comes before the step is queued, so a refusal by the registry
            // ends the statement before the live counter is involved. The start value of 1 matches
            // the next value just written to the record and the one `finish_saved` registers.
            trial_counters_.register_counter(database_, table_, name, 1);
            counter_steps_.push_back({false, name});
        }
    }

    void drop_column(const std::string& name) {
        const auto& columns = meta().columns;
        const auto found =
            std::find_if(columns.begin(), columns.end(), [&](const ColumnDef& c) { return c.name == name; });
        // Must be read before the drop, which erases the column and invalidates `found`.
        const bool numbered = found != columns.end() && found->auto_increment;
        change_.catalog().drop_column(table_, name);
        if (numbered) {
            trial_counters_.remove(database_, table_);
            counter_steps_.push_back({true, {}});
        }
        schema::TableMeta& m = meta();
        // One matching column is enough to take the whole index: dropping `a` removes an index
        // over (a, b) rather than narrowing it to (b).
        const auto names_column = [&](const auto& index) {
            return std::any_of(index.columns.begin(), index.columns.end(),
                               [&](const std::string& c) { return common::ascii_iequals(c, name); });
        };
        // Their files stay: a later index of the name finds them stale and removes them first.
        std::erase_if(m.unique_indexes, names_column);
        std::erase_if(m.secondary_indexes, names_column);
        // Columns behind the dropped one move down a place: in (a, b, c) a partition key on `c`
        // goes from position 2 to 1 when `a` is dropped, so the stored positions are worked out
        // again.
        m.refresh_partition_key_idx();
        m.refresh_ttl_column_idx();
    }

    void add_unique_key(const parser::UniqueKeyDef& key) {
        // The default name counts the copy's unique indexes, those added earlier in the statement
        // included: with two present, the next is `uk_3`.
        const std::string name = key.name.value_or(fmt::format("uk_{}", meta().unique_indexes.size() + 1));
        validate_unique_index_name(name);
        const std::vector<std::size_t> positions = validate_index_columns(meta().columns, key.columns);
        // Before any file is touched: files another index of the record owns are never taken.
        check_unique_index_name_free(meta(), name);
        // Clears leftovers that no index of the record owns, such as those of a start that ended
        // at the crash point below. Files the original record owns are spared even if this
        // statement dropped their index, because a failure leaves that record in force.
        if (!names_unique_index_files(change_.original(), name)) {
            engine_.index_manager()->remove_index_files(database_, table_, name);
        }
        // Noted before the checks run, so that if one throws, `forget_checked_files` already knows
        // which files may have been written.
        checked_.push_back({name, key.columns});
        // The checks report only by throwing, and the index joins the copy after the last of them
        // has passed.
        refuse_uncommitted_rows(engine_, database_, table_);
        check_stored_keys_distinct(engine_, database_, table_, meta().columns, positions, name);
        dml_insert::constraints::check_unique_key(engine_, database_, table_, meta().columns, positions, name,
                                                  nullptr);
        engine_.files().crash_point(kUniqueKeyChecked);
        meta().add_unique_index(name, key.columns);
    }

    void drop_index(const std::string& name) {
        schema::TableMeta& m = meta();
        const auto named = [&](const auto& index) { return common::ascii_iequals(index.name, name); };
        // Unique indexes are tried first, and a secondary one only when none matched. Only a
        // unique index is noted for file removal after the save.
        if (std::erase_if(m.unique_indexes, named) > 0) {
            dropped_unique_.push_back(name);
        } else if (std::erase_if(m.secondary_indexes, named) == 0) {
            throw DbError::sql(fmt::format("index '{}' does not exist", name));
        }
    }

    void rename_column(const std::string& old_name, const std::string& new_name) {
        validate_identifier(IdentifierKind::Column, new_name);
        change_.catalog().rename_column(table_, old_name, new_name);
        schema::TableMeta& m = meta();
        // Index records hold column names, not positions, so they must follow the rename: an index
        // over (a, b) becomes (x, b) when `a` is renamed to `x`.
        const auto rename_in = [&](std::vector<std::string>& columns) {
            for (std::string& c : columns) {
                if (common::ascii_iequals(c, old_name)) c = new_name;
            }
        };
        for (schema::UniqueIndexMeta& u : m.unique_indexes) rename_in(u.columns);
        for (schema::SecondaryIndexMeta& s : m.secondary_indexes) rename_in(s.columns);
    }

    void modify_column(const parser::ColumnDefAst& ast) {
        const std::int32_t at = schema::column_position(meta().columns, ast.name);
        // Tested before the cast below, which would turn a negative position into a huge index.
        if (at < 0) throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", ast.name, table_));
        const ColumnDef& column = meta().columns[static_cast<std::size_t>(at)];
        // Type, scale and precision must all equal the current ones; going from DECIMAL(10,2) to
        // DECIMAL(12,2) is refused, since stored values are not rewritten here.
        if (column.data_type != ast.data_type || column.scale != ast.scale || column.precision != ast.precision) {
            throw DbError::sql(fmt::format(
                "MODIFY COLUMN type changes require column rewrite and are not supported yet for '{}'", ast.name));
        }
        change_.catalog().modify_column(table_, ast.name, ast.data_type, ast.scale, ast.precision);
        // The live counter moves with concurrent inserts; the trial one stands for it once this statement
        // changed it.
        const AutoIncrementCounterPtr counter = counter_steps_.empty()
                                                    ? engine_.auto_increment()->get(database_, table_)
                                                    : trial_counters_.get(database_, table_);
        // With no counter the record keeps its next value. With a live counter at 57 and no
        // counter step so far, the record gets 57; if the statement has already swapped the
        // numbered column for a new one, the trial counter gives 1, while the live one still
        // belongs to the old column.
        if (counter) meta().auto_increment_next_value = counter->current();
    }

    engine::EngineServices& engine_;
    const std::string& database_;
    const std::string& table_;
    TableChange& change_;
    // Kept in step with `counter_steps_`: each queued step has already been made here.
    AutoIncrementRegistry trial_counters_;
    std::vector<AlterCounterStep> counter_steps_;
    std::vector<std::string> dropped_unique_;
    std::vector<AlterCheckedKey> checked_;
};

bool alter_changes_column_layout(const AlterOp& op) {
    return std::holds_alternative<AlterOp::AddColumn>(op.kind) || std::holds_alternative<AlterOp::DropColumn>(op.kind);
}

// Must name the kinds that `AlterRun::apply` has no handler for; one left out here would, in a
// statement of several operations, end in its internal fault instead of the SQL error.
bool alter_is_whole_table(const AlterOp& op) {
    return std::holds_alternative<AlterOp::RenameTable>(op.kind) ||
           std::holds_alternative<AlterOp::DropPartition>(op.kind) ||
           std::holds_alternative<AlterOp::TruncatePartition>(op.kind) || std::holds_alternative<AlterOp::SetHot>(op.kind);
}

}  // namespace

engine::QueryResult alter_table(engine::EngineServices& engine, const std::string& database,
                                const std::string& table, const std::vector<AlterOp>& operations,
                                bool column_layout) {
    // Held until return, so the save, the counters, the memtable store's column list and the file
    // removal all happen under one hold of the lock.
    std::unique_lock write(engine.catalogs()->lock);
    schema::DatabaseCatalog& catalog = require_database(engine.catalogs()->map, database);
    // Needed even after the look-up in `alter_column_layout`, which ran before this lock was
    // taken; the table may have gone in between.
    if (!catalog.get_table(table)) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    TableChange change(catalog, table);
    AlterRun run(engine, database, table, change);
    bool committed = false;
    // Declared after the lock, the change and the run, so it is destroyed first and cleans up
    // while all three still exist.
    ScopeExit forget([&] {
        if (!committed) run.forget_checked_files();
    });
    for (const AlterOp& op : operations) run.apply(op);
    change.commit(engine.files(), engine.data_dir() / "meta");
    // Set directly after the commit: if a later step throws, the new index files belong to the
    // saved record and must stay.
    committed = true;

    // Read again after the commit, so the steps below work from the installed record; the shared
    // pointer keeps it alive.
    const std::shared_ptr<const schema::TableMeta> installed = catalog.get_table_entry(table);
    run.finish_saved();
    if (column_layout) storage::memtable::register_table_entry(*engine.memtables(), database, table, installed->columns);
    engine.files().crash_point(kAlterTableSaved);
    run.remove_dropped_files(*installed);
    if (operations.size() == 1) {
        if (const auto* level = std::get_if<AlterOp::SetCompressionLevel>(&operations.front().kind)) {
            // Stays empty when the statement gives no level, and is passed on that way.
            std::optional<std::uint32_t> applied;
            if (level->level) applied = static_cast<std::uint32_t>(*level->level);
            engine.segment_manager()->set_table_compression_level(database, table, applied);
        }
    }
    return engine::QueryResult::affected(0);
}

engine::QueryResult alter_column_layout(engine::EngineServices& engine, const std::string& database,
                                        const std::string& table, const std::vector<AlterOp>& operations) {
    // Nothing is locked, flushed or dropped for a table that is not there.
    (void)engine.existing_table_meta(database, table);
    // Filled from inside the nested callbacks, whose own return values do not carry the result
    // out.
    engine::QueryResult result = engine::QueryResult::affected(0);
    engine.batch_writer()->with_table_locks(database, table, [&](const storage::batch_writer::HeldTableLocks& held) {
        // Borrows the held locks, so it must not outlive this callback.
        DdlWorkNeighbours neighbours(engine, &held);
        storage::segment_manager::write_bodies::alter_column_layout(
            *engine.segment_manager(), neighbours, *engine.memtables(), database, table,
            [&](bool register_with_store) { result = alter_table(engine, database, table, operations, register_with_store); });
    });
    return result;
}

engine::QueryResult alter_table_fs(engine::EngineServices& engine, const std::string& database,
                                   const parser::Statement::AlterTable& stmt) {
    const std::string& table = stmt.name.name;
    // A single operation of any other kind falls through to the roads below. An empty list matches
    // none of the tests here and reaches `alter_table` with nothing to apply.
    if (stmt.operations.size() == 1) {
        const AlterOp& op = stmt.operations.front();
        if (const auto* rename = std::get_if<AlterOp::RenameTable>(&op.kind)) {
            return rename_table(engine, database, table, rename->new_name);
        }
        if (const auto* drop = std::get_if<AlterOp::DropPartition>(&op.kind)) {
            // The last argument tells the two apart: true drops the partition, false truncates it.
            return alter_partition(engine, database, table, drop->partition_key, true);
        }
        if (const auto* truncate = std::get_if<AlterOp::TruncatePartition>(&op.kind)) {
            return alter_partition(engine, database, table, truncate->partition_key, false);
        }
        if (const auto* hot = std::get_if<AlterOp::SetHot>(&op.kind)) return set_hot(engine, database, table, hot->hot);
    } else if (std::any_of(stmt.operations.begin(), stmt.operations.end(), alter_is_whole_table)) {
        throw DbError::sql(
            "RENAME TABLE, DROP PARTITION, TRUNCATE PARTITION, and SET HOT must be executed as a single ALTER "
            "operation");
    }
    // Taken before the table locks and the catalogs, as a write takes it: a write that read the table before
    // the new key is saved either ends before its check of the stored rows or checks the key itself.
    dml_insert::ConstraintInsertGuard keys;
    if (std::any_of(stmt.operations.begin(), stmt.operations.end(),
                    [](const AlterOp& op) { return std::holds_alternative<AlterOp::AddUniqueKey>(op.kind); })) {
        // Assigned to the outer guard so that it is held until this function returns, past the
        // commit on either road.
        keys = dml_insert::constraint_insert_lock(database, table);
    }
    // One added or dropped column sends the whole statement this way: adding column `b` and a
    // unique key over it runs both under the table locks, with the constraint lock already held.
    if (std::any_of(stmt.operations.begin(), stmt.operations.end(), alter_changes_column_layout)) {
        return alter_column_layout(engine, database, table, stmt.operations);
    }
    return alter_table(engine, database, table, stmt.operations, false);
}

}  // namespace korvel::sql::execution::ddl::table
