#pragma once
// File steps of DROP statements that the storage layer runs under its table locks: deleting a file that
// another process may briefly hold, and moving a database directory aside before it is deleted. Built as a
// small library below storage (it only uses the file layer). Free functions; any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "sql/execution/ddl/identifier.h"

namespace korvel::sql::execution::ddl {

namespace fs = std::filesystem;

// The directory under the data directory that holds databases moved aside for DROP DATABASE.
inline constexpr std::string_view kDropDatabaseStaging = ".korvel-drop-databases";

// How the retry loops wait; empty: sleep the thread. Tests pass a recorder.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Deletes the file; a missing file counts as deleted. Failures `platform::is_retryable_errno` accepts are
// tried again, 5 attempts in all, sleeping 10 ms doubling, with a warn event before each sleep. Any other
// failure, or the fifth: `Io` (the same errno) "remove file '{}' failed after {} attempt(s): {}".
void remove_file_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep = {});
// The same rules for a whole directory tree ("remove dir"), and for a rename ("rename dir").
void remove_dir_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep = {});
void rename_dir_with_retry(const platform::FileLayer& files, const fs::path& from, const fs::path& to,
                           const RetrySleep& sleep = {});

// Moves `<data_dir>/<database>` to `<data_dir>/.korvel-drop-databases/<database>` and returns that path
// once the move is durable (both directories synced); none when the database has no directory. `Io` EINVAL "invalid database name" for a name `is_valid_identifier` refuses
// (nothing touched), "database path '{}' is not a directory" for a file or a link; other failures as `Io`.
std::optional<fs::path> stage_database_drop(const platform::FileLayer& files, const fs::path& data_dir,
                                            std::string_view database, const RetrySleep& sleep = {});

// Start-up, before the catalogs load: finishes or undoes each drop under `.korvel-drop-databases`. An entry
// whose catalog file `meta/catalogs/<db>.json` is gone was committed and is deleted (a failure is a WARN
// "failed to clean committed database drop tombstone", retried next start); one whose database directory
// is back is deleted too; one whose catalog is there but whose directory is not is moved back (INFO
// "restored database directory from interrupted drop"; a failure is the `Storage` error "failed to restore
// database '{}' from interrupted DROP at '{}': {}"). An emptied staging directory is removed.
void recover_database_drops(const platform::FileLayer& files, const fs::path& data_dir);

}  // namespace korvel::sql::execution::ddl
