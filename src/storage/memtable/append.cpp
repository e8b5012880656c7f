// Appending rows to a memtable and aligning a batch to a memtable's columns.

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <span>
#include <shared_mutex>
#include <type_traits>

#include "storage/memtable/memtable.h"
#include "base/ascii.h"
#include "base/scope_exit.h"
#include "storage/segment/catalog_view.h"
#include "types/plain_traits.h"

namespace korvel::storage::memtable {

namespace catalog_view = segment::catalog_view;

namespace {

// Batches up to this many rows are copied onto the last queued one, so a stream of small inserts leaves
// few queued batches; larger ones are queued as they are.
constexpr std::size_t kCopiedAppendRows = 256;
// A queued batch takes copied rows until it holds this many.
constexpr std::size_t kQueuedBatchRows = 16384;
// A sealed chunk of this many rows stays as it is. The smaller ones sealed after the last full one are
// merged into a full one once they hold as many rows, each row copied once; when they grow to
// `kMergedChunks` chunks first (tiny appends), the trailing run of one level becomes one chunk of the next.
// A snapshot of a memtable of R rows gathers over about R / kFullChunkRows + kMergedChunks chunks.
constexpr std::uint64_t kFullChunkRows = 32768;
constexpr std::size_t kMergedChunks = 32;

// The variable-width bytes of a column; 0 for fixed-width ones.
std::size_t append_var_bytes(const types::ColumnArray& column) {
    if (const auto* v = column.get_if<types::VarCharArray>()) return v->data.bytes.size();
    if (const auto* b = column.get_if<types::BlobArray>()) return b->data.bytes.size();
    return 0;
}

// The variable-width bytes of a column's plain form; 0 for other kinds.
std::size_t append_plain_var_bytes(const types::ColumnArray& column) {
    return append_var_bytes(column.materialized());
}

// Room for `rows` rows and `extra_bytes` more text (`extra_elements` vector elements), grown geometrically.
// The column kernels reserve exactly what one append needs, which for a batch taking batch after batch
// would copy its offsets every time. The column is plain.
void reserve_rows(types::ColumnArray& column, std::size_t rows, std::size_t extra_bytes, std::size_t extra_elements) {
    types::visit_column(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (types::kIsFixedArray<A>) {
                if (a.values.capacity() < rows) a.values.reserve(std::max(rows, a.values.capacity() * 2));
                a.nulls.reserve(std::max(rows, a.values.capacity()));
            } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                if (a.data.offsets.capacity() < rows + 1) {
                    a.data.offsets.reserve(std::max(rows + 1, a.data.offsets.capacity() * 2));
                }
                a.nulls.reserve(std::max(rows, a.data.offsets.capacity()));
                const std::size_t bytes = a.data.bytes.size() + extra_bytes;
                if (a.data.bytes.capacity() < bytes) a.data.bytes.reserve(std::max(bytes, a.data.bytes.capacity() * 2));
            } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                if (a.offsets.capacity() < rows + 1) a.offsets.reserve(std::max(rows + 1, a.offsets.capacity() * 2));
                a.nulls.reserve(std::max(rows, a.offsets.capacity()));
                const std::size_t elements = a.elements.size() + extra_elements;
                if (a.elements.capacity() < elements) a.elements.reserve(std::max(elements, a.elements.capacity() * 2));
            }
        },
        column);
}

// The vector elements of a column's plain form; 0 for other kinds.
std::size_t append_vector_elements(const types::ColumnArray& column) {
    const auto* v = column.materialized().get_if<types::VectorArray>();
    return v == nullptr || v->offsets.empty() ? 0 : v->offsets.back() - v->offsets.front();
}

// `into` followed by the rows of `more`, in order; `into` is owned by the caller, `more` is read only. All or
// nothing: every step that can fail (plain forms of views, the size limits, the reservations) runs while the
// columns can still go back as they were, and the appends then go into reserved room and allocate nothing.
// A memtable whose batch lost its columns would fail every read until restart.
void append_batches(types::RecordBatch& into, std::span<const types::RecordBatch* const> more) {
    const std::shared_ptr<const types::Schema> schema = into.schema_ptr();
    const std::size_t rows_before = into.num_rows();
    std::size_t rows = rows_before;
    for (const types::RecordBatch* b : more) rows += b->num_rows();
    std::vector<types::ColumnArray> grown = std::move(into).into_columns();
    bool prepared = false;
    // Plain forms and spare room change no row, so the columns go back unchanged.
    ScopeExit restore([&] {
        if (!prepared) into = types::RecordBatch::try_new_with_rows(schema, std::move(grown), rows_before);
    });
    for (std::size_t k = 0; k < grown.size(); ++k) {
        grown[k].make_plain();
        std::size_t bytes = 0;
        std::size_t elements = 0;
        for (const types::RecordBatch* b : more) {
            const types::ColumnArray& c = b->columns()[k];
            if (c.data_type() != grown[k].data_type()) throw DbError::internal("memtable append column type mismatch");
            // A view keeps the plain form it builds here, which the append below reads.
            bytes += append_plain_var_bytes(c);
            elements += append_vector_elements(c);
        }
        if (bytes > 0) types::VarData::check_growth(append_var_bytes(grown[k]), bytes);
        reserve_rows(grown[k], rows, bytes, elements);
    }
    prepared = true;
    for (const types::RecordBatch* b : more) {
        for (std::size_t k = 0; k < grown.size(); ++k) grown[k].extend(b->columns()[k]);
    }
    into = types::RecordBatch::try_new_with_rows(schema, std::move(grown), rows);
}

void append_batches(types::RecordBatch& into, std::span<const types::RecordBatch> more) {
    std::vector<const types::RecordBatch*> refs;
    refs.reserve(more.size());
    for (const types::RecordBatch& b : more) refs.push_back(&b);
    append_batches(into, refs);
}

// Each text column of the memtable must fit one `VarData` once the queue is folded, or a read that wants
// the rows as one column would fail: the append is refused first. Views are not expanded for the count;
// the fold checks their plain forms exactly.
void append_check_text_fits(std::span<const types::RecordBatch* const> held, const types::RecordBatch& more) {
    for (std::size_t k = 0; k < more.columns().size(); ++k) {
        const std::size_t added = append_var_bytes(more.columns()[k]);
        if (added == 0) continue;
        std::uint64_t current = 0;
        for (const types::RecordBatch* b : held) current += append_var_bytes(b->columns()[k]);
        types::VarData::check_growth(current, added);
    }
}

// An append or a fold that ran out of memory and left the memtable as it was: an error the caller's write
// section releases its locks on, where a fault would poison them.
[[noreturn]] void append_out_of_memory(std::size_t rows) {
    throw DbError::resource_busy(fmt::format("out of memory adding {} rows to a memtable", rows));
}

}  // namespace

bool needs_alignment(const types::Schema& batch_schema, std::span<const types::ColumnDef> target) {
    if (target.empty()) return false;
    if (batch_schema.columns.size() != target.size()) return true;
    for (std::size_t k = 0; k < target.size(); ++k) {
        const types::ColumnDef& have = batch_schema.columns[k];
        if (!common::ascii_iequals(have.name, target[k].name)) return true;
        // A column dropped and added again under its name is another column.
        if (have.column_id != 0 && target[k].column_id != 0 && have.column_id != target[k].column_id) return true;
    }
    return false;
}

types::RecordBatch align_batch_to_schema(const types::RecordBatch& source, std::span<const types::ColumnDef> target) {
    const std::span<const types::ColumnDef> from = source.schema().columns;
    std::vector<types::ColumnArray> columns;
    columns.reserve(target.size());
    for (const types::ColumnDef& t : target) {
        // The target's name first, then each of its former names, each against names and former names.
        if (std::optional<std::size_t> at = catalog_view::find_in_segment(t, from)) {
            columns.push_back(source.columns()[*at]);
        } else {
            columns.push_back(segment::reader::fill_missing_column(t, source.num_rows()));
        }
    }
    return types::RecordBatch::try_new_with_rows(
        std::make_shared<const types::Schema>(types::Schema{std::vector<types::ColumnDef>(target.begin(), target.end())}), std::move(columns),
        source.num_rows());
}

std::uint64_t Memtable::append(const StorageContext& ctx, types::RecordBatch batch) {
    const std::uint64_t n = batch.num_rows();
    if (n == 0) return 0;
    materialize_spilled(ctx);

    std::unique_lock lock(pending_mu_);
    try {
        append_locked(std::move(batch));
    } catch (const std::bad_alloc&) {
        append_out_of_memory(n);
    }
    row_count_.fetch_add(n, std::memory_order_acq_rel);
    return n;
}

void Memtable::append_locked(types::RecordBatch batch) {
    const std::uint64_t n = batch.num_rows();
    if (!open_ || (open_->num_rows() == 0 && sealed_.empty() && appended_.empty())) {
        set_rows_locked(std::make_shared<types::RecordBatch>(std::move(batch)));
        return;
    }
    const std::vector<types::ColumnArray>& mine =
        sealed_.empty() ? open_->columns() : sealed_.front().batch->columns();
    const std::vector<types::ColumnArray>& theirs = batch.columns();
    if (mine.size() != theirs.size()) {
        throw DbError::internal(
            fmt::format("memtable append column count mismatch: {} != {}", mine.size(), theirs.size()));
    }
    for (std::size_t k = 0; k < mine.size(); ++k) {
        if (mine[k].data_type() != theirs[k].data_type()) {
            throw DbError::internal("memtable append column type mismatch");
        }
    }
    {
        std::vector<const types::RecordBatch*> held;
        held.reserve(sealed_.size() + 1 + appended_.size());
        for (const Chunk& c : sealed_) held.push_back(c.batch.get());
        held.push_back(open_.get());
        for (const types::RecordBatch& b : appended_) held.push_back(&b);
        append_check_text_fits(held, batch);
    }
    // Queued batches are never shared, so the last one may grow in place.
    if (n <= kCopiedAppendRows && !appended_.empty() && appended_.back().num_rows() + n <= kQueuedBatchRows) {
        append_batches(appended_.back(), std::span<const types::RecordBatch>(&batch, 1));
    } else {
        appended_.push_back(std::move(batch));
    }
}

void Memtable::fold_appended_locked() const {
    if (appended_.empty()) return;
    if (!open_) throw InternalFault("memtable holds appended rows without a batch");
    // Its hold on the open chunk is no reader's: an open chunk only it shares may still grow in place.
    gathered_.reset();
    try {
        // A reader's snapshot never changes under it. Handles are copied only under this lock, so a count
        // of one cannot rise meanwhile; on failure the chunks and the queue are as they were.
        if (sole_owner(open_) && open_->num_rows() < kFullChunkRows) {
            append_batches(*open_, appended_);
        } else {
            // A shared or full open chunk is sealed as it stands (a full one would only be copied on
            // growth), and the first queued batch, never shared, starts the next one without a copy.
            auto next = std::make_shared<types::RecordBatch>(std::move(appended_.front()));
            bool started = false;
            ScopeExit put_back([&] {
                if (!started) appended_.front() = std::move(*next);
            });
            append_batches(*next, std::span<const types::RecordBatch>(appended_).subspan(1));
            if (open_->num_rows() != 0) {
                const std::uint64_t rows = open_->num_rows();
                sealed_.reserve(sealed_.size() + 1);
                sealed_.push_back(Chunk{std::move(open_), nullptr, rows >= kFullChunkRows ? kFullChunk : std::uint8_t{0}});
            }
            open_ = std::move(next);
            started = true;
        }
    } catch (const std::bad_alloc&) {
        std::size_t rows = 0;
        for (const types::RecordBatch& b : appended_) rows += b.num_rows();
        append_out_of_memory(rows);
    }
    appended_.clear();
    merge_sealed_locked();
}

void Memtable::merge_sealed_locked() const {
    for (;;) {
        const std::size_t n = sealed_.size();
        // The chunks after the last full one, and their rows.
        std::size_t from = n;
        std::uint64_t rows = 0;
        while (from > 0 && sealed_[from - 1].level != kFullChunk) rows += sealed_[--from].batch->num_rows();
        if (n - from < 2) return;
        std::uint8_t level = kFullChunk;
        if (rows < kFullChunkRows) {
            if (n - from < kMergedChunks) return;
            // Too many small ones: the trailing run of the last one's level becomes one of the next.
            level = sealed_.back().level;
            from = n;
            rows = 0;
            while (from > 0 && sealed_[from - 1].level == level) rows += sealed_[--from].batch->num_rows();
            if (n - from < 2) return;
            level = rows >= kFullChunkRows ? kFullChunk : static_cast<std::uint8_t>(level + 1);
        }
        try {
            const types::RecordBatch& first = *sealed_[from].batch;
            auto merged = std::make_shared<types::RecordBatch>(types::RecordBatch::try_new_with_rows(
                first.schema_ptr(), types::Schema::empty_arrays(first.schema().columns), 0));
            std::vector<const types::RecordBatch*> parts;
            parts.reserve(n - from);
            for (std::size_t k = from; k < n; ++k) parts.push_back(sealed_[k].batch.get());
            append_batches(*merged, parts);
            sealed_.erase(sealed_.begin() + static_cast<std::ptrdiff_t>(from), sealed_.end());
            sealed_.push_back(Chunk{std::move(merged), nullptr, level});  // room left by the erase
        } catch (const std::bad_alloc&) {
            return;  // more chunks to gather over, the same rows
        } catch (const DbError&) {
            return;  // a text column past one `VarData`: the chunks stay apart
        }
    }
}

std::uint64_t Memtable::held_rows_locked() const {
    if (!open_) return 0;
    std::uint64_t rows = open_->num_rows();
    for (const Chunk& c : sealed_) rows += c.batch->num_rows();
    for (const types::RecordBatch& b : appended_) rows += b.num_rows();
    return rows;
}

}  // namespace korvel::storage::memtable
