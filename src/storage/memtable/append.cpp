// Appending rows to a memtable and aligning a batch to a memtable's columns.

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>
#include <type_traits>

#include "storage/memtable/memtable.h"
#include "base/ascii.h"
#include "storage/segment/catalog_view.h"
#include "types/plain_traits.h"

namespace korvel::storage::memtable {

namespace catalog_view = segment::catalog_view;

namespace {

// Room for `rows` rows (and the incoming text), grown geometrically. The column kernels reserve exactly
// what one append needs, which for a memtable taking batch after batch would copy its offsets every time.
void reserve_rows(types::ColumnArray& column, const types::ColumnArray& incoming, std::size_t rows) {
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
                const A* in = incoming.get_if<A>();
                const std::size_t bytes = a.data.bytes.size() + (in != nullptr ? in->data.bytes.size() : 0);
                if (a.data.bytes.capacity() < bytes) a.data.bytes.reserve(std::max(bytes, a.data.bytes.capacity() * 2));
            }
        },
        column);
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
    if (!pending_batch_ || pending_batch_->num_rows() == 0) {
        pending_batch_ = std::make_shared<types::RecordBatch>(std::move(batch));
        row_count_.fetch_add(n, std::memory_order_acq_rel);
        return n;
    }
    // A reader's snapshot never changes under it: a shared batch is copied before it grows. Handles are
    // copied only under this lock, so a count of one cannot rise meanwhile.
    if (pending_batch_.use_count() != 1) pending_batch_ = std::make_shared<types::RecordBatch>(*pending_batch_);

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

    types::RecordBatch& target = *pending_batch_;
    std::shared_ptr<const types::Schema> schema = target.schema_ptr();
    const std::size_t rows = target.num_rows() + n;
    std::vector<types::ColumnArray> grown = std::move(target).into_columns();
    std::vector<types::ColumnArray> added = std::move(batch).into_columns();
    for (std::size_t k = 0; k < grown.size(); ++k) {
        reserve_rows(grown[k], added[k], rows);
        grown[k].append(std::move(added[k]));
    }
    target = types::RecordBatch::try_new_with_rows(std::move(schema), std::move(grown), rows);
    row_count_.fetch_add(n, std::memory_order_acq_rel);
    return n;
}

}  // namespace korvel::storage::memtable
