#include "storage/compaction/stream_merge.h"

#include <algorithm>

#include "base/log.h"
#include "storage/compaction/clustered_sort.h"
#include "storage/compaction/records.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::compaction::stream_merge {

namespace log = common::log;
using types::ColumnArray;
using types::RecordBatch;

namespace {

constexpr std::string_view kStreamMergeTarget = "korvel::storage::compaction::stream_merge";

std::uint64_t merge_batch_bytes(const RecordBatch& b) {
    std::uint64_t total = 0;
    for (const ColumnArray& c : b.columns()) total = sat_add(total, c.memory_size());
    return total;
}

// The output rows not yet handed to the writer.
struct MergeBuffer {
    std::vector<ColumnArray> columns;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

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
    counters.input_bytes = sat_add(counters.input_bytes, size);
    if (counters.input_bytes > std::max<std::uint64_t>(kMergeInputBudgetBytes, 1)) {
        throw_budget("merge input blocks", counters.input_bytes, kMergeInputBudgetBytes);
    }
    run.batch = std::move(batch);
    run.batch_bytes = size;
    ++counters.decoded_row_groups;
    return true;
}

std::uint64_t merge_runs(segment_manager::SegmentManager& manager, std::span<const fs::path> runs,
                         const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> cluster_key,
                         std::uint64_t row_group_rows, segment::SegmentWriter& writer) {
    std::vector<MergeRun> state = open_run_readers(manager, runs);
    auto schema_ptr = std::make_shared<const types::Schema>(types::Schema{schema});
    MergeCounters counters;
    std::vector<std::size_t> pos(state.size(), 0);
    std::vector<std::size_t> keys;
    for (std::uint64_t k : cluster_key) {
        if (k < schema.size()) keys.push_back(static_cast<std::size_t>(k));
    }

    // Run x at row i before run y at row j: key order, then the lower run.
    auto row_before = [&](std::size_t x, std::size_t i, std::size_t y, std::size_t j) {
        const auto& bx = state[x].batch->columns();
        const auto& by = state[y].batch->columns();
        for (std::size_t k : keys) {
            const auto o = clustered::compare_cluster_keys(bx[k], i, by[k], j);
            if (o != 0) return o < 0;
        }
        return x < y;
    };
    // std heap functions keep the largest first: "after" puts the smallest head on top.
    auto after = [&](std::size_t x, std::size_t y) { return row_before(y, pos[y], x, pos[x]); };
    std::vector<std::size_t> heap;
    for (std::size_t r = 0; r < state.size(); ++r) {
        if (merge_input_blocks(r, state, counters, schema_ptr)) heap.push_back(r);
    }
    std::make_heap(heap.begin(), heap.end(), after);

    const std::uint64_t target = std::max<std::uint64_t>(row_group_rows, 1);
    MergeBuffer buf{types::Schema::empty_arrays(schema), 0, 0};
    auto hand_over = [&] {
        if (buf.rows == 0) return;
        RecordBatch out = RecordBatch::try_new(schema_ptr, std::move(buf.columns));
        writer.append_batch(out);
        buf = MergeBuffer{types::Schema::empty_arrays(schema), 0, 0};
    };

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::size_t r = heap.back();
        heap.pop_back();
        const RecordBatch& batch = *state[r].batch;
        const std::size_t rows = batch.num_rows();
        const std::size_t i = pos[r];
        // The stretch of run r that stays ahead of every other head, at most what the buffer still takes.
        const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(target - buf.rows, rows - i));
        std::size_t j = i + 1;
        if (heap.empty()) {
            j = i + cap;
        } else {
            const std::size_t top = heap.front();
            while (j < i + cap && row_before(r, j, top, pos[top])) ++j;
        }
        std::uint64_t est = runs::estimated_range_bytes(batch, i, j);
        if (buf.rows + (j - i) < target && sat_add(buf.bytes, est) >= kMergeOutputHandoverBytes) {
            // Stop at the first row whose estimate reaches the handover size.
            std::size_t lo = i + 1;
            std::size_t hi = j;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (sat_add(buf.bytes, runs::estimated_range_bytes(batch, i, mid)) >= kMergeOutputHandoverBytes) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            j = lo;
            est = runs::estimated_range_bytes(batch, i, j);
        }
        for (std::size_t c = 0; c < buf.columns.size(); ++c) buf.columns[c].extend_from_range(batch.columns()[c], i, j);
        buf.rows += j - i;
        counters.rows_merged += j - i;
        if (buf.rows >= target) {
            hand_over();
        } else {
            buf.bytes = sat_add(buf.bytes, est);
            if (buf.bytes >= kMergeOutputHandoverBytes) hand_over();
        }
        pos[r] = j;
        if (j < rows || (pos[r] = 0, merge_input_blocks(r, state, counters, schema_ptr))) {
            heap.push_back(r);
            std::push_heap(heap.begin(), heap.end(), after);
        }
    }
    hand_over();
    log::debug(kStreamMergeTarget, "streaming compaction merge completed",
               {{"runs", runs.size()}, {"rows", counters.rows_merged}, {"decoded_row_groups", counters.decoded_row_groups}});
    return counters.rows_merged;
}

}  // namespace korvel::storage::compaction::stream_merge
