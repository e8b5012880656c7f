#include "storage/compaction/stream_merge.h"

#include <algorithm>
#include <tuple>
#include <future>

#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "storage/compaction/clustered_sort.h"
#include "storage/compaction/records.h"
#include "storage/compaction/write_behind.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::compaction::stream_merge {

namespace log = common::log;
using types::ColumnArray;
using types::RecordBatch;

namespace {

// Estimated bytes of rows [i, j) of `b`: `fixed_bytes` a row when the schema is fixed-width.
std::uint64_t merge_range_bytes(std::uint64_t fixed_bytes, const RecordBatch& b, std::size_t i, std::size_t j) {
    return fixed_bytes != 0 ? fixed_bytes * (j - i) : runs::estimated_range_bytes(b, i, j);
}

// Where a stretch [i, j) of `batch` into a group holding `buf_rows` rows and `buf_bytes` estimated bytes
// stops: at j when it fills the group first or stays below the handover size, else at the first row whose
// estimate reaches that size. Gives the end and the estimate of [i, end).
std::pair<std::size_t, std::uint64_t> merge_handover_cut(const RecordBatch& batch, std::uint64_t fixed_bytes,
                                                         std::size_t i, std::size_t j, std::uint64_t buf_rows,
                                                         std::uint64_t target, std::uint64_t buf_bytes) {
    auto bytes_to = [&](std::size_t to) { return merge_range_bytes(fixed_bytes, batch, i, to); };
    const std::uint64_t est = bytes_to(j);
    if (buf_rows + (j - i) >= target || base::saturating_add(buf_bytes, est) < kMergeOutputHandoverBytes)
        return {j, est};
    std::size_t lo = i + 1;
    std::size_t hi = j;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (base::saturating_add(buf_bytes, bytes_to(mid)) >= kMergeOutputHandoverBytes) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return {lo, bytes_to(lo)};
}

// Sifts heap[at] down a binary min-heap of run numbers ordered by `earlier`.
template <class Earlier>
void merge_sift_down(std::vector<std::size_t>& heap, std::size_t at, const Earlier& earlier) {
    const std::size_t n = heap.size();
    for (;;) {
        const std::size_t l = 2 * at + 1;
        if (l >= n) return;
        std::size_t best = l;
        if (l + 1 < n && earlier(heap[l + 1], heap[l])) best = l + 1;
        if (!earlier(heap[best], heap[at])) return;
        std::swap(heap[best], heap[at]);
        at = best;
    }
}

// The first row from j below `end` that is no longer `ahead`, where ahead holds for a prefix of the rows (a
// sorted run): galloping finds it in few steps when stretches are long and in one when the runs interleave.
template <class Ahead>
std::size_t merge_gallop_end(std::size_t j, std::size_t end, const Ahead& ahead) {
    if (j >= end || !ahead(j)) return j;
    std::size_t lo = j;  // ahead
    std::size_t step = 1;
    while (lo + step < end && ahead(lo + step)) {
        lo += step;
        step *= 2;
    }
    std::size_t hi = std::min(lo + step, end);  // not ahead, or the end
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (ahead(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

constexpr std::string_view kStreamMergeTarget = "korvel::storage::compaction::stream_merge";

std::uint64_t merge_batch_bytes(const RecordBatch& b) {
    std::uint64_t total = 0;
    for (const ColumnArray& c : b.columns()) total = base::saturating_add(total, c.memory_size());
    return total;
}

}  // namespace

std::vector<MergeRun> open_run_readers(segment_manager::SegmentManager& manager, std::span<const fs::path> runs) {
    std::vector<MergeRun> out;
    out.reserve(runs.size());
    for (const fs::path& p : runs) {
        MergeRun r;
        r.reader = std::make_shared<const segment::SegmentReader>(manager.open_segment_reader(p));
        out.push_back(std::move(r));
    }
    return out;
}

bool merge_input_blocks(std::size_t r, std::vector<MergeRun>& state, MergeCounters& counters,
                        const std::shared_ptr<const types::Schema>& schema) {
    MergeRun& run = state[r];
    if (run.batch) {
        counters.input_bytes -= std::min(counters.input_bytes, run.batch_bytes);
        run.batch.reset();
        run.batch_bytes = 0;
    }
    const segment::SegmentReader& reader = *run.reader;
    while (run.next_row_group < reader.row_group_count() && reader.row_group_rows(run.next_row_group) == 0) {
        ++run.next_row_group;
    }
    if (run.next_row_group >= reader.row_group_count()) return false;
    const std::size_t g = run.next_row_group++;
    std::vector<std::size_t> all(reader.columns().size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    RecordBatch decoded = reader.read_columns_parallel(g, all, false, false);
    RecordBatch batch = RecordBatch::try_new(schema, std::move(decoded).into_columns());
    const std::uint64_t size = merge_batch_bytes(batch);
    counters.input_bytes = base::saturating_add(counters.input_bytes, size);
    if (counters.input_bytes > std::max<std::uint64_t>(kMergeInputBudgetBytes, 1)) {
        throw_budget("merge input blocks", counters.input_bytes, kMergeInputBudgetBytes);
    }
    run.batch = std::make_shared<const RecordBatch>(std::move(batch));
    run.batch_bytes = size;
    ++counters.decoded_row_groups;
    return true;
}

namespace {

// The leading key of a run's current batch as order-preserving images (clustered::sort_key_image), so the
// heap compares two integers; equal images are equal leading keys, and only then do the other keys and
// the run number decide.
struct MergeLead {
    std::vector<std::uint64_t> image;
    const types::Bitmap* nulls = nullptr;
    bool any_null = false;
    bool usable = false;

    // Row i's leading key as one number, NULL above every image.
    unsigned __int128 key_at(std::size_t i) const {
        return any_null && nulls->is_set(i) ? (static_cast<unsigned __int128>(1) << 64)
                                            : static_cast<unsigned __int128>(image[i]);
    }
};

MergeLead merge_lead_of(const RecordBatch& batch, std::size_t column) {
    MergeLead lead;
    const ColumnArray& c = batch.columns()[column];
    if (c.form() != types::ColumnForm::Plain) return lead;
    lead.usable = clustered::sort_key_images(c, lead.image);
    lead.nulls = &c.null_bitmap();
    lead.any_null = lead.nulls->any_set();
    return lead;
}

// A stretch of rows of one retained batch waiting in the output buffer.
struct MergeStretch {
    std::size_t batch = 0;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A finished output group waiting for its window: its stretches and the batches those point into.
struct MergePendingGroup {
    std::vector<std::shared_ptr<const RecordBatch>> held;
    std::vector<MergeStretch> stretches;
    std::uint64_t rows = 0;
};

// The cluster key's columns that the schema has, in key order.
std::vector<std::size_t> merge_key_columns(std::span<const std::uint64_t> cluster_key, std::size_t columns) {
    std::vector<std::size_t> keys;
    for (std::uint64_t k : cluster_key) {
        if (k < columns) keys.push_back(static_cast<std::size_t>(k));
    }
    return keys;
}

// Fixed-width bytes per row when the schema has no variable-width column; 0 otherwise.
std::uint64_t merge_fixed_row_bytes(const std::vector<types::ColumnDef>& schema) {
    std::uint64_t total = 0;
    for (const auto& c : schema) {
        if (c.data_type == types::DataType::VarChar || c.data_type == types::DataType::Blob ||
            c.data_type == types::DataType::Vector) {
            return 0;
        }
        ColumnArray probe = ColumnArray::with_capacity(c.data_type, 1);
        probe.push_null();
        RecordBatch one = RecordBatch::try_new(types::Schema{{c}}, {std::move(probe)});
        total += runs::estimated_row_bytes(one, 0);
    }
    return total;
}

// The buffered stretches as one batch: per column one typed pass over the stretches.
RecordBatch merge_build_output(const std::vector<std::shared_ptr<const RecordBatch>>& held,
                               const std::vector<MergeStretch>& stretches, std::uint64_t rows,
                               const std::vector<types::ColumnDef>& schema,
                               const std::shared_ptr<const types::Schema>& schema_ptr) {
    std::vector<ColumnArray> cols = common::exec_pool::map(schema.size(), [&](std::size_t c) {
        ColumnArray out = ColumnArray::with_capacity(schema[c].data_type, static_cast<std::size_t>(rows));
        bool typed = false;
        types::visit_column(
            [&]<class A>(A& x) {
                if constexpr (requires { typename A::Elem; }) {
                    x.values.reserve(static_cast<std::size_t>(rows));
                    bool any_null = false;
                    for (const auto& b : held) {
                        const ColumnArray& src = b->columns()[c];
                        const A* y = src.form() == types::ColumnForm::Plain ? src.get_if<A>() : nullptr;
                        if (!y) return;
                        any_null = any_null || y->nulls.any_set();
                    }
                    if (any_null) x.nulls = types::Bitmap::with_capacity(static_cast<std::size_t>(rows));
                    for (const MergeStretch& s : stretches) {
                        const A& y = held[s.batch]->columns()[c].stored<A>();
                        if (s.end - s.start == 1) {
                            x.values.push_back(y.values[s.start]);
                        } else {
                            x.values.insert(x.values.end(), y.values.begin() + static_cast<std::ptrdiff_t>(s.start),
                                            y.values.begin() + static_cast<std::ptrdiff_t>(s.end));
                        }
                        if (any_null) {
                            for (std::size_t i = s.start; i < s.end; ++i) x.nulls.push(y.nulls.is_set(i));
                        }
                    }
                    if (!any_null) x.nulls = types::Bitmap::new_cleared(static_cast<std::size_t>(rows));
                    typed = true;
                }
            },
            out);
        if (!typed) {
            out = ColumnArray::with_capacity(schema[c].data_type, static_cast<std::size_t>(rows));
            for (const MergeStretch& s : stretches) out.extend_from_range(held[s.batch]->columns()[c], s.start, s.end);
        }
        return out;
    });
    return RecordBatch::try_new(schema_ptr, std::move(cols));
}

// Finished output groups wait for a window of them, within the handover bytes; the window is then built
// (each group a batch of its own, so the groups are cut as the merge cut them) and encoded in parallel
// behind the merge, which goes on with the next one. `build_behind` builds on the helper thread too.
class MergeOutputWindow {
  public:
    MergeOutputWindow(segment::SegmentWriter& writer, const std::vector<types::ColumnDef>& schema,
                      const std::shared_ptr<const types::Schema>& schema_ptr, bool build_behind)
        : schema_(schema), schema_ptr_(schema_ptr), build_behind_(build_behind), behind_(writer),
          window_(behind_.window()) {}

    void add(MergePendingGroup group, std::uint64_t bytes) {
        pending_.push_back(std::move(group));
        bytes_ = base::saturating_add(bytes_, bytes);
        if (pending_.size() >= window_ || bytes_ >= kMergeOutputHandoverBytes) flush();
    }

    // Hands the waiting groups over and waits until every window is in the file.
    void finish() {
        flush();
        behind_.finish();
    }

  private:
    std::vector<RecordBatch> build(const std::vector<MergePendingGroup>& groups) const {
        return common::exec_pool::map(groups.size(), [&](std::size_t g) {
            return merge_build_output(groups[g].held, groups[g].stretches, groups[g].rows, schema_, schema_ptr_);
        });
    }

    void flush() {
        if (pending_.empty()) return;
        if (build_behind_) {
            behind_.push_made([this, groups = std::move(pending_)] { return build(groups); });
        } else {
            // Built here while the writer still encodes the window before.
            behind_.push(build(pending_));
        }
        pending_ = {};
        bytes_ = 0;
    }

    const std::vector<types::ColumnDef>& schema_;
    const std::shared_ptr<const types::Schema>& schema_ptr_;
    const bool build_behind_;
    WriteBehind behind_;
    const std::size_t window_;
    std::vector<MergePendingGroup> pending_;
    std::uint64_t bytes_ = 0;
};

// The ranged merge; the run readers it opens are left in `state` (empty when it opened none), for the
// serial merge to go on with when it declines.
std::optional<std::uint64_t> merge_in_ranges_keeping(segment_manager::SegmentManager& manager,
                                                     std::span<const fs::path> runs,
                                                     const std::vector<types::ColumnDef>& schema,
                                                     std::span<const std::uint64_t> cluster_key,
                                                     std::uint64_t row_group_rows, segment::SegmentWriter& writer,
                                                     std::size_t ranges, std::vector<MergeRun>& state);

std::uint64_t merge_opened_serial(std::vector<MergeRun> state, const std::vector<types::ColumnDef>& schema,
                                  std::span<const std::uint64_t> cluster_key, std::uint64_t row_group_rows,
                                  segment::SegmentWriter& writer);

}  // namespace

std::uint64_t merge_runs(segment_manager::SegmentManager& manager, std::span<const fs::path> runs,
                         const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> cluster_key,
                         std::uint64_t row_group_rows, segment::SegmentWriter& writer) {
    std::vector<MergeRun> state;
    if (auto rows = merge_in_ranges_keeping(manager, runs, schema, cluster_key, row_group_rows, writer, 0, state)) {
        return *rows;
    }
    if (state.empty()) state = open_run_readers(manager, runs);
    return merge_opened_serial(std::move(state), schema, cluster_key, row_group_rows, writer);
}

std::uint64_t merge_runs_serial(segment_manager::SegmentManager& manager, std::span<const fs::path> runs,
                                const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> cluster_key,
                                std::uint64_t row_group_rows, segment::SegmentWriter& writer) {
    return merge_opened_serial(open_run_readers(manager, runs), schema, cluster_key, row_group_rows, writer);
}

std::optional<std::uint64_t> merge_runs_in_ranges(segment_manager::SegmentManager& manager,
                                                  std::span<const fs::path> runs,
                                                  const std::vector<types::ColumnDef>& schema,
                                                  std::span<const std::uint64_t> cluster_key,
                                                  std::uint64_t row_group_rows, segment::SegmentWriter& writer,
                                                  std::size_t ranges) {
    std::vector<MergeRun> state;
    return merge_in_ranges_keeping(manager, runs, schema, cluster_key, row_group_rows, writer, ranges, state);
}

namespace {

std::uint64_t merge_opened_serial(std::vector<MergeRun> state, const std::vector<types::ColumnDef>& schema,
                                  std::span<const std::uint64_t> cluster_key, std::uint64_t row_group_rows,
                                  segment::SegmentWriter& writer) {
    auto schema_ptr = std::make_shared<const types::Schema>(types::Schema{schema});
    MergeCounters counters;
    std::vector<std::size_t> pos(state.size(), 0);
    const std::vector<std::size_t> keys = merge_key_columns(cluster_key, schema.size());
    std::vector<MergeLead> leads(state.size());
    // Batches the buffered stretches still point into; `slot[r]` is run r's current one.
    std::vector<std::shared_ptr<const RecordBatch>> held;
    std::vector<std::size_t> slot(state.size(), 0);
    std::vector<std::shared_ptr<const RecordBatch>> current(state.size());

    // Each head's leading key as one number (NULL above every image), refreshed when the head moves, so
    // the heap mostly compares two numbers.
    std::vector<unsigned __int128> head(state.size(), 0);
    auto refresh = [&](std::size_t r) {
        if (keys.empty() || !leads[r].usable) return;
        head[r] = leads[r].key_at(pos[r]);
    };
    auto load = [&](std::size_t r) {
        if (!merge_input_blocks(r, state, counters, schema_ptr)) {
            current[r].reset();
            return false;
        }
        current[r] = state[r].batch;
        if (!keys.empty()) leads[r] = merge_lead_of(*current[r], keys.front());
        slot[r] = held.size();
        held.push_back(current[r]);
        pos[r] = 0;
        refresh(r);
        return true;
    };
    // Run x at row i before run y at row j: key order, then the lower run.
    auto row_before = [&](std::size_t x, std::size_t i, std::size_t y, std::size_t j) {
        std::size_t first = 0;
        if (!keys.empty() && leads[x].usable && leads[y].usable) {
            const bool xn = leads[x].nulls->is_set(i);
            const bool yn = leads[y].nulls->is_set(j);
            if (xn != yn) return yn;
            if (!xn && leads[x].image[i] != leads[y].image[j]) return leads[x].image[i] < leads[y].image[j];
            first = 1;
        }
        const auto& bx = current[x]->columns();
        const auto& by = current[y]->columns();
        for (std::size_t k = first; k < keys.size(); ++k) {
            const auto o = clustered::compare_cluster_keys(bx[keys[k]], i, by[keys[k]], j);
            if (o != 0) return o < 0;
        }
        return x < y;
    };
    // A binary min-heap of run numbers by head; the run just taken from is sifted down in place.
    auto earlier = [&](std::size_t x, std::size_t y) {
        if (!keys.empty() && leads[x].usable && leads[y].usable) {
            if (head[x] != head[y]) return head[x] < head[y];
            if (keys.size() == 1) return x < y;
        }
        return row_before(x, pos[x], y, pos[y]);
    };
    std::vector<std::size_t> heap;
    auto sift_down = [&](std::size_t at) { merge_sift_down(heap, at, earlier); };
    for (std::size_t r = 0; r < state.size(); ++r) {
        if (load(r)) heap.push_back(r);
    }
    for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
    // The smaller child of the root: the smallest head of the other runs.
    auto second = [&]() -> std::optional<std::size_t> {
        if (heap.size() < 2) return std::nullopt;
        if (heap.size() == 2 || earlier(heap[1], heap[2])) return heap[1];
        return heap[2];
    };

    const std::uint64_t target = std::max<std::uint64_t>(row_group_rows, 1);
    const std::uint64_t fixed_bytes = merge_fixed_row_bytes(schema);
    std::vector<MergeStretch> stretches;
    std::uint64_t buf_rows = 0;
    std::uint64_t buf_bytes = 0;
    // Finished groups (their stretches and the batches those point into) are built and encoded behind the
    // merge.
    MergeOutputWindow output(writer, schema, schema_ptr, true);
    std::uint64_t group_bytes = 0;
    auto hand_over = [&] {
        if (buf_rows == 0) return;
        output.add({held, std::move(stretches), buf_rows}, group_bytes);
        stretches = {};
        buf_rows = 0;
        buf_bytes = 0;
        group_bytes = 0;
        // Keep only the batches the runs still read from.
        std::vector<std::shared_ptr<const RecordBatch>> kept;
        for (std::size_t r = 0; r < state.size(); ++r) {
            if (!current[r]) continue;
            slot[r] = kept.size();
            kept.push_back(current[r]);
        }
        held = std::move(kept);
    };

    while (!heap.empty()) {
        const std::size_t r = heap.front();
        const RecordBatch& batch = *current[r];
        const std::size_t rows = batch.num_rows();
        const std::size_t i = pos[r];
        // The stretch of run r that stays ahead of every other head, at most what the buffer still takes.
        const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(target - buf_rows, rows - i));
        std::size_t j = i + 1;
        if (const auto other = second()) {
            const std::size_t o = *other;
            if (keys.size() == 1 && leads[r].usable && leads[o].usable) {
                // One leading key: row k stays ahead while its key is below the other head's (or equal, from
                // the lower run). The run is sorted, so the stretch ends where that first fails.
                const unsigned __int128 h = head[o];
                const bool equal_ahead = r < o;
                auto ahead = [&](std::size_t k) {
                    const unsigned __int128 v = leads[r].key_at(k);
                    return v < h || (equal_ahead && v == h);
                };
                j = merge_gallop_end(j, i + cap, ahead);
            } else {
                while (j < i + cap && row_before(r, j, o, pos[o])) ++j;
            }
        } else {
            j = i + cap;
        }
        std::uint64_t est = 0;
        std::tie(j, est) = merge_handover_cut(batch, fixed_bytes, i, j, buf_rows, target, buf_bytes);
        if (!stretches.empty() && stretches.back().batch == slot[r] && stretches.back().end == i) {
            stretches.back().end = j;
        } else {
            stretches.push_back({slot[r], i, j});
        }
        buf_rows += j - i;
        group_bytes = base::saturating_add(group_bytes, est);
        counters.rows_merged += j - i;
        pos[r] = j;
        if (j < rows) refresh(r);
        if (buf_rows >= target) {
            hand_over();
        } else {
            buf_bytes = base::saturating_add(buf_bytes, est);
            if (buf_bytes >= kMergeOutputHandoverBytes) hand_over();
        }
        if (j >= rows && !load(r)) {
            heap.front() = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) sift_down(0);
    }
    hand_over();
    output.finish();
    log::debug(kStreamMergeTarget, "streaming compaction merge completed",
               {{"runs", state.size()}, {"rows", counters.rows_merged}, {"decoded_row_groups", counters.decoded_row_groups}});
    return counters.rows_merged;
}

// Leading key types whose row-group minimum is exactly the first row of a sorted run.
bool range_lead_type(types::DataType t) {
    return types::is_integer(t) || t == types::DataType::Date || t == types::DataType::Timestamp;
}

std::optional<std::uint64_t> range_scalar_image(types::DataType t, const types::ScalarValue& v) {
    if (v.is_null()) return std::nullopt;
    ColumnArray c = ColumnArray::with_capacity(t, 1);
    c.push_scalar(v);
    std::vector<std::uint64_t> image;
    if (!clustered::sort_key_images(c, image) || image.size() != 1) return std::nullopt;
    return image[0];
}

// A decoded row group of one run, as one range read it.
struct RangeBatch {
    std::shared_ptr<const RecordBatch> batch;
    std::size_t run = 0;
    std::size_t group = 0;
    // The output group it was last given a slot in.
    std::uint64_t epoch = 0;
    std::size_t slot = 0;
};

// Rows [start, end) of `batches[batch]` (row numbers within the whole group).
struct RangePiece {
    std::uint32_t batch = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

struct RangeOut {
    std::vector<RangeBatch> batches;
    std::vector<RangePiece> pieces;
};

// Row groups [first, end) of each run that can hold leading keys in [lo, hi).
struct RangePlan {
    std::optional<std::uint64_t> lo;
    std::optional<std::uint64_t> hi;
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::uint64_t bytes = 0;
};

// Merges one range's rows into maximal pieces: a piece ends only where another run's row comes next or
// the run's group ends, as the serial merge's stretches do before it cuts them into output groups.
RangeOut merge_one_range(const std::vector<MergeRun>& state, const RangePlan& plan, std::span<const std::size_t> keys,
                         const std::shared_ptr<const types::Schema>& schema_ptr) {
    struct Cursor {
        std::size_t run = 0;
        std::size_t next_group = 0;
        std::size_t end_group = 0;
        std::size_t slot = 0;
        std::size_t pos = 0;
        std::size_t end = 0;
        MergeLead lead;
    };
    RangeOut out;
    std::vector<Cursor> cur;
    for (std::size_t r = 0; r < state.size(); ++r) {
        if (plan.groups[r].first < plan.groups[r].second) {
            cur.push_back({r, plan.groups[r].first, plan.groups[r].second, 0, 0, 0, {}});
        }
    }
    const std::size_t lead_col = keys.front();
    auto below = [](const MergeLead& l, std::size_t i, std::uint64_t bound) {
        return !(l.any_null && l.nulls->is_set(i)) && l.image[i] < bound;
    };
    auto load = [&](Cursor& c) {
        const segment::SegmentReader& reader = *state[c.run].reader;
        std::vector<std::size_t> all(reader.columns().size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        while (c.next_group < c.end_group) {
            const std::size_t g = c.next_group++;
            if (reader.row_group_rows(g) == 0) continue;
            RecordBatch decoded = reader.read_row_group(g, all, false, false);
            auto batch = std::make_shared<const RecordBatch>(
                RecordBatch::try_new(schema_ptr, std::move(decoded).into_columns()));
            MergeLead lead = merge_lead_of(*batch, lead_col);
            if (!lead.usable) throw InternalFault("compaction range merge: leading key without order images");
            const std::size_t n = batch->num_rows();
            // Sorted, NULLs last: the rows below a bound are a prefix.
            auto prefix_end = [&](std::size_t a, std::uint64_t bound) {
                std::size_t b = n;
                while (a < b) {
                    const std::size_t m = a + (b - a) / 2;
                    if (below(lead, m, bound)) {
                        a = m + 1;
                    } else {
                        b = m;
                    }
                }
                return a;
            };
            const std::size_t first = plan.lo ? prefix_end(0, *plan.lo) : 0;
            const std::size_t last = plan.hi ? prefix_end(first, *plan.hi) : n;
            if (first >= last) continue;
            c.slot = out.batches.size();
            out.batches.push_back({std::move(batch), c.run, g, 0, 0});
            c.lead = std::move(lead);
            c.pos = first;
            c.end = last;
            return true;
        }
        return false;
    };
    auto row_before = [&](std::size_t x, std::size_t i, std::size_t y, std::size_t j) {
        const unsigned __int128 kx = cur[x].lead.key_at(i);
        const unsigned __int128 ky = cur[y].lead.key_at(j);
        if (kx != ky) return kx < ky;
        const auto& bx = out.batches[cur[x].slot].batch->columns();
        const auto& by = out.batches[cur[y].slot].batch->columns();
        for (std::size_t k = 1; k < keys.size(); ++k) {
            const auto o = clustered::compare_cluster_keys(bx[keys[k]], i, by[keys[k]], j);
            if (o != 0) return o < 0;
        }
        return x < y;
    };
    auto earlier = [&](std::size_t x, std::size_t y) { return row_before(x, cur[x].pos, y, cur[y].pos); };
    std::vector<std::size_t> heap;
    auto sift_down = [&](std::size_t at) { merge_sift_down(heap, at, earlier); };
    for (std::size_t x = 0; x < cur.size(); ++x) {
        if (load(cur[x])) heap.push_back(x);
    }
    for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
    while (!heap.empty()) {
        const std::size_t x = heap.front();
        Cursor& c = cur[x];
        const std::size_t i = c.pos;
        std::size_t j = c.end;
        if (heap.size() >= 2) {
            const std::size_t o = heap.size() == 2 || earlier(heap[1], heap[2]) ? heap[1] : heap[2];
            j = i + 1;
            if (keys.size() == 1) {
                const unsigned __int128 h = cur[o].lead.key_at(cur[o].pos);
                const bool equal_ahead = x < o;
                auto ahead = [&](std::size_t k) {
                    const unsigned __int128 v = c.lead.key_at(k);
                    return v < h || (equal_ahead && v == h);
                };
                j = merge_gallop_end(j, c.end, ahead);
            } else {
                while (j < c.end && row_before(x, j, o, cur[o].pos)) ++j;
            }
        }
        out.pieces.push_back({static_cast<std::uint32_t>(c.slot), static_cast<std::uint32_t>(i),
                              static_cast<std::uint32_t>(j)});
        c.pos = j;
        if (j >= c.end && !load(c)) {
            heap.front() = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) sift_down(0);
    }
    return out;
}

std::optional<std::uint64_t> merge_in_ranges_keeping(segment_manager::SegmentManager& manager,
                                                     std::span<const fs::path> runs,
                                                     const std::vector<types::ColumnDef>& schema,
                                                     std::span<const std::uint64_t> cluster_key,
                                                     std::uint64_t row_group_rows, segment::SegmentWriter& writer,
                                                     std::size_t ranges, std::vector<MergeRun>& state) {
    const std::size_t cores = common::exec_pool::concurrency();
    if (runs.size() < 2 || (ranges == 0 && cores < 2)) return std::nullopt;
    const std::vector<std::size_t> keys = merge_key_columns(cluster_key, schema.size());
    if (keys.empty() || !range_lead_type(schema[keys.front()].data_type)) return std::nullopt;
    const std::size_t lead = keys.front();
    const types::DataType lead_type = schema[lead].data_type;
    state = open_run_readers(manager, runs);
    const std::uint64_t fixed_bytes = merge_fixed_row_bytes(schema);

    // Each run's groups: the first row's leading key (none for empty or all-NULL groups) and the decoded size.
    struct GroupInfo {
        std::optional<std::uint64_t> first;
        std::uint64_t bytes = 0;
    };
    std::vector<std::vector<GroupInfo>> info(state.size());
    std::vector<std::uint64_t> candidates;
    for (std::size_t r = 0; r < state.size(); ++r) {
        const segment::SegmentReader& reader = *state[r].reader;
        if (reader.columns().size() != schema.size() || reader.columns()[lead].data_type != lead_type) {
            return std::nullopt;
        }
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            GroupInfo gi;
            const std::uint64_t rows = reader.row_group_rows(g);
            if (rows > 0) {
                const segment::RowGroupMeta& meta = reader.row_group(g);
                if (lead < meta.stats.size()) gi.first = range_scalar_image(lead_type, meta.stats[lead].min);
                std::uint64_t unc = 0;
                for (std::uint64_t len : meta.uncompressed_lens) unc = base::saturating_add(unc, len);
                gi.bytes = fixed_bytes != 0 ? rows * fixed_bytes
                                            : base::saturating_add(2 * unc, rows * 16 * schema.size());
                if (gi.first) candidates.push_back(*gi.first);
            }
            info[r].push_back(gi);
        }
    }
    std::size_t want = ranges;
    if (want == 0) want = std::min<std::size_t>(candidates.size() / (2 * state.size()), 8 * cores);
    if (want < 2 || candidates.empty()) return std::nullopt;
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::uint64_t> splits;
    for (std::size_t k = 1; k < want; ++k) {
        const std::uint64_t s = candidates[std::min(candidates.size() - 1, k * candidates.size() / want)];
        if (splits.empty() || splits.back() < s) splits.push_back(s);
    }
    if (splits.empty()) return std::nullopt;

    std::vector<RangePlan> plans(splits.size() + 1);
    std::uint64_t widest = 0;
    for (std::size_t p = 0; p < plans.size(); ++p) {
        RangePlan& plan = plans[p];
        if (p > 0) plan.lo = splits[p - 1];
        if (p < splits.size()) plan.hi = splits[p];
        for (std::size_t r = 0; r < state.size(); ++r) {
            // Groups before the last one starting below `lo` hold only rows below it; groups after the last
            // one starting below `hi` only rows at or above it.
            std::size_t first = 0;
            std::size_t end = info[r].size();
            if (plan.lo) {
                for (std::size_t g = 0; g < info[r].size(); ++g) {
                    if (info[r][g].first && *info[r][g].first < *plan.lo) first = g;
                }
            }
            if (plan.hi) {
                end = 0;
                for (std::size_t g = 0; g < info[r].size(); ++g) {
                    if (info[r][g].first && *info[r][g].first < *plan.hi) end = g + 1;
                }
            }
            first = std::min(first, end);
            for (std::size_t g = first; g < end; ++g)
                plan.bytes = base::saturating_add(plan.bytes, info[r][g].bytes);
            plan.groups.emplace_back(first, end);
        }
        widest = std::max(widest, plan.bytes);
    }
    // A wave of ranges holds their decoded groups until cut: within the merge's input budget.
    if (2 * widest > kMergeInputBudgetBytes) return std::nullopt;
    std::size_t wave = std::max<std::size_t>(cores, 1);
    // Two waves are held at once: the one being cut and the next one merging.
    while (wave > 1 && 2 * widest * wave > kMergeInputBudgetBytes) --wave;
    if (ranges == 0 && wave < 2) return std::nullopt;

    auto schema_ptr = std::make_shared<const types::Schema>(types::Schema{schema});
    const std::uint64_t target = std::max<std::uint64_t>(row_group_rows, 1);
    MergeOutputWindow output(writer, schema, schema_ptr, false);
    std::vector<std::shared_ptr<const RecordBatch>> held;
    std::vector<MergeStretch> stretches;
    std::uint64_t buf_rows = 0;
    std::uint64_t buf_bytes = 0;
    std::uint64_t group_bytes = 0;
    std::uint64_t epoch = 1;
    std::uint64_t merged = 0;
    auto hand_over = [&] {
        if (buf_rows == 0) return;
        output.add({std::move(held), std::move(stretches), buf_rows}, group_bytes);
        held = {};
        stretches = {};
        buf_rows = 0;
        buf_bytes = 0;
        group_bytes = 0;
        ++epoch;
    };
    // The serial merge's cutting of one of its stretches: at the group's row count, or at the first row
    // whose estimate reaches the handover size unless the stretch fills the group first.
    auto cut = [&](RangeBatch& rb, std::size_t i, std::size_t e) {
        const RecordBatch& batch = *rb.batch;
        while (i < e) {
            std::size_t j = i + static_cast<std::size_t>(std::min<std::uint64_t>(target - buf_rows, e - i));
            std::uint64_t est = 0;
            std::tie(j, est) = merge_handover_cut(batch, fixed_bytes, i, j, buf_rows, target, buf_bytes);
            if (rb.epoch != epoch) {
                rb.epoch = epoch;
                rb.slot = held.size();
                held.push_back(rb.batch);
            }
            if (!stretches.empty() && stretches.back().batch == rb.slot && stretches.back().end == i) {
                stretches.back().end = j;
            } else {
                stretches.push_back({rb.slot, i, j});
            }
            buf_rows += j - i;
            group_bytes = base::saturating_add(group_bytes, est);
            merged += j - i;
            if (buf_rows >= target) {
                hand_over();
            } else {
                buf_bytes = base::saturating_add(buf_bytes, est);
                if (buf_bytes >= kMergeOutputHandoverBytes) hand_over();
            }
            i = j;
        }
    };

    // The last piece waits for the next: one that goes on in the same run's group across a range
    // boundary is one stretch of the serial merge.
    RangeBatch carry;
    RangeBatch* last_batch = nullptr;
    std::size_t last_start = 0;
    std::size_t last_end = 0;
    std::uint64_t decoded = 0;
    // The next wave merges while this one is cut and written.
    auto start_wave = [&](std::size_t first) {
        const std::size_t count = std::min(wave, plans.size() - first);
        return std::async(std::launch::async, [&, first, count] {
            return common::exec_pool::map(
                count, [&](std::size_t k) { return merge_one_range(state, plans[first + k], keys, schema_ptr); });
        });
    };
    std::future<std::vector<RangeOut>> next = start_wave(0);
    for (std::size_t first = 0; first < plans.size(); first += wave) {
        std::vector<RangeOut> outs = next.get();
        if (first + wave < plans.size()) next = start_wave(first + wave);
        for (RangeOut& o : outs) {
            decoded += o.batches.size();
            for (const RangePiece& piece : o.pieces) {
                RangeBatch& rb = o.batches[piece.batch];
                if (last_batch && last_batch->run == rb.run && last_batch->group == rb.group &&
                    last_end == piece.start) {
                    last_end = piece.end;
                    continue;
                }
                if (last_batch) cut(*last_batch, last_start, last_end);
                last_batch = &rb;
                last_start = piece.start;
                last_end = piece.end;
            }
        }
        // The wave's batches go with their groups; only the waiting piece's is kept past it.
        if (last_batch && last_batch != &carry) {
            carry = *last_batch;
            last_batch = &carry;
        }
    }
    if (last_batch) cut(*last_batch, last_start, last_end);
    hand_over();
    output.finish();
    log::debug(kStreamMergeTarget, "streaming compaction merge completed",
               {{"runs", runs.size()}, {"rows", merged}, {"decoded_row_groups", decoded}, {"ranges", plans.size()}});
    return merged;
}

}  // namespace

}  // namespace korvel::storage::compaction::stream_merge
