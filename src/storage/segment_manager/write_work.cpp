/*
 * Holds the bodies that run under a table's or partition's mutation locks: applying a
 * transaction's deferred deletes at COMMIT, changing the column layout, rebuilding unique indexes,
 * grouping segments for compaction and choosing memtables for a REPLACE checkpoint. Steps that
 * belong to other components go through WriteWorkNeighbours, whose defaults nearly all throw, so a
 * caller overrides what its path needs. COMMIT work edits the transaction's table entry as it
 * goes, which lets a retry continue where a failure stopped. The index rebuild after a compaction
 * first checks that the compacted files are unchanged and starts over if they are not.
 */
#include "storage/segment_manager/write_work.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "storage/segment/file_names.h"
#include "base/ascii.h"
#include "base/log.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "storage/index/rebuild_scan.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/seq.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;
namespace path_text = segment::path_text;

namespace {

constexpr std::string_view kWriteWorkTarget = "korvel::storage::segment_manager::write_work";
constexpr std::uint64_t kCheckpointMinRows = 4096;
// Below this many segments a COMMIT rewrites them one after another: the pool's hand-off would cost more.
constexpr std::size_t kParallelSegmentDeletes = 4;

// The segment's delete bitmap with `rows` added (rows at or past its end ignored) and its set bits.
std::pair<std::vector<std::uint8_t>, std::uint64_t> write_work_union_bitmap(const segment::SegmentReader& reader,
                                                                           std::span<const std::uint64_t> rows) {
    const std::uint64_t n = reader.total_rows();
    // One bit per row, rounded up to whole bytes: 10 rows need (10 + 7) / 8 = 2 bytes.
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>((n + 7) / 8), 0);
    const std::vector<std::uint8_t>& current = reader.delete_bitmap();
    // The stored bitmap may be shorter than the row count asks for, so the copy takes the smaller
    // size and the remaining bytes stay zero, meaning not deleted.
    std::copy_n(current.begin(), std::min(current.size(), bitmap.size()), bitmap.begin());
    for (std::uint64_t r : rows) {
        // Stopping instead of skipping relies on the positions being in ascending order; with
        // unsorted input, valid rows after a too-large one would be lost.
        if (r >= n) break;
        // Row 10 lands in byte 1, bit 2, so the mask is 4. Setting a bit that is already set
        // changes nothing.
        bitmap[static_cast<std::size_t>(r / 8)] |= static_cast<std::uint8_t>(1u << (r % 8));
    }
    // Counted from the merged bitmap rather than added up, so a row deleted earlier and again by
    // this statement counts once.
    std::uint64_t set = 0;
    for (std::uint8_t b : bitmap) set += static_cast<std::uint64_t>(std::popcount(b));
    return {std::move(bitmap), set};
}

}  // namespace

// ---- COMMIT of deferred DML

namespace {

// Since this does not return, the defaults below that have a result type need no return statement.
[[noreturn]] void not_served(std::string_view call) {
    throw InternalFault(fmt::format("write work called {}, which its caller does not serve", call));
}

}  // namespace

void WriteWorkNeighbours::apply_deferred_delete(memtable::Memtable&, const memtable::RowPositions&,
                                                StatementJournal) {
    not_served("apply_deferred_delete");
}
void WriteWorkNeighbours::apply_segment_deletes(const fs::path&, std::span<const std::uint8_t>, std::uint64_t,
                                                StatementJournal) {
    not_served("apply_segment_deletes");
}
void WriteWorkNeighbours::hot_store_invalidate(std::string_view, std::string_view) {
    not_served("hot_store_invalidate");
}
void WriteWorkNeighbours::engine_invalidate_hot_store(std::string_view, std::string_view) {
    not_served("engine_invalidate_hot_store");
}
void WriteWorkNeighbours::record_deleted_rows(std::string_view, std::string_view, std::uint64_t, bool) {
    not_served("record_deleted_rows");
}
void WriteWorkNeighbours::flush_table(std::string_view, std::string_view) { not_served("flush_table"); }
// The one default that does nothing instead of throwing: a caller without claimed flushes to wait
// for can leave it as it is.
void WriteWorkNeighbours::wait_claimed_flushes(std::string_view, std::string_view) {}
std::vector<std::uint64_t> WriteWorkNeighbours::validate_index_columns(std::span<const types::ColumnDef>,
                                                                       std::span<const std::string>) {
    not_served("validate_index_columns");
}
void WriteWorkNeighbours::build_for_segment_rewrite(const dml_insert::UniqueKeySpec&, const fs::path&,
                                                    std::span<const memtable::MemtablePtr>) {
    not_served("build_for_segment_rewrite");
}
void WriteWorkNeighbours::build_for_rebuild_statement(std::string_view, std::string_view, std::string_view,
                                                      std::span<const std::string>, std::span<const std::uint64_t>) {
    not_served("build_for_rebuild_statement");
}
void WriteWorkNeighbours::build_unique_index(std::string_view, std::string_view, std::string_view,
                                             std::span<const std::string>, optimize::IndexBuild&) {
    not_served("build_unique_index");
}
void WriteWorkNeighbours::evict_table_states(std::string_view, std::string_view) { not_served("evict_table_states"); }
std::vector<std::uint32_t> WriteWorkNeighbours::capture_row_images(const memtable::Memtable&, const types::RecordBatch&,
                                                                   const types::RecordBatch&) {
    not_served("capture_row_images");
}

namespace txn_dml {

// Must run with the mutation locks of the table or of the affected partitions held;
// commit_deferred_in_section sees to that. Memtable deletes come first, then segment deletes, and
// the change events and counters follow once both have succeeded.
void commit_table_deferred_mutations(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                     memtable::MemtableStore& store, memtable::TxnTableEntry& record,
                                     StatementJournal journal, DeferredCommitOutputs& out) {
    const std::string db = record.database;
    const std::string table = record.table;
    // A flush that claimed before the locks may still append to a segment whose rows this COMMIT deletes,
    // take a sealed one up again or be sealing it: its bitmap is read and written only after that.
    neighbours.wait_claimed_flushes(db, table);
    // Each piece leaves the entry once applied: a COMMIT that fails further on puts back only what is still
    // to do, and its retry never applies memtable positions again that now hold other rows.
    std::vector<memtable::MemtablePtr> live;
    while (!record.memtable_deletes.empty()) {
        const memtable::MemtableDeferredDelete& entry = record.memtable_deletes.front();
        memtable::MemtablePtr target = entry.memtable;
        // An entry without a memtable pointer is looked up by id among the table's memtables. That
        // list is fetched on first need and reused for later entries.
        if (!target) {
            if (live.empty()) live = store.table_memtables(db, table);
            const auto it = std::find_if(live.begin(), live.end(),
                                         [&](const memtable::MemtablePtr& m) { return m->id() == entry.id; });
            // Going on without the memtable would silently drop its deletes, so the COMMIT fails
            // and the entry stays in the record.
            if (it == live.end()) throw DbError::internal("deferred-DELETE memtable lost its batch before COMMIT");
            target = *it;
        }
        // An entry may come without positions; the neighbour is then called with an empty set
        // instead of a null reference.
        static const memtable::RowPositions kNoPositions;
        neighbours.apply_deferred_delete(*target, entry.positions ? *entry.positions : kNoPositions, journal);
        out.memtables.push_back(ChangedMemtable{db, table, target->id()});
        // The entry reference dangles after this erase. The code above therefore works through its
        // own copy of the memtable pointer.
        record.memtable_deletes.erase(record.memtable_deletes.begin());
    }
    // A file a flush took up again before the table was pinned is sealed first: an active writer takes no
    // delete bitmap.
    for (const memtable::SegmentDeferredDelete& entry : record.segment_deletes) {
        if (!manager.is_active_segment_path(entry.segment_path)) continue;
        // The seal call wants a partition key and the entry has just a path, so the key is read
        // back from the file name.
        const std::string name = entry.segment_path.filename().string();
        (void)manager.seal_active_segments_matching(
            db, table, segment::file_names::partition_key_from_file_name(name).value_or(""));
    }
    // Each segment's rewrite is journaled on its own and mostly waits for its syncs: many are rewritten side
    // by side, every one attempted; the first failure in list order is the answer.
    struct SegmentOutcome {
        // Exactly one of the three fields is set when apply_segment returns.
        std::optional<AppliedSegmentDelete> applied;
        std::optional<DbError> error;
        std::exception_ptr fault;  // anything else, rethrown as it is
    };
    // Catches every exception and returns it as data, so a failing segment does not keep the
    // others from being attempted on the pool, and the choice of which error to report is left to
    // the loop below.
    const auto apply_segment = [&](std::size_t i) {
        SegmentOutcome outcome;
        const memtable::SegmentDeferredDelete& entry = record.segment_deletes[i];
        try {
            std::pair<std::vector<std::uint8_t>, std::uint64_t> merged;
            {
                // The inner block ends the reader's life before the segment's deletes are written.
                const segment::SegmentReader reader = manager.open_segment_reader(entry.segment_path);
                merged = write_work_union_bitmap(reader, entry.positions);
            }
            neighbours.apply_segment_deletes(entry.segment_path, merged.first, merged.second, journal);
            // The bitmap is moved out here, so this has to stay after the call that writes it.
            outcome.applied = AppliedSegmentDelete{db, table, entry.segment_path, std::move(merged.first), merged.second};
        } catch (const DbError& e) {
            outcome.error = e;
        } catch (...) {
            outcome.fault = std::current_exception();
        }
        return outcome;
    };
    std::vector<SegmentOutcome> outcomes;
    if (record.segment_deletes.size() < kParallelSegmentDeletes) {
        for (std::size_t i = 0; i < record.segment_deletes.size(); ++i) {
            // The serial path stops at the first failure, which leaves outcomes shorter than the
            // list; the loop below treats the missing slots as not attempted.
            outcomes.push_back(apply_segment(i));
            if (!outcomes.back().applied) break;
        }
    } else {
        outcomes = common::exec_pool::map(record.segment_deletes.size(), apply_segment);
    }
    std::vector<memtable::SegmentDeferredDelete> still_to_do;
    // Points into outcomes, which must not grow from here on. With three segments where the second
    // fails, outcomes has two slots: the first goes to out, the second and third go to
    // still_to_do, and the second one's error is thrown. With five in parallel where indexes 1 and
    // 3 fail, those two stay and the error of index 1 is thrown.
    const SegmentOutcome* failed = nullptr;
    for (std::size_t i = 0; i < record.segment_deletes.size(); ++i) {
        if (i < outcomes.size() && outcomes[i].applied) {
            out.segments.push_back(std::move(*outcomes[i].applied));
            continue;
        }
        if (!failed && i < outcomes.size()) failed = &outcomes[i];
        still_to_do.push_back(std::move(record.segment_deletes[i]));
    }
    // Stored before the throw below, so the record already lists just the remaining segments when
    // the caller sees the error.
    record.segment_deletes = std::move(still_to_do);
    if (failed) {
        // Rethrown with its own type, because the enclosing section releases its locks clean for a
        // DbError and poisoned for anything else.
        if (failed->fault) std::rethrow_exception(failed->fault);
        throw *failed->error;
    }
    // The batches are moved into out rather than sent here, so publishing is left to whoever reads
    // out. Without a hub, or when nobody wants this table's changes, they are simply dropped
    // below.
    if (const std::shared_ptr<storage::pubsub::ChangeSink> hub = manager.pubsub_hub(); hub && hub->wants_changes(db, table)) {
        using storage::pubsub::ChangeKind;
        const auto hold = [&](ChangeKind kind, std::vector<types::RecordBatch>& batches) {
            for (types::RecordBatch& b : batches) {
                out.changes.push_back({db, table, kind, std::make_shared<const types::RecordBatch>(std::move(b))});
            }
        };
        hold(ChangeKind::Deleted, record.delete_events);
        hold(ChangeKind::Updated, record.update_events);
    }
    // Withdrawn as held (or unwanted): a retried COMMIT never sends them twice.
    record.delete_events.clear();
    record.update_events.clear();
    neighbours.hot_store_invalidate(db, table);
    store.clear_table_marks(db, table);
    if (record.deleted_rows != 0) {
        neighbours.record_deleted_rows(db, table, record.deleted_rows, /*throttled=*/true);
        // Set to zero after the count is handed over, so running the same record again does not
        // report these rows twice.
        record.deleted_rows = 0;
    }
}

void commit_deferred_in_section(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                memtable::MemtableStore& store, memtable::TxnTableEntry& record,
                                StatementJournal journal, DeferredCommitOutputs& out) {
    const auto work = [&] { commit_table_deferred_mutations(manager, neighbours, store, record, journal, out); };
    // An empty list must take the table-wide path: with_partitions_locked runs its body without
    // any lock when it gets no keys.
    if (!record.partitions || record.partitions->empty()) {
        manager.with_table_mutation_lock(record.database, record.table, work);
    } else {
        // The key list is passed as a copy, so the record keeps its own for a retry.
        manager.with_partitions_locked(record.database, record.table, *record.partitions, work);
    }
}

}  // namespace txn_dml

// ---- unique-index rebuilds

namespace optimize {

void index_rebuild_closure(WriteWorkNeighbours& neighbours, const fs::path& data_dir, std::string_view database,
                           std::string_view table, const catalog::schema::TableMeta& meta,
                           std::span<const types::ColumnDef> schema, std::span<const memtable::MemtablePtr> memtables) {
    const std::vector<dml_insert::UniqueKeySpec> specs = dml_insert::collect_primary_location_keys(meta, schema);
    // A table without such keys has nothing to rebuild, so its states are not evicted either.
    if (specs.empty()) return;
    const fs::path table_dir = data_dir / fs::path(std::string(database)) / fs::path(std::string(table));
    for (const dml_insert::UniqueKeySpec& spec : specs) neighbours.build_for_segment_rewrite(spec, table_dir, memtables);
    neighbours.evict_table_states(database, table);
}

}  // namespace optimize

namespace write {

// A file under the same path counts as changed when either its inode or its data end differs,
// which covers both a replaced file and one that has grown.
OutputIdentity output_identity(const segment::SegmentReader& reader) {
    return OutputIdentity{reader.inode(), reader.data_end()};
}

// True when every compaction output is still in the sealed list and has the identity recorded for
// it. One missing or changed file gives false; an empty set of outputs gives true.
bool load_segments_locked(SegmentManager& manager, const CompactionOutputs& outputs,
                          std::span<const fs::path> sealed) {
    for (const auto& [text, identity] : outputs) {
        const auto listed = std::find_if(sealed.begin(), sealed.end(),
                                         [&](const fs::path& p) { return path_text::of(p) == text; });
        if (listed == sealed.end()) return false;
        if (output_identity(*manager.cached_segment_reader(*listed)) != identity) return false;
    }
    return true;
}

}  // namespace write

// ---- bodies of table-wide sections

namespace compactor {

write_bodies::SegmentGroups group_segments_by_partition(std::vector<fs::path> paths) {
    // The ordered map fixes the group order: files without a partition key come first, since an
    // empty optional sorts before any string, then the keys ascending. Files of partitions b, a,
    // none, a give the groups none, a with two files, and b. Within a group the input order is
    // kept.
    std::map<std::optional<std::string>, std::vector<fs::path>> groups;
    for (fs::path& p : paths) {
        std::optional<std::string> key;
        if (p.has_filename())
            key = storage::segment::file_names::partition_key_from_file_name(path_text::of(p.filename()));
        groups[std::move(key)].push_back(std::move(p));
    }
    write_bodies::SegmentGroups out;
    out.reserve(groups.size());
    for (auto& [key, list] : groups) out.emplace_back(key, std::move(list));
    return out;
}

}  // namespace compactor

namespace write_bodies {

// Checks that can refuse come first, then the flush and the seals that get rid of the old layout,
// and alter_table runs last. An exception on the way therefore leaves the column layout as it was.
void alter_column_layout(SegmentManager& manager, WriteWorkNeighbours& neighbours, memtable::MemtableStore& store,
                         std::string_view database, std::string_view table,
                         const std::function<void(bool register_with_store)>& alter_table) {
    const std::string db(database);
    const std::string name(table);
    bool held = false;
    // Two signs of an open transaction count: a memtable it owns, or a pin on the table. The pin
    // is looked up when no owned memtable was found.
    for (const memtable::MemtablePtr& m : store.table_memtables(db, name)) held = held || m->owner_txn() != 0;
    if (!held) {
        held = manager.ctx().txn_mutations().is_table_pinned(database, table);
    }
    if (held) {
        throw DbError::sql(fmt::format(
            "cannot ALTER the column layout of '{}.{}' while a transaction has written to it; commit or rollback first",
            database, table));
    }
    neighbours.flush_table(database, table);
    // A flush holds back a memtable whose statement guard still stands (a COMMIT's deferred DELETE, a
    // REPLACE): kept, its tail of the old layout would be set aside at the next start.
    for (const memtable::MemtablePtr& m : store.table_memtables(db, name)) {
        // Checked after the flush, so rows still in a live memtable are ones the flush did not
        // write out. Empty memtables do not stand in the way.
        if (m->is_live() && m->row_count() > 0) {
            throw DbError::resource_busy(fmt::format(
                "cannot ALTER the column layout of '{}.{}' while rows of it wait in memory for a statement that "
                "changes several memtables; retry after it ends",
                database, table));
        }
    }
    // An active segment keeps the columns it was opened with: rows of the new layout start files of their
    // own, or the next flush would find a writer of the old one.
    for (const std::string& key : manager.active_segment_list(database, table)) {
        (void)manager.seal_active_segments_matching(database, table, key);
    }
    // Placed after the last check that can refuse, so a rejected ALTER leaves the hot store alone.
    neighbours.engine_invalidate_hot_store(database, table);
    alter_table(true);
}

void rebuild_unique_indexes(WriteWorkNeighbours& neighbours, std::string_view database, std::string_view table,
                            std::span<const UniqueIndexDef> indexes, std::optional<std::string_view> requested,
                            std::span<const types::ColumnDef> columns, std::uint64_t& rebuilt) {
    for (const UniqueIndexDef& def : indexes) {
        // Names are compared without regard to ASCII case. When no index has the requested name,
        // nothing is built and rebuilt keeps its value, which lets the caller notice.
        if (requested && !common::ascii_iequals(def.name, *requested)) continue;
        const std::vector<std::uint64_t> positions = neighbours.validate_index_columns(columns, def.columns);
        neighbours.build_for_rebuild_statement(database, table, def.name, def.columns, positions);
        // Counted after the build has returned. As the counter belongs to the caller, it still
        // shows how many indexes were done if a later one throws.
        ++rebuilt;
    }
}

SegmentGroups group_table_segments(SegmentManager& manager, std::string_view database, std::string_view table,
                                   const fs::path& table_dir, std::string_view cluster_key, bool sort_by_cluster_key) {
    std::vector<fs::path> sealed = manager.list_sealed_segments(database, table, table_dir);
    if (sealed.empty()) return {};
    const std::size_t count = sealed.size();
    // The cluster key and the sort flag are just logged here; the grouping does not depend on
    // them.
    log::info(kWriteWorkTarget, "starting table optimization",
              {{"db", database},
               {"table", table},
               {"cluster_key", cluster_key},
               {"sort_by_cluster_key", sort_by_cluster_key},
               {"segments", count}});
    return compactor::group_segments_by_partition(std::move(sealed));
}

// Returns the ids of committed memtables in which the incoming keys hit some rows, but fewer than
// a quarter. Nothing is flushed or changed here; the caller acts on the set.
MemtableIdSet select_replace_checkpoint(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                        std::string_view database, std::string_view table, ReplaceProfile& profile,
                                        std::span<const memtable::MemtablePtr> candidates,
                                        const types::RecordBatch& key_rows) {
    profile.log_phase_start("checkpoint_probe");
    if (manager.ctx().txn_mutations().is_table_pinned(database, table)) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' is pinned by an open transaction; retry after it commits or rolls back", database, table));
    }
    MemtableIdSet selected;
    for (const memtable::MemtablePtr& m : candidates) {
        // Asked before each candidate, because reading a memtable and matching its keys can take
        // long and a cancelled query should stop between two of them.
        common::query_cancel::check_current();
        const memtable::MemtableState state = m->state();
        if (state == memtable::MemtableState::Flushing || state == memtable::MemtableState::Flushed ||
            state == memtable::MemtableState::Retired) {
            continue;
        }
        // Rows owned by a transaction or not yet committed are left out, and so are small
        // memtables: 4095 rows are skipped, 4096 are considered.
        if (m->owner_txn() != 0 || m->visibility().kind != memtable::MemtableVisibility::Kind::Committed ||
            m->row_count() < kCheckpointMinRows) {
            continue;
        }
        const memtable::Memtable::BatchPtr data = m->shared_data(manager.ctx());
        // Missing data is an error and not a skip, since the choice would otherwise be made
        // without looking at this memtable.
        if (!data) {
            throw DbError::storage(
                fmt::format("cannot read memtable {} for REPLACE checkpoint", platform::uuid_text(m->id())));
        }
        const std::vector<std::uint32_t> matched = neighbours.capture_row_images(*m, *data, key_rows);
        // Multiplying in 64 bits avoids both rounding and overflow. For 4096 rows, 1023 matches
        // pass (4092 < 4096) and 1024 do not.
        if (!matched.empty() && 4 * static_cast<std::uint64_t>(matched.size()) < data->num_rows()) {
            selected.insert(m->id());
        }
    }
    return selected;
}

void finish_index_rebuild_after_compaction(SegmentManager& manager, WriteWorkNeighbours& neighbours,
                                           memtable::MemtableStore& store, CompactionRebuild& job) {
    const std::vector<fs::path> sealed = manager.list_sealed_segments(job.database, job.table, job.table_dir);
    const bool intact = write::load_segments_locked(manager, job.outputs, sealed);
    // The prepared builds are usable only if the outputs are untouched and no flush has moved the
    // epoch since the job recorded it. Otherwise they are dropped and the indexes are rebuilt from
    // the current segments and memtables.
    if (!intact || manager.flush_epoch(job.database, job.table) != job.flush_epoch) {
        job.builds.clear();
        const std::vector<memtable::MemtablePtr> live = store.table_memtables(job.database, job.table);
        optimize::index_rebuild_closure(neighbours, job.data_dir, job.database, job.table, *job.meta, job.schema, live);
        return;
    }
    std::vector<fs::path> other_sealed;
    std::unordered_set<std::string> sealed_texts;
    for (const fs::path& p : sealed) {
        std::string text = path_text::of(p);
        // Outputs are left out of the later scans, which relies on the prepared builds already
        // holding their keys.
        if (!job.outputs.contains(text)) other_sealed.push_back(p);
        sealed_texts.insert(std::move(text));
    }
    std::vector<fs::path> unsealed;
    // Whatever the directory listing has beyond the sealed list is scanned as unsealed. With A, B
    // and C sealed, C an output and D also on disk, other_sealed is A and B, and unsealed is D.
    for (const fs::path& p : segment::snapshot::list_segments(manager.ctx(), job.table_dir)) {
        if (!sealed_texts.contains(path_text::of(p))) unsealed.push_back(p);
    }
    const std::vector<memtable::MemtablePtr> live = store.table_memtables(job.database, job.table);
    while (!job.builds.empty()) {
        // Moved out and popped before use, so the resources of one build are freed at the end of
        // its round instead of piling up until the last. The builds are handled from back to
        // front.
        UniqueIndexBuild b = std::move(job.builds.back());
        job.builds.pop_back();
        optimize::IndexBuild& build = *b.build;
        // Holds a reference to the build owned by b, so it must not outlive this round of the
        // loop.
        const KeyCallback push = [&build](index::stream_build::KeyEntry&& entry) {
            optimize::push_index_entry_callback(build, std::move(entry));
        };
        const index::constraints::ScanKeys keys = index::constraints::ScanKeys::of_positions(job.schema, b.positions);
        // One sink serves all three scans, so keys from the other sealed segments, the unsealed
        // ones and the memtables end up in the same build before the index is written.
        index::constraints::EntryKeysSink sink(push);
        index::constraints::validate_keys_by_scan(manager, other_sealed, keys, sink);
        index::constraints::validate_keys_by_scan(manager, unsealed, keys, sink);
        index::constraints::validate_keys_in_memtables(manager, live, keys, sink);
        neighbours.build_unique_index(job.database, job.table, b.name, b.columns, build);
    }
}

}  // namespace write_bodies

}  // namespace korvel::storage::segment_manager
