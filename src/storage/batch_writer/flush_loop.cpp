// When memtable rows become segment rows: the worker flushes tables the insert path queued and retries
// failed ones while inserts are idle; the flush thread relieves memory pressure (spill first, then flush),
// bounds the tail files per table each tick and flushes due memtables every `max_memtable_age_secs` ticks.
// No error ends either thread; each pass is a supervised work item.

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/thread_supervisor.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/generations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;
namespace channel = common::bounded_channel;
namespace supervisor = common::thread_supervisor;

namespace {

constexpr std::string_view kFlushLoopTarget = "korvel::storage::core::batch_writer";
constexpr std::string_view kFlushLoopWorkerItem = "korvel-bw-worker";
constexpr std::string_view kFlushLoopThreadItem = "korvel-bw-flush";
// Without poll mode or a request, this is also the longest time a worker takes to notice the stop
// flag.
constexpr auto kFlushLoopReceiveWait = std::chrono::seconds(1);

using FlushLoopTableKey = std::pair<std::string, std::string>;

// Every group flushed in order; the first error stops the rest and skips the prune.
void flush_loop_groups(const FlushParts& parts, std::vector<MemtablePtr> selection) {
    // The groups are flushed with locks_held false, so the flush thread must hold no table locks
    // when it gets here.
    for (std::vector<MemtablePtr>& group : group_by_partition(std::move(selection))) {
        BatchWriter::flush_memtables(parts, std::move(group), false);
    }
    parts.memtables->prune();
}

// Sleeps one tick in short steps; false once the stop flag is set.
bool flush_loop_sleep(const std::atomic<bool>& stop, std::chrono::milliseconds tick) {
    // Short steps let a stop take effect within about 50 ms even if the tick is long. A tick below
    // 50 ms, say 20, is slept in one step of its own length.
    const auto step = std::min<std::chrono::milliseconds>(tick, std::chrono::milliseconds(50));
    const auto until = std::chrono::steady_clock::now() + tick;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.load(std::memory_order_acquire)) return false;
        std::this_thread::sleep_for(step);
    }
    // Checked once more, since the flag may have been set during the last step.
    return !stop.load(std::memory_order_acquire);
}

// Gives text such as `a=2,b=1`, or an empty string if there are no files. A failed count yields a
// placeholder, so the warning that carries it is still logged.
std::string flush_loop_histogram(const segment::StorageContext& ctx, const fs::path& table_dir) {
    try {
        std::string out;
        for (const auto& [kind, count] : durable_tail::api::count_files_by_kind(ctx, table_dir)) {
            if (!out.empty()) out += ',';
            out += fmt::format("{}={}", kind, count);
        }
        return out;
    } catch (const DbError&) {
        return "unavailable";
    }
}

// A pass's `DbError` logged at WARN; the supervisor logs faults.
template <class F>
void flush_loop_pass(std::string_view warning, F&& pass) {
    try {
        pass();
    } catch (const DbError& e) {
        log::warn(kFlushLoopTarget, warning, {{"error", e.display()}});
    }
}

}  // namespace

// ---- the worker

bool BatchWriter::flush_queued_table(const FlushParts& parts, std::uint64_t flush_rows, const std::string& database,
                                     const std::string& table) {
    // Only memtables with at least `flush_rows` rows are flushed for a queued table; smaller ones
    // stay in memory. Returns true if a group failed, which makes the worker keep the table for a
    // retry.
    std::vector<MemtablePtr> large = parts.memtables->visible_memtables(database, table);
    std::erase_if(large, [&](const MemtablePtr& m) { return m->row_count() < flush_rows; });
    // Nothing large enough is not a failure, so such a table also drops out of the retry set.
    if (large.empty()) return false;
    bool failed = false;
    for (std::vector<MemtablePtr>& group : group_by_partition(std::move(large))) {
        // Caught per group, so that one failing partition does not keep the table's other
        // partitions from being flushed.
        try {
            flush_memtables(parts, std::move(group), false);
        } catch (const DbError& e) {
            failed = true;
            log::warn(kFlushLoopTarget, fmt::format("failed to flush memtables for {}.{}", database, table),
                      {{"db", database}, {"table", table}, {"error", e.display()}});
        }
    }
    if (!failed) parts.memtables->prune();
    return failed;
}

void BatchWriter::worker_loop(const std::shared_ptr<channel::Receiver<FlushRequest>>& rx,
                              const std::shared_ptr<std::atomic<bool>>& stop, const FlushParts& parts,
                              const std::shared_ptr<std::atomic<std::uint64_t>>& insert_count,
                              std::uint64_t flush_rows) {
    // A set, so a table that fails repeatedly is held once.
    std::set<FlushLoopTableKey> retry;
    // The insert count as last looked at. A receive that brings no request compares it with the
    // current count to tell whether inserts have gone idle.
    std::uint64_t seen = insert_count->load();
    bool poll = false;
    // True when the table's flush failed or faulted.
    auto flush_one = [&](const std::string& database, const std::string& table) {
        // Starts as true so that a flush that faults before the assignment still counts as failed.
        bool failed = true;
        const bool ran = supervisor::run_table_flush_item(kFlushLoopWorkerItem, [&] {
            failed = flush_queued_table(parts, flush_rows, database, table);
        });
        return !ran || failed;
    };
    while (!stop->load(std::memory_order_acquire)) {
        std::optional<FlushRequest> request;
        const channel::RecvStatus status =
            rx->recv_for(request, poll ? std::chrono::steady_clock::duration::zero() : kFlushLoopReceiveWait);
        if (status == channel::RecvStatus::Closed) break;
        if (status == channel::RecvStatus::Item) {
            if (request->kind == FlushRequest::Kind::Stop) break;
            // Read before the flush, so inserts that arrive while it runs show up as a change at
            // the next timeout and put off the retries. If the count goes from 10 to 12 during the
            // flush, the first timeout only records 12, and the second, still at 12, may retry.
            const std::uint64_t c = insert_count->load();
            FlushLoopTableKey key{request->database, request->table};
            // This flush stands in for any retry still due, and the table goes back into the set
            // only if it fails again.
            retry.erase(key);
            if (flush_one(key.first, key.second)) retry.insert(std::move(key));
            poll = false;
            seen = c;
            continue;
        }
        const std::uint64_t c = insert_count->load();
        if (c != seen) {
            // Inserts are arriving: no retries now.
            seen = c;
            poll = false;
            continue;
        }
        if (retry.empty()) {
            poll = false;
            continue;
        }
        // One table per turn, so that the stop flag and new requests are looked at between two
        // retries.
        FlushLoopTableKey key = *retry.begin();
        retry.erase(retry.begin());
        const bool failed = flush_one(key.first, key.second);
        if (failed) retry.insert(std::move(key));
        // Read after the retry: if inserts came in meanwhile, poll mode ends and the worker goes
        // back to the full wait.
        const std::uint64_t c2 = insert_count->load();
        // A table that keeps failing would otherwise be retried back to back, a busy loop of I/O and
        // warnings: after a failure the next turn waits the full receive.
        poll = !failed && c2 == seen;
        seen = c2;
    }
}

// Receives requests and drops the flush ones, so the bounded channel does not fill up while
// nothing is flushed. Ends on a stop request, a closed channel or the stop flag.
void BatchWriter::idle_worker_loop(const std::shared_ptr<channel::Receiver<FlushRequest>>& rx,
                                   const std::shared_ptr<std::atomic<bool>>& stop) {
    while (!stop->load(std::memory_order_acquire)) {
        std::optional<FlushRequest> request;
        const channel::RecvStatus status = rx->recv_for(request, kFlushLoopReceiveWait);
        if (status == channel::RecvStatus::Closed) return;
        if (status == channel::RecvStatus::Item && request->kind == FlushRequest::Kind::Stop) return;
    }
}

// ---- the flush thread

void BatchWriter::flush_thread_loop(const std::shared_ptr<std::atomic<bool>>& stop, const FlushParts& parts,
                                    std::uint64_t max_memtable_age_secs, std::uint64_t limit,
                                    std::uint64_t spill_min_age_secs, bool spill_on_pressure,
                                    std::chrono::milliseconds tick) {
    // With a limit of zero the comparisons below would hold even with no memory in use, and each
    // tick would run a pressure flush.
    limit = std::max<std::uint64_t>(limit, 1);
    // At least one tick per cycle, or a zero age would run the periodic pass back to back.
    const std::uint64_t ticks = std::max<std::uint64_t>(max_memtable_age_secs, 1);
    while (!stop->load(std::memory_order_acquire)) {
        // The age is counted in ticks: with 60 and a tick of one second, the periodic flush comes
        // about once a minute, plus the time the passes themselves take.
        for (std::uint64_t i = 0; i < ticks; ++i) {
            if (stop->load(std::memory_order_acquire)) break;
            if (resident_bytes(*parts.memtables) >= limit) {
                if (spill_on_pressure) {
                    const std::uint64_t spilled = supervisor::run_spill_pass_item(
                        kFlushLoopThreadItem, [&] { return spill_memtables_for_pressure(parts, limit, spill_min_age_secs); });
                    if (spilled > 0) {
                        log::info(kFlushLoopTarget, "memory pressure relieved by spilling memtables to durable tails",
                                  {{"spilled", spilled}});
                    }
                }
                // Measured again, because the spill may have freed enough. The flush is the second
                // resort, and the only one if spilling is turned off.
                if (resident_bytes(*parts.memtables) >= limit) {
                    supervisor::run_pressure_flush_item(kFlushLoopThreadItem, [&] {
                        flush_loop_pass("pressure memtable flush failed", [&] { pressure_flush(parts); });
                    });
                }
            }
            // Runs on each tick, whatever the memory use. The supervisor hands in the bound on
            // files per table.
            supervisor::run_tail_bound_flush_item(kFlushLoopThreadItem, [&](std::uint64_t bound) {
                flush_loop_pass("durable tail file pressure flush failed",
                                [&] { force_flush_for_tail_files(parts, bound); });
            });
            if (!flush_loop_sleep(*stop, tick)) break;
        }
        // A stop seen inside the tick loop only leaves that loop, so it is tested again here to
        // end the thread without one more periodic flush.
        if (stop->load(std::memory_order_acquire)) break;
        supervisor::run_periodic_flush_item(kFlushLoopThreadItem, [&] {
            flush_loop_pass("periodic memtable flush failed", [&] { periodic_flush(parts); });
        });
    }
}

std::uint64_t BatchWriter::spill_memtables_for_pressure(const FlushParts& parts, std::uint64_t limit,
                                                        std::uint64_t spill_min_age_secs) {
    limit = std::max<std::uint64_t>(limit, 1);
    // Spilling aims at about 80 percent of the limit, 800 for a limit of 1000, so that a few new
    // rows do not set off another pass at once. A limit below 5 is its own target, as the division
    // gives 0.
    const std::uint64_t target = limit - limit / 5;
    // One time for the whole pass, so that ages do not shift while they are being compared in the
    // sort.
    const auto now = memtable::Clock::now();
    std::vector<MemtablePtr> candidates = parts.memtables->committed_memtables(spill_min_age_secs, now);
    // Oldest first, with memtables of equal age left in the order the store gave them.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const MemtablePtr& a, const MemtablePtr& b) {
        return memtable::age_secs(*a, now) > memtable::age_secs(*b, now);
    });
    // A vector and not a map, so that tables keep the order of their oldest memtable. Ages 90 in
    // A, 80 in B and 70 in A give A with 90 and 70, then B with 80.
    std::vector<std::pair<FlushLoopTableKey, std::vector<MemtablePtr>>> tables;
    for (MemtablePtr& m : candidates) {
        FlushLoopTableKey key{m->database(), m->table()};
        auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == key; });
        if (it == tables.end()) it = tables.insert(tables.end(), {std::move(key), {}});
        it->second.push_back(std::move(m));
    }
    std::uint64_t total = 0;
    for (const auto& [key, members] : tables) {
        if (resident_bytes(*parts.memtables) <= target) break;
        std::vector<std::string> keys;
        for (const MemtablePtr& m : members) keys.push_back(m->partition());
        // Sorted and made unique, so that a partition with several memtables is asked for only
        // once in the locking call.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        try {
            const fs::path dir = table_dir_of(*parts.segments, key.first, key.second);
            // Only partitions that have candidates are locked. If the call throws, the memtables
            // of this table spilled before the error are missing from the total, and the pass goes
            // on with the next table.
            total += parts.segments->with_partitions_locked(key.first, key.second, std::move(keys), [&] {
                return spill_table_memtables(parts.segments->ctx(), *parts.committer, dir, members, *parts.memtables,
                                             target);
            });
        } catch (const DbError& e) {
            log::warn(kFlushLoopTarget, "memtable spill pass failed for table",
                      {{"db", key.first}, {"table", key.second}, {"error", e.display()}});
        }
    }
    return total;
}

// Takes the flush candidates of every table without regard to the limit, so it does not stop once
// memory is low enough.
void BatchWriter::pressure_flush(const FlushParts& parts) { flush_loop_groups(parts, parts.memtables->flush_candidates()); }

// Differs from pressure_flush only in the candidates the store offers.
void BatchWriter::periodic_flush(const FlushParts& parts) {
    flush_loop_groups(parts, parts.memtables->periodic_flush_candidates());
}

// Returns how many tables were flushed. An error ends the pass at once: the remaining tables wait
// for a later tick and the prune is skipped.
std::uint64_t BatchWriter::force_flush_for_tail_files(const FlushParts& parts, std::uint64_t max_files_per_table) {
    const segment::StorageContext& ctx = parts.segments->ctx();
    // The candidates only tell which tables to look at, each one once. A table without any is not
    // checked, however many tail files it has.
    std::set<FlushLoopTableKey> tables;
    for (const MemtablePtr& m : parts.memtables->flush_candidates()) tables.emplace(m->database(), m->table());
    std::uint64_t forced = 0;
    for (const auto& [database, table] : tables) {
        const fs::path dir = table_dir_of(*parts.segments, database, table);
        const std::uint64_t count = durable_tail::api::count_tail_files(ctx, dir);
        // Reaching the bound is enough: with a bound of 8, a table with 7 files is skipped and one
        // with 8 is flushed.
        if (count < max_files_per_table) continue;
        // All visible memtables of the table are flushed, not just the candidates that led here.
        std::vector<MemtablePtr> ms = parts.memtables->visible_memtables(database, table);
        if (ms.empty()) continue;
        for (std::vector<MemtablePtr>& group : group_by_partition(std::move(ms))) {
            flush_memtables(parts, std::move(group), false);
        }
        log::info(kFlushLoopTarget, "forced memtable flush to bound durable tail file count",
                  {{"db", database}, {"table", table}, {"file_count", count},
                   {"max_files_per_table", max_files_per_table}});
        // Counted again because a flush need not bring the number down. The table counts as forced
        // either way, and the warning lists the files left by kind.
        const std::uint64_t remaining = durable_tail::api::count_tail_files(ctx, dir);
        if (remaining >= max_files_per_table) {
            log::warn(kFlushLoopTarget,
                      "forced flush did not reclaim durable tail generations; generation kinds identify the appending "
                      "subsystem",
                      {{"db", database}, {"table", table}, {"remaining", remaining},
                       {"max_files_per_table", max_files_per_table}, {"histogram", flush_loop_histogram(ctx, dir)}});
        }
        ++forced;
    }
    if (forced > 0) parts.memtables->prune();
    return forced;
}

}  // namespace korvel::storage::batch_writer
