#pragma once
// The retried file operations of crash-safe DDL (deleting a file or a tree another process may briefly hold,
// renaming a directory without ever replacing one), the path checks every DDL move and deletion passes, and
// moving a database directory aside for DROP DATABASE. Free functions; any thread; no locks of their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "storage/catalog/identifier.h"

namespace korvel::storage::catalog {

namespace fs = std::filesystem;

// The directory under the data directory that holds databases moved aside for DROP DATABASE.
inline constexpr std::string_view kDropDatabaseStaging = ".korvel-drop-databases";

// The retry policy: 5 attempts, waits of 10, 20, 40 and 80 ms.
inline constexpr int kDdlFileAttempts = 5;
inline constexpr std::chrono::milliseconds kDdlFileFirstDelay{10};

// How the retry loops wait; empty: sleep the thread. Tests pass a recorder.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Deletes the file; a missing file counts as deleted. Failures `platform::is_retryable_errno` accepts are
// tried again, with WARN "file deletion failed; retrying" (`operation`, `path`, `attempt`, `max_attempts`,
// `retry_delay_ms`, `error`) before each wait; permission errors and other failures end it at once. The
// error: `Io` (the failure's errno) "remove file '{}' failed after {} attempt(s): {}".
void remove_file_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep = {});
// The same for a file or a whole tree ("remove directory ..."), through the file layer; links are removed,
// never followed.
void remove_dir_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep = {});
// Renames a directory onto a free name (`platform::rename_no_replace`: an existing target, even an empty
// directory, is EEXIST and not retried); a missing source is a failure. WARN "directory rename failed;
// retrying" (`source`, `destination`, `attempt`, `max_attempts`, `retry_delay_ms`, `error`); error `Io`
// "rename directory '{}' to '{}' failed after {} attempt(s): {}".
void rename_dir_with_retry(const platform::FileLayer& files, const fs::path& from, const fs::path& to,
                           const RetrySleep& sleep = {});
// One rename onto a free name through the file layer (its Rename faults apply), no retries: `Io` EEXIST
// when `to` exists, the errno otherwise.
void rename_no_replace(const platform::FileLayer& files, const fs::path& from, const fs::path& to);
// Syncs the directories of both names of a finished rename (once when they are one): a step that relies on
// the rename after a crash runs only after this.
void sync_rename_parents(const platform::FileLayer& files, const fs::path& from, const fs::path& to);
// `rename_no_replace` then `sync_rename_parents`: a move the next step may rely on after a crash.
void rename_no_replace_durable(const platform::FileLayer& files, const fs::path& from, const fs::path& to);

// A look-up by name, links not followed: none for ENOENT only; any other failure is the `Io` error (EIO
// when the layer gave no errno), never taken for absence.
std::optional<platform::FileStat> lstat_if_exists(const platform::FileLayer& files, const fs::path& path);
// The listing of a directory; none when the listing fails with ENOENT, any other failure thrown.
std::optional<std::vector<fs::path>> list_if_exists(const platform::FileLayer& files, const fs::path& dir);

// `Storage` "unsafe path for {what}: '{path}'".
DbError unsafe_path_error(std::string_view what, const fs::path& path);
// Refuses (with `unsafe_path_error`) a `path` that is not `data_dir` joined with `depth` more components,
// or one of whose components below `data_dir` is a link; components that do not exist end the walk. A
// look-up that fails for another reason than ENOENT is an `Io` error. Nothing is changed.
void require_safe_path(const platform::FileLayer& files, const fs::path& data_dir, const fs::path& path,
                       std::size_t depth, std::string_view what);

// Moves `<data_dir>/<database>` to `<data_dir>/.korvel-drop-databases/<database>` and returns that path
// once the move is durable (both directories synced); none when the database has no directory. `Io` EINVAL
// "invalid database name" for a name `is_valid_identifier` refuses (nothing touched), "database path '{}'
// is not a directory" for a file or a link; a link below the data directory is `unsafe_path_error`; other
// failures as `Io`.
std::optional<fs::path> stage_database_drop(const platform::FileLayer& files, const fs::path& data_dir,
                                            std::string_view database, const RetrySleep& sleep = {});

// Start-up, before the catalogs load: finishes or undoes each drop under `.korvel-drop-databases`. An entry
// whose catalog file `meta/catalogs/<db>.json` is gone was committed and is deleted (a failure is a WARN
// "failed to clean committed database drop tombstone", retried next start); one whose database directory
// is back is deleted too; one whose catalog is there but whose directory is not is moved back (INFO
// "restored database directory from interrupted drop"; a failure is the `Storage` error "failed to restore
// database '{}' from interrupted DROP at '{}': {}"). An emptied staging directory is removed. Only ENOENT
// counts as absence: any other failed look-up or listing stops the start (`Io`), as does an entry whose
// name is no valid database name (`unsafe_path_error`).
void recover_database_drops(const platform::FileLayer& files, const fs::path& data_dir);

}  // namespace korvel::storage::catalog
