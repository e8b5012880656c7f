// Stored rows a REPLACE removes and their undo. In segments: index candidates read back and checked, or
// every live segment read for the key sets no index answers, only key columns decoded and only row groups
// that may hold a key. Each changed segment's delete journal names the staged memtables: until their rows
// are durable, recovery puts the old bitmap back.

#include "storage/table_write/conflict_rows.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/store.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/write_helpers.h"
#include "storage/table_write/table_writer.h"
#include "types/compare_scalars.h"

namespace korvel::storage::table_write {

namespace fs = std::filesystem;

namespace {

namespace log = common::log;
using types::ScalarValue;

// A row beyond the bitmap's end reads as not deleted.
bool delete_bit(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row >> 3;
    return byte < bitmap.size() && ((bitmap[static_cast<std::size_t>(byte)] >> (row & 7)) & 1U) != 0;
}

void set_delete_bit(std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    bitmap[static_cast<std::size_t>(row >> 3)] |= static_cast<std::uint8_t>(1U << (row & 7));
}

constexpr std::string_view kSegmentConflictTarget = "korvel::sql::execution::dml_insert::replace";

// A scanned key set with what row-group pruning needs: its table columns and, per column, the lowest and
// highest key value.
struct ScannedKeySet {
    const ConflictKeySet* set = nullptr;
    std::vector<ScalarValue> low;
    std::vector<ScalarValue> high;
};

ScannedKeySet segment_conflict_bounds(const ConflictKeySet& set) {
    ScannedKeySet out{&set, {}, {}};
    for (const memtable::KeyTuple& key : set.keys) {
        if (out.low.empty()) {
            out.low = key;
            out.high = key;
            continue;
        }
        for (std::size_t c = 0; c < key.size() && c < out.low.size(); ++c) {
            if (types::compare_scalars(key[c], out.low[c], types::nulls_last) < 0) out.low[c] = key[c];
            if (types::compare_scalars(key[c], out.high[c], types::nulls_last) > 0) out.high[c] = key[c];
        }
    }
    return out;
}

// The group's statistics of a table column, none when the segment lacks the column or the group its entry.
const segment::ColumnStats* segment_conflict_stats(const segment::SegmentReader& reader,
                                                            const segment::RowGroupMeta& group,
                                                            std::span<const types::ColumnDef> columns,
                                                            std::uint64_t table_position) {
    if (table_position >= columns.size()) return nullptr;
    // Statistics are kept by the segment's own column order, which a later ALTER may have left behind.
    const std::optional<std::size_t> at =
        segment::catalog_view::find_in_segment(columns[table_position], reader.columns());
    if (!at || *at >= group.stats.size()) return nullptr;
    return &group.stats[*at];
}

// Whether the set may hold a key in the group, by the group's minimum and maximum per key column.
bool segment_conflict_may_hold(const ScannedKeySet& scanned, const segment::SegmentReader& reader,
                               const segment::RowGroupMeta& group, std::span<const types::ColumnDef> columns) {
    const ConflictKeySet& set = *scanned.set;
    if (set.keys.empty()) return false;
    std::vector<const segment::ColumnStats*> stats;
    stats.reserve(set.positions.size());
    for (std::uint64_t p : set.positions) stats.push_back(segment_conflict_stats(reader, group, columns, p));
    auto outside = [](const segment::ColumnStats* s, const ScalarValue& v) {
        if (!s || s->min.is_null() || v.is_null()) return false;
        return types::compare_scalars(v, s->min, types::nulls_last) < 0 ||
               (!s->max.is_null() && types::compare_scalars(v, s->max, types::nulls_last) > 0);
    };
    if (set.keys.size() <= kKeyByKeyPruneLimit) {
        for (const memtable::KeyTuple& key : set.keys) {
            bool excluded = false;
            for (std::size_t c = 0; c < key.size() && c < stats.size() && !excluded; ++c) {
                excluded = outside(stats[c], key[c]);
            }
            if (!excluded) return true;
        }
        return false;
    }
    for (std::size_t c = 0; c < stats.size() && c < scanned.low.size(); ++c) {
        const segment::ColumnStats* s = stats[c];
        if (!s || s->min.is_null() || s->max.is_null() || scanned.low[c].is_null() || scanned.high[c].is_null()) {
            continue;
        }
        if (types::compare_scalars(scanned.high[c], s->min, types::nulls_last) < 0 ||
            types::compare_scalars(s->max, scanned.low[c], types::nulls_last) < 0) {
            return false;
        }
    }
    return true;
}

// Old bitmaps back, the last changed segment first; the first error is kept, the rest still go back.
std::optional<DbError> segment_conflict_restore(const WriteStores& stores, std::string_view database,
                                                std::string_view table,
                                                std::span<const SegmentRestore> restores) {
    std::optional<DbError> first;
    const segment::StorageContext& ctx = stores.context;
    for (auto it = restores.rbegin(); it != restores.rend(); ++it) {
        try {
            // A fallback flush of a memtable being put back may have reopened the segment for appends.
            seal_if_active(stores.segments, database, table, it->segment_path);
            stores.segments.apply_segment_deletes(it->segment_path, it->old_bitmap, it->deleted_before,
                                                            std::nullopt);
        } catch (const DbError& e) {
            if (!first) first = e;
            continue;
        }
        segment::reader::remove_delete_journal(ctx, it->segment_path);
    }
    return first;
}

}  // namespace

bool row_has_replaced_key(std::span<const types::ColumnArray> columns, std::size_t row,
                          std::span<const ProjectedKeySet> key_sets) {
    thread_local memtable::KeyTuple tuple;
    for (const ProjectedKeySet& set : key_sets) {
        if (set.keys == nullptr || set.keys->empty()) continue;
        if (!set.int_keys.empty() && set.positions.size() == 1 && set.positions[0] < columns.size() &&
            columns[set.positions[0]].data_type() == types::DataType::Int64) {
            const types::ColumnArray& column = columns[set.positions[0]];
            if (row >= column.len()) continue;
            const std::optional<std::int64_t> v = column.int_at(row);
            if (v && std::binary_search(set.int_keys.begin(), set.int_keys.end(), *v)) return true;
            continue;
        }
        if (row_key_at(columns, row, set.positions, tuple) && set.keys->contains(tuple)) return true;
    }
    return false;
}

namespace {

// The key sets of one conflict delete over the columns it reads: those scanned in every segment, those that
// check an index's candidates, and the noted indexes, all as places among `projection`.
struct ConflictScanPlan {
    std::vector<ScannedKeySet> scanned;
    std::vector<std::uint64_t> projection;
    std::vector<RemovedKeyIndex> noted;
    std::vector<ProjectedKeySet> scan_sets;
    std::vector<ProjectedKeySet> verify_sets;
};

ConflictScanPlan plan_conflict_scan(const SegmentConflictInput& input) {
    ConflictScanPlan plan;
    std::unordered_map<std::uint64_t, std::size_t> place;
    const auto read_column = [&](std::uint64_t p) {
        const auto [it, added] = place.emplace(p, plan.projection.size());
        if (added) plan.projection.push_back(p);
        return it->second;
    };
    for (std::size_t i = 0; i < input.conflict_key_sets.size(); ++i) {
        const ConflictKeySet& set = input.conflict_key_sets[i];
        for (std::uint64_t p : set.positions) (void)read_column(p);
        if (i < input.needs_scan.size() && input.needs_scan[i]) plan.scanned.push_back(segment_conflict_bounds(set));
    }
    auto project = [&](const ConflictKeySet& set, const char* inconsistent) {
        ProjectedKeySet out{{}, &set.keys};
        for (std::uint64_t p : set.positions) {
            const auto it = place.find(p);
            if (it == place.end()) throw DbError::internal(inconsistent);
            out.positions.push_back(it->second);
        }
        const bool ints = set.positions.size() == 1 && std::all_of(set.keys.begin(), set.keys.end(), [](const auto& k) {
            return k.size() == 1 && !k[0].is_null() && k[0].data_type() == types::DataType::Int64;
        });
        if (ints) {
            out.int_keys.reserve(set.keys.size());
            for (const memtable::KeyTuple& k : set.keys) out.int_keys.push_back(k[0].as_i64());
            std::sort(out.int_keys.begin(), out.int_keys.end());
        }
        return out;
    };
    // The noted indexes read their key columns too, also those of an index no new row has a key of.
    plan.noted.reserve(input.key_indexes.size());
    for (const RemovedKeyIndex& k : input.key_indexes) {
        RemovedKeyIndex projected{k.name, {}};
        for (const std::size_t p : k.places) projected.places.push_back(read_column(p));
        plan.noted.push_back(std::move(projected));
    }
    for (const ScannedKeySet& k : plan.scanned) {
        plan.scan_sets.push_back(project(*k.set, "replace projection is inconsistent"));
    }
    for (const ConflictKeySet& set : input.conflict_key_sets) {
        plan.verify_sets.push_back(project(set, "replace verification projection is inconsistent"));
    }
    return plan;
}

// The rows the indexes name, by segment file name: the index's path text and a listing's may be spelt
// apart. `order` keeps the files in the order the locations first name them.
struct ConflictCandidates {
    struct Rows {
        fs::path path;
        std::unordered_set<std::uint64_t> rows;
    };
    std::unordered_map<std::string, Rows> by_name;
    std::vector<std::string> order;

    explicit ConflictCandidates(std::span<const index::RowLocation> locations) {
        for (const index::RowLocation& l : locations) {
            const fs::path path(l.segment_path);
            const std::string name = path.filename().string();
            auto [it, added] = by_name.try_emplace(name, Rows{path, {}});
            if (added) order.push_back(name);
            it->second.rows.insert(l.row);
        }
    }

    // The named rows of the segment, sorted, taken out of the candidates.
    std::vector<std::uint64_t> take(const fs::path& segment) {
        std::vector<std::uint64_t> rows;
        if (auto it = by_name.find(segment.filename().string()); it != by_name.end()) {
            rows.assign(it->second.rows.begin(), it->second.rows.end());
            by_name.erase(it);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// One segment's rows being marked: its bitmap as it grows and what each mark notes in the record.
struct SegmentMarks {
    const fs::path& segment;
    std::vector<std::uint8_t> bitmap;
    std::uint64_t count = 0;
};

// The rows of one row group to delete: with scanned sets every live row holding a key (named rows checked
// against every set), otherwise only the named rows, each read back and checked.
void mark_group_conflicts(const SegmentConflictInput& input, const ConflictScanPlan& plan,
                          const segment::SegmentReader& reader, std::size_t g,
                          std::span<const std::uint64_t> named, SegmentMarks& marks, RowDeleteRecord& record) {
    const std::uint64_t s = reader.row_group_starts()[g];
    const types::RecordBatch keys = reader.read_rows(g, input.columns, plan.projection);
    const std::span<const types::ColumnArray> cols = keys.columns();
    auto mark = [&](std::uint64_t r, std::size_t at) {
        set_delete_bit(marks.bitmap, r);
        record.replaced_segment_rows.push_back(ReplacedSegmentRow{marks.segment, r});
        ++marks.count;
        if (!plan.noted.empty()) note_removed_keys(record, plan.noted, cols, at);
    };
    if (plan.scanned.empty()) {
        for (const std::uint64_t r : named) {
            if (row_has_replaced_key(cols, static_cast<std::size_t>(r - s), plan.verify_sets)) {
                if (!delete_bit(marks.bitmap, r)) mark(r, static_cast<std::size_t>(r - s));
                continue;
            }
            log::warn(kSegmentConflictTarget, "skipping stale unique-index location during REPLACE conflict delete",
                      {{"db", std::string(input.database)},
                       {"table", std::string(input.table)},
                       {"segment", marks.segment.string()},
                       {"row_id", r}});
        }
        return;
    }
    auto next = named.begin();
    const std::uint64_t group_rows = std::min<std::uint64_t>(reader.row_group_rows(g), keys.num_rows());
    for (std::uint64_t i = 0; i < group_rows; ++i) {
        const std::uint64_t r = s + i;
        while (next != named.end() && *next < r) ++next;
        const bool is_named = next != named.end() && *next == r;
        if (delete_bit(marks.bitmap, r)) continue;
        if (row_has_replaced_key(cols, static_cast<std::size_t>(i), plan.scan_sets) ||
            (is_named && row_has_replaced_key(cols, static_cast<std::size_t>(i), plan.verify_sets))) {
            mark(r, static_cast<std::size_t>(i));
        }
    }
}

// The segment's conflicting rows marked deleted, its old bitmap kept in the record; nothing when none is.
void delete_in_segment(const WriteStores& stores, const SegmentConflictInput& input,
                       const ConflictScanPlan& plan, const fs::path& segment, std::vector<std::uint64_t> rows_named,
                       const std::optional<std::vector<segment::StatementJournalEntry>>& journal,
                       RowDeleteRecord& record) {
    // An active writer keeps its own footer and takes no bitmap: sealed first, at the same row numbers.
    seal_if_active(stores.segments, input.database, input.table, segment);
    segment_manager::SegmentManager& manager = stores.segments;
    const std::shared_ptr<const segment::SegmentReader> reader = manager.cached_segment_reader(segment);
    const std::uint64_t rows = reader->total_rows();
    const std::uint64_t deleted = reader->deleted_count();
    if (rows == 0 || deleted >= rows) return;
    const std::vector<std::uint8_t> old_bitmap = reader->delete_bitmap();
    SegmentMarks marks{segment, old_bitmap, 0};
    marks.bitmap.resize(static_cast<std::size_t>((rows + 7) / 8), 0);
    std::erase_if(rows_named, [&](std::uint64_t r) { return r >= rows; });

    const std::vector<std::uint64_t>& starts = reader->row_group_starts();
    for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
        const std::uint64_t s = starts[g];
        const auto lo = std::lower_bound(rows_named.begin(), rows_named.end(), s);
        const auto hi = std::lower_bound(lo, rows_named.end(), s + reader->row_group_rows(g));
        if (lo == hi) {
            if (plan.scanned.empty()) continue;
            const segment::RowGroupMeta& group = reader->row_group(g);
            const bool may_hold = std::any_of(plan.scanned.begin(), plan.scanned.end(), [&](const ScannedKeySet& k) {
                return segment_conflict_may_hold(k, *reader, group, input.columns);
            });
            if (!may_hold) continue;
        }
        mark_group_conflicts(input, plan, *reader, g, std::span<const std::uint64_t>(lo, hi), marks, record);
    }
    if (marks.count == 0) return;
    record.segment_restores.push_back(
        SegmentRestore{segment, old_bitmap, marks.bitmap, deleted, deleted + marks.count});
    manager.apply_segment_deletes(segment, marks.bitmap, deleted + marks.count, journal);
    record.rows_removed += marks.count;
}

}  // namespace

RowDeleteRecord delete_segment_conflicts(const WriteStores& stores, const SegmentConflictInput& input) {
    RowDeleteRecord record;
    if (input.conflict_key_sets.empty()) return record;
    const segment::StorageContext& ctx = stores.context;
    const fs::path table_dir = segment_manager::join_table_dir(stores.data_dir, input.database, input.table);
    try {
        if (!ctx.files().stat(table_dir)) return record;
    } catch (const DbError&) {
        return record;  // nothing there can be read, so nothing there is deleted
    }
    const ConflictScanPlan plan = plan_conflict_scan(input);
    ConflictCandidates candidates(input.locations);
    std::vector<fs::path> segments;
    if (!plan.scanned.empty()) {
        segments = segment::snapshot::list_segments(ctx, table_dir);
    } else {
        for (const std::string& name : candidates.order) segments.push_back(candidates.by_name.at(name).path);
    }
    std::optional<std::vector<segment::StatementJournalEntry>> journal(std::in_place);
    journal->reserve(input.staged.size());
    for (const StatementLeg& m : input.staged) journal->push_back({m.partition_key, m.memtable_id, m.required_rows});

    bool done = false;
    const ScopeExit undo([&] {
        if (!done) (void)segment_conflict_restore(stores, input.database, input.table, record.segment_restores);
    });
    for (const fs::path& segment : segments) {
        delete_in_segment(stores, input, plan, segment, candidates.take(segment), journal, record);
    }
    done = true;
    return record;
}

std::optional<DbError> restore_conflict_deletes(const WriteStores& stores,
                                                const batch_writer::HeldTableLocks& locks,
                                                const RowDeleteRecord& record) {
    const TableWriter writer(stores, locks);
    std::optional<DbError> first = writer.restore_memtable_rows(record);
    std::optional<DbError> segments =
        segment_conflict_restore(stores, locks.database(), locks.table(), record.segment_restores);
    return first ? first : segments;
}

std::vector<DbError> drop_committed_staged(const WriteStores& stores, std::string_view database,
                                           std::string_view table, std::span<const StatementLeg> staged) {
    std::vector<DbError> failed;
    std::vector<segment::MemtableId> committed;
    for (const memtable::MemtablePtr& m : stores.memtables.table_memtables(std::string(database), std::string(table))) {
        const bool is_staged = std::any_of(staged.begin(), staged.end(), [&](const StatementLeg& s) {
            return s.memtable_id == m->id();
        });
        if (is_staged) committed.push_back(m->id());
    }
    if (committed.empty()) return failed;
    try {
        // Appends of the commit still in flight land before the markers retire them.
        stores.batch_writer.drain_table_tail(database, table);
    } catch (const DbError&) {
        // A failed append wrote nothing a marker must cover.
    }
    stores.memtables.drop_memtable_data(committed);
    stores.memtables.prune();
    const fs::path table_dir = segment_manager::join_table_dir(stores.data_dir, database, table);
    for (const segment::MemtableId& id : committed) {
        try {
            durable_tail::api::write_clear_marker(stores.context, table_dir, id);
            durable_tail::api::announce_unshipped_rewrite(stores.context, table_dir, "staged insert rolled back");
        } catch (const DbError& e) {
            failed.push_back(e);
        }
    }
    return failed;
}

void settle_conflict_journals(const WriteStores& stores, std::string_view database, std::string_view table,
                              const RowDeleteRecord& record) {
    if (record.segment_restores.empty()) return;
    const segment::StorageContext& ctx = stores.context;
    const fs::path table_dir = segment_manager::join_table_dir(stores.data_dir, database, table);
    try {
        stores.segments.with_table_mutation_lock(database, table, [&] {
            for (const SegmentRestore& s : record.segment_restores) {
                try {
                    segment::reader::replay_delete_journal(ctx, table_dir, s.segment_path, s.new_bitmap,
                                                           s.deleted_after);
                } catch (const DbError&) {
                    // That journal stays for the next start to settle.
                }
            }
        });
    } catch (const DbError&) {
        // No section: every journal stays for the next start.
    }
}

void release_statement_guards(const WriteStores& stores, std::string_view database, std::string_view table,
                              const RowDeleteRecord& record) {
    const fs::path table_dir = segment_manager::join_table_dir(stores.data_dir, database, table);
    for (const MemtableRestore& m : record.memtable_restores) {
        durable_tail::sidecar::remove_statement_guards(stores.context, table_dir, m.memtable->id());
    }
}

}  // namespace korvel::storage::table_write
