#pragma once
// The tombstone entries of crash-safe DDL: where each kind lives, the files inside an entry (the journal
// `before.json`, the marker `committed`, `new-name`, the directories `fresh` and `data`), their writers and
// readers, and the operations that stage, restore and delete entries. The statements call these under their
// locks; start-up recovery calls them before any other thread uses the data directory. Free functions; any
// thread; no locks of their own. Every move and deletion goes through a `TablePlace`, whose names are
// checked, so a stored or hand-edited name cannot reach outside its table's place.
//
//   const TablePlace place = TablePlace::of(data_dir, "main", "t");
//   write_ddl_journal(files, place.entry(TombstoneKind::Truncate), meta);
//   ... save the catalog ...
//   write_commit_marker(files, place.entry(TombstoneKind::Truncate));

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "storage/catalog/drop_files.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::execution::ddl {

namespace fs = std::filesystem;
using storage::catalog::RetrySleep;
using storage::catalog::lstat_if_exists;

enum class TombstoneKind { Drop, Rename, Truncate, Partition };

// The roots, one per kind, in each database directory beside the table directories.
inline constexpr std::string_view kDropTombstones = ".korvel-drop-tombstones";
inline constexpr std::string_view kRenameTombstones = ".korvel-rename-tombstones";
inline constexpr std::string_view kTruncateTombstones = ".korvel-truncate-tombstones";
inline constexpr std::string_view kPartitionTombstones = ".korvel-partition-tombstones";

// Inside an entry.
inline constexpr std::string_view kJournalFile = "before.json";
inline constexpr std::string_view kCommitMarkerFile = "committed";
inline constexpr std::string_view kCommitMarkerText = "committed";  // 9 bytes, no line end
inline constexpr std::string_view kNewNameFile = "new-name";
inline constexpr std::string_view kFreshDir = "fresh";
inline constexpr std::string_view kDataDir = "data";

std::string_view tombstone_root_name(TombstoneKind kind);

// Crash points of the undo steps, reached once what was moved back is durable and before the journal goes.
inline constexpr std::string_view kPartitionFilesRestoredStep = "restore staged partitions: files moved back";
inline constexpr std::string_view kTableDataRestoredStep = "restore staged table data: directory moved back";

// A table's place under the data directory with its names checked (`validate_identifier` for the database
// and the table). A plain value; built only by `of`.
class TablePlace {
  public:
    // `unsafe_path_error` "table '{db}.{table}'" for a name the check refuses (a stored "../other" too).
    static TablePlace of(const fs::path& data_dir, std::string_view database, std::string_view table);

    const fs::path& data_dir() const { return data_dir_; }
    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    // "table 'db.t'": the subject of this place's messages.
    std::string subject() const;

    fs::path database_dir() const { return data_dir_ / database_; }
    fs::path table_dir() const { return database_dir() / table_; }
    fs::path root(TombstoneKind kind) const;
    // `<data_dir>/<db>/<root>/<table>`.
    fs::path entry(TombstoneKind kind) const;
    // This place under another table name of the same database (RENAME's target); checked as `of`.
    TablePlace renamed(std::string_view new_table) const;

    // `require_safe_path` for the table directory and the entry of `kind`: no link from the database
    // directory down; `unsafe_path_error` otherwise.
    void require_safe(const platform::FileLayer& files, TombstoneKind kind) const;

  private:
    TablePlace(fs::path data_dir, std::string database, std::string table);
    fs::path data_dir_;
    std::string database_;
    std::string table_;
};

// ---- looking at entries
// Whether something is at `path`, by `lstat_if_exists`.
inline bool path_exists(const platform::FileLayer& files, const fs::path& path) {
    return lstat_if_exists(files, path).has_value();
}
// The entry of `kind` when one exists for the table (`path_exists` rules).
std::optional<fs::path> pending_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind);

// ---- entries being deleted after their statement's locks
// Marks `entry` as being deleted by a statement that has let its locks go, for as long as the value lives.
// Made before the catalog lock is released, so that a later statement of the name finds the mark.
class EntryCleanup {
  public:
    explicit EntryCleanup(fs::path entry);
    ~EntryCleanup();
    EntryCleanup(const EntryCleanup&) = delete;
    EntryCleanup& operator=(const EntryCleanup&) = delete;

  private:
    fs::path entry_;
};
// Blocks until no `EntryCleanup` names `entry`.
void wait_for_entry_cleanup(const fs::path& entry);
// `Storage` "table '{}.{}' has a pending {what} recovery at '{}'" while the table's entry of `kind` exists,
// once an earlier statement still deleting it after its locks is done (that one is waited for, not refused).
void refuse_pending_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind,
                          std::string_view what);

// ---- table drop
// Moves the table directory into its drop entry (a leftover entry of the name is deleted first, once an
// earlier drop still deleting it is done) and returns the entry once both directories are synced; none
// when the table has no directory (no root is created).
// `Io` EINVAL "table path '{}' is not a directory" for a file or a link.
std::optional<fs::path> stage_table_drop(const platform::FileLayer& files, const TablePlace& place,
                                         const RetrySleep& sleep = {});
// Deletes a drop entry left for the table: true when one existed. `Storage` "table '{}.{}' is absent from
// the catalog, but pending physical cleanup for '{}' failed: {}".
bool cleanup_dropped_table(const platform::FileLayer& files, const fs::path& data_dir, std::string_view database,
                           std::string_view table, const RetrySleep& sleep = {});

// ---- entry files: each written whole or not at all (`FileLayer::replace_atomic`), its directory synced
// Creates the entry (and its root) and writes `before.json`, the pretty JSON of `meta`. `Io` for the files,
// `Storage` "failed to serialize DDL journal: {}".
void write_ddl_journal(const platform::FileLayer& files, const fs::path& entry,
                       const storage::catalog::schema::TableMeta& meta);
// The journal of an entry. `Io` when it cannot be read, `Storage` "failed to parse DDL journal: {}".
storage::catalog::schema::TableMeta read_ddl_journal(const platform::FileLayer& files, const fs::path& entry);
// Writes `committed`. `Io` on failure.
void write_commit_marker(const platform::FileLayer& files, const fs::path& entry);
// Creates the rename entry of `place` (its old name) and writes `new-name`, the new name's UTF-8 bytes.
void write_rename_entry(const platform::FileLayer& files, const TablePlace& place, std::string_view new_name);
// The whole stored `new-name` as written. `Io` when it cannot be read or is not UTF-8 (EILSEQ "rename
// journal '{}' is not valid UTF-8").
std::string read_new_name(const platform::FileLayer& files, const fs::path& entry);

// ---- undo and delete
// Moves every file of `<entry>/data` back into the table directory (created when missing), then deletes
// `before.json` and the entry when empty (those failures ignored). `Storage` "cannot restore staged partition
// file '{}' because '{}' already exists"; `Io` for other failures, what was not moved staying in `data`.
void restore_staged_partitions(const platform::FileLayer& files, const TablePlace& place);
// Moves `<entry>/data` back as the table directory, deletes `fresh`, then `before.json` and the entry when
// empty (those failures ignored). `Storage` "cannot restore staged table data '{}' because '{}' already
// exists" (nothing changed); `Io` for other failures.
void restore_staged_table_data(const platform::FileLayer& files, const TablePlace& place);
// Deletes the table's entry of `kind` with `remove_dir_with_retry` after `TablePlace::require_safe`; the
// journal goes first and its directory is synced, so a half-deleted entry never reads as uncommitted.
void remove_tombstone_entry(const platform::FileLayer& files, const TablePlace& place, TombstoneKind kind,
                            const RetrySleep& sleep = {});
// The same for an entry path of `kind` the caller has checked (a listed entry at start-up).
void remove_tombstone_entry(const platform::FileLayer& files, TombstoneKind kind, const fs::path& entry,
                            const RetrySleep& sleep = {});

}  // namespace korvel::sql::execution::ddl
