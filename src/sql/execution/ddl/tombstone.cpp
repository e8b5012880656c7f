/*
 * Manages the entry directories in which a table-wide change parks what it takes away until its
 * outcome is settled. TablePlace turns checked names into paths, the write functions create an
 * entry with its journal, and the restore functions undo a change by moving files back before they
 * drop that journal. remove_tombstone_entry finishes a change by deleting the entry. EntryCleanup
 * and wait_for_entry_cleanup share one registry for the process, through which a statement can
 * wait until another has finished deleting an entry.
 */
#include "sql/execution/ddl/tombstone.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/json/error.h"
#include "storage/segment/path_text.h"

namespace korvel::sql::execution::ddl {

namespace schema = storage::catalog::schema;
namespace path_text = storage::segment::path_text;
using storage::catalog::IdentifierKind;
using storage::catalog::RetrySleep;
using storage::catalog::is_valid_identifier;
using storage::catalog::lstat_if_exists;
using storage::catalog::remove_dir_with_retry;
using storage::catalog::remove_file_with_retry;
using storage::catalog::rename_dir_with_retry;
using storage::catalog::rename_no_replace;
using storage::catalog::require_safe_path;
using storage::catalog::sync_rename_parents;
using storage::catalog::unsafe_path_error;

namespace {

// A bare name such as t has an empty parent path, which names no directory that could be synced;
// the current directory stands in for it.
fs::path tombstone_parent(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// A new entry (and a new root) must keep its name across a crash before anything is moved into it.
void create_entry_durably(const platform::FileLayer& files, const fs::path& entry) {
    const fs::path root = tombstone_parent(entry);
    // Asked before the directories are made, since afterwards a new root looks like an old one.
    // The name of a new root lives in the directory above it, which then needs a sync of its own.
    const bool new_root = !lstat_if_exists(files, root);
    files.create_directories(entry);
    files.sync_directory(root);
    if (new_root) files.sync_directory(tombstone_parent(root));
}

void write_entry_file(const platform::FileLayer& files, const fs::path& entry, std::string_view name,
                      std::string_view text) {
    files.replace_atomic(entry / name, text);
}

// Ignored failures: what stays is found again at the next start.
void drop_journal_and_empty_entry(const platform::FileLayer& files, const fs::path& entry) noexcept {
    files.try_unlink(entry / kJournalFile);
    try {
        files.remove_directory(entry);
    } catch (const DbError&) {
        // Not empty (the marker, unmoved files) or not removable: left for recovery.
    }
}

// The entries being deleted at the moment by statements of this process, guarded by the mutex. It
// is a multiset so that two cleanups of one path count separately, and a waiter goes on only when
// both have ended.
struct EntryCleanups {
    std::mutex mu;
    std::condition_variable done;
    std::multiset<fs::path> entries;
};

// The static is made at the first call, once even when several threads race for it, and all
// callers share it.
EntryCleanups& entry_cleanups() {
    static EntryCleanups cleanups;
    return cleanups;
}

}  // namespace

EntryCleanup::EntryCleanup(fs::path entry) : entry_(std::move(entry)) {
    EntryCleanups& c = entry_cleanups();
    std::lock_guard lock(c.mu);
    c.entries.insert(entry_);
}

EntryCleanup::~EntryCleanup() {
    EntryCleanups& c = entry_cleanups();
    {
        std::lock_guard lock(c.mu);
        // Erasing through the iterator takes out one occurrence. Erasing by value would drop every
        // equal path and release waiters while another cleanup of the same entry still runs.
        c.entries.erase(c.entries.find(entry_));
    }
    // Waiters may be waiting for different entries, so waking only one could reach a thread whose
    // entry is still busy. The mutex is already free here, so a woken thread need not block on
    // this one.
    c.done.notify_all();
}

// Returns at once when nobody is deleting the entry. Paths are compared as they are written, so
// callers must build them the same way, as TablePlace::entry does. A thread that holds an
// EntryCleanup for the entry must not call this, or it would wait for itself.
void wait_for_entry_cleanup(const fs::path& entry) {
    EntryCleanups& c = entry_cleanups();
    std::unique_lock lock(c.mu);
    c.done.wait(lock, [&] { return !c.entries.contains(entry); });
}

std::string_view tombstone_root_name(TombstoneKind kind) {
    switch (kind) {
        case TombstoneKind::Drop: return kDropTombstones;
        case TombstoneKind::Rename: return kRenameTombstones;
        case TombstoneKind::Truncate: return kTruncateTombstones;
        case TombstoneKind::Partition: return kPartitionTombstones;
    }
    throw InternalFault("unknown tombstone kind");
}

TablePlace::TablePlace(fs::path data_dir, std::string database, std::string table)
    : data_dir_(std::move(data_dir)), database_(std::move(database)), table_(std::move(table)) {}

// The names become path components as they stand, so they are checked first and a refused one
// yields no place. The error shows them escaped because a refused name may contain unusual
// characters.
TablePlace TablePlace::of(const fs::path& data_dir, std::string_view database, std::string_view table) {
    if (!is_valid_identifier(IdentifierKind::Database, database) || !is_valid_identifier(IdentifierKind::Table, table)) {
        throw unsafe_path_error(fmt::format("table '{}.{}'", common::log::escape_text(database),
                                            common::log::escape_text(table)),
                                data_dir / std::string(database) / std::string(table));
    }
    return TablePlace(data_dir, std::string(database), std::string(table));
}

std::string TablePlace::subject() const {
    return fmt::format("table '{}.{}'", database_, table_);
}

fs::path TablePlace::root(TombstoneKind kind) const {
    return database_dir() / tombstone_root_name(kind);
}

// There is one entry for each kind and table: a truncation of t uses the entry t under the
// truncate root of its database. A second change of the same kind therefore meets what the first
// left behind.
fs::path TablePlace::entry(TombstoneKind kind) const {
    return root(kind) / table_;
}

TablePlace TablePlace::renamed(std::string_view new_table) const {
    return of(data_dir_, database_, new_table);
}

// The numbers match the depth of the paths below the data directory: database and table make 2,
// and database, tombstone root and table make 3.
void TablePlace::require_safe(const platform::FileLayer& files, TombstoneKind kind) const {
    require_safe_path(files, data_dir_, table_dir(), 2, subject());
    require_safe_path(files, data_dir_, entry(kind), 3, subject());
}

// Only looks: unlike refuse_pending_entry it does not wait for a deletion in progress, so it may
// report an entry that is about to go.
std::optional<fs::path> pending_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind) {
    fs::path entry = place.entry(kind);
    if (!path_exists(files, entry)) return std::nullopt;
    return entry;
}

void refuse_pending_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind,
                          std::string_view what) {
    const fs::path entry = place.entry(kind);
    // Waiting first keeps an entry that an earlier statement is just deleting from being reported
    // as pending. What still exists afterwards is refused.
    wait_for_entry_cleanup(entry);
    if (path_exists(files, entry)) {
        throw DbError::storage(fmt::format("table '{}.{}' has a pending {} recovery at '{}'", place.database(),
                                           place.table(), what, entry.string()));
    }
}

// Moves the whole table directory to its drop entry without writing a journal, and returns the
// entry, or none when the table has no directory. When the move cannot be synced it is reversed;
// if that fails too, the error names both paths, because the data then remains in the entry.
std::optional<fs::path> stage_table_drop(const platform::FileLayer& files, const TablePlace& place,
                                         const RetrySleep& sleep) {
    const fs::path table_dir = place.table_dir();
    const auto status = lstat_if_exists(files, table_dir);
    if (!status) return std::nullopt;
    // The status describes the path itself, so a link is refused here even if it leads to a
    // directory.
    if (status->kind != platform::FileKind::Directory) {
        throw DbError::io(common::SystemError{EINVAL, fmt::format("table path '{}' is not a directory",
                                                                  path_text::of(table_dir))});
    }
    place.require_safe(files, TombstoneKind::Drop);
    const fs::path root = place.root(TombstoneKind::Drop);
    const fs::path entry = place.entry(TombstoneKind::Drop);
    files.create_directories(root);
    // An earlier drop of the name may still be deleting the entry: moving this directory in now would
    // have that deletion take it too.
    wait_for_entry_cleanup(entry);
    // Remains of an earlier drop that was not cleaned up; they have to go because the rename needs
    // the name free.
    if (lstat_if_exists(files, entry)) remove_dir_with_retry(files, entry, sleep);
    try {
        rename_dir_with_retry(files, table_dir, entry, sleep);
    } catch (const DbError& e) {
        // ENOENT can come from the source or from the target's parent. Only when the table
        // directory still exists can the root be the missing part, and then the move is tried once
        // more; otherwise the error passes on.
        if (e.os_code() != ENOENT || !lstat_if_exists(files, table_dir)) throw;
        // The root went away between its creation and the move (a recovery or cleanup emptied it).
        files.create_directories(root);
        rename_dir_with_retry(files, table_dir, entry, sleep);
    }
    try {
        // The catalog save that follows must not outlast the move.
        sync_rename_parents(files, table_dir, entry);
    } catch (const DbError& e) {
        // Not known to last: the table stays live where it was, so the drop fails as a whole.
        try {
            // Does not replace, so a directory that has meanwhile appeared under the table's name
            // is not overwritten.
            rename_no_replace(files, entry, table_dir);
        } catch (const DbError& back) {
            throw DbError::storage(fmt::format("failed to sync staged table directory '{}': {}; additionally failed to "
                                               "restore '{}' to '{}': {}",
                                               path_text::of(entry), e.message(), path_text::of(entry),
                                               path_text::of(table_dir), back.message()));
        }
        throw;
    }
    return entry;
}

// True means an entry existed and is now deleted, false that there was nothing to delete. The
// existence check shares the try block with the removal, so a failure of either carries the same
// message.
bool cleanup_dropped_table(const platform::FileLayer& files, const fs::path& data_dir, std::string_view database,
                           std::string_view table, const RetrySleep& sleep) {
    // No drop ever staged a name the check refuses, so there is nothing of such a name to delete.
    if (!is_valid_identifier(IdentifierKind::Database, database) || !is_valid_identifier(IdentifierKind::Table, table)) {
        return false;
    }
    const TablePlace place = TablePlace::of(data_dir, database, table);
    const fs::path entry = place.entry(TombstoneKind::Drop);
    try {
        if (!path_exists(files, entry)) return false;
        remove_tombstone_entry(files, place, TombstoneKind::Drop, sleep);
    } catch (const DbError& e) {
        throw DbError::storage(
            fmt::format("table '{}.{}' is absent from the catalog, but pending physical cleanup for '{}' failed: {}",
                        database, table, path_text::of(entry), e.message()));
    }
    return true;
}

void write_ddl_journal(const platform::FileLayer& files, const fs::path& entry, const schema::TableMeta& meta) {
    std::string text;
    // The record is turned into text before the entry is created, so one that cannot be serialised
    // leaves no directory behind.
    try {
        text = meta.serialize_pretty();
    } catch (const common::json::Error& e) {
        throw DbError::storage(fmt::format("failed to serialize DDL journal: {}", e.display()));
    }
    create_entry_durably(files, entry);
    write_entry_file(files, entry, kJournalFile, text);
}

schema::TableMeta read_ddl_journal(const platform::FileLayer& files, const fs::path& entry) {
    // Errors of the read pass through unchanged; only text that does not parse is reported as a
    // journal failure.
    const std::string text = files.read_file_text(entry / kJournalFile);
    try {
        return schema::TableMeta::deserialize(text);
    } catch (const common::json::Error& e) {
        throw DbError::storage(fmt::format("failed to parse DDL journal: {}", e.display()));
    }
}

void write_commit_marker(const platform::FileLayer& files, const fs::path& entry) {
    write_entry_file(files, entry, kCommitMarkerFile, kCommitMarkerText);
}

void write_rename_entry(const platform::FileLayer& files, const TablePlace& place, std::string_view new_name) {
    (void)place.renamed(new_name);  // refuses a name that would lead elsewhere before anything is written
    // The entry stands under the old name and the file in it holds the new one, which
    // read_new_name returns exactly as written.
    const fs::path entry = place.entry(TombstoneKind::Rename);
    require_safe_path(files, place.data_dir(), entry, 3, place.subject());
    create_entry_durably(files, entry);
    write_entry_file(files, entry, kNewNameFile, new_name);
}

std::string read_new_name(const platform::FileLayer& files, const fs::path& entry) {
    const fs::path path = entry / kNewNameFile;
    std::string text = files.read_file_text(path);
    // Only the encoding is checked here. Whether the text is an acceptable table name is for the
    // caller to find out, for instance through TablePlace::renamed.
    if (!path_text::is_valid_utf8(text)) {
        throw DbError::io(common::SystemError{
            EILSEQ, fmt::format("rename journal '{}' is not valid UTF-8", path_text::of(path))});
    }
    return text;
}

// Can be repeated after an interruption, since moved files are no longer in the data directory and
// the journal stays until the rest is back. If a.dat and b.dat were staged and only a.dat was
// moved, the next run lists and moves just b.dat.
void restore_staged_partitions(const platform::FileLayer& files, const TablePlace& place) {
    place.require_safe(files, TombstoneKind::Partition);
    const fs::path entry = place.entry(TombstoneKind::Partition);
    const fs::path data = entry / kDataDir;
    const fs::path table_dir = place.table_dir();
    if (path_exists(files, data)) {
        require_safe_path(files, place.data_dir(), data, 4, place.subject());
        files.create_directories(table_dir);
        bool moved = false;
        for (const fs::path& file : files.list(data)) {
            const fs::path destination = table_dir / file.filename();
            const auto st = lstat_if_exists(files, file);
            // The file went away between the listing and this look, so there is nothing to move.
            if (!st) continue;
            // Only segment files were staged; a link or a directory here was not put there by a statement.
            if (st->kind != platform::FileKind::Regular) throw unsafe_path_error(place.subject(), file);
            const std::string exists_text =
                fmt::format("cannot restore staged partition file '{}' because '{}' already exists", path_text::of(file),
                            path_text::of(destination));
            // This look catches a target that is already there. One that appears after it is
            // caught by the rename, which does not replace, and its EEXIST is turned into the same
            // message.
            if (path_exists(files, destination)) throw DbError::storage(exists_text);
            try {
                rename_no_replace(files, file, destination);
            } catch (const DbError& e) {
                if (e.kind() == ErrorKind::Io && e.os_code() == EEXIST) throw DbError::storage(exists_text);
                throw;
            }
            moved = true;
        }
        // The files must be back for good before the journal that says where they belong goes.
        if (moved) {
            // The receiving directory is synced first, so the files' new names are durable before
            // the loss of the old ones is.
            files.sync_directory(table_dir);
            files.sync_directory(data);
        }
        files.crash_point(kPartitionFilesRestoredStep);
        try {
            files.remove_directory(data);
        } catch (const DbError&) {
            // Left for recovery.
        }
    }
    // Reached without a data directory too, which clears an entry whose change stopped before any
    // file was staged.
    drop_journal_and_empty_entry(files, entry);
}

// Reverses the staging of a truncation: the old directory returns in one rename, then the prepared
// empty directory and the journal go. Each part is looked for first, so for a table that had no
// directory only the last two steps do anything.
void restore_staged_table_data(const platform::FileLayer& files, const TablePlace& place) {
    place.require_safe(files, TombstoneKind::Truncate);
    const fs::path entry = place.entry(TombstoneKind::Truncate);
    const fs::path data = entry / kDataDir;
    const fs::path table_dir = place.table_dir();
    if (path_exists(files, data)) {
        // A link here would become the table directory.
        require_safe_path(files, place.data_dir(), data, 4, place.subject());
        const std::string exists_text = fmt::format("cannot restore staged table data '{}' because '{}' already exists",
                                                    path_text::of(data), path_text::of(table_dir));
        // A directory already in place may hold data of its own, so the two are not merged and
        // both stay where they are, as does the journal.
        if (path_exists(files, table_dir)) throw DbError::storage(exists_text);
        try {
            rename_dir_with_retry(files, data, table_dir);
        } catch (const DbError& e) {
            if (e.kind() == ErrorKind::Io && e.os_code() == EEXIST) throw DbError::storage(exists_text);
            throw;
        }
        sync_rename_parents(files, data, table_dir);
        files.crash_point(kTableDataRestoredStep);
    }
    const fs::path fresh = entry / kFreshDir;
    // While this directory exists the entry is not empty and could not be removed by the next
    // call.
    if (path_exists(files, fresh)) remove_dir_with_retry(files, fresh);
    drop_journal_and_empty_entry(files, entry);
}

// Checks the table's paths and then uses the overload below, which takes the entry as given and
// makes no such check.
void remove_tombstone_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind,
                            const RetrySleep& sleep) {
    place.require_safe(files, kind);
    remove_tombstone_entry(files, kind, place.entry(kind), sleep);
}

void remove_tombstone_entry(const platform::FileLayer& files, TombstoneKind kind, const fs::path& entry,
                            const RetrySleep& sleep) {
    // A drop entry is the moved table directory itself and has no journal from write_ddl_journal,
    // so its deletion needs no special order.
    if (kind == TombstoneKind::Truncate || kind == TombstoneKind::Partition) {
        // A journal left without its marker reads as an uncommitted change and would bring the dropped data
        // back: it goes first, durably.
        const fs::path journal = entry / kJournalFile;
        if (path_exists(files, journal)) {
            remove_file_with_retry(files, journal, sleep);
            // Without this sync a crash during the deletion could bring the journal back after the
            // marker beside it had already gone.
            files.sync_directory(entry);
        }
    }
    remove_dir_with_retry(files, entry, sleep);
}

}  // namespace korvel::sql::execution::ddl
