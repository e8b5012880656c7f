// The insert path: a batch goes into the partition's memtable and, outside a transaction, its row frame to
// the durable tail's commit thread, both under the partition lock; the frame is encoded before the lock and
// the acknowledgement awaited after it, so the lock covers only the in-memory append and the hand-over.

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/insert_profile.h"
#include "common/query_cancel.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/codec/utf8_input.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;
namespace wal = storage::durable_tail::row_frame;

namespace {

constexpr std::string_view kInsertTarget = "korvel::storage::core::batch_writer";
using InsertClock = std::chrono::steady_clock;

void insert_profile_line(std::string_view stage, std::uint64_t rows, InsertClock::time_point since) {
    common::insert_profile::write_stage(platform::StdStream::Err, "", stage, rows, InsertClock::now() - since);
}

// Recovery refuses a tail holding a partition key or text that is not UTF-8, and with it the whole table:
// such rows are refused before anything is written.
void insert_check_text(std::string_view partition, const types::RecordBatch& batch) {
    storage::codec::require_utf8("partition key", partition);
    storage::codec::require_utf8_batch(batch);
}

}  // namespace

PreparedTailAppend BatchWriter::prepare_tail_append(const types::RecordBatch& batch) {
    PreparedTailAppend p;
    p.frame = durable_tail::wrap_row_frame(wal::encode_row_frame(batch));
    p.rows = batch.num_rows();
    return p;
}

namespace {

// A thread's last gates; gates are never removed, so the generation stays 0.
using InsertGateMemo = common::ThreadMemo<struct InsertGateMemoTag, std::tuple<std::string, std::string, std::string>,
                                          std::shared_ptr<std::timed_mutex>, 4>;

// Tables a thread found present, with the manager's registered state of each: until a drop marks that
// state removed, an insert needs no look-up of the table's directory. Weak, so a dropped table's state is
// not kept here.
using PresentTableMemo = common::ThreadMemo<struct PresentTableMemoTag, std::tuple<std::string, std::string>,
                                            std::weak_ptr<segment_manager::TableState>, 4>;

}  // namespace

std::shared_ptr<std::timed_mutex> PartitionInsertGates::gate_for(std::string_view database, std::string_view table,
                                                                 std::string_view partition) {
    const std::tuple<std::string_view, std::string_view, std::string_view> probe{database, table, partition};
    if (std::shared_ptr<std::timed_mutex>* memo = InsertGateMemo::find(memo_id_, 0, probe)) return *memo;
    std::shared_ptr<std::timed_mutex> gate;
    {
        std::shared_lock read(mu_);
        if (auto it = gates_.find(probe); it != gates_.end()) gate = it->second;
    }
    if (!gate) {
        std::unique_lock write(mu_);
        auto it = gates_.find(probe);
        if (it == gates_.end()) {
            it = gates_.emplace(GateKey{database, table, partition}, std::make_shared<std::timed_mutex>()).first;
        }
        gate = it->second;
    }
    InsertGateMemo::put(memo_id_, 0, probe, gate);
    return gate;
}

PartitionInsertGates::Held PartitionInsertGates::enter(std::string_view database, std::string_view table,
                                                       std::string_view partition, std::chrono::seconds timeout) {
    Held held;
    held.gate = gate_for(database, table, partition);
    held.lock = std::unique_lock(*held.gate, std::try_to_lock);
    const InsertClock::time_point start = InsertClock::now();
    while (!held.lock.owns_lock()) {
        if (InsertClock::now() - start >= timeout) {
            throw DbError::resource_busy(fmt::format("partition mutation lock timeout after {}ms waiting on {}:{} partition {}",
                                                     static_cast<std::uint64_t>(timeout.count()) * 1000, database,
                                                     table, partition));
        }
        common::query_cancel::check_current();
        (void)held.lock.try_lock_for(std::chrono::milliseconds(16));
    }
    return held;
}

PartitionInsertGates::Held BatchWriter::enter_insert_gate(std::string_view database, std::string_view table,
                                                          std::string_view partition) {
    return insert_gates_->enter(database, table, partition, parts_.segments->lock_limits().timeout);
}

std::pair<std::uint64_t, std::optional<PendingAck>> BatchWriter::insert_locked(
    std::string_view database, std::string_view table, std::string_view partition, types::RecordBatch batch,
    std::vector<types::ColumnDef> schema, std::uint64_t txn, PartitionMark mark) {
    if (batch.num_rows() == 0) return {0, std::nullopt};
    insert_check_text(partition, batch);
    std::optional<PreparedTailAppend> prepared;
    if (txn == 0) {
        insert_count_->fetch_add(1);
        prepared = prepare_tail_append(batch);
    }
    // Made before the gate: the inserts lined up behind it wait for no path building.
    const fs::path dir = table_dir(database, table);
    const InsertClock::time_point start = InsertClock::now();
    const PartitionInsertGates::Held gate = enter_insert_gate(database, table, partition);
    AppendOutcome outcome = parts_.segments->with_partition_lock(database, table, partition, [&] {
        return append_to_memtable(database, table, partition, std::move(batch), schema, txn, std::move(prepared),
                                  mark, dir);
    });
    if (common::config::insert_profile_enabled() && log::enabled(log::Level::Info, kInsertTarget)) {
        const auto lock_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(InsertClock::now() - start).count());
        log::info(kInsertTarget, "insert lock timing", {{"table", table}, {"rows", outcome.rows}, {"lock_ms", lock_ms}});
    }
    return {outcome.rows, std::move(outcome.ack)};
}

std::uint64_t BatchWriter::insert_batch(std::string_view database, std::string_view table, std::string_view partition,
                                        types::RecordBatch batch, std::vector<types::ColumnDef> schema,
                                        std::uint64_t txn, PartitionMark mark) {
    if (batch.num_rows() == 0) return 0;
    insert_check_text(partition, batch);
    std::optional<PreparedTailAppend> prepared;
    if (txn == 0) {
        insert_count_->fetch_add(1);
        prepared = prepare_tail_append(batch);
    }
    AppendOutcome outcome = append_to_memtable(database, table, partition, std::move(batch), schema, txn,
                                               std::move(prepared), mark, table_dir(database, table));
    if (outcome.ack) {
        // The caller holds the table's (or the partition's) mutation locks: a fallback flush must not wait
        // for them.
        flush_after_tail_failure(SegmentProtocol{}, database, table, *outcome.ack, true);
    }
    return outcome.rows;
}

AppendOutcome BatchWriter::append_to_memtable(std::string_view database, std::string_view table,
                                              std::string_view partition, types::RecordBatch batch,
                                              const std::vector<types::ColumnDef>& schema, std::uint64_t txn,
                                              std::optional<PreparedTailAppend> prepared, PartitionMark mark,
                                              const fs::path& dir) {
    const std::uint64_t rows = batch.num_rows();
    const segment::StorageContext& ctx = parts_.segments->ctx();
    if (!table_present(database, table, dir)) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    const bool profile = common::config::insert_profile_enabled();
    const InsertClock::time_point t0 = InsertClock::now();
    const std::string db_name(database);
    const std::string table_name(table);
    MemtablePtr m = parts_.memtables->get_or_create(db_name, table_name, std::string(partition), schema, txn);
    if (!m->schema().empty() && memtable::needs_alignment(batch.schema(), m->schema())) {
        batch = memtable::align_batch_to_schema(batch, m->schema());
        // The tail always gets the rows in the memtable's column layout.
        if (txn == 0) prepared = prepare_tail_append(batch);
    }
    if (profile) insert_profile_line("memtable_get", rows, t0);
    const InsertClock::time_point t1 = InsertClock::now();
    AppendOutcome outcome;
    outcome.rows = rows;
    if (txn != 0) {
        const std::uint64_t bytes = memtable::txn_mutations::batch_memory_bytes(batch);
        std::shared_ptr<memtable::TxnMutations> registry = parts_.memtables->txn_mutations();
        if (registry) registry->charge(txn, database, table, bytes);
        // Rows the memtable refused cost the transaction nothing.
        bool appended = false;
        ScopeExit refund([&] {
            if (registry && !appended) registry->release_charge(txn, bytes);
        });
        m->append(ctx, std::move(batch));
        appended = true;
    } else {
        m->append(ctx, std::move(batch));
        if (!prepared) throw DbError::internal("missing prepared durable tail append");
        durable_tail::TailPayload payload;
        payload.wrapped = std::move(prepared->frame);
        payload.rows = prepared->rows;
        durable_tail::AckSlotPtr slot =
            parts_.committer->submit_append(dir, m->id(), std::string(partition), std::move(payload));
        outcome.ack = PendingAck{std::move(slot), m, m->refusals()};
    }
    if (profile) insert_profile_line("memtable_append", rows, t1);
    if (txn == 0) {
        if (mark == PartitionMark::Set) parts_.memtables->set_partition_mark(db_name, table_name, std::string(partition), rows);
        if (m->row_count() >= config_.flush_rows) {
            // Never waits: a full queue drops the request and a later pass flushes the memtable.
            if (worker_tx_.try_send(FlushRequest::flush(db_name, table_name)) ==
                common::bounded_channel::SendResult::Sent) {
                flush_requests_->fetch_add(1);
            }
        }
    }
    return outcome;
}

bool BatchWriter::table_present(std::string_view database, std::string_view table, const fs::path& dir) const {
    const std::tuple<std::string_view, std::string_view> probe{database, table};
    if (std::weak_ptr<segment_manager::TableState>* memo = PresentTableMemo::find(present_memo_id_, 0, probe)) {
        if (std::shared_ptr<segment_manager::TableState> state = memo->lock(); state && !state->removed()) return true;
    }
    if (!table_dir_present(parts_.segments->ctx(), dir)) return false;
    // Looked up after the directory: a state registered later than a drop is the new table's.
    std::shared_ptr<segment_manager::TableState> state = parts_.segments->registered_table_state(database, table);
    if (state && !state->removed()) PresentTableMemo::put(present_memo_id_, 0, probe, std::weak_ptr(state));
    return true;
}

void BatchWriter::wait_pending_acks(std::string_view database, std::string_view table, std::vector<PendingAck> acks) {
    for (PendingAck& ack : acks) flush_after_tail_failure(SegmentProtocol{}, database, table, ack);
}

}  // namespace korvel::storage::batch_writer
