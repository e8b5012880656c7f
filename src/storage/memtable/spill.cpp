// Spilling a memtable's batch to its tail and reading it back.

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/memtable/memtable.h"

namespace korvel::storage::memtable {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "korvel::storage::memtable";

// `<table>/memtable_tail/<file>` -> `<table>`; the path itself when it has no grandparent.
fs::path table_dir_of_tail(const fs::path& tail) {
    fs::path dir = tail.parent_path().parent_path();
    return dir.empty() ? tail : dir;
}

// A statement guard is judged as unsatisfied by whoever reads the tail while the statement that wrote it
// still runs, and judging removes its sidecar: a reload waits for the statement to finish instead. The
// statement holds its mutation locks meanwhile, never a lock a reload holds.
void wait_for_statement_guards(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                               const fs::path& tail) {
    if (!durable_tail::sidecar::has_pending_statement_guard(ctx, table_dir, id)) return;
    // A configured timeout of 0 still waits up to one second, so a statement about to finish does
    // not fail the reload at once.
    const auto secs = std::max<std::uint64_t>(ctx.settings().lock_timeouts.tail_commit_timeout_secs, 1);
    const auto deadline = Clock::now() + std::chrono::seconds(secs);
    while (durable_tail::sidecar::has_pending_statement_guard(ctx, table_dir, id)) {
        if (Clock::now() >= deadline) {
            // `materialize_spilled` catches this like any failed read, so the error is acted on
            // only if the memtable is still in the same spill.
            throw DbError::storage(fmt::format("spilled memtable tail is held by a statement guard: {}", tail.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// Swaps the rows in memory for a record of where they lie. The batch is let go here, so the tail
// at `path` must hold the rows already. False means nothing changed: not live, already spilled, or
// no rows.
bool Memtable::spill_to_tail(fs::path path) {
    if (!is_live()) return false;
    std::unique_lock pending(pending_mu_);
    // `pending_mu_` comes before `spilled_mu_` wherever both are taken here; keep that order to
    // avoid deadlock.
    std::unique_lock spilled(spilled_mu_);
    const std::uint64_t rows = held_rows_locked();
    // `is_live` is asked again because the state may have changed while waiting for the locks; the
    // first test only saves taking them.
    if (!is_live() || spilled_ || rows == 0) return false;
    set_rows_locked(nullptr);
    set_spilled_locked(SpilledTail{std::move(path), rows});
    // The batch is gone, but the count must go on reporting the spilled rows, which is why `rows`
    // was read before the batch was released.
    row_count_.store(rows, std::memory_order_release);
    return true;
}

void Memtable::mark_spilled(std::uint64_t rows) {
    std::unique_lock pending(pending_mu_);
    std::unique_lock spilled(spilled_mu_);
    // For a memtable already spilled only the row count is corrected and the path stays. Otherwise
    // it becomes spilled at its known tail path, and without such a path nothing changes.
    if (spilled_) {
        SpilledTail record = *spilled_;
        record.rows = rows;
        set_spilled_locked(std::move(record));
        row_count_.store(rows, std::memory_order_release);
        return;
    }
    std::optional<fs::path> path = tail_path();
    if (!path) return;
    set_spilled_locked(SpilledTail{std::move(*path), rows});
    set_rows_locked(nullptr);
    row_count_.store(rows, std::memory_order_release);
}

// Reads the tail without locks, then installs the result only if the spill is still the one it
// read. Each pass notes the record and its epoch, reads, locks, and compares. Returning means the
// rows are no longer spilled; a `DbError` means they still are.
void Memtable::materialize_spilled(const StorageContext& ctx) {
    for (;;) {
        SpilledTail record;
        std::uint64_t epoch = 0;
        {
            std::shared_lock lock(spilled_mu_);
            if (!spilled_) return;
            record = *spilled_;
            epoch = spill_epoch_;
        }
        const fs::path table_dir = table_dir_of_tail(record.path);

        // Read without any lock: a slow disk blocks nobody.
        std::optional<types::RecordBatch> batch;
        std::optional<DbError> error;
        try {
            wait_for_statement_guards(ctx, table_dir, id_, record.path);
            auto read = durable_tail::memtable::read_spilled_tail(ctx, table_dir, id_, schema());
            if (!read) {
                throw DbError::storage(
                    fmt::format("tail vanished during materialization: {}", record.path.string()));
            }
            batch = std::move(read->second);
        } catch (const DbError& e) {
            // The error is kept, not thrown yet: if another caller reloaded the rows or a new
            // spill began meanwhile, this failure no longer matters.
            error = e;
        }
        ctx.files().crash_point("memtable.after_reload_read");

        std::unique_lock pending(pending_mu_);
        std::unique_lock spilled(spilled_mu_);
        if (!spilled_) return;  // another caller reloaded it
        // Reloaded, appended to and spilled again meanwhile: what was read misses rows.
        if (spill_epoch_ != epoch) continue;
        if (batch) {
            const std::uint64_t decoded = batch->num_rows();
            if (decoded != record.rows) {
                log::error(kTarget, "spilled memtable tail row count mismatch; trusting the tail",
                           {{"expected_rows", record.rows},
                            {"decoded_rows", decoded},
                            {"path", record.path.string()},
                            {"db", database_},
                            {"table", table_}});
                // The tail wins over the record: with 10 rows expected and 8 decoded, the count
                // becomes 8.
                row_count_.store(decoded, std::memory_order_release);
            }
            // Rows go in and the spill record goes out under the same two locks, so no holder of
            // either sees the memtable with both or with neither.
            set_rows_locked(std::make_shared<types::RecordBatch>(std::move(*batch)));
            set_spilled_locked(std::nullopt);
            return;
        }
        // Only errors this check picks out move the tail to quarantine. In each case the spill
        // record stays, so a later call tries the read again.
        if (durable_tail::recovery::check_tail_schema(*error)) {
            durable_tail::recovery::quarantine_tail(record.path, *error);
        }
        log::error(kTarget, "failed to materialize spilled memtable tail",
                   {{"error", error->display()}, {"path", record.path.string()}, {"db", database_}, {"table", table_}});
        throw *error;
    }
}

std::uint64_t Memtable::memory_bytes() const {
    // Spilled rows take no memory here, and a memtable without an open batch counts as 0 as well.
    if (is_spilled()) return 0;
    std::shared_lock lock(pending_mu_);
    if (!open_) return 0;
    std::uint64_t total = 0;
    auto add = [&](const types::RecordBatch& b) {
        for (const types::ColumnArray& c : b.columns()) {
            const std::uint64_t size = c.memory_size();
            // The sum saturates instead of wrapping: with 5 left below the maximum, a column of 10
            // bytes gives `UINT64_MAX`, not 4.
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
    };
    for (const Chunk& c : sealed_) add(*c.batch);
    add(*open_);
    for (const types::RecordBatch& b : appended_) add(b);
    return total;
}

}  // namespace korvel::storage::memtable
