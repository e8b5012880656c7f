/*
 * Supplies the helpers that the steps of a compaction share, from claiming the inputs to sealing a
 * file of reordered rows. A claim on inputs lasts as long as its handle, and temporary files are
 * likewise owned by a set that deletes them when dropped. Row sizes are estimated both by range
 * and by a per-row estimator; the two use the same formulas and must be changed together. The
 * ordered writer cuts a permutation of rows into row-group parts, gathers them on the pool and
 * passes them to a write-behind helper, which has to finish before the seal.
 */
#include "storage/compaction/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "storage/compaction/write_behind.h"
#include "storage/segment/context.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_views.h"

namespace korvel::storage::compaction {

namespace log = common::log;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;

namespace {
constexpr std::string_view kCompactionRecordsTarget = "korvel::storage::compaction::clustered";
}  // namespace

// Each counter saturates, so a sum past the 64-bit range stays at the maximum instead of wrapping
// to a small number. No lock is taken here; add_stats calls this with stats_mu_ held.
CompactionStats& CompactionStats::operator+=(const CompactionStats& o) {
    segments_read = base::saturating_add(segments_read, o.segments_read);
    segments_written = base::saturating_add(segments_written, o.segments_written);
    rows_written = base::saturating_add(rows_written, o.rows_written);
    rows_dropped = base::saturating_add(rows_dropped, o.rows_dropped);
    rows_dropped_ttl = base::saturating_add(rows_dropped_ttl, o.rows_dropped_ttl);
    return *this;
}

CompactionContext::CompactionContext(fs::path data_dir, std::shared_ptr<segment_manager::SegmentManager> manager)
    : data_dir_(std::move(data_dir)), manager_(std::move(manager)) {}

// Returns a copy made under the mutex, so the counters belong to one moment. The stored values
// stay as they are; reset_stats is what zeroes them.
CompactionStats CompactionContext::take_stats() const {
    std::lock_guard lock(stats_mu_);
    return stats_;
}

void CompactionContext::reset_stats() {
    std::lock_guard lock(stats_mu_);
    stats_ = {};
}

void CompactionContext::add_stats(const CompactionStats& s) {
    std::lock_guard lock(stats_mu_);
    stats_ += s;
}

TempFileSet& TempFileSet::operator=(TempFileSet&& o) noexcept {
    if (this != &o) {
        // Files this set already owes go first, because overwriting paths_ would leave them on
        // disk without an owner. This also has to precede the change of manager_, since discard
        // reaches the files through the old manager's file layer.
        discard();
        manager_ = std::move(o.manager_);
        paths_ = std::move(o.paths_);
        // A moved-from vector is guaranteed to be valid, not empty. Clearing it keeps the source's
        // destructor from deleting files that now belong to this set.
        o.paths_.clear();
    }
    return *this;
}

void TempFileSet::discard() noexcept {
    if (paths_.empty()) return;
    // A set without a manager has no layer of its own to fail through: the plain one.
    const platform::FileLayer files = manager_ ? manager_->ctx().files() : platform::FileLayer();
    for (const fs::path& p : paths_) {
        files.try_unlink(p);
        // An exception escaping a noexcept function ends the process, so one from building or
        // removing the sidecar is swallowed here, per file, and the loop goes on to the next path.
        try {
            files.try_unlink(segment::meta::sidecar_path(p));
        } catch (...) {
        }
    }
    paths_.clear();
}

std::string partition_label(const std::optional<std::string>& key, std::string_view absent) {
    return key ? *key : std::string(absent);
}

void throw_budget(std::string_view what, std::uint64_t need, std::uint64_t budget) {
    throw DbError::resource_busy(
        fmt::format("compaction {} needs {} bytes, exceeding its {} byte budget", what, need, budget));
}

namespace compactor {

// Claims the inputs together or not at all: a single busy path returns an empty handle before
// anything is registered. An empty handle is therefore an ordinary answer that the caller has to
// test for.
std::shared_ptr<const void> register_inputs(segment_manager::SegmentManager& manager, std::string_view db,
                                            std::string_view table, std::vector<fs::path> inputs) {
    auto state = manager.table_state(segment_manager::SegmentManager::table_key(db, table));
    {
        // Under the writer map, where a flush resumes a small segment only while it is no input: either the
        // writer came first and the segment is left to it, or the registration did and the flush takes
        // another file. An input rewritten while a writer appends to it loses the appended rows, and the
        // flush's intent, met by the old file, lets their tails go.
        segment_manager::TableState::LockedWriters w = state->lock_active_writers();
        segment_manager::PathSet busy = state->inflight_seal_paths();
        for (const auto& [key, writer] : w.writers) {
            if (writer) busy.insert(writer->path());
        }
        for (const segment_manager::TableState::FailedSeal& f : state->failed_seals(w)) {
            if (f.writer) busy.insert(f.writer->path());
        }
        if (std::any_of(inputs.begin(), inputs.end(), [&](const fs::path& p) { return busy.contains(p); })) {
            return nullptr;
        }
        // Still within the scope of w, so the check above and the registration are one step as
        // seen by whoever takes the writer map.
        state->begin_compaction_inputs(inputs);
    }
    struct Registration {
        std::shared_ptr<segment_manager::TableState> state;
        std::vector<fs::path> inputs;
        ~Registration() {
            if (state) state->end_compaction_inputs(inputs);
        }
    };
    // The shared_ptr<const void> handed out keeps Registration's deleter, so dropping the last
    // copy runs the destructor and ends the claim. Registration shares ownership of the table
    // state, which therefore lives at least as long as the claim.
    auto r = std::make_shared<Registration>();
    r->state = std::move(state);
    r->inputs = std::move(inputs);
    return r;
}

// The length comes from the file system, the row counts from the manager's cached reader. A failed
// stat, an absent reader and a DbError all give nullopt; an exception of another type passes
// through to the caller.
std::optional<InputFingerprint> segment_fingerprint(segment_manager::SegmentManager& manager,
                                                    const fs::path& segment) {
    auto st = manager.ctx().files().stat(segment);
    if (!st) return std::nullopt;
    try {
        auto reader = manager.cached_segment_reader(segment);
        if (!reader) return std::nullopt;
        return InputFingerprint{st->size, reader->total_rows(), reader->deleted_count()};
    } catch (const DbError&) {
        return std::nullopt;
    }
}

}  // namespace compactor

namespace runs {

namespace {

// For the integer types the figure is twice the width plus 2: Int8 gives 4, Int16 gives 6, Int32
// gives 10. A type not listed, Int64 among them, falls to 18.
std::uint64_t fixed_estimate(DataType t) {
    switch (t) {
        case DataType::Bool:
        case DataType::Int8:
        case DataType::UInt8: return 4;
        case DataType::Int16:
        case DataType::UInt16: return 6;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
        case DataType::Date: return 10;
        default: return 18;
    }
}

// Bytes of rows [start, end) of one column.
std::uint64_t column_range_bytes(const ColumnArray& c, std::size_t start, std::size_t end) {
    const std::uint64_t n = end - start;
    const DataType t = c.data_type();
    // Offsets are running totals, so the length of a whole range is one subtraction and no row is
    // visited. Three VARCHAR rows holding 10 bytes together give 2 x 10 + 16 x 3 = 68; one VECTOR
    // row of 3 elements gives 8 x 3 + 48 = 72.
    if (c.form() == types::ColumnForm::Plain) {
        if (const auto* v = c.get_if<types::VarCharArray>()) {
            const auto& off = v->data.offsets;
            return 2 * static_cast<std::uint64_t>(off[end] - off[start]) + 16 * n;
        }
        if (const auto* v = c.get_if<types::BlobArray>()) {
            const auto& off = v->data.offsets;
            return 2 * static_cast<std::uint64_t>(off[end] - off[start]) + 16 * n;
        }
        if (const auto* v = c.get_if<types::VectorArray>()) {
            return 8 * static_cast<std::uint64_t>(v->offsets[end] - v->offsets[start]) + 48 * n;
        }
        return fixed_estimate(t) * n;
    }
    // Rows are walked one by one because their lengths depend on the codes. A repeated entry is
    // charged each time it occurs: two rows sharing a 5-byte entry give 2 x (2 x 5 + 16) = 52.
    if (c.form() == types::ColumnForm::Dictionary) {
        const auto& d = c.stored<types::ViewBox<types::DictionaryVarChar>>().get();
        std::uint64_t total = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint32_t code = d.codes[i];
            if (code + 1 < d.dictionary.offsets.size()) {
                total += 2 * static_cast<std::uint64_t>(d.dictionary.offsets[code + 1] - d.dictionary.offsets[code]);
            }
            total += 16;
        }
        return total;
    }
    // A column in another form is charged by type alone, without looking at its cells.
    if (t == DataType::VarChar || t == DataType::Blob || t == DataType::Vector) return 194 * n;
    return fixed_estimate(t) * n;
}

}  // namespace

std::uint64_t estimated_row_bytes(const RecordBatch& batch, std::size_t row) {
    return estimated_range_bytes(batch, row, row + 1);
}

std::uint64_t estimated_range_bytes(const RecordBatch& batch, std::size_t start, std::size_t end) {
    std::uint64_t total = 0;
    // Must come before the per-column work, where end - start is unsigned and a reversed range
    // would become a huge row count.
    if (end <= start) return 0;
    for (const ColumnArray& c : batch.columns())
        total = base::saturating_add(total, column_range_bytes(c, start, end));
    return total;
}

// Sorts the columns by how their size is found, so that row() touches no fixed-width column again.
// The stored pointers lead into the batch's own offset vectors, so the batch has to outlive the
// estimator and keep its columns unchanged.
RowEstimator::RowEstimator(const RecordBatch& batch) : batch_(&batch) {
    const auto& cols = batch.columns();
    for (std::size_t c = 0; c < cols.size(); ++c) {
        const ColumnArray& col = cols[c];
        if (col.form() == types::ColumnForm::Plain) {
            if (const auto* v = col.get_if<types::VarCharArray>()) {
                offsets_.push_back(&v->data.offsets);
                continue;
            }
            if (const auto* v = col.get_if<types::BlobArray>()) {
                offsets_.push_back(&v->data.offsets);
                continue;
            }
            if (const auto* v = col.get_if<types::VectorArray>()) {
                vectors_.push_back(&v->offsets);
                continue;
            }
            fixed_ += fixed_estimate(col.data_type());
            continue;
        }
        if (col.form() == types::ColumnForm::Dictionary) {
            others_.push_back(c);
        } else {
            const DataType t = col.data_type();
            fixed_ += (t == DataType::VarChar || t == DataType::Blob || t == DataType::Vector) ? 194 : fixed_estimate(t);
        }
    }
}

// Gives the same figure as estimated_row_bytes for row i. With one plain Int32 column and a 5-byte
// VARCHAR cell that is 10 + (2 x 5 + 16) = 36.
std::uint64_t RowEstimator::row(std::size_t i) const {
    std::uint64_t total = fixed_;
    for (const auto* off : offsets_) total += 2 * static_cast<std::uint64_t>((*off)[i + 1] - (*off)[i]) + 16;
    for (const auto* off : vectors_) total += 8 * static_cast<std::uint64_t>((*off)[i + 1] - (*off)[i]) + 48;
    for (std::size_t c : others_)
        total = base::saturating_add(total, column_range_bytes(batch_->columns()[c], i, i + 1));
    return total;
}

}  // namespace runs

namespace clustered {

// The random uuid gives two attempts at the same target different names, and the file stays in the
// target's directory. A path without a file name uses segment.dat as the base.
fs::path compaction_tmp_path(const fs::path& final_path) {
    std::string name = final_path.has_filename() ? segment::path_text::of(final_path.filename()) : "segment.dat";
    return final_path.parent_path() /
           fmt::format("{}.{}.compact_tmp", name, platform::uuid_text(segment::new_random_uuid()));
}

void write_compacted_output(segment_manager::SegmentManager& manager, const OutputNames& names, const fs::path& path,
                            const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> plain_columns,
                            const RecordBatch& batch, std::span<const std::uint32_t> order,
                            std::uint64_t row_group_rows, int level, bool sync) {
    auto writer = segment::SegmentWriter::create(manager.ctx(), path, schema, row_group_rows, plain_columns, level);
    if (!sync) writer.set_sync_on_seal(false);
    // At least one row per group, since r is a divisor below. The progress interval is 16 groups,
    // 131072 rows for groups of 8192, and is capped instead of overflowing for a huge r.
    const std::uint64_t r = std::max<std::uint64_t>(row_group_rows, 1);
    const std::uint64_t interval = r > UINT64_MAX / 16 ? UINT64_MAX : 16 * r;
    const std::uint64_t total = order.size();
    std::uint64_t written = 0;
    const std::string full = fmt::format("{}.{}", names.db, names.table);
    // Row-group parts go to the writer a window at a time, so their groups are encoded in parallel, and
    // are taken (every part and column a pool task) while the window before is still being encoded.
    WriteBehind behind(writer);
    const std::size_t window = behind.window();
    const auto& cols = batch.columns();
    const std::size_t ncols = cols.size();
    while (written < total) {
        const std::uint64_t first = written;
        // Rounds the remaining rows up to whole parts, then limits them to the window. With 20000
        // rows left and r = 8192 this is 28191 / 8192 = 3 parts, the last one holding 3616 rows.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(window, (total - first + r - 1) / r));
        // One flat index covers part and column: with 3 columns, task 4 is part 1, column 1. The
        // results come back in that order, which the regrouping below relies on.
        std::vector<ColumnArray> taken = common::exec_pool::map(count * ncols, [&](std::size_t t) {
            const std::uint64_t at = first + (t / ncols) * r;
            return cols[t % ncols].take(order.subspan(at, std::min(r, total - at)));
        });
        std::vector<RecordBatch> parts;
        parts.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<ColumnArray> part;
            part.reserve(ncols);
            for (std::size_t c = 0; c < ncols; ++c) part.push_back(std::move(taken[k * ncols + c]));
            parts.push_back(RecordBatch::try_new(batch.schema_ptr(), std::move(part)));
        }
        behind.push(std::move(parts));
        for (std::size_t k = 0; k < count; ++k) {
            // Counts rows handed to the helper, which may still be encoding them. The event
            // appears where the count meets a multiple of the interval, so a shorter tail ends
            // without one.
            written += std::min(r, total - written);
            if (written % interval != 0) continue;
            const double pct = static_cast<double>(written) * 100.0 / static_cast<double>(total);
            log::info(kCompactionRecordsTarget, "compact write progress",
                      {{"db", names.db},
                       {"table", names.table},
                       {"table_full_name", full},
                       {"partition_key", names.partition},
                       {"rows_written", written},
                       {"total_rows", total},
                       {"progress_pct", pct}});
        }
    }
    // The helper works on the writer until finish returns, so the seal must not start earlier. An
    // empty order skips the loop and seals a segment to which no rows were pushed.
    behind.finish();
    std::move(writer).seal({}, 0);
}

}  // namespace clustered
}  // namespace korvel::storage::compaction
