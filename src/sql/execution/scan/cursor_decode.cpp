// The decode-ahead thread of a streaming scan, its background pool, and the process-wide register of the
// threads running, which shutdown stops and waits for.

#include <condition_variable>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "platform/thread_name.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/key_locations.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/executor_parallel.h"
#include "sql/execution/scan/row_group_selection.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "sql/execution/scan/top_n_cut.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan::cursor {

namespace {

namespace log = common::log;
using common::bounded_channel::SendResult;
using types::RecordBatch;

constexpr std::string_view kDecodeTarget = "korvel::sql::execution::scan::cursor";
constexpr std::chrono::milliseconds kBudgetPoll{2};

// Every decode thread's `stop`, by thread, so shutdown can raise them all; its size is the count running.
struct DecodeRegister {
    std::mutex mu;
    std::condition_variable empty;
    std::unordered_map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> running;
    std::uint64_t next_id = 0;
};

DecodeRegister& cd_register() {
    // Leaked: detached threads may still leave it while the process exits.
    static DecodeRegister* r = new DecodeRegister();
    return *r;
}

std::uint64_t cd_enter(std::shared_ptr<std::atomic<bool>> stop) {
    DecodeRegister& r = cd_register();
    std::lock_guard lock(r.mu);
    const std::uint64_t id = r.next_id++;
    r.running.emplace(id, std::move(stop));
    return id;
}

void cd_leave(std::uint64_t id) noexcept {
    DecodeRegister& r = cd_register();
    std::lock_guard lock(r.mu);
    r.running.erase(id);
    if (r.running.empty()) r.empty.notify_all();
}

bool cd_raised(const std::shared_ptr<std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// Waits for room in steps, so a raised `stop` (a dropped cursor, or shutdown) ends a send that a stalled
// consumer would otherwise hold forever. False when the message was not sent.
bool cd_send(DecodeJob& job, const DecodedItem& item) {
    for (;;) {
        switch (job.sender.send_for(item, kBudgetPoll)) {
            case SendResult::Sent:
                return true;
            case SendResult::Closed:
                return false;
            case SendResult::Timeout:
                if (cd_raised(job.stop)) return false;
                break;
        }
    }
}

// The row groups of `groups` that the cut of a top-N above leaves to read, in order: the others would only
// send an empty batch each.
std::vector<std::uint64_t> cd_past_cut(const DecodeJob& job, const storage::segment::SegmentReader& reader,
                                       std::span<const std::uint64_t> groups) {
    std::vector<std::uint64_t> out(groups.begin(), groups.end());
    if (!job.spec.top_n_cut || job.plan.strategy == ScanStrategy::ClusterKey ||
        !strategy::schema_identical(reader.columns(), job.schema))
        return out;
    std::erase_if(out, [&](std::uint64_t g) {
        return top_n_cut::for_row_group(*job.spec.top_n_cut, job.spec, reader, g).skip;
    });
    return out;
}

// One segment's chosen row groups, chunk by chunk, `round` of them at a time; false once the thread must end.
bool cd_decode_segment(DecodeJob& job, const storage::segment::SegmentReader& reader,
                       const std::vector<std::uint64_t>& groups, std::uint64_t& round) {
    const std::uint64_t depth = std::max<std::uint64_t>(job.decode_depth, 1);
    for (std::size_t first = 0, n = 0; first < groups.size(); first += n) {
        if (!wait_for_budget(*job.bytes_in_flight, job.byte_budget, job.cancelled, job.stop)) return false;
        if (cd_raised(job.stop)) return false;
        n = std::min<std::size_t>(std::min(round, depth), groups.size() - first);
        round = std::min(round * 2, depth);
        const std::vector<std::uint64_t> chunk = cd_past_cut(job, reader, std::span(groups).subspan(first, n));
        // Unlike the inline tasks these do not look at the cancelled flag: the thread stops at its next wait.
        const scan_executor::RowGroupTaskContext task{nullptr, &job.spec, &job.plan, job.schema, &reader};
        const auto decode_one = [&](std::uint64_t row_group) -> DecodedItem {
            try {
                return DecodedItem{
                    std::make_shared<RecordBatch>(scan_executor::read_row_group_permitted(task, row_group))};
            } catch (const DbError& e) {
                return DecodedItem{e};
            }
        };
        const auto deliver = [&](const DecodedItem& item) {
            if (cd_raised(job.stop)) return false;
            if (const auto* batch = std::get_if<std::shared_ptr<RecordBatch>>(&item.value)) {
                job.bytes_in_flight->fetch_add(batch_memory_size(**batch), std::memory_order_acq_rel);
                scan_stats::count_rows(job.storage, job.spec, (*batch)->num_rows(), false);
            }
            return cd_send(job, item);
        };
        if (common::ExecPermits::cpu_permits() < 2) {
            // One permit decodes one row group at a time however many pool threads wait for it: decoded here,
            // no pool thread is woken per row group, and each goes out as soon as it is ready rather than
            // with its round, so the consumer starts on it while the next one decodes.
            for (const std::uint64_t row_group : chunk) {
                if (!deliver(decode_one(row_group))) return false;
            }
            continue;
        }
        std::vector<DecodedItem> results = background_decode_pool().map(
            chunk.size(), [&](std::size_t i) -> DecodedItem { return decode_one(chunk[i]); });
        for (const DecodedItem& item : results) {
            if (!deliver(item)) return false;
        }
    }
    return true;
}

void cd_run(DecodeJob& job) {
    storage::segment_manager::SegmentManager& manager = *job.storage.segment_manager;
    // Below a top-N sharing a cut, the first row group goes alone and each round after takes twice as many:
    // the cut the top-N draws from the first rows then reaches the later rounds, where a whole first round
    // would be read (every row of it, the footer's cut being loose on unsorted data) before it could.
    std::uint64_t round = job.spec.top_n_cut ? 1 : std::max<std::uint64_t>(job.decode_depth, 1);
    for (std::size_t s = 0; s < job.segments.size(); ++s) {
        const std::filesystem::path& segment = job.segments[s];
        const std::optional<std::vector<std::uint64_t>>& chosen = job.preselection[s];
        // The footer already ruled every row group out: nothing to open.
        if (chosen && chosen->empty()) continue;
        if (cd_raised(job.stop)) return;
        std::shared_ptr<const storage::segment::SegmentReader> reader;
        try {
            scan_executor::before_segment_read(segment);
            reader = scan_executor::open_segment_reader(manager, segment, job.spec.txn_id);
        } catch (const DbError& e) {
            if (!scan_executor::segment_vanished(manager, segment)) {
                job.finished->store(true, std::memory_order_release);
                cd_send(job, DecodedItem{e});
                return;
            }
            log::warn(kDecodeTarget, "cursor background decode: segment vanished mid-scan; skipping",
                      {{"segment", segment.string()}});
            continue;
        }
        std::vector<std::uint64_t> groups;
        if (chosen) {
            groups = *chosen;
        } else if (job.spec.located) {
            groups = scan_executor::located_row_groups(*job.spec.located, segment, *reader);
        } else if (std::optional<std::vector<std::uint64_t>> selected = scan_executor::select_row_groups(job.spec, *reader)) {
            groups = std::move(*selected);
        } else {
            continue;
        }
        std::uint64_t probed = 0;
        try {
            probed = scan_executor::narrow_by_equality_chunks(job.spec, *reader, groups);
        } catch (const DbError& e) {
            job.finished->store(true, std::memory_order_release);
            cd_send(job, DecodedItem{e});
            return;
        }
        scan_stats::count_segment(job.storage, job.spec, job.plan, job.schema, *reader, groups, probed);
        if (!cd_decode_segment(job, *reader, groups, round)) return;
    }
    job.finished->store(true, std::memory_order_release);
}

}  // namespace

bool wait_for_budget(const std::atomic<std::uint64_t>& bytes_in_flight, std::uint64_t budget,
                     const std::shared_ptr<std::atomic<bool>>& cancelled,
                     const std::shared_ptr<std::atomic<bool>>& stop) {
    if (bytes_in_flight.load(std::memory_order_acquire) <= budget) return true;
    for (;;) {
        if (cd_raised(stop) || cd_raised(cancelled)) return false;
        std::this_thread::sleep_for(kBudgetPoll);
        if (bytes_in_flight.load(std::memory_order_acquire) <= budget) return true;
    }
}

common::exec_pool::NamedPool& background_decode_pool() {
    return common::exec_pool::background_decode_pool();
}

void decode_thread_main(DecodeJob job) {
    try {
        try {
            cd_run(job);
        } catch (const DbError& e) {
            job.finished->store(true, std::memory_order_release);
            cd_send(job, DecodedItem{e});
        } catch (const InternalFault& f) {
            job.finished->store(true, std::memory_order_release);
            cd_send(job, DecodedItem{f});
        } catch (...) {
            job.finished->store(true, std::memory_order_release);
            cd_send(job, DecodedItem{DbError::internal("cursor background decoder panicked")});
        }
    } catch (...) {
        // Not even the report could be made (out of memory): the cursor sees the channel close early.
        job.finished->store(false, std::memory_order_release);
    }
}

void spawn_decode_thread(DecodeJob job) {
    const std::uint64_t id = cd_enter(job.stop);
    try {
        std::thread t([id, job = std::move(job)]() mutable {
            platform::set_current_thread_name("korvel-cursor-decode");
            decode_thread_main(std::move(job));  // everything the job held is gone when this returns
            cd_leave(id);
        });
        t.detach();
    } catch (const std::system_error& e) {
        cd_leave(id);
        throw DbError::internal(fmt::format("spawn cursor decoder failed: {}", e.code().message()));
    }
}

std::uint64_t decode_threads_running() {
    DecodeRegister& r = cd_register();
    std::lock_guard lock(r.mu);
    return r.running.size();
}

bool stop_decode_threads(std::chrono::milliseconds limit) {
    DecodeRegister& r = cd_register();
    std::unique_lock lock(r.mu);
    for (auto& [id, stop] : r.running) stop->store(true, std::memory_order_release);
    return r.empty.wait_for(lock, limit, [&] { return r.running.empty(); });
}

}  // namespace korvel::sql::execution::scan::cursor
