/*
 * Carries out the file side of dropping and renaming with retries, link checks and directory
 * syncs, so that a crash leaves a state the next start can settle. A database drop moves the
 * directory into a staging directory and syncs both parents before returning. Recovery later
 * compares each staged entry with the catalog file and the live directory, then deletes the entry
 * or moves it back. Deletions and directory moves share one retry loop, and path checks run before
 * staged trees are touched.
 */
#include "storage/catalog/drop_files.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/fault.h"
#include "platform/rename_no_replace.h"

namespace korvel::storage::catalog {

namespace log = common::log;

namespace {

constexpr std::string_view kDropFilesTarget = "korvel::sql::execution::ddl::drop_files";

// Replaces the message but keeps the errno, because callers further up still branch on `os_code()`
// after the retry loop has reworded a failure.
DbError drop_files_io(int code, std::string text) {
    return DbError::io(common::SystemError{code, std::move(text)});
}

void drop_files_sleep(const RetrySleep& sleep, std::chrono::milliseconds delay) {
    if (sleep) {
        sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

// Runs `step` until it succeeds, a failure is not worth retrying, or the attempts run out. `fail` makes the
// final message from the attempt and the failure's text; `warn` logs a retried failure.
template <class Step, class Fail, class Warn>
void drop_files_retry(const RetrySleep& sleep, Step&& step, Fail&& fail, Warn&& warn) {
    // The delay doubles after each wait: attempts 1 to 4 can be followed by 10, 20, 40 and 80 ms,
    // 150 ms in total, and a failure of attempt 5 is thrown without waiting.
    std::chrono::milliseconds delay = kDdlFileFirstDelay;
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const DbError& e) {
            // Errors of another kind carry no errno to judge, so they leave unchanged, without the
            // attempt count.
            if (e.kind() != ErrorKind::Io) throw;
            if (attempt >= kDdlFileAttempts || !platform::is_retryable_errno(e.os_code())) {
                throw drop_files_io(e.os_code(), fail(attempt, e.message()));
            }
            warn(attempt, delay, e.message());
            drop_files_sleep(sleep, delay);
            delay *= 2;
        }
    }
}

// Wraps `remove` so that ENOENT ends the retry loop as a success; `operation` serves both as the
// start of the final error text and as a log field.
void drop_files_remove(std::string_view operation, const fs::path& path, const RetrySleep& sleep,
                       const std::function<void()>& remove) {
    drop_files_retry(
        sleep,
        [&] {
            try {
                remove();
            } catch (const DbError& e) {
                // Gone already (also when it went between the look-up and the call): what was asked.
                if (e.kind() != ErrorKind::Io || e.os_code() != ENOENT) throw;
            }
        },
        [&](int attempt, const std::string& error) {
            return fmt::format("{} '{}' failed after {} attempt(s): {}", operation, path.string(), attempt, error);
        },
        [&](int attempt, std::chrono::milliseconds delay, const std::string& error) {
            log::warn(kDropFilesTarget, "file deletion failed; retrying",
                      {{"operation", std::string(operation)},
                       {"path", path.string()},
                       {"attempt", attempt},
                       {"max_attempts", kDdlFileAttempts},
                       {"retry_delay_ms", static_cast<std::int64_t>(delay.count())},
                       {"error", error}});
        });
}

}  // namespace

std::optional<platform::FileStat> lstat_if_exists(const platform::FileLayer& files, const fs::path& path) {
    const platform::StatResult st = files.symlink_stat(path);
    if (st.stat) return st.stat;
    if (st.error == ENOENT) return std::nullopt;
    // An errno of 0 would make an error that names no cause, so EIO stands in; the failure must
    // not pass for absence, on which callers decide to delete or restore.
    throw DbError::io_errno(st.error == 0 ? EIO : st.error);
}

std::optional<std::vector<fs::path>> list_if_exists(const platform::FileLayer& files, const fs::path& dir) {
    try {
        return files.list(dir);
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
}

void remove_file_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep) {
    drop_files_remove("remove file", path, sleep, [&] { files.unlink_if_exists(path); });
}

void remove_dir_with_retry(const platform::FileLayer& files, const fs::path& path, const RetrySleep& sleep) {
    drop_files_remove("remove directory", path, sleep, [&] { files.remove_all(path); });
}

void rename_no_replace(const platform::FileLayer& files, const fs::path& from, const fs::path& to) {
    // The platform call below does not go through `files`, so the layer's injected rename faults
    // have to be consulted here by hand.
    if (const auto& faults = files.faults()) {
        if (auto e = faults->check(platform::FileOp::Rename, from)) throw DbError::io_errno(*e == 0 ? EIO : *e);
    }
    if (!platform::rename_no_replace(from, to)) throw DbError::io_errno(EEXIST);
}

void rename_dir_with_retry(const platform::FileLayer& files, const fs::path& from, const fs::path& to,
                           const RetrySleep& sleep) {
    // The source is looked up inside the step, so each attempt checks its kind afresh rather than
    // relying on what was there before a wait.
    drop_files_retry(
        sleep,
        [&] {
            // A link is not a directory: moving one would put whatever it points at in the table's place.
            const auto st = lstat_if_exists(files, from);
            if (!st) throw DbError::io_errno(ENOENT);
            if (st->kind != platform::FileKind::Directory) throw DbError::io_errno(ENOTDIR);
            rename_no_replace(files, from, to);
        },
        [&](int attempt, const std::string& error) {
            return fmt::format("rename directory '{}' to '{}' failed after {} attempt(s): {}", from.string(),
                               to.string(), attempt, error);
        },
        [&](int attempt, std::chrono::milliseconds delay, const std::string& error) {
            log::warn(kDropFilesTarget, "directory rename failed; retrying",
                      {{"source", from.string()},
                       {"destination", to.string()},
                       {"attempt", attempt},
                       {"max_attempts", kDdlFileAttempts},
                       {"retry_delay_ms", static_cast<std::int64_t>(delay.count())},
                       {"error", error}});
        });
}

void sync_rename_parents(const platform::FileLayer& files, const fs::path& from, const fs::path& to) {
    // A bare name such as `x` has no parent path, so its directory is the current one; an empty
    // path could not be synced.
    const fs::path to_dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const fs::path from_dir = from.has_parent_path() ? from.parent_path() : fs::path(".");
    files.sync_directory(from_dir);
    if (from_dir != to_dir) files.sync_directory(to_dir);
}

void rename_no_replace_durable(const platform::FileLayer& files, const fs::path& from, const fs::path& to) {
    rename_no_replace(files, from, to);
    sync_rename_parents(files, from, to);
}

DbError unsafe_path_error(std::string_view what, const fs::path& path) {
    return DbError::storage(fmt::format("unsafe path for {}: '{}'", what, path.string()));
}

// The prefix is compared by component, not by text, so `/data2/x` is not under `/data`. For
// `/data` and `/data/.korvel-drop-databases/shop`, two components remain, which must equal
// `depth`. Links in `data_dir` itself are not examined.
void require_safe_path(const platform::FileLayer& files, const fs::path& data_dir, const fs::path& path,
                       std::size_t depth, std::string_view what) {
    auto it = path.begin();
    for (auto base = data_dir.begin(); base != data_dir.end(); ++base, ++it) {
        if (base->empty() && std::next(base) == data_dir.end()) break;  // a trailing separator
        if (it == path.end() || *it != *base) throw unsafe_path_error(what, path);
    }
    std::vector<fs::path> below(it, path.end());
    if (below.size() != depth) throw unsafe_path_error(what, path);
    fs::path at = data_dir;
    // All names are checked before the first look-up: a `..` would satisfy the depth count and
    // still lead out of the data directory.
    for (const fs::path& part : below) {
        if (part.empty() || part == "." || part == ".." || part.has_root_path()) throw unsafe_path_error(what, path);
    }
    for (const fs::path& part : below) {
        at /= part;
        const platform::StatResult st = files.symlink_stat(at);
        if (!st.stat) {
            if (st.absent()) return;  // nothing there, nothing below it to follow
            throw DbError::io_errno(st.error == 0 ? EIO : st.error);
        }
        if (st.stat->kind == platform::FileKind::Link) throw unsafe_path_error(what, path);
    }
}

std::optional<fs::path> stage_database_drop(const platform::FileLayer& files, const fs::path& data_dir,
                                            std::string_view database, const RetrySleep& sleep) {
    if (!is_valid_identifier(IdentifierKind::Database, database)) throw drop_files_io(EINVAL, "invalid database name");
    const fs::path db_dir = data_dir / fs::path(std::string(database));
    const auto status = lstat_if_exists(files, db_dir);
    if (!status) return std::nullopt;
    if (status->kind != platform::FileKind::Directory) {
        throw drop_files_io(EINVAL, fmt::format("database path '{}' is not a directory", db_dir.string()));
    }
    const fs::path staging = data_dir / kDropDatabaseStaging;
    const fs::path staged = staging / fs::path(std::string(database));
    const std::string what = fmt::format("database '{}'", database);
    // Has to come before the staging directory is created and a leftover is deleted, since a link
    // in place of the staging directory would send both elsewhere.
    require_safe_path(files, data_dir, staged, 2, what);
    files.create_directories(staging);
    // The live directory exists, so a staged one of the same name is a leftover from an earlier
    // drop. It must go first, because the rename refuses an existing target with EEXIST.
    if (lstat_if_exists(files, staged)) remove_dir_with_retry(files, staged, sleep);
    try {
        rename_dir_with_retry(files, db_dir, staged, sleep);
    } catch (const DbError& e) {
        // ENOENT can mean either end of the rename is missing. Only when the source is still there
        // is the staging directory the likely cause, and the move is then tried once more with a
        // fresh set of attempts.
        if (e.os_code() != ENOENT || !lstat_if_exists(files, db_dir)) throw;
        // The staging directory went away between its creation and the move (a concurrent cleanup).
        files.create_directories(staging);
        rename_dir_with_retry(files, db_dir, staged, sleep);
    }
    // Both names must last before the catalog file goes: a drop answered as done must not come back.
    sync_rename_parents(files, db_dir, staged);
    return staged;
}

void recover_database_drops(const platform::FileLayer& files, const fs::path& data_dir) {
    const fs::path staging = data_dir / kDropDatabaseStaging;
    // Checked before listing, so that a staging directory that is a link is refused instead of its
    // target's contents being deleted or moved.
    require_safe_path(files, data_dir, staging, 1, "the database drop tombstones");
    const auto entries = list_if_exists(files, staging);
    if (!entries) return;
    const fs::path catalogs = data_dir / "meta" / "catalogs";
    for (const fs::path& entry : *entries) {
        const std::string database = entry.filename().string();
        // The name comes from the disk and has not been validated yet, so it is escaped before it
        // can enter an error text.
        const std::string what = fmt::format("database '{}'", log::escape_text(database));
        if (!is_valid_identifier(IdentifierKind::Database, database)) throw unsafe_path_error(what, entry);
        require_safe_path(files, data_dir, entry, 2, what);
        const fs::path database_dir = data_dir / entry.filename();
        require_safe_path(files, data_dir, database_dir, 1, what);
        const bool catalog_present = lstat_if_exists(files, catalogs / (database + ".json")).has_value();
        // For a staged `shop`: without `shop.json` the drop was committed and the entry is
        // deleted; with `shop.json` and a live `shop` directory the entry is a leftover and is
        // deleted too; with `shop.json` alone the drop was interrupted and the code below moves
        // the entry back.
        if (!catalog_present || lstat_if_exists(files, database_dir)) {
            try {
                remove_dir_with_retry(files, entry);
            } catch (const DbError& e) {
                // A failed deletion does not stop the start: the entry stays staged, and the next
                // run meets it again.
                log::warn(kDropFilesTarget, "failed to clean committed database drop tombstone",
                          {{"database", database}, {"path", entry.string()}, {"error", e.message()}});
            }
            continue;
        }
        try {
            rename_no_replace_durable(files, entry, database_dir);
        } catch (const DbError& e) {
            // Unlike a failed deletion this ends recovery, because the catalog still names a
            // database whose directory is not in place.
            throw DbError::storage(fmt::format("failed to restore database '{}' from interrupted DROP at '{}': {}",
                                               database, entry.string(), e.message()));
        }
        log::info(kDropFilesTarget, "restored database directory from interrupted drop", {{"database", database}});
    }
    try {
        // Entries whose deletion failed keep the staging directory in place; it is removed only
        // when a new listing finds it empty.
        if (files.list(staging).empty()) files.remove_directory(staging);
    } catch (const DbError&) {
        // Left for the next start.
    }
}

}  // namespace korvel::storage::catalog
