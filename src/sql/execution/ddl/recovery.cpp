/*
 * Settles what interrupted DROP, TRUNCATE, partition and rename statements left on disk, with the
 * loaded catalogs as the judge. Three entry points walk the tombstone roots, turn each entry into
 * a checked `TablePlace`, settle it and remove the root once it is empty. If the catalog shows the
 * change, the work is finished and the entry deleted; if not, the files go back where they were.
 * For drop, truncate and partition entries a failed deletion is logged and start-up goes on, while
 * a failed restore throws.
 */
#include "sql/execution/ddl/recovery.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/json/error.h"
#include "sql/execution/ddl/tombstone.h"
#include "storage/catalog/drop_files.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/data_dir_names.h"

namespace korvel::sql::execution::ddl {

namespace log = common::log;
namespace schema = storage::catalog::schema;
namespace path_text = storage::segment::path_text;
using storage::catalog::list_if_exists;
using storage::catalog::lstat_if_exists;
using storage::catalog::rename_no_replace_durable;
using storage::catalog::require_safe_path;
using storage::catalog::unsafe_path_error;

namespace {

constexpr std::string_view kRecoveryTarget = "korvel::sql::execution::ddl::recovery";

// Roots are mostly absent: a look-up answers that without opening a listing.
std::optional<std::vector<fs::path>> recovery_list(const platform::FileLayer& files, const fs::path& dir) {
    if (!lstat_if_exists(files, dir)) return std::nullopt;
    return list_if_exists(files, dir);
}

// The place an entry of `root` stands for. Its name is read back as text; one that does not read back as
// itself, or that the name check refuses, leads nowhere we may move or delete.
TablePlace recovery_place(const fs::path& data_dir, const std::string& database, const fs::path& entry) {
    const std::string raw = entry.filename().string();
    const std::string name = path_text::utf8_lossy(raw);
    // Compared before the place is built, since the altered text could name a different table from
    // the one the entry belongs to.
    if (name != raw) throw unsafe_path_error(fmt::format("table '{}.{}'", database, name), entry);
    return TablePlace::of(data_dir, database, name);
}

// Mere tidying, so an error here must not stop recovery. A root that still holds an entry, such as
// one whose removal was only logged, is kept.
void recovery_remove_root_if_empty(const platform::FileLayer& files, const fs::path& root) noexcept {
    try {
        if (files.list(root).empty()) files.remove_directory(root);
    } catch (const DbError&) {
        // Left for the next start.
    }
}

// Before a truncation's entry goes, the table it committed must have its directory: the prepared empty one,
// or a new empty one.
void recovery_ensure_table_dir(const platform::FileLayer& files, const TablePlace& place) {
    const fs::path table_dir = place.table_dir();
    // A table directory that is already there is left as it is, so running this again after a
    // broken-off start does no harm to its contents.
    if (lstat_if_exists(files, table_dir)) return;
    const fs::path fresh = place.entry(TombstoneKind::Truncate) / kFreshDir;
    if (const auto st = lstat_if_exists(files, fresh)) {
        // Only the empty directory the statement made may take the table's place, never a link or a file.
        if (st->kind != platform::FileKind::Directory) throw unsafe_path_error(place.subject(), fresh);
        rename_no_replace_durable(files, fresh, table_dir);
    } else {
        files.create_directories(table_dir);
        // Makes the new directory's name durable in its parent before the caller deletes the
        // entry. Otherwise a crash could leave a cataloged table with neither.
        files.sync_directory(place.database_dir());
    }
}

// For entries that no longer decide anything: the table is already as the catalog wants it. An
// entry that cannot be removed stays and is looked at again when recovery next runs.
void recovery_remove_or_warn(const platform::FileLayer& files, TombstoneKind kind, const fs::path& entry,
                          std::string_view warning) {
    try {
        remove_tombstone_entry(files, kind, entry);
    } catch (const DbError& e) {
        log::warn(kRecoveryTarget, warning, {{"path", path_text::of(entry)}, {"error", e.message()}});
    }
}

// Gives metadata a form in which two records can be compared as a whole. A JSON error is turned
// into a storage error, so callers have only `DbError` to deal with.
std::string recovery_compact_text(const schema::TableMeta& meta) {
    try {
        return meta.serialize();
    } catch (const common::json::Error& e) {
        throw DbError::storage(fmt::format("failed to compare table metadata: {}", e.display()));
    }
}

// Settles one truncate or partition entry. A table no longer cataloged needs no data, so its entry
// goes. Without a commit marker, a journal equal to the cataloged metadata means the change did
// not reach the catalog, and the staged data is put back. In the other cases the statement counts
// as committed and its clean-up is finished.
void recover_table_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind,
                         const fs::path& entry, const schema::DatabaseCatalog& catalog) {
    const schema::TableMeta* cataloged = catalog.get_table(place.table());
    if (cataloged == nullptr) {
        recovery_remove_or_warn(files, kind, entry, "failed to clean orphaned DDL tombstone");
        return;
    }
    // Without a journal there is nothing to compare or roll back to. The entry is taken for a
    // committed one whose deletion broke off halfway.
    if (!lstat_if_exists(files, entry / kJournalFile)) {
        if (kind == TombstoneKind::Truncate) recovery_ensure_table_dir(files, place);
        recovery_remove_or_warn(files, kind, entry, "failed to finish partial committed DDL cleanup");
        return;
    }
    schema::TableMeta journal = read_ddl_journal(files, entry);
    // Repaired as a loaded catalog is, so that only a change the statement made tells the two apart.
    schema::repair_loaded_table(journal, place.database());
    // The marker settles the matter alone, so a committed statement is not undone just because it
    // left the metadata unchanged. The two texts are compared only when the marker is absent.
    if (!lstat_if_exists(files, entry / kCommitMarkerFile) && recovery_compact_text(*cataloged) == recovery_compact_text(journal)) {
        // A truncation staged the data of the whole table, a partition statement only some
        // partitions, so each has its own way back.
        if (kind == TombstoneKind::Truncate) {
            restore_staged_table_data(files, place);
        } else {
            restore_staged_partitions(files, place);
        }
        log::info(kRecoveryTarget, "rolled back interrupted DDL operation",
                  {{"database", place.database()}, {"table", place.table()}});
        return;
    }
    // Has to come before the removal: the prepared empty directory lies inside the entry and would
    // be deleted with it.
    if (kind == TombstoneKind::Truncate) recovery_ensure_table_dir(files, place);
    recovery_remove_or_warn(files, kind, entry, "failed to clean committed DDL tombstone");
}

// Brings the directory in line with the name the catalog lists. For a rename of `t` to `u`: with
// `u` cataloged and the data still under `t`, the directory moves on to `u`; with only `t`
// cataloged and the data under `u`, it moves back.
void recover_rename_entry(const platform::FileLayer& files, const TablePlace& old_place, const fs::path& entry,
                          const schema::DatabaseCatalog& catalog) {
    // `new-name` is written whole before the directory moves: without it nothing moved, and while the old
    // name is cataloged and its directory there the entry is all that is left of the statement.
    if (!lstat_if_exists(files, entry / kNewNameFile) && catalog.get_table(old_place.table()) != nullptr &&
        lstat_if_exists(files, old_place.table_dir())) {
        remove_tombstone_entry(files, TombstoneKind::Rename, entry);
        return;
    }
    const std::string new_name = read_new_name(files, entry);
    const TablePlace new_place = old_place.renamed(new_name);
    const fs::path old_dir = old_place.table_dir();
    const fs::path new_dir = new_place.table_dir();
    // The caller has checked the old place only. The new name comes from a file in the entry, so
    // its path is checked before it is used.
    require_safe_path(files, old_place.data_dir(), new_dir, 2, new_place.subject());
    const std::string& db = old_place.database();
    const std::string& old_name = old_place.table();
    const bool old_listed = catalog.get_table(old_name) != nullptr;
    const bool new_listed = catalog.get_table(new_name) != nullptr;
    // The new name in the catalog means the rename was committed, so it is carried forward. If its
    // directory exists already, nothing is left to move.
    if (new_listed) {
        if (!lstat_if_exists(files, new_dir)) {
            // With neither directory there, the table's data is gone from both places. Throwing
            // keeps the entry for the next attempt.
            if (!lstat_if_exists(files, old_dir)) {
                throw DbError::storage(fmt::format("cannot finish committed rename '{}.{}': data directory '{}' is missing",
                                                   db, new_name, path_text::of(new_dir)));
            }
            rename_no_replace_durable(files, old_dir, new_dir);
        }
    } else if (old_listed) {
        // Moves back only when the old directory is missing and the new one exists; an old
        // directory still in place is not touched.
        if (!lstat_if_exists(files, old_dir) && lstat_if_exists(files, new_dir)) {
            try {
                rename_no_replace_durable(files, new_dir, old_dir);
            } catch (const DbError& e) {
                throw DbError::storage(fmt::format("failed to roll back interrupted rename '{}.{}' to '{}': {}", db,
                                                   old_name, new_name, e.message()));
            }
        }
        // Looked up again after the possible move, so this also catches the case where neither
        // directory existed.
        if (!lstat_if_exists(files, old_dir)) {
            throw DbError::storage(fmt::format("cannot recover interrupted rename '{}.{}': neither '{}' nor '{}' exists",
                                               db, old_name, path_text::of(old_dir), path_text::of(new_dir)));
        }
    }
    // Last on purpose: an error above leaves the entry, and with it the new name, for another run.
    // If neither name is cataloged, no directory is moved and only the entry goes.
    remove_tombstone_entry(files, TombstoneKind::Rename, entry);
}

}  // namespace

// Settles DROP entries, each of which is the table's own directory moved aside. It walks the data
// directory and not the catalogs, so that a database whose catalog did not load is noticed and
// reported.
void recover_drop_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                             const engine::CatalogMap& catalogs) {
    const auto items = recovery_list(files, data_dir);
    if (!items) return;
    for (const fs::path& item : *items) {
        // The catalog walk's rule: a directory it never takes for a database has no tables to bring back.
        if (!storage::segment_manager::is_plain_directory(files, item)) continue;
        const std::optional<std::string> name = storage::segment_manager::database_dir_name(item);
        if (!name) continue;
        const std::string& database = *name;
        const fs::path root = item / kDropTombstones;
        const auto catalog = catalogs.find(database);
        // Without the catalog a finished drop cannot be told from an interrupted one, so nothing
        // of this database is moved or deleted.
        if (catalog == catalogs.end()) {
            log::warn(kRecoveryTarget, "skipping drop recovery because the database catalog is unavailable",
                      {{"database", database}, {"path", path_text::of(root)}});
            continue;
        }
        require_safe_path(files, data_dir, root, 2, fmt::format("database '{}'", database));
        const auto entries = recovery_list(files, root);
        if (!entries) continue;
        for (const fs::path& entry : *entries) {
            const TablePlace place = recovery_place(data_dir, database, entry);
            place.require_safe(files, TombstoneKind::Drop);
            const fs::path table_dir = place.table_dir();
            // The table is gone from the catalog, so the drop was committed and only the deletion
            // of its files is outstanding.
            if (catalog->second.get_table(place.table()) == nullptr) {
                try {
                    remove_tombstone_entry(files, TombstoneKind::Drop, entry);
                    log::info(kRecoveryTarget, "removed stale drop tombstone", {{"path", path_text::of(entry)}});
                } catch (const DbError& e) {
                    log::warn(kRecoveryTarget, "failed to remove stale drop tombstone",
                              {{"path", path_text::of(entry)}, {"error", e.message()}});
                }
                continue;
            }
            // The table is cataloged and something already stands at its path. A directory there
            // is kept as the live data and the entry is deleted; anything else is an error, not
            // something to replace.
            if (const auto live = lstat_if_exists(files, table_dir)) {
                if (live->kind != platform::FileKind::Directory) {
                    throw DbError::storage(fmt::format("cannot recover table '{}.{}': cataloged table path '{}' is not a directory",
                                                       database, place.table(), path_text::of(table_dir)));
                }
                recovery_remove_or_warn(files, TombstoneKind::Drop, entry, "failed to remove stale drop tombstone");
                continue;
            }
            // The table is cataloged but has no directory: the drop stopped before its commit, and
            // moving the entry back restores the data. A failure throws, since going on would
            // leave a cataloged table without its files.
            try {
                rename_no_replace_durable(files, entry, table_dir);
            } catch (const DbError& e) {
                throw DbError::storage(fmt::format("failed to restore table '{}.{}' from interrupted DROP at '{}': {}",
                                                   database, place.table(), path_text::of(entry), e.message()));
            }
            log::info(kRecoveryTarget, "restored table directory from interrupted drop",
                      {{"database", database}, {"table", place.table()}, {"path", path_text::of(table_dir)}});
        }
        recovery_remove_root_if_empty(files, root);
    }
}

// Walks the catalogs, so a database without one keeps its entries untouched. Truncate and
// partition entries lie under separate roots but share one procedure, with `kind` choosing the
// differences.
void recover_table_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                              const engine::CatalogMap& catalogs) {
    for (const auto& [database, catalog] : catalogs) {
        for (const TombstoneKind kind : {TombstoneKind::Truncate, TombstoneKind::Partition}) {
            const fs::path root = data_dir / database / tombstone_root_name(kind);
            require_safe_path(files, data_dir, root, 2, fmt::format("database '{}'", database));
            const auto entries = recovery_list(files, root);
            if (!entries) continue;
            for (const fs::path& entry : *entries) {
                const TablePlace place = recovery_place(data_dir, database, entry);
                // Checked for each entry before `recover_table_entry` reads, moves or deletes
                // anything under it.
                place.require_safe(files, kind);
                recover_table_entry(files, place, kind, entry, catalog);
            }
            recovery_remove_root_if_empty(files, root);
        }
    }
}

// Each entry is filed under the table's old name, so `place` is the old place;
// `recover_rename_entry` reads the new name from inside the entry. An error from there ends the
// whole walk and leaves the remaining entries for another run.
void recover_rename_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                               const engine::CatalogMap& catalogs) {
    for (const auto& [database, catalog] : catalogs) {
        const fs::path root = data_dir / database / kRenameTombstones;
        require_safe_path(files, data_dir, root, 2, fmt::format("database '{}'", database));
        const auto entries = recovery_list(files, root);
        if (!entries) continue;
        for (const fs::path& entry : *entries) {
            const TablePlace place = recovery_place(data_dir, database, entry);
            place.require_safe(files, TombstoneKind::Rename);
            recover_rename_entry(files, place, entry, catalog);
        }
        recovery_remove_root_if_empty(files, root);
    }
}

}  // namespace korvel::sql::execution::ddl
