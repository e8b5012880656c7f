#include "sql/execution/operators/topn.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/config/engine_settings.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/execution/sort/keys.h"
#include "sql/execution/sort/row_order.h"
#include "types/column_array.h"
#include "types/compare_scalars.h"
#include "types/data_type.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators {

namespace {

using base::saturating_add;
using base::saturating_mul;
using planner::SortKey;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The byte figures of the budget: per entry as it is charged, per key value, per entry as compaction
// counts it again, and per chunk column.
constexpr std::uint64_t kTopNEntryBytes = 56;
constexpr std::uint64_t kTopNKeyBytes = 32;
constexpr std::uint64_t kTopNCompactEntryBytes = 40;
constexpr std::uint64_t kTopNChunkColumnBytes = 128;
constexpr std::size_t kTopNChunkRows = 4096;
constexpr std::size_t kTopNCancelEvery = 1024;

// Bytes per value of a chunk column of type `t`: the element of a fixed-width type, 4 for the others.
std::uint64_t topn_width(DataType t) {
    const std::size_t w = types::data_type_fixed_width(t);
    return w == 0 ? 4 : w;
}

// Rows beyond k a top-N sharing its cut with the scan stores before it cuts again.
constexpr std::uint64_t kTopNSharedCutRows = 64;

// The first row in [r, end) whose order image, flipped by `flip`, is below `limit`; `end` when none is.
// Eight rows to a branch: most rows of a top-N lose against the heap top.
template <class Elem>
std::size_t topn_skip_rows(const Elem* values, std::size_t r, std::size_t end, std::uint64_t flip,
                           std::uint64_t limit) {
    const auto wins = [&](std::size_t i) {
        return (types::value_order::order_image(values[i]) ^ flip) < limit;
    };
    for (; r + 8 <= end; r += 8) {
        if (wins(r) | wins(r + 1) | wins(r + 2) | wins(r + 3) | wins(r + 4) | wins(r + 5) | wins(r + 6) |
            wins(r + 7)) {
            break;
        }
    }
    while (r < end && !wins(r)) ++r;
    return r;
}

// One kept row: its key values and its number among the stored rows.
struct TopNEntry {
    std::vector<ScalarValue> keys;
    std::uint64_t slot = 0;
};

// A chunk of stored rows, columns of `input_schema`.
struct TopNChunk {
    std::vector<ColumnArray> columns;
    std::size_t rows = 0;
};

// The key values of one batch: read from the batch's columns when every key is a plain column reference
// inside the batch (no evaluation can fail then), else evaluated for the whole batch.
class TopNBatchKeys {
  public:
    TopNBatchKeys(std::span<const SortKey> bound, const RecordBatch& batch) {
        for (const SortKey& k : bound) {
            const auto* c = k.expr.as_if<planner::PlanExpr::Column>();
            if (c == nullptr || c->index >= batch.columns().size()) {
                columns_.clear();
                lists_ = sort::evaluate_key_scalars(bound, batch);
                return;
            }
            columns_.push_back(&batch.columns()[c->index]);
        }
    }

    bool by_columns() const { return lists_.empty(); }
    const ColumnArray& column(std::size_t key) const { return *columns_[key]; }
    ScalarValue value(std::size_t key, std::size_t row) const {
        return by_columns() ? columns_[key]->scalar(row) : lists_[key][row];
    }
    // Row `row`'s value of key `key` against `v` in the order of the sorts (NULL last, not reversed).
    std::weak_ordering order(std::size_t key, std::size_t row, const ScalarValue& v) const {
        if (!by_columns()) return types::compare_scalars(lists_[key][row], v, types::nulls_last);
        const ColumnArray& c = *columns_[key];
        // Within one type the column's own comparison agrees and builds no value; NULL, NaN and vectors
        // get none from it.
        if (c.data_type() == v.data_type()) {
            if (const auto o = c.compare_with_scalar(row, v)) return *o;
        }
        return types::compare_scalars(c.scalar(row), v, types::nulls_last);
    }

  private:
    std::vector<const ColumnArray*> columns_;
    std::vector<std::vector<ScalarValue>> lists_;
};

// The heap of kept rows and the chunks that store them, alive for the one call that consumes the input.
class TopNBuffer {
  public:
    TopNBuffer(std::span<const SortKey> keys, const types::Schema& input_schema, std::uint64_t k,
               std::uint64_t memory_limit, common::QueryMemoryPool& pool, std::uint64_t& rows_accepted)
        : keys_(keys),
          input_schema_(input_schema),
          k_(k),
          reservation_("TopN", memory_limit, pool),
          rows_accepted_(rows_accepted) {
        for (const SortKey& key : keys) desc_.push_back(key.desc);
    }

    void consume(const RecordBatch& batch);
    std::optional<RecordBatch> finish();

  private:
    // A before B: the first key where they differ decides, then the earlier slot.
    bool before(const TopNEntry& a, const TopNEntry& b) const {
        for (std::size_t j = 0; j < desc_.size(); ++j) {
            if (const std::weak_ordering c = sort::compare_key_values(a.keys[j], b.keys[j], desc_[j]); c != 0)
                return c < 0;
        }
        return a.slot < b.slot;
    }
    auto heap_order() const {
        return [this](const TopNEntry& a, const TopNEntry& b) { return before(a, b); };
    }
    // Whether row `row` goes before the heap top, from key `from` on.
    bool row_before_top(const TopNBatchKeys& keys, std::size_t row, std::size_t from) const {
        const TopNEntry& top = heap_.front();
        for (std::size_t j = from; j < desc_.size(); ++j) {
            std::weak_ordering c = keys.order(j, row, top.keys[j]);
            if (desc_[j]) c = types::reversed(c);
            if (c != 0) return c < 0;
        }
        return false;  // equal to the top: the top came first
    }

    // `n` and the arrays of the heap and the live marks at their capacity.
    void resize(std::uint64_t n) { reservation_.try_resize(saturating_add(n, containers())); }
    std::uint64_t containers() const {
        return saturating_add(saturating_mul(heap_.capacity(), sizeof(TopNEntry)), live_.capacity());
    }
    // Before the heap's array doubles: the doubled array and the old one while the entries move.
    void reserve_heap_growth() {
        if (heap_.size() < heap_.capacity()) return;
        const std::size_t grown = std::max<std::size_t>(16, heap_.capacity() * 2);
        reservation_.try_resize(saturating_add(saturating_add(accounted_, transient_),
                                               saturating_add(containers(), saturating_mul(grown, sizeof(TopNEntry)))));
        heap_.reserve(grown);
    }
    void charge(std::uint64_t bytes) {
        accounted_ = saturating_add(accounted_, bytes);
        resize(saturating_add(accounted_, transient_));
    }

    template <class A>
    void consume_typed(const RecordBatch& batch, const TopNBatchKeys& keys, const A& lead);
    void consume_rows(const RecordBatch& batch, const TopNBatchKeys& keys);
    void accept(const RecordBatch& batch, const TopNBatchKeys& keys, std::size_t row);
    void start_chunk();
    void compact();

    std::span<const SortKey> keys_;
    const types::Schema& input_schema_;
    std::vector<bool> desc_;
    const std::uint64_t k_;
    std::vector<TopNChunk> chunks_;
    std::vector<std::uint8_t> live_;
    std::vector<TopNEntry> heap_;
    std::uint64_t slots_ = 0;
    std::uint64_t dead_ = 0;
    common::MemoryReservation reservation_;
    std::uint64_t accounted_ = 0;
    std::uint64_t transient_ = 0;
    std::uint64_t& rows_accepted_;
};

void TopNBuffer::consume(const RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    if (n == 0) return;
    const std::uint64_t m = keys_.size();
    std::uint64_t columns_bytes = 0;
    for (const ColumnArray& c : batch.columns())
        columns_bytes = saturating_add(columns_bytes, c.memory_size());
    transient_ = saturating_add(saturating_mul(columns_bytes, m + 1), saturating_mul(saturating_mul(n, m), kTopNKeyBytes));
    resize(saturating_add(accounted_, transient_));

    const TopNBatchKeys keys(keys_, batch);
    bool typed = false;
    if (keys.by_columns() && m != 0) {
        const ColumnArray& lead = keys.column(0).materialized();
        typed = types::visit_column(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (types::kIsFixedArray<A>) {
                    consume_typed(batch, keys, a);
                    return true;
                } else {
                    return false;
                }
            },
            lead);
    }
    if (!typed) consume_rows(batch, keys);
    transient_ = 0;
    resize(accounted_);
}

// The leading key read from its column's elements: a row is compared with the heap top by the order
// images of the two values (`value_order::order_image`, NULL above every image), and only a row that may
// enter the heap builds values.
template <class A>
void TopNBuffer::consume_typed(const RecordBatch& batch, const TopNBatchKeys& keys, const A& lead) {
    using Elem = typename A::Elem;
    const std::size_t n = batch.num_rows();
    const bool any_null = lead.nulls.any_set();
    const bool desc = desc_[0];
    const bool one_key = desc_.size() == 1;
    // The heap top's leading value as (NULL, image); none while the heap has room or when the top's value
    // is of another type than the column.
    bool top_known = false;
    bool top_null = false;
    std::uint64_t top_image = 0;
    const auto learn_top = [&] {
        top_known = false;
        if (heap_.size() < k_) return;
        const ScalarValue& v = heap_.front().keys[0];
        if (v.data_type() != A::kType) return;
        top_known = true;
        top_null = v.is_null();
        if (top_null) return;
        if constexpr (std::is_floating_point_v<Elem>) {
            top_image = types::value_order::order_image(v.as_f64());
        } else {
            top_image = types::value_order::order_image(static_cast<Elem>(v.as_i64()));
        }
    };
    learn_top();
    // Without NULLs on either side a row beats the top exactly when its image, flipped for `desc`, is
    // below `limit` (or equal to the top's, when later keys decide): a scan over the elements alone.
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;
    for (std::size_t block = 0; block < n; block += kTopNCancelEvery) {
        common::query_cancel::check_current();
        const std::size_t end = std::min(n, block + kTopNCancelEvery);
        for (std::size_t r = block; r < end; ++r) {
            if (heap_.size() >= k_) {
                if (top_known && !top_null && !any_null) {
                    const std::uint64_t top = top_image ^ flip;
                    if (one_key || top != ~std::uint64_t{0}) {
                        const std::uint64_t limit = one_key ? top : top + 1;
                        r = topn_skip_rows(lead.values.data(), r, end, flip, limit);
                        if (r == end) break;
                    }
                    if (!one_key && (types::value_order::order_image(lead.values[r]) ^ flip) == top &&
                        !row_before_top(keys, r, 1)) {
                        continue;
                    }
                } else if (top_known) {
                    const bool row_null = any_null && lead.nulls.is_set(r);
                    std::weak_ordering c = std::weak_ordering::equivalent;
                    if (row_null != top_null) {
                        c = row_null ? std::weak_ordering::greater : std::weak_ordering::less;
                    } else if (!row_null) {
                        c = types::value_order::order_image(lead.values[r]) <=> top_image;
                    }
                    if (desc) c = types::reversed(c);
                    if (c > 0) continue;
                    if (c == 0 && (one_key || !row_before_top(keys, r, 1))) continue;
                } else if (!row_before_top(keys, r, 0)) {
                    continue;
                }
            }
            accept(batch, keys, r);
            learn_top();
        }
    }
}

void TopNBuffer::consume_rows(const RecordBatch& batch, const TopNBatchKeys& keys) {
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
        if (r % kTopNCancelEvery == 0) common::query_cancel::check_current();
        if (heap_.size() >= k_ && !row_before_top(keys, r, 0)) continue;
        accept(batch, keys, r);
    }
}

void TopNBuffer::accept(const RecordBatch& batch, const TopNBatchKeys& keys, std::size_t row) {
    ++rows_accepted_;
    TopNEntry entry;
    entry.keys.reserve(desc_.size());
    std::uint64_t entry_bytes = kTopNEntryBytes;
    for (std::size_t j = 0; j < desc_.size(); ++j) {
        entry.keys.push_back(keys.value(j, row));
        entry_bytes = saturating_add(entry_bytes, kTopNKeyBytes + entry.keys.back().heap_size());
    }
    charge(entry_bytes);
    entry.slot = slots_;
    if (heap_.size() >= k_) {
        std::pop_heap(heap_.begin(), heap_.end(), heap_order());
        live_[heap_.back().slot] = 0;
        ++dead_;
        heap_.pop_back();
    }
    if (chunks_.empty() || chunks_.back().rows >= kTopNChunkRows) start_chunk();
    TopNChunk& chunk = chunks_.back();
    if (batch.columns().size() != chunk.columns.size()) {
        throw DbError::internal(fmt::format("column count mismatch: schema has {} columns but got {} arrays",
                                            chunk.columns.size(), batch.columns().size()));
    }
    for (std::size_t c = 0; c < chunk.columns.size(); ++c) {
        const ScalarValue v = batch.columns()[c].scalar(row);
        charge(v.heap_size());
        chunk.columns[c].push_scalar(v);
    }
    ++chunk.rows;
    live_.push_back(1);
    ++slots_;
    reserve_heap_growth();
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), heap_order());
    if (dead_ >= std::max<std::uint64_t>(k_, 64)) compact();
}

void TopNBuffer::start_chunk() {
    const std::uint64_t w = std::min<std::uint64_t>(std::max<std::uint64_t>(k_, 8), kTopNChunkRows);
    std::uint64_t estimate = 0;
    for (const types::ColumnDef& d : input_schema_.columns) {
        estimate =
            saturating_add(estimate, kTopNChunkColumnBytes + (w + 7) / 8 + w * topn_width(d.data_type));
    }
    charge(estimate);
    chunks_.push_back(TopNChunk{types::Schema::arrays_with_capacity(input_schema_.columns, w), 0});
}

void TopNBuffer::compact() {
    resize(saturating_add(saturating_add(saturating_mul(kTopNChunkColumnBytes, slots_), saturating_mul(2, accounted_)),
                          transient_));
    std::vector<std::uint64_t> renumber(live_.size(), 0);
    std::uint64_t kept = 0;
    for (std::size_t s = 0; s < live_.size(); ++s) {
        if (live_[s] != 0) renumber[s] = kept++;
    }
    std::vector<ColumnArray> columns =
        types::Schema::arrays_with_capacity(input_schema_.columns, static_cast<std::size_t>(kept));
    std::size_t base = 0;
    std::vector<std::uint32_t> rows;
    for (const TopNChunk& chunk : chunks_) {
        rows.clear();
        for (std::size_t r = 0; r < chunk.rows; ++r) {
            if (live_[base + r] != 0) rows.push_back(static_cast<std::uint32_t>(r));
        }
        base += chunk.rows;
        if (rows.empty()) continue;
        for (std::size_t c = 0; c < columns.size(); ++c) columns[c].extend(chunk.columns[c].take(rows));
    }
    chunks_.clear();
    chunks_.push_back(TopNChunk{std::move(columns), static_cast<std::size_t>(kept)});
    for (TopNEntry& e : heap_) e.slot = renumber[e.slot];
    std::make_heap(heap_.begin(), heap_.end(), heap_order());
    live_ = std::vector<std::uint8_t>(static_cast<std::size_t>(kept), 1);
    slots_ = kept;
    dead_ = 0;

    std::uint64_t total = 0;
    for (const ColumnArray& c : chunks_.back().columns) total = saturating_add(total, c.memory_size());
    for (const TopNEntry& e : heap_) {
        std::uint64_t bytes = saturating_mul(kTopNKeyBytes, e.keys.size()) + kTopNCompactEntryBytes;
        for (const ScalarValue& v : e.keys) bytes = saturating_add(bytes, v.heap_size());
        total = saturating_add(total, bytes);
    }
    accounted_ = saturating_add(total, live_.capacity());
    resize(saturating_add(accounted_, transient_));
}

std::optional<RecordBatch> TopNBuffer::finish() {
    if (heap_.empty()) return std::nullopt;
    compact();
    resize(saturating_add(saturating_mul(2, accounted_), saturating_mul(64, slots_)));
    std::vector<TopNEntry> entries = std::move(heap_);
    std::stable_sort(entries.begin(), entries.end(), heap_order());
    std::vector<std::uint32_t> rows;
    rows.reserve(entries.size());
    for (const TopNEntry& e : entries) rows.push_back(static_cast<std::uint32_t>(e.slot));
    std::vector<ColumnArray> columns = ColumnArray::take_all(chunks_.back().columns, rows);
    std::uint64_t bytes = 0;
    for (const ColumnArray& c : columns) bytes = saturating_add(bytes, c.memory_size());
    common::profile::record_current_peak_memory(bytes);
    return RecordBatch::try_new(input_schema_, std::move(columns));
}

// The first batch again, then the rest of the input: what the sort reads when the top-N hands its rows on.
class TopNReplay final : public Operator {
  public:
    TopNReplay(RecordBatch first, Operator& rest) : first_(std::move(first)), rest_(&rest) {}
    std::optional<RecordBatch> next_batch() override {
        if (first_) {
            std::optional<RecordBatch> out = std::move(first_);
            first_.reset();
            return out;
        }
        return rest_->next_batch();
    }

  private:
    std::optional<RecordBatch> first_;
    Operator* rest_;
};

// ---- the road of keys that are all fixed-width columns

// The rows of a slice are tested against the kept rows' cut-off together; a slice's winners are copied
// out of the batch at once, so no input batch outlives its `consume`. A slice is about 8k rows, within
// these bounds: large against k, so that rows that mostly win are cut in few passes, and its keys a small
// multiple of the kept rows.
constexpr std::size_t kTopNMinSliceRows = 4096;
constexpr std::size_t kTopNMaxSliceRows = 65536;
// Bytes per row of a slice's keys, per key: image, rank, text, and per row: arrival number, row numbers.
constexpr std::uint64_t kTopNSliceKeyBytes = 8 + 1 + 32;
constexpr std::uint64_t kTopNSliceRowBytes = 8 + 4 + 4 + 16;

std::size_t topn_slice_rows(std::uint64_t k) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(saturating_mul(k, 8), kTopNMinSliceRows, kTopNMaxSliceRows));
}

// A row's place per key in the order: NULL before the values (DESC) or after them (ASC).
constexpr std::uint8_t kTopNRankNullFirst = 0;
constexpr std::uint8_t kTopNRankValue = 1;
constexpr std::uint8_t kTopNRankNullLast = 2;

// The first eight bytes of `t`, big-endian, zero-padded: images in byte order of the texts, equal for
// texts that share those bytes.
inline std::uint64_t topn_text_image(std::string_view t) {
    std::uint64_t image = 0;
    const std::size_t n = std::min<std::size_t>(8, t.size());
    for (std::size_t i = 0; i < n; ++i) image |= std::uint64_t{static_cast<std::uint8_t>(t[i])} << (56 - 8 * i);
    return image;
}

// Rows whose keys are all fixed-width or VARCHAR column references, kept as (rank, order image) words per key and
// an arrival number, their columns gathered into one store. Rows are tested against the cut-off (the
// k-th row kept at the last cut) by the leading key's images alone, eight to a branch; a slice's
// candidates beyond k are cut to k before their columns are copied, and the store is cut back to k rows
// whenever it reaches twice that. Equal keys keep arrival order, as the general road does.
class TopNImageBuffer {
  public:
    TopNImageBuffer(std::vector<std::size_t> key_columns, std::vector<bool> desc, const types::Schema& input_schema,
                    std::uint64_t k, std::uint64_t memory_limit, common::QueryMemoryPool& pool,
                    std::uint64_t& rows_accepted)
        : columns_(std::move(key_columns)),
          desc_(std::move(desc)),
          input_schema_(input_schema),
          k_(k),
          cut_at_(saturating_add(k, std::max<std::uint64_t>(k, 1024))),
          slice_rows_(topn_slice_rows(k)),
          reservation_("TopN", memory_limit, pool),
          rows_accepted_(rows_accepted) {
        store_ = types::Schema::empty_arrays(input_schema_.columns);
        threshold_images_.resize(columns_.size());
        threshold_ranks_.resize(columns_.size());
        threshold_texts_.resize(columns_.size());
        for (const std::size_t c : columns_) text_.push_back(input_schema_.columns[c].data_type == DataType::VarChar);
    }

    // Whether every bound key is a column reference into `schema` of a fixed-width type or VARCHAR, and
    // `schema`'s columns are of `planned`'s types (the store's); the key columns when so.
    static std::optional<std::vector<std::size_t>> key_columns(std::span<const SortKey> bound,
                                                               const types::Schema& schema,
                                                               const types::Schema& planned) {
        if (schema.columns.size() != planned.columns.size()) return std::nullopt;
        for (std::size_t c = 0; c < schema.columns.size(); ++c) {
            if (schema.columns[c].data_type != planned.columns[c].data_type) return std::nullopt;
        }
        std::vector<std::size_t> out;
        for (const SortKey& k : bound) {
            std::optional<std::size_t> c = sort::image_key_column(k, schema);
            if (!c) {
                const auto* col = k.expr.as_if<planner::PlanExpr::Column>();
                if (col == nullptr || col->index >= schema.columns.size() ||
                    schema.columns[col->index].data_type != DataType::VarChar) {
                    return std::nullopt;
                }
                c = static_cast<std::size_t>(col->index);
            }
            out.push_back(*c);
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    void consume(const RecordBatch& batch);
    // The same with the batch's arrival number set to `place`: batches fed out of order by the scan's tasks
    // still keep the arrival order among equal rows. Inside a task a batch is not split across the pool.
    void consume_at(std::uint64_t place, const RecordBatch& batch) {
        batches_ = place;
        in_task_ = true;
        consume(batch);
    }
    // The arrival number of the next batch `consume` takes.
    void number_next(std::uint64_t batch_no) { batches_ = batch_no; }
    // Every row `other` kept, with its keys and arrival numbers, as if this buffer had taken them; counted
    // as accepted by `other` only.
    void absorb_buffer(TopNImageBuffer& other) {
        const std::size_t n = other.keys_.seqs.size();
        if (n == 0) return;
        const RecordBatch kept = RecordBatch::try_new_with_rows(
            std::make_shared<const types::Schema>(input_schema_), std::move(other.store_), n);
        other.store_ = types::Schema::empty_arrays(input_schema_.columns);
        SliceOut out;
        out.rows.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) out.rows[i] = i;
        out.keys = std::move(other.keys_);
        other.keys_.clear();
        absorb(kept, out);
        rows_accepted_ -= n;
    }
    std::optional<RecordBatch> finish();
    // Kept only when the leading key's column is of a type the cut takes.
    void share_cut(std::shared_ptr<scan::TopNCut> cut) {
        if (cut && scan::TopNCut::supports(input_schema_.columns[columns_[0]].data_type) &&
            cut->descending() == desc_[0])
            cut_ = std::move(cut);
    }

  private:
    // Keys of several rows laid out alike: `images[i * m + j]`, `ranks[i * m + j]`, `seqs[i]`.
    // A VARCHAR key's image is its first eight bytes, big-endian and zero-padded; rows whose images tie
    // compare the whole texts, kept in `texts[i * m + j]` (empty for the other keys).
    struct Keys {
        std::vector<std::uint64_t> images;
        std::vector<std::uint8_t> ranks;
        std::vector<std::uint64_t> seqs;
        std::vector<std::string> texts;
        void clear() {
            images.clear();
            ranks.clear();
            seqs.clear();
            texts.clear();
        }
    };

    // A row of `Keys` with its leading key beside it, so that most comparisons read nothing else.
    struct Lead {
        std::uint64_t image;
        std::uint32_t at;
        std::uint8_t rank;
    };

    std::size_t m() const { return columns_.size(); }
    // Two texts of one key whose images tie, in the key's direction: 0 when equal.
    static int text_order(std::string_view a, std::string_view b, bool desc) {
        const std::weak_ordering o = types::value_order::bytes_order(a, b);
        if (o == 0) return 0;
        return (o < 0) != desc ? -1 : 1;
    }
    // Row a before row b from key `from` on, then by arrival.
    bool less(const Keys& keys, std::size_t a, std::size_t b, std::size_t from = 0) const {
        const std::size_t m = this->m();
        const std::uint64_t* ia = &keys.images[a * m];
        const std::uint64_t* ib = &keys.images[b * m];
        const std::uint8_t* ra = &keys.ranks[a * m];
        const std::uint8_t* rb = &keys.ranks[b * m];
        for (std::size_t j = from; j < m; ++j) {
            if (ra[j] != rb[j]) return ra[j] < rb[j];
            if (ra[j] != kTopNRankValue) continue;
            if (ia[j] != ib[j]) return ia[j] < ib[j];
            if (text_[j]) {
                if (const int c = text_order(keys.texts[a * m + j], keys.texts[b * m + j], desc_[j]); c != 0)
                    return c < 0;
            }
        }
        return keys.seqs[a] < keys.seqs[b];
    }
    // `leads` filled with rows `rows` of `keys`; the first `n` of the order left at its front, unordered.
    void select_first(const Keys& keys, std::span<const std::uint32_t> rows, std::size_t n,
                      std::vector<Lead>& leads) const {
        leads.clear();
        for (const std::uint32_t i : rows) leads.push_back({keys.images[i * m()], i, keys.ranks[i * m()]});
        // A text lead whose images tie is compared whole, from the first key on.
        const std::size_t from = text_[0] ? 0 : 1;
        const auto cmp = [&keys, from, this](const Lead& x, const Lead& y) {
            if (x.rank != y.rank) return x.rank < y.rank;
            if (x.image != y.image) return x.image < y.image;
            return less(keys, x.at, y.at, from);
        };
        // Also when all stay: the last of them then comes to the end, where a cut reads its cut-off.
        if (n != 0 && n <= leads.size()) {
            std::nth_element(leads.begin(), leads.begin() + static_cast<std::ptrdiff_t>(n - 1), leads.end(), cmp);
            leads.resize(n);
        }
    }
    // Whether row `i` of `keys` goes before the cut-off.
    bool before_threshold(const Keys& keys, std::size_t i) const {
        for (std::size_t j = 0; j < m(); ++j) {
            const std::uint8_t r = keys.ranks[i * m() + j];
            if (r != threshold_ranks_[j]) return r < threshold_ranks_[j];
            if (r != kTopNRankValue) continue;
            if (keys.images[i * m() + j] != threshold_images_[j]) return keys.images[i * m() + j] < threshold_images_[j];
            if (text_[j]) {
                if (const int c = text_order(keys.texts[i * m() + j], threshold_texts_[j], desc_[j]); c != 0)
                    return c < 0;
            }
        }
        return keys.seqs[i] < threshold_seq_;
    }
    // The (rank, flipped image) words of rows `rows` of `batch`, appended to `out`.
    void key_words(const RecordBatch& batch, std::span<const std::uint32_t> rows, std::uint64_t batch_no,
                   Keys& out) const;
    // A slice's winners: rows of the batch and their keys, at most k.
    struct SliceOut {
        std::vector<std::uint32_t> rows;
        Keys keys;
    };
    // The winners among candidate rows `rows`, against the cut-off as it stands; reads only.
    void select_slice(const RecordBatch& batch, std::span<const std::uint32_t> rows, std::uint64_t batch_no,
                      SliceOut& out) const;
    // `out` cut to its first k rows.
    void keep_first(SliceOut& out) const;
    // A slice's winners into the store, cut when it is full.
    void absorb(const RecordBatch& batch, SliceOut& out);
    // Every slice of `batch`: `collect(start, end, rows)` lists a slice's candidates. A large batch is
    // split into as many parts as a scan reads row groups at once, selected on the data-parallel pool
    // against the cut-off as it stood (a stale cut-off only lets more rows through) and absorbed after.
    template <class Collect>
    void run_slices(const RecordBatch& batch, std::uint64_t batch_no, Collect&& collect);
    // The store cut back to its k first rows; the k-th becomes the cut-off.
    void cut();
    void charge(std::uint64_t transient) {
        std::uint64_t bytes = 0;
        for (const ColumnArray& c : store_) bytes = saturating_add(bytes, c.memory_size());
        bytes = saturating_add(bytes, saturating_mul(keys_.seqs.capacity(), 8 + 9 * m()));
        bytes = saturating_add(bytes, saturating_mul(keys_.texts.capacity(), sizeof(std::string)));
        bytes = saturating_add(bytes, text_bytes_);
        reservation_.try_resize(saturating_add(bytes, transient));
    }

    std::vector<std::size_t> columns_;
    std::vector<bool> desc_;
    std::vector<bool> text_;
    // The heap bytes of the kept keys' texts, as of the last cut and the slices since.
    std::uint64_t text_bytes_ = 0;
    std::vector<std::string> threshold_texts_;
    const types::Schema& input_schema_;
    const std::uint64_t k_;
    const std::uint64_t cut_at_;
    const std::size_t slice_rows_;
    std::vector<ColumnArray> store_;
    Keys keys_;
    // Reused by every slice and cut.
    std::vector<std::uint32_t> order_;
    std::vector<std::uint32_t> picked_;
    std::vector<Lead> leads_;
    bool have_threshold_ = false;
    std::vector<std::uint64_t> threshold_images_;
    std::vector<std::uint8_t> threshold_ranks_;
    std::uint64_t threshold_seq_ = 0;
    std::uint64_t batches_ = 0;
    bool in_task_ = false;
    common::MemoryReservation reservation_;
    std::uint64_t& rows_accepted_;
    std::shared_ptr<scan::TopNCut> cut_;
};

void TopNImageBuffer::key_words(const RecordBatch& batch, std::span<const std::uint32_t> rows,
                                std::uint64_t batch_no, Keys& out) const {
    const std::size_t base = out.seqs.size();
    out.images.resize((base + rows.size()) * m());
    out.ranks.resize((base + rows.size()) * m());
    for (const std::uint32_t r : rows) out.seqs.push_back((batch_no << 32) | r);
    const bool any_text = std::find(text_.begin(), text_.end(), true) != text_.end();
    if (any_text) out.texts.resize((base + rows.size()) * m());
    for (std::size_t j = 0; j < m(); ++j) {
        const ColumnArray& col = batch.columns()[columns_[j]].materialized();
        const std::uint64_t flip = desc_[j] ? ~std::uint64_t{0} : 0;
        const std::uint8_t null_rank = desc_[j] ? kTopNRankNullFirst : kTopNRankNullLast;
        types::visit_column(
            [&]<class A>(const A& arr) {
                // One slot per row of `column`: NULL's rank, or the value's image (`image(at, row)`).
                const auto fill = [&](const auto& column, const auto& image) {
                    const bool any_null = column.nulls.any_set();
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        const std::size_t at = (base + i) * m() + j;
                        const std::uint32_t r = rows[i];
                        if (any_null && column.nulls.is_set(r)) {
                            out.images[at] = 0;
                            out.ranks[at] = null_rank;
                        } else {
                            out.images[at] = image(at, r) ^ flip;
                            out.ranks[at] = kTopNRankValue;
                        }
                    }
                };
                if constexpr (types::kIsFixedArray<A>) {
                    fill(arr, [&](std::size_t, std::uint32_t r) { return types::value_order::order_image(arr.values[r]); });
                } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                    fill(arr, [&](std::size_t at, std::uint32_t r) {
                        const std::string_view t = arr.data.string_at(r);
                        out.texts[at].assign(t);
                        return topn_text_image(t);
                    });
                } else {
                    throw DbError::internal(fmt::format("a top-N key column changed to {}",
                                                        types::data_type_sql_name(col.data_type())));
                }
            },
            col);
    }
}

void TopNImageBuffer::keep_first(SliceOut& out) const {
    if (out.rows.size() <= k_) return;
    std::vector<std::uint32_t> every(out.rows.size());
    for (std::uint32_t i = 0; i < every.size(); ++i) every[i] = i;
    std::vector<Lead> leads;
    select_first(out.keys, every, static_cast<std::size_t>(k_), leads);
    SliceOut best;
    for (const Lead& l : leads) {
        const std::uint32_t i = l.at;
        best.rows.push_back(out.rows[i]);
        best.keys.seqs.push_back(out.keys.seqs[i]);
        for (std::size_t j = 0; j < m(); ++j) {
            best.keys.images.push_back(out.keys.images[i * m() + j]);
            best.keys.ranks.push_back(out.keys.ranks[i * m() + j]);
        }
        if (!out.keys.texts.empty()) {
            for (std::size_t j = 0; j < m(); ++j) best.keys.texts.push_back(std::move(out.keys.texts[i * m() + j]));
        }
    }
    out = std::move(best);
}

template <class Collect>
void TopNImageBuffer::run_slices(const RecordBatch& batch, std::uint64_t batch_no, Collect&& collect) {
    const std::size_t n = batch.num_rows();
    const std::size_t width = static_cast<std::size_t>(
        std::max<std::uint64_t>(common::config::buffer_settings().max_parallel_row_groups, 1));
    // One task per part of at least the largest slice, each through its slices in turn: a pool round
    // costs more than a small slice.
    const std::size_t parts = in_task_ ? 1 : std::min(width, std::max<std::size_t>(1, n / kTopNMaxSliceRows));
    if (parts < 2) {
        std::vector<std::uint32_t> rows;
        for (std::size_t start = 0; start < n; start += slice_rows_) {
            common::query_cancel::check_current();
            rows.clear();
            collect(start, std::min(n, start + slice_rows_), rows);
            if (rows.empty()) continue;
            SliceOut out;
            charge(saturating_mul(rows.size(), kTopNSliceRowBytes + kTopNSliceKeyBytes * m()));
            select_slice(batch, rows, batch_no, out);
            absorb(batch, out);
        }
        return;
    }
    const std::shared_ptr<std::atomic<bool>> cancelled = common::query_cancel::current_cancel_flag();
    {
        const std::size_t per = (n + parts - 1) / parts;
        charge(saturating_mul(saturating_mul(parts, slice_rows_ + 2 * k_), kTopNSliceRowBytes + kTopNSliceKeyBytes * m()));
        std::vector<SliceOut> outs = common::exec_pool::map(parts, [&](std::size_t part) {
            SliceOut out;
            common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
            std::vector<std::uint32_t> rows;
            const std::size_t hi = std::min(n, (part + 1) * per);
            for (std::size_t start = part * per; start < hi; start += slice_rows_) {
                if (cancelled && cancelled->load(std::memory_order_acquire)) return SliceOut{};
                rows.clear();
                collect(start, std::min(hi, start + slice_rows_), rows);
                if (!rows.empty()) select_slice(batch, rows, batch_no, out);
                if (out.rows.size() >= 2 * k_ + kTopNMinSliceRows) keep_first(out);
            }
            return out;
        });
        common::query_cancel::check_current();
        // The parts' winners are all of one batch: only their first k go on to the store.
        SliceOut all;
        for (SliceOut& out : outs) {
            all.rows.insert(all.rows.end(), out.rows.begin(), out.rows.end());
            all.keys.seqs.insert(all.keys.seqs.end(), out.keys.seqs.begin(), out.keys.seqs.end());
            all.keys.images.insert(all.keys.images.end(), out.keys.images.begin(), out.keys.images.end());
            all.keys.ranks.insert(all.keys.ranks.end(), out.keys.ranks.begin(), out.keys.ranks.end());
            for (std::string& t : out.keys.texts) all.keys.texts.push_back(std::move(t));
            out = SliceOut{};
        }
        keep_first(all);
        absorb(batch, all);
    }
}

void TopNImageBuffer::consume(const RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    if (n == 0) return;
    const std::uint64_t batch_no = batches_++;
    if (batch.columns().size() != store_.size()) {
        throw DbError::internal(fmt::format("column count mismatch: schema has {} columns but got {} arrays",
                                            store_.size(), batch.columns().size()));
    }
    // Plain forms made here, before slices may read them on other threads.
    for (const std::size_t c : columns_) (void)batch.columns()[c].materialized();
    const ColumnArray& lead = batch.columns()[columns_[0]].materialized();
    const bool desc = desc_[0];
    const bool one_key = m() == 1;
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;
    types::visit_column(
        [&]<class A>(const A& arr) {
            if constexpr (types::kIsFixedArray<A>) {
                const bool any_null = arr.nulls.any_set();
                const auto* values = arr.values.data();
                run_slices(batch, batch_no, [&](std::size_t start, std::size_t end, std::vector<std::uint32_t>& rows) {
                    if (!have_threshold_) {
                        for (std::size_t r = start; r < end; ++r) rows.push_back(static_cast<std::uint32_t>(r));
                    } else if (!any_null && threshold_ranks_[0] != kTopNRankValue) {
                        // The cut-off's lead is NULL: every value before it when NULLs go last, none when
                        // they go first, and then only ties on the later keys are left to test.
                        if (threshold_ranks_[0] == kTopNRankNullLast) {
                            for (std::size_t r = start; r < end; ++r) rows.push_back(static_cast<std::uint32_t>(r));
                        }
                    } else if (!any_null) {
                        const std::uint64_t top = threshold_images_[0];
                        if (!one_key && top == ~std::uint64_t{0}) {
                            for (std::size_t r = start; r < end; ++r) rows.push_back(static_cast<std::uint32_t>(r));
                        } else {
                            const std::uint64_t limit = one_key ? top : top + 1;
                            for (std::size_t r = topn_skip_rows(values, start, end, flip, limit); r < end;
                                 r = topn_skip_rows(values, r + 1, end, flip, limit)) {
                                rows.push_back(static_cast<std::uint32_t>(r));
                            }
                        }
                    } else {
                        // NULLs in the lead: each row's (rank, image) against the cut-off's.
                        const std::uint8_t null_rank = desc ? kTopNRankNullFirst : kTopNRankNullLast;
                        for (std::size_t r = start; r < end; ++r) {
                            const bool null = arr.nulls.is_set(r);
                            const std::uint8_t rank = null ? null_rank : kTopNRankValue;
                            if (rank != threshold_ranks_[0]) {
                                if (rank < threshold_ranks_[0]) rows.push_back(static_cast<std::uint32_t>(r));
                                continue;
                            }
                            if (rank == kTopNRankValue) {
                                const std::uint64_t image = types::value_order::order_image(values[r]) ^ flip;
                                if (image > threshold_images_[0] || (one_key && image == threshold_images_[0]))
                                    continue;
                            } else if (one_key) {
                                continue;
                            }
                            rows.push_back(static_cast<std::uint32_t>(r));
                        }
                    }
                });
            } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                // Images of texts tie for a shared prefix: every row not after the cut-off's image is
                // settled by `select_slice` with the whole texts.
                const bool any_null = arr.nulls.any_set();
                const std::uint8_t null_rank = desc ? kTopNRankNullFirst : kTopNRankNullLast;
                run_slices(batch, batch_no, [&](std::size_t start, std::size_t end, std::vector<std::uint32_t>& rows) {
                    for (std::size_t r = start; r < end; ++r) {
                        if (have_threshold_) {
                            const std::uint8_t rank = any_null && arr.nulls.is_set(r) ? null_rank : kTopNRankValue;
                            if (rank != threshold_ranks_[0]) {
                                if (rank > threshold_ranks_[0]) continue;
                            } else if (rank == kTopNRankValue) {
                                if ((topn_text_image(arr.data.string_at(r)) ^ flip) > threshold_images_[0]) continue;
                            } else if (one_key) {
                                continue;
                            }
                        }
                        rows.push_back(static_cast<std::uint32_t>(r));
                    }
                });
            } else {
                throw DbError::internal(fmt::format("a top-N key column changed to {}",
                                                    types::data_type_sql_name(lead.data_type())));
            }
        },
        lead);
}

void TopNImageBuffer::select_slice(const RecordBatch& batch, std::span<const std::uint32_t> rows,
                                   std::uint64_t batch_no, SliceOut& out) const {
    Keys slice;
    key_words(batch, rows, batch_no, slice);
    std::vector<std::uint32_t> order;
    order.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        // Rows that only tie the cut-off on the lead are settled here by the later keys.
        if (!have_threshold_ || before_threshold(slice, i)) order.push_back(i);
    }
    if (order.empty()) return;
    // More winners than k in one slice: only the first k of them can stay.
    std::vector<Lead> leads;
    select_first(slice, order, static_cast<std::size_t>(std::min<std::uint64_t>(k_, order.size())), leads);
    for (const Lead& l : leads) {
        const std::uint32_t i = l.at;
        out.rows.push_back(rows[i]);
        out.keys.seqs.push_back(slice.seqs[i]);
        for (std::size_t j = 0; j < m(); ++j) {
            out.keys.images.push_back(slice.images[i * m() + j]);
            out.keys.ranks.push_back(slice.ranks[i * m() + j]);
        }
        if (!slice.texts.empty()) {
            for (std::size_t j = 0; j < m(); ++j) out.keys.texts.push_back(std::move(slice.texts[i * m() + j]));
        }
    }
}

void TopNImageBuffer::absorb(const RecordBatch& batch, SliceOut& out) {
    if (out.rows.empty()) return;
    keys_.seqs.insert(keys_.seqs.end(), out.keys.seqs.begin(), out.keys.seqs.end());
    keys_.images.insert(keys_.images.end(), out.keys.images.begin(), out.keys.images.end());
    keys_.ranks.insert(keys_.ranks.end(), out.keys.ranks.begin(), out.keys.ranks.end());
    for (std::string& t : out.keys.texts) {
        text_bytes_ = saturating_add(text_bytes_, t.capacity());
        keys_.texts.push_back(std::move(t));
    }
    for (std::size_t c = 0; c < store_.size(); ++c) batch.columns()[c].gather_into(store_[c], out.rows);
    rows_accepted_ += out.rows.size();
    charge(0);
    // The first k rows already give a cut-off; later ones are cut in batches of k.
    // A cut shared with the scan is drawn more often: each narrowing lets the scan skip more row groups.
    const std::uint64_t cut_at = cut_ ? saturating_add(k_, std::max<std::uint64_t>(k_, kTopNSharedCutRows)) : cut_at_;
    if (keys_.seqs.size() >= cut_at || (!have_threshold_ && keys_.seqs.size() >= k_)) cut();
    charge(0);
}

void TopNImageBuffer::cut() {
    const std::size_t n = keys_.seqs.size();
    if (n < k_) return;
    order_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) order_[i] = i;
    select_first(keys_, order_, static_cast<std::size_t>(k_), leads_);
    // The last of the first k: nth_element left it at the end of the kept part.
    const std::uint32_t last = leads_.back().at;
    for (std::size_t j = 0; j < m(); ++j) {
        threshold_images_[j] = keys_.images[last * m() + j];
        threshold_ranks_[j] = keys_.ranks[last * m() + j];
    }
    threshold_seq_ = keys_.seqs[last];
    if (!keys_.texts.empty()) {
        for (std::size_t j = 0; j < m(); ++j) threshold_texts_[j] = keys_.texts[last * m() + j];
    }
    have_threshold_ = true;
    if (cut_ && threshold_ranks_[0] == kTopNRankValue) cut_->publish(store_[columns_[0]].scalar(leads_.back().at));
    Keys kept;
    text_bytes_ = 0;
    kept.images.reserve(leads_.size() * m());
    kept.ranks.reserve(leads_.size() * m());
    kept.seqs.reserve(cut_at_);
    picked_.clear();
    for (const Lead& l : leads_) {
        const std::uint32_t i = l.at;
        picked_.push_back(i);
        kept.seqs.push_back(keys_.seqs[i]);
        for (std::size_t j = 0; j < m(); ++j) {
            kept.images.push_back(keys_.images[i * m() + j]);
            kept.ranks.push_back(keys_.ranks[i * m() + j]);
        }
        if (!keys_.texts.empty()) {
            for (std::size_t j = 0; j < m(); ++j) {
                text_bytes_ = saturating_add(text_bytes_, keys_.texts[i * m() + j].capacity());
                kept.texts.push_back(std::move(keys_.texts[i * m() + j]));
            }
        }
    }
    std::vector<ColumnArray> columns = ColumnArray::take_all(store_, picked_);
    store_ = std::move(columns);
    keys_ = std::move(kept);
}

std::optional<RecordBatch> TopNImageBuffer::finish() {
    const std::size_t n = keys_.seqs.size();
    if (n == 0) return std::nullopt;
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    const auto cmp = [&](std::uint32_t a, std::uint32_t b) { return less(keys_, a, b); };
    if (n > k_) {
        select_first(keys_, order, static_cast<std::size_t>(k_), leads_);
        order.clear();
        for (const Lead& l : leads_) order.push_back(l.at);
    }
    std::sort(order.begin(), order.end(), cmp);
    charge(saturating_mul(2, reservation_.reserved_bytes()));
    std::vector<ColumnArray> columns = ColumnArray::take_all(store_, order);
    std::uint64_t bytes = 0;
    for (const ColumnArray& c : columns) bytes = saturating_add(bytes, c.memory_size());
    common::profile::record_current_peak_memory(bytes);
    return RecordBatch::try_new(input_schema_, std::move(columns));
}

// One scan task's top-N of the rows it reads: the kept rows of all tasks, merged, hold the first k of the
// input, and each task's k-th row bounds the shared cut as well as the whole input's would.
class TopNTaskState final : public scan::RowGroupSinkState {
  public:
    TopNTaskState(const std::vector<std::size_t>& columns, const std::vector<bool>& desc, const types::Schema& schema,
                  std::uint64_t k, std::uint64_t memory_limit, common::QueryMemoryPool& pool,
                  const std::shared_ptr<scan::TopNCut>& cut)
        : buffer(columns, desc, schema, k, memory_limit, pool, accepted) {
        buffer.share_cut(cut);
    }
    void consume(RecordBatch batch) override {
        (void)batch;
        throw common::InternalFault("a top-N's input fed without the batches' places");
    }
    void consume_at(std::uint64_t place, RecordBatch batch) override {
        next_place = std::max(next_place, place + 1);
        buffer.consume_at(place, batch);
    }
    std::uint64_t accepted = 0;
    std::uint64_t next_place = 0;
    TopNImageBuffer buffer;
};

class TopNTaskSink final : public scan::RowGroupSink {
  public:
    TopNTaskSink(const std::vector<std::size_t>& columns, const std::vector<bool>& desc, const types::Schema& schema,
                 std::uint64_t k, std::uint64_t memory_limit, common::QueryMemoryPool& pool,
                 const std::shared_ptr<scan::TopNCut>& cut)
        : columns_(columns), desc_(desc), schema_(schema), k_(k), memory_limit_(memory_limit), pool_(pool), cut_(cut) {}
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<TopNTaskState>(columns_, desc_, schema_, k_, memory_limit_, pool_, cut_);
    }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override { states_ = std::move(states); }
    // Every task's rows moved into `into`, which then numbers its own batches after theirs.
    void merge_into(TopNImageBuffer& into, std::uint64_t& rows_accepted) {
        std::uint64_t next = 0;
        for (const auto& s : states_) {
            auto& state = static_cast<TopNTaskState&>(*s);
            into.absorb_buffer(state.buffer);
            rows_accepted += state.accepted;
            next = std::max(next, state.next_place);
        }
        states_.clear();
        into.number_next(next);
    }

  private:
    const std::vector<std::size_t>& columns_;
    const std::vector<bool>& desc_;
    const types::Schema& schema_;
    const std::uint64_t k_;
    const std::uint64_t memory_limit_;
    common::QueryMemoryPool& pool_;
    const std::shared_ptr<scan::TopNCut>& cut_;
    std::vector<std::unique_ptr<scan::RowGroupSinkState>> states_;
};

// The key columns and directions for a top-N kept inside the scan's tasks: every column of the input of a
// fixed width, every key a column reference, and k rows of that width far inside the budget, so that the
// whole-input sort the pulled road turns to for a wide k is never needed.
std::optional<std::pair<std::vector<std::size_t>, std::vector<bool>>> topn_task_keys(
    std::span<const SortKey> keys, const types::Schema& schema, std::uint64_t k, std::uint64_t memory_limit) {
    std::uint64_t row_bytes = 1 + kTopNEntryBytes + keys.size() * kTopNKeyBytes;
    for (const types::ColumnDef& c : schema.columns) {
        const std::size_t w = types::data_type_fixed_width(c.data_type);
        if (w == 0) return std::nullopt;
        row_bytes += w + 1;
    }
    std::uint64_t need = saturating_mul(saturating_mul(k, row_bytes), 3);
    need = saturating_add(need, saturating_mul(topn_slice_rows(k), kTopNSliceRowBytes + kTopNSliceKeyBytes * keys.size()));
    if (saturating_mul(need, 4) > memory_limit) return std::nullopt;
    const RecordBatch empty = RecordBatch::try_new(schema, types::Schema::empty_arrays(schema.columns));
    const std::vector<SortKey> bound = sort::bind_keys(keys, schema, empty);
    std::optional<std::vector<std::size_t>> columns = TopNImageBuffer::key_columns(bound, schema, schema);
    if (!columns) return std::nullopt;
    std::vector<bool> desc;
    for (const SortKey& key : bound) desc.push_back(key.desc);
    return std::pair{std::move(*columns), std::move(desc)};
}

}  // namespace

std::optional<RecordBatch> TopNExec::next_sorted() {
    while (sorted_rows_ < row_limit_) {
        std::optional<RecordBatch> b = sort_->next_batch();
        if (!b) break;
        const std::uint64_t room = row_limit_ - sorted_rows_;
        if (b->num_rows() == 0) continue;
        if (b->num_rows() > room) {
            std::vector<ColumnArray> columns;
            for (const ColumnArray& c : b->columns()) columns.push_back(c.slice(0, static_cast<std::size_t>(room)));
            *b = RecordBatch::try_new(b->schema_ptr(), std::move(columns));
        }
        sorted_rows_ += b->num_rows();
        return b;
    }
    state_ = State::Done;
    sort_.reset();
    return std::nullopt;
}

TopNExec::TopNExec(std::vector<SortKey> sort_keys, types::Schema input_schema,
                   std::unique_ptr<Operator> input, std::uint64_t row_limit, std::uint64_t memory_limit,
                   common::QueryMemoryPool& pool)
    : sort_keys_(std::move(sort_keys)),
      input_schema_(std::move(input_schema)),
      input_(std::move(input)),
      row_limit_(row_limit),
      memory_limit_(memory_limit),
      pool_(&pool) {
    if (!input_) throw common::InternalFault("a top-N without its input");
}

std::optional<RecordBatch> TopNExec::next_batch() {
    if (state_ == State::Sorting) return next_sorted();
    if (state_ == State::Pending) {
        if (row_limit_ == 0) {
            state_ = State::Done;
            return std::nullopt;
        }
        std::vector<SortKey> bound;
        std::optional<TopNBuffer> buffer;
        std::optional<TopNImageBuffer> images;
        // The segment rows selected inside the scan's tasks, each task keeping a top-N of its own; the rest
        // (the in-memory rows) still come through `next_batch`.
        if (input_->drains_in_place()) {
            if (auto keys = topn_task_keys(sort_keys_, input_schema_, row_limit_, memory_limit_)) {
                TopNTaskSink sink(keys->first, keys->second, input_schema_, row_limit_, memory_limit_, *pool_, cut_);
                if (input_->drain_row_groups(sink)) {
                    images.emplace(keys->first, keys->second, input_schema_, row_limit_, memory_limit_, *pool_,
                                   rows_accepted_);
                    images->share_cut(cut_);
                    sink.merge_into(*images, rows_accepted_);
                }
            }
        }
        while (std::optional<RecordBatch> batch = input_->next_batch()) {
            common::query_cancel::check_current();
            if (!buffer && !images && make_sort_ && batch->num_rows() != 0) {
                bound = sort::bind_keys(sort_keys_, input_schema_, *batch);
                // The kept rows with their keys, the rows beside them until a cut and the result: about
                // three times k rows of this width; a key list compared by value also holds a batch's
                // values once per key.
                const std::uint64_t m = bound.size();
                std::uint64_t bytes = 0;
                for (const ColumnArray& c : batch->columns()) bytes = saturating_add(bytes, c.memory_size());
                const std::uint64_t row_bytes = bytes / batch->num_rows() + 1 + kTopNEntryBytes + m * kTopNKeyBytes;
                std::uint64_t need = saturating_mul(saturating_mul(row_limit_, row_bytes), 3);
                need = saturating_add(need, saturating_mul(topn_slice_rows(row_limit_),
                                                           kTopNSliceRowBytes + kTopNSliceKeyBytes * m));
                if (!TopNImageBuffer::key_columns(bound, batch->schema(), input_schema_)) {
                    need = saturating_add(need, saturating_add(saturating_mul(bytes, m + 1),
                                                               saturating_mul(batch->num_rows() * m, kTopNKeyBytes)));
                }
                if (need > memory_limit_) {
                    sort_ = make_sort_(std::make_unique<TopNReplay>(std::move(*batch), *input_));
                    state_ = State::Sorting;
                    return next_sorted();
                }
            }
            if (!buffer && !images) {
                if (bound.empty()) bound = sort::bind_keys(sort_keys_, input_schema_, *batch);
                if (auto columns = TopNImageBuffer::key_columns(bound, batch->schema(), input_schema_)) {
                    std::vector<bool> desc;
                    for (const SortKey& k : bound) desc.push_back(k.desc);
                    images.emplace(std::move(*columns), std::move(desc), input_schema_, row_limit_, memory_limit_,
                                   *pool_, rows_accepted_);
                    images->share_cut(cut_);
                } else {
                    buffer.emplace(bound, input_schema_, row_limit_, memory_limit_, *pool_, rows_accepted_);
                }
            }
            if (images) {
                images->consume(*batch);
            } else {
                buffer->consume(*batch);
            }
        }
        result_ = images ? images->finish() : buffer ? buffer->finish() : std::nullopt;
        state_ = result_ ? State::Ready : State::Done;
    }
    if (state_ == State::Ready) {
        state_ = State::Done;
        std::optional<RecordBatch> out = std::move(result_);
        result_.reset();
        return out;
    }
    return std::nullopt;
}

}  // namespace korvel::sql::execution::operators
