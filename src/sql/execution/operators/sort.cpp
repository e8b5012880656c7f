#include "sql/execution/operators/sort.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "common/key_row_sort.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/sort/gather.h"
#include "sql/execution/sort/keys.h"
#include "sql/execution/sort/row_order.h"

namespace korvel::sql::execution::operators {

namespace {

using types::ColumnArray;
using types::RecordBatch;

std::uint64_t sx_batch_bytes(const RecordBatch& b) {
    std::uint64_t n = 0;
    for (const ColumnArray& c : b.columns()) n = base::saturating_add(n, c.memory_size());
    return n;
}

// What ordering a buffered row costs beside its values, held while the sort runs: by images the row order,
// a key/row pair and the radix sort's scratch pair, and the reordered row list; by value the row order,
// the stable sort's copy of it, and a value per key that is no plain column.
std::uint64_t sx_row_work_bytes(const std::vector<planner::SortKey>& bound, const types::Schema& schema) {
    constexpr std::uint64_t kRowId = sizeof(std::uint32_t);
    constexpr std::uint64_t kKeyRow = sizeof(common::key_row_sort::KeyRow);
    const bool by_images = std::ranges::all_of(
        bound, [&](const planner::SortKey& k) { return sort::image_key_column(k, schema).has_value(); });
    if (by_images) return 2 * kRowId + 2 * kKeyRow;
    std::uint64_t n = 2 * kRowId;
    for (const planner::SortKey& k : bound) {
        if (k.expr.as_if<planner::PlanExpr::Column>() == nullptr) n += sizeof(types::ScalarValue);
    }
    return n;
}

// One output row: the source batch (its slot among the batches the output draws on) and the row in it.
struct SxPiece {
    std::uint32_t source;
    std::uint32_t row;
};

}  // namespace

// The reader of one run and the merge over all of them. Keys whose order images exist (fixed-width column
// references) compare by image, exactly as the runs were sorted; every other key list by its values.
struct SortExec::Merge {
    struct Cursor {
        storage::spill::SpillFile file;
        storage::segment::SegmentReader reader;
        std::size_t next_group = 0;
        std::shared_ptr<const RecordBatch> batch;  // none once the run is exhausted
        std::size_t row = 0;
        std::vector<std::vector<types::ScalarValue>> key_lists;
        std::vector<std::vector<std::uint64_t>> images;
        std::vector<const types::Bitmap*> nulls;
        std::int64_t slot = -1;  // the batch's place among the current output's sources
        std::uint64_t head = 0;
        std::uint8_t head_rank = 0;
    };

    std::vector<Cursor> cursors;
    std::vector<std::size_t> heap;
    std::optional<common::MemoryReservation> held;  // the cursors' row groups and the batch being made
    std::shared_ptr<const types::Schema> schema;
    std::vector<planner::SortKey> bound;
    std::vector<bool> desc;
    std::vector<std::size_t> image_columns;  // one per key, or empty: keys compare by value
    std::size_t batch_rows = 1;

    // `SpillRunCursor::load_next_batch`: the run's next row group with rows, with its keys.
    void load_next(Cursor& c) const {
        c.key_lists.clear();
        c.images.clear();
        c.nulls.clear();
        c.batch.reset();
        c.slot = -1;
        while (c.next_group < c.reader.row_group_count()) {
            RecordBatch b = c.reader.read_all_columns(c.next_group++);
            if (b.num_rows() == 0) continue;
            auto held = std::make_shared<const RecordBatch>(std::move(b));
            if (image_columns.empty()) {
                c.key_lists = sort::evaluate_key_scalars(bound, *held);
            } else {
                for (std::size_t k = 0; k < image_columns.size(); ++k) {
                    const ColumnArray& col = held->columns()[image_columns[k]].materialized();
                    c.images.push_back(sort::order_images(col, desc[k]));
                    c.nulls.push_back(&col.null_bitmap());
                }
            }
            c.batch = std::move(held);
            c.row = 0;
            refresh_head(c);
            return;
        }
    }

    // The first key of the cursor's current row as one comparable pair: NULL's place (before or after the
    // values by the key's direction), then the image. Kept so that most comparisons read nothing else.
    void refresh_head(Cursor& c) const {
        if (image_columns.empty() || !c.batch) return;
        const bool null = c.nulls[0]->is_set(c.row);
        c.head_rank = null == desc[0] ? 0 : 1;  // ASC: values 0, NULL 1; DESC: NULL 0, values 1
        c.head = null ? 0 : c.images[0][c.row];
    }

    // Whether cursor i's current row leaves before cursor j's: keys, then the lower run.
    bool before(std::size_t i, std::size_t j) const {
        const Cursor& a = cursors[i];
        const Cursor& b = cursors[j];
        if (!image_columns.empty()) {
            if (a.head_rank != b.head_rank) return a.head_rank < b.head_rank;
            if (a.head != b.head) return a.head < b.head;
            for (std::size_t k = 1; k < image_columns.size(); ++k) {
                const bool an = a.nulls[k]->is_set(a.row);
                const bool bn = b.nulls[k]->is_set(b.row);
                if (an || bn) {
                    if (an && bn) continue;
                    return desc[k] ? an : bn;  // NULL last ascending, first descending
                }
                const std::uint64_t x = a.images[k][a.row];
                const std::uint64_t y = b.images[k][b.row];
                if (x != y) return x < y;
            }
        } else {
            for (std::size_t k = 0; k < bound.size(); ++k) {
                const std::weak_ordering c =
                    sort::compare_key_values(a.key_lists[k][a.row], b.key_lists[k][b.row], desc[k]);
                if (c != 0) return c < 0;
            }
        }
        return i < j;
    }

    // The heap holds cursor indices, the first to leave on top. After the top cursor moved on, it sinks to
    // its place; an exhausted one is replaced by the last entry first.
    void sift_down() {
        const std::size_t n = heap.size();
        if (n == 0) return;
        const std::size_t moving = heap[0];
        std::size_t at = 0;
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
            if (!before(heap[child], moving)) break;
            heap[at] = heap[child];
            at = child;
        }
        heap[at] = moving;
    }
    void build_heap() {
        std::make_heap(heap.begin(), heap.end(),
                       [this](std::size_t x, std::size_t y) { return before(y, x); });
    }
    void drop_top() {
        heap[0] = heap.back();
        heap.pop_back();
        sift_down();
    }

    // The next merged batch of at most `batch_rows` rows; none once every run is used up.
    std::optional<RecordBatch> next();
};

SortExec::SortExec(std::vector<planner::SortKey> keys, types::Schema input_schema, OperatorPtr input,
                   std::uint64_t memory_limit, std::uint64_t spill_batch_rows,
                   storage::spill::SpillPlace place)
    : keys_(std::move(keys)),
      input_schema_(std::move(input_schema)),
      input_(std::move(input)),
      memory_limit_(memory_limit),
      run_rows_(std::max<std::uint64_t>(spill_batch_rows, 1)),
      place_(std::move(place)) {}

SortExec::~SortExec() = default;

std::optional<RecordBatch> SortExec::next_batch() {
    if (state_ == State::Pending) load();
    switch (state_) {
        case State::InMemory: {
            std::optional<RecordBatch> out = std::move(sorted_);
            sorted_.reset();
            held_.reset();
            state_ = State::Done;
            return out;
        }
        case State::Merging:
            return next_merged();
        case State::Pending:
        case State::Done:
            return std::nullopt;
    }
    return std::nullopt;
}

void SortExec::load() {
    // Everything here is local until the load succeeds: an error leaves the state `Pending`, gives the
    // reservation back and deletes every run written so far.
    common::MemoryReservation reservation("sort", memory_limit_, place_.ctx->query_memory());
    std::vector<RecordBatch> buffer;
    std::vector<storage::spill::SpillFile> runs;
    std::shared_ptr<const types::Schema> schema;
    std::vector<planner::SortKey> bound;
    std::uint64_t input_bytes = 0;
    std::uint64_t input_rows = 0;
    std::uint64_t copies = 2;
    std::uint64_t row_work = 0;  // the sort's working arrays, per buffered row
    const auto spill = [&] {
        const RecordBatch sorted = sort::sort_batches(buffer, *schema, bound);
        buffer.clear();
        runs.push_back(storage::spill::write_run(place_, *schema, std::span(&sorted, 1), run_rows_));
        reservation.release();
    };
    while (std::optional<RecordBatch> b = input_->next_batch()) {
        common::query_cancel::check_current();
        if (!schema) {
            schema = b->schema_ptr();
            bound = sort::bind_keys(keys_, input_schema_, *b);
            for (const planner::SortKey& k : bound) {
                if (!sort::image_key_column(k, *schema)) copies = 3;
            }
            row_work = sx_row_work_bytes(bound, *schema);
        }
        // A batch costs twice its size: sorting the buffer makes a sorted copy of it before it goes. Keys
        // compared by value have the buffer joined into one batch first, and a column that is no plain
        // array (a join's gathered view, a dictionary) is read through a plain copy: a third copy. Each row
        // also holds its working arrays while the buffer is ordered.
        const std::uint64_t bytes = sx_batch_bytes(*b);
        input_bytes = base::saturating_add(input_bytes, bytes);
        input_rows += b->num_rows();
        const bool plain = std::ranges::all_of(
            b->columns(), [](const ColumnArray& c) { return c.form() == types::ColumnForm::Plain; });
        const std::uint64_t size = base::saturating_add(
            reservation.reserved_bytes(),
            base::saturating_add(base::saturating_mul(plain ? copies : 3, bytes),
                                 base::saturating_mul(row_work, b->num_rows())));
        common::profile::record_current_peak_memory(size);
        buffer.push_back(std::move(*b));
        // A refused growth is no error: the buffer goes to disk instead.
        if (size >= memory_limit_ || !reservation.try_resize_within(size)) spill();
    }
    if (!schema) {
        state_ = State::Done;
        return;
    }
    if (runs.empty()) {
        sorted_ = sort::sort_batches(buffer, *schema, bound);
        buffer.clear();
        // The sorted batch stays reserved until it is handed on.
        reservation.try_resize_within(std::min(reservation.reserved_bytes(), sx_batch_bytes(*sorted_)));
        held_ = std::move(reservation);
        state_ = State::InMemory;
        return;
    }
    if (!buffer.empty()) spill();
    reservation.release();
    runs_written_ = runs.size();

    // Each run being merged holds a row group with its keys, and the batch being made may keep the one
    // before alive: as many runs as the budget holds that way merge at once, the others first into longer
    // runs, a pass at a time. Neighbours merge together, so equal keys keep their input order.
    const std::uint64_t row_bytes = input_rows == 0 ? 1 : input_bytes / input_rows + 1;
    std::uint64_t key_bytes = 0;
    for (const planner::SortKey& k : bound) {
        key_bytes += sort::image_key_column(k, *schema) ? sizeof(std::uint64_t) : sizeof(types::ScalarValue);
    }
    const std::uint64_t per_run = base::saturating_mul(2 * run_rows_, row_bytes + key_bytes);
    const std::uint64_t out_batch = base::saturating_mul(run_rows_, row_bytes);
    const std::uint64_t room = memory_limit_ > out_batch ? memory_limit_ - out_batch : 0;
    std::size_t fan_in = static_cast<std::size_t>(std::clamp<std::uint64_t>(room / per_run, 2, runs.size()));
    common::MemoryReservation merge_held("sort merge", memory_limit_, place_.ctx->query_memory());
    const auto merge_bytes = [&](std::size_t runs_at_once) {
        return base::saturating_add(base::saturating_mul(runs_at_once, per_run), out_batch);
    };
    while (fan_in > 2 && !merge_held.try_resize_within(merge_bytes(fan_in))) {
        fan_in = std::max<std::size_t>(2, fan_in / 2);
    }
    // Two runs at a time is the least a merge can take: refused even that, it goes on unreserved, holding
    // two row groups of `spill_batch_rows` rows.
    if (!merge_held.try_resize_within(merge_bytes(fan_in))) merge_held.release();
    merge_fan_in_ = fan_in;
    while (runs.size() > fan_in) {
        std::vector<storage::spill::SpillFile> next;
        for (std::size_t i = 0; i < runs.size(); i += fan_in) {
            const std::size_t end = std::min(runs.size(), i + fan_in);
            if (end - i == 1) {
                next.push_back(std::move(runs[i]));
                continue;
            }
            std::vector<storage::spill::SpillFile> group;
            for (std::size_t r = i; r < end; ++r) group.push_back(std::move(runs[r]));
            const std::unique_ptr<Merge> pass = open_merge(std::move(group), schema, bound);
            storage::spill::SpillWriter writer = storage::spill::SpillWriter::create(place_, *schema, run_rows_);
            while (std::optional<RecordBatch> b = pass->next()) {
                common::query_cancel::check_current();
                writer.append_batch(*b);
            }
            next.push_back(writer.finish());
        }
        ++merge_passes_;
        runs = std::move(next);
    }
    merge_ = open_merge(std::move(runs), schema, bound);
    merge_->held = std::move(merge_held);
    state_ = State::Merging;
}

std::optional<RecordBatch> SortExec::Merge::next() {
    std::vector<std::shared_ptr<const RecordBatch>> sources;
    std::vector<SxPiece> pieces;
    pieces.reserve(batch_rows);
    while (pieces.size() < batch_rows && !heap.empty()) {
        const std::size_t i = heap[0];
        Cursor& c = cursors[i];
        if (c.slot < 0) {
            c.slot = static_cast<std::int64_t>(sources.size());
            sources.push_back(c.batch);
        }
        pieces.push_back({static_cast<std::uint32_t>(c.slot), static_cast<std::uint32_t>(c.row)});
        if (++c.row < c.batch->num_rows()) {
            refresh_head(c);
        } else {
            load_next(c);  // the output keeps the old batch alive
        }
        if (c.batch) {
            sift_down();
        } else {
            drop_top();
        }
    }
    for (Cursor& c : cursors) c.slot = -1;
    if (pieces.empty()) return std::nullopt;
    std::vector<ColumnArray> columns;
    columns.reserve(schema->columns.size());
    std::vector<const ColumnArray*> from(sources.size());
    for (std::size_t c = 0; c < schema->columns.size(); ++c) {
        for (std::size_t s = 0; s < sources.size(); ++s) from[s] = &sources[s]->columns()[c];
        columns.push_back(
            sort::gather_rows(from, schema->columns[c].data_type, pieces.size(), [&](std::size_t i) {
                return std::pair<std::size_t, std::size_t>{pieces[i].source, pieces[i].row};
            }));
    }
    return RecordBatch::try_new(schema, std::move(columns));
}

std::unique_ptr<SortExec::Merge> SortExec::open_merge(std::vector<storage::spill::SpillFile> runs,
                                                      std::shared_ptr<const types::Schema> schema,
                                                      const std::vector<planner::SortKey>& bound) const {
    auto merge = std::make_unique<Merge>();
    merge->schema = std::move(schema);
    merge->batch_rows = run_rows_;
    for (const planner::SortKey& k : bound) merge->desc.push_back(k.desc);
    for (const planner::SortKey& k : bound) {
        const std::optional<std::size_t> c = sort::image_key_column(k, *merge->schema);
        if (!c) {
            merge->image_columns.clear();
            break;
        }
        merge->image_columns.push_back(*c);
    }
    merge->bound = bound;
    merge->cursors.reserve(runs.size());
    // Runs not yet opened stay in `runs`; a failure destroys them and the cursors made so far alike.
    for (storage::spill::SpillFile& run : runs) {
        storage::segment::SegmentReader reader = run.open_reader();
        merge->cursors.push_back(Merge::Cursor{std::move(run), std::move(reader)});
        merge->load_next(merge->cursors.back());
    }
    merge->heap.reserve(merge->cursors.size());
    for (std::size_t i = 0; i < merge->cursors.size(); ++i) {
        if (merge->cursors[i].batch) merge->heap.push_back(i);
    }
    merge->build_heap();
    return merge;
}

std::optional<RecordBatch> SortExec::next_merged() {
    std::optional<RecordBatch> out = merge_->next();
    if (!out) {
        merge_.reset();  // every run file goes with its cursor
        state_ = State::Done;
    }
    return out;
}

}  // namespace korvel::sql::execution::operators
