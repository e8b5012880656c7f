// Appending rows to a memtable and aligning a batch to a memtable's columns.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <shared_mutex>
#include <type_traits>

#include "storage/memtable/memtable.h"
#include "base/ascii.h"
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

// The variable-width bytes of a column; 0 for fixed-width ones.
std::size_t append_var_bytes(const types::ColumnArray& column) {
    if (const auto* v = column.get_if<types::VarCharArray>()) return v->data.bytes.size();
    if (const auto* b = column.get_if<types::BlobArray>()) return b->data.bytes.size();
    return 0;
}

// Room for `rows` rows and `extra_bytes` more text, grown geometrically. The column kernels reserve exactly
// what one append needs, which for a batch taking batch after batch would copy its offsets every time.
void reserve_rows(types::ColumnArray& column, std::size_t rows, std::size_t extra_bytes) {
    types::visit_column(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (types::kIsFixedArray<A>) {
                if (a.values.capacity() >= rows) return;
                const std::size_t cap = std::max(rows, a.values.capacity() * 2);
                a.values.reserve(cap);
                a.nulls.reserve(cap);
            } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                if (a.data.offsets.capacity() < rows + 1) {
                    const std::size_t cap = std::max(rows + 1, a.data.offsets.capacity() * 2);
                    a.data.offsets.reserve(cap);
                    a.nulls.reserve(cap);
                }
                const std::size_t bytes = a.data.bytes.size() + extra_bytes;
                if (a.data.bytes.capacity() < bytes) a.data.bytes.reserve(std::max(bytes, a.data.bytes.capacity() * 2));
            }
        },
        column);
}

// `into` followed by the rows of `more`, in order; `into` is owned by the caller.
void append_batches(types::RecordBatch& into, std::span<types::RecordBatch> more) {
    std::shared_ptr<const types::Schema> schema = into.schema_ptr();
    std::size_t rows = into.num_rows();
    for (const types::RecordBatch& b : more) rows += b.num_rows();
    std::vector<types::ColumnArray> grown = std::move(into).into_columns();
    for (std::size_t k = 0; k < grown.size(); ++k) {
        std::size_t bytes = 0;
        for (const types::RecordBatch& b : more) bytes += append_var_bytes(b.columns()[k]);
        reserve_rows(grown[k], rows, bytes);
    }
    for (types::RecordBatch& b : more) {
        std::vector<types::ColumnArray> added = std::move(b).into_columns();
        for (std::size_t k = 0; k < grown.size(); ++k) grown[k].append(std::move(added[k]));
    }
    into = types::RecordBatch::try_new_with_rows(std::move(schema), std::move(grown), rows);
}

}  // namespace

bool needs_alignment(const types::Schema& batch_schema, std::span<const types::ColumnDef> target) {
    if (target.empty()) return false;
    if (batch_schema.columns.size() != target.size()) return true;
    for (std::size_t k = 0; k < target.size(); ++k) {
        if (!common::ascii_iequals(batch_schema.columns[k].name, target[k].name)) return true;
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
    if (!pending_batch_ || (pending_batch_->num_rows() == 0 && appended_.empty())) {
        pending_batch_ = std::make_shared<types::RecordBatch>(std::move(batch));
        appended_.clear();
        row_count_.fetch_add(n, std::memory_order_acq_rel);
        return n;
    }
    const std::vector<types::ColumnArray>& mine = pending_batch_->columns();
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
    // Queued batches are never shared, so the last one may grow in place.
    if (n <= kCopiedAppendRows && !appended_.empty() && appended_.back().num_rows() + n <= kQueuedBatchRows) {
        append_batches(appended_.back(), std::span<types::RecordBatch>(&batch, 1));
    } else {
        appended_.push_back(std::move(batch));
    }
    row_count_.fetch_add(n, std::memory_order_acq_rel);
    return n;
}

void Memtable::fold_appended_locked() const {
    if (appended_.empty()) return;
    if (!pending_batch_) throw InternalFault("memtable holds appended rows without a batch");
    // A reader's snapshot never changes under it: a shared batch is copied before it grows. Handles are
    // copied only under this lock, so a count of one cannot rise meanwhile.
    if (!sole_owner(pending_batch_)) pending_batch_ = std::make_shared<types::RecordBatch>(*pending_batch_);
    append_batches(*pending_batch_, appended_);
    appended_.clear();
}

std::uint64_t Memtable::held_rows_locked() const {
    if (!pending_batch_) return 0;
    std::uint64_t rows = pending_batch_->num_rows();
    for (const types::RecordBatch& b : appended_) rows += b.num_rows();
    return rows;
}

}  // namespace korvel::storage::memtable
