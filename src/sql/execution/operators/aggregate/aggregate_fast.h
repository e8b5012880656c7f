#pragma once
// The fast grouping path of the hash aggregate: one GROUP BY column of an integer, date/time, decimal or
// text type and only COUNT, SUM, AVG, and MIN and MAX over numbers and date/time values, without DISTINCT. Group values map to dense group numbers by their
// raw value (integers by a seeded multiply-shift, text by SipHash-1-3 under the per-process seed, so no
// client can pick colliding values), dictionary codes by direct index, and each call keeps one flat state
// array per partition. Large batches are cut into ranges that the data-parallel pool groups into separate
// partitions; they meet again, by key bytes, when turned into a `GroupTable`. Used by the consuming thread
// of one `AggregateExec`; each worker touches only its own partition.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/operators/aggregate/accumulator.h"
#include "sql/execution/operators/aggregate/group_table.h"
#include "sql/execution/operators/aggregate/spill_runs.h"
#include "storage/spill/spill.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/var_data.h"

namespace korvel::sql::execution::operators::aggregate_fast {

using aggregate::BoundCall;

// Integer group value -> group number, open addressing with linear probes; the slot is the top bits of
// one multiplication of the value under the process seed (multiply-shift), so values a client picks do
// not collide by design. Plain value; one partition's.
class IntGroupMap {
  public:
    IntGroupMap();
    // The group of `v`, or -1 after reserving its slot: the caller then stores the new group with `set_last`.
    std::int32_t find_or_reserve(std::int64_t v) {
        std::size_t i = slot_of(v);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].group < 0) break;
            if (slots_[i].key == v) return slots_[i].group;
        }
        // At most a quarter full: probes stay short, and so do their mispredicted branches.
        if ((size_ + 1) * 4 > slots_.size()) {
            grow();
            for (i = slot_of(v); slots_[i].group >= 0; i = (i + 1) & mask_) {
            }
        }
        slots_[i].key = v;
        last_ = i;
        return -1;
    }
    struct Slot {
        std::int64_t key = 0;
        std::int32_t group = -1;  // -1 = empty
    };
    // The map's layout by value, for lookups in a loop that stores through pointers the compiler cannot
    // tell apart from the map's members; valid until the next `find_or_reserve`.
    struct View {
        const Slot* slots = nullptr;
        std::size_t mask = 0;
        unsigned shift = 64;
        std::uint64_t mul = 1;
        std::uint64_t add = 0;
        // The group of `v`, or -1; reserves nothing.
        std::int32_t find(std::int64_t v) const {
            const auto first = ((static_cast<std::uint64_t>(v) ^ add) * mul) >> shift;
            for (auto i = static_cast<std::size_t>(first);; i = (i + 1) & mask) {
                const Slot& s = slots[i];
                if (s.key == v && s.group >= 0) return s.group;
                if (s.group < 0) return -1;
            }
        }
    };
    View view() const { return {slots_.data(), mask_, shift_, mul_, add_}; }
    // Every slot, empty ones (group -1) among them, for a walk over the groups held.
    std::span<const Slot> slots() const { return slots_; }
    void set_last(std::int32_t group) {
        slots_[last_].group = group;
        ++size_;
    }
    std::size_t size() const { return size_; }
    std::uint64_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }
    // The slots wanted to hold `more` new groups besides those held, and the bytes of one.
    std::uint64_t slots_for(std::uint64_t more) const { return (size_ + more) * 4; }
    static constexpr std::uint64_t kSlotBytes = sizeof(Slot);

  private:
    std::size_t slot_of(std::int64_t v) const {
        return static_cast<std::size_t>(((static_cast<std::uint64_t>(v) ^ add_) * mul_) >> shift_);
    }
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
    std::size_t last_ = 0;
    std::uint64_t mul_ = 1;
    std::uint64_t add_ = 0;
};

// Text group value -> group number: SipHash-1-3 under the per-process seed (so no client can pick
// colliding values), linear probes on the whole 64-bit hash, and each group's text held once in one byte
// buffer, so lookups take views into the batch and copy only new texts. Plain value; one partition's.
class TextGroupMap {
  public:
    TextGroupMap();
    std::uint64_t hash(std::string_view text) const;
    // The group of `text` (of hash `h`), or -1.
    std::int32_t find(std::string_view text, std::uint64_t h) const {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.group < 0) return -1;
            if (s.hash == h && s.length == text.size() && same_bytes(bytes_.data() + s.offset, text)) {
                return s.group;
            }
        }
    }
    // Asks for the first slot `find` reads for hash `h`, and (once that slot is near) for the text it
    // holds, so that a loop can look ahead in two steps.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
    void prefetch_text(std::uint64_t h) const {
        const Slot& s = slots_[h & mask_];
        if (s.group >= 0) __builtin_prefetch(bytes_.data() + s.offset);
    }
    // Adds `text`, which `find` did not know, as `group`.
    void insert(std::string_view text, std::uint64_t h, std::int32_t group);
    std::size_t size() const { return size_; }
    std::uint64_t memory_bytes() const { return slots_.capacity() * sizeof(Slot) + bytes_.capacity(); }
    std::uint64_t slot_count() const { return slots_.size(); }
    std::uint64_t text_bytes() const { return bytes_.size(); }
    std::uint64_t text_capacity() const { return bytes_.capacity(); }
    // As `IntGroupMap::slots_for`.
    std::uint64_t slots_for(std::uint64_t more) const { return (size_ + more) * 2; }

    struct Slot;
    // Every slot, empty ones (group -1) among them, and the text a held slot names.
    std::span<const Slot> slots() const { return slots_; }
    std::string_view text_of(const Slot& slot) const;

  private:
    // Short texts, the common group key, compare in two or four word loads instead of a library call.
    static bool same_bytes(const char* held, std::string_view text) {
        const std::size_t n = text.size();
        const char* t = text.data();
        const auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            return w;
        };
        if (n >= 8 && n <= 16) {
            return ((word(held) ^ word(t)) | (word(held + n - 8) ^ word(t + n - 8))) == 0;
        }
        if (n > 16 && n <= 32) {
            return ((word(held) ^ word(t)) | (word(held + 8) ^ word(t + 8)) | (word(held + n - 16) ^ word(t + n - 16)) |
                    (word(held + n - 8) ^ word(t + n - 8))) == 0;
        }
        return std::memcmp(held, t, n) == 0;
    }
  public:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;  // into `bytes_`
        std::uint32_t length = 0;
        std::int32_t group = -1;  // -1 = empty
    };

  private:
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::string bytes_;
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

// Several integer-like group values (with their NULLs) -> group number: one seeded multiply-xor hash over
// the values of a row, linear probes on the whole hash, and the values of every group held side by side
// in one array, so a lookup reads the batch's columns and copies only new groups. Group numbers are the
// order of insertion, as every group of a partition on this road goes through it. Plain value; one
// partition's.
class MultiIntGroupMap {
  public:
    static constexpr std::size_t kMaxColumns = 8;
    explicit MultiIntGroupMap(std::size_t columns = 2);
    std::size_t columns() const { return columns_; }
    // The hash of one row's values; bit c of `nulls` marks column c NULL (its value then reads 0).
    std::uint64_t hash(const std::int64_t* values, std::uint32_t nulls) const {
        std::uint64_t h = add_ ^ (std::uint64_t{nulls} * 0x9e3779b97f4a7c15ULL);
        for (std::size_t c = 0; c < columns_; ++c) {
            h = (h ^ static_cast<std::uint64_t>(values[c])) * mul_;
            h ^= h >> 31;
        }
        return h * mul_;
    }
    // The group of the row, or -1.
    std::int32_t find(const std::int64_t* values, std::uint32_t nulls, std::uint64_t h) const {
        for (std::size_t i = (h >> shift_) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.group < 0) return -1;
            if (s.hash == h && s.nulls == nulls && same(s, values)) return s.group;
        }
    }
    // Asks for the slot a later `find` of hash `h` starts at.
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[(h >> shift_) & mask_]); }
    // Adds the row `find` did not know as the next group number; returns it.
    std::int32_t insert(const std::int64_t* values, std::uint32_t nulls, std::uint64_t h);
    std::size_t size() const { return nulls_.size(); }
    std::uint64_t memory_bytes() const {
        return slots_.capacity() * sizeof(Slot) + values_.capacity() * sizeof(std::int64_t) +
               nulls_.capacity() * sizeof(std::uint32_t);
    }
    // What holding `more` new groups besides those held allocates at most, growing by doubling.
    std::uint64_t growth_for(std::uint64_t more) const;
    // The values and NULL marks of group `g`, as `insert` took them.
    const std::int64_t* values_of(std::size_t g) const { return values_.data() + g * columns_; }
    std::uint32_t nulls_of(std::size_t g) const { return nulls_[g]; }

    // Up to two columns' values sit in the slot itself, so that a probe reads one cache line.
    static constexpr std::size_t kInline = 2;
    struct Slot {
        std::uint64_t hash = 0;
        std::int32_t group = -1;  // -1 = empty
        std::uint32_t nulls = 0;
        std::int64_t inline_values[kInline] = {0, 0};
    };

  private:
    bool same(const Slot& s, const std::int64_t* values) const {
        const std::int64_t* held = columns_ <= kInline ? s.inline_values
                                                       : values_.data() + static_cast<std::size_t>(s.group) * columns_;
        for (std::size_t c = 0; c < columns_; ++c) {
            if (held[c] != values[c]) return false;
        }
        return true;
    }
    void grow();

    std::size_t columns_ = 2;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
    std::vector<std::int64_t> values_;
    std::vector<std::uint32_t> nulls_;
    std::uint64_t mul_ = 1;
    std::uint64_t add_ = 0;
};

// The key bytes of every group of a partition, end to end in one buffer: a new group costs no
// allocation of its own, and a partition's keys go in a handful of frees.
class GroupKeys {
  public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::span<const std::uint8_t> operator[](std::size_t g) const {
        const std::uint64_t from = g == 0 ? 0 : ends_[g - 1];
        return {bytes_.data() + from, static_cast<std::size_t>(ends_[g] - from)};
    }
    void push_back(std::span<const std::uint8_t> key) {
        bytes_.insert(bytes_.end(), key.begin(), key.end());
        ends_.push_back(bytes_.size());
    }
    // Where the next key's bytes are appended; `close` then ends that key.
    std::vector<std::uint8_t>& open() { return bytes_; }
    void close() { ends_.push_back(bytes_.size()); }
    std::uint64_t memory_bytes() const { return bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t); }
    std::uint64_t byte_count() const { return bytes_.size(); }
    std::uint64_t byte_capacity() const { return bytes_.capacity(); }
    std::uint64_t group_capacity() const { return ends_.capacity(); }

  private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> ends_;
};

// The running state of one call over every group of a partition, one slot per group number.
struct CallColumn {
    enum class Kind : std::uint8_t { Count, SumI, SumF, Avg, MinI, MaxI, MinF, MaxF };
    Kind kind = Kind::Count;
    std::vector<std::uint64_t> count;  // COUNT, and AVG's count
    std::vector<std::int64_t> isum;  // SUM over integers; MIN and MAX over integer-like values
    std::vector<double> fsum;  // SUM over floats, and AVG's sum; MIN and MAX over floats
    std::vector<std::uint8_t> any;
    std::optional<std::int32_t> decimal_scale;  // AVG over DECIMAL
    // MIN and MAX: the type of the values met, which their result carries.
    std::optional<types::DataType> value_type;
};

// One partition's groups, numbered densely in the order the partition met them.
struct FastGroupState {
    FastGroupState();

    std::vector<std::int32_t> code_groups;  // per dictionary code of the current batch; -1 = not yet seen
    std::optional<types::VarData> dictionary;  // the dictionary `code_groups` belongs to
    std::vector<std::int32_t> direct;       // group of each small non-negative integer value; -1 = none
    GroupKeys keys;
    std::vector<types::ScalarValue> values;  // per group, one per GROUP BY column
    std::vector<CallColumn> calls;
    std::optional<std::uint32_t> null_group;
    IntGroupMap int_groups;
    TextGroupMap text_groups;
    std::optional<MultiIntGroupMap> multi_groups;  // several GROUP BY columns
    // Two GROUP BY columns of small non-negative values: the group of (a, b) at `a | b << pair_shift`, -1
    // = none yet. A lookup in front of `multi_groups`, which still takes every group. The split is fixed
    // by the first rows the partition groups (`pair_shift` 0 = not yet, `kNoPairs` = not used).
    std::vector<std::int32_t> pair_groups;
    unsigned pair_shift = 0;
    unsigned pair_bits = 0;  // of the whole index
    static constexpr unsigned kNoPairs = 64;
    bool hash_split = false;  // the partitions' rows were split by a hash of their group values: none shares a group
    std::uint64_t estimate = 0;  // what each group holds outside the containers below
    std::vector<std::uint64_t> row_hashes;  // scratch: the text hash of each row of the current range
    std::vector<std::uint32_t> row_groups;  // scratch: the group of each row of the current range
    std::vector<std::int64_t> row_values;   // scratch: several columns' values of each row, side by side
    std::vector<std::uint32_t> row_nulls;   // scratch: their NULL marks
};

using Slots = std::vector<std::unique_ptr<FastGroupState>>;

// What one partition holds: the per-group estimate plus every container at its capacity, since a vector
// that doubles holds up to twice what its groups fill.
std::uint64_t held_bytes(const FastGroupState& s);

// What a partition may allocate beyond `held_bytes` while `more` rows come in, each a new group of about
// `group_bytes` (its estimate share): every container grown as it grows, by doubling, with the buffer
// before the last still held while its elements move. `calls` is the number of aggregate calls.
std::uint64_t growth_bound(const FastGroupState& s, std::uint64_t more, std::uint64_t group_bytes,
                           std::uint64_t text_bytes, std::size_t calls, std::size_t key_columns = 1);

// Where partitions whose growth the budget refuses go before they would be written as runs: the
// operator that runs several consumers side by side folds them into its own groups. True when it took
// them: the slots are emptied and their bytes are off `reservation`.
class FastHandOff {
  public:
    virtual ~FastHandOff() = default;
    virtual bool take(Slots& slots, common::MemoryReservation& reservation) = 0;
};

// What every batch of one aggregation shares.
struct FastSetup {
    std::size_t group_column = 0;  // the first of `group_columns`
    // Every GROUP BY column; more than one only when each is of an integer-like type.
    std::vector<std::size_t> group_columns;
    std::span<const BoundCall> calls;
    std::span<const planner::AggregateExpr> aggregates;
    std::span<const types::ColumnDef> input;  // the input column definitions, for fresh accumulators
    std::uint64_t max_groups = 0;
    std::uint64_t memory_limit = 0;
    std::uint64_t max_partitions = 1;  // `max_parallel_row_groups`, clamped into 1..8
    std::uint64_t spill_rows = 1;
    const storage::spill::SpillPlace* place = nullptr;
    FastHandOff* hand_off = nullptr;  // none: refused partitions are spilled
    // The accumulators' estimate of one group, when worked out once for every batch; else per batch.
    std::optional<std::uint64_t> acc_bytes;
};

// Whether the fast path takes an aggregation whose first batch this is: one GROUP BY column, or up to
// `MultiIntGroupMap::kMaxColumns` of them of integer, DECIMAL or date/time types.
bool applies_to(const types::RecordBatch& batch, std::span<const std::optional<std::size_t>> group_columns,
                std::span<const BoundCall> calls);

// Groups one batch into the partition slots, then checks the memory budget and, when it is spent, hands
// the partitions to `setup.hand_off` or else writes every partition as one run, and empties the slots.
// `text_hashes`, when given, holds the hash of each row's text group value (`TextGroupMap::hash`), made
// when the rows were cut, so that the grouping does not hash them again.
void group_batch(Slots& slots, const types::RecordBatch& batch, const FastSetup& setup,
                 common::MemoryReservation& reservation, std::vector<storage::spill::SpillFile>& runs,
                 std::span<const std::uint64_t> text_hashes = {});

// One part's rows of a `HashCutter`, and the text hash of each row when the group column is text (else
// none).
struct CutRows {
    types::RecordBatch rows;
    std::vector<std::uint64_t> text_hashes;
};

// Rows cut by a hash of their group values straight into per-part plain columns: each row is copied once,
// and a part goes out as one batch once it holds `batch_rows` rows, so that its grouping pays its setup for
// many rows. The same values go to the same part in every batch. Plain value; one task's.
class HashCutter {
  public:
    static constexpr std::size_t kMaxParts = 32;
    explicit HashCutter(std::size_t batch_rows) : batch_rows_(batch_rows == 0 ? 1 : batch_rows) {}

    // Cuts `batch` into `parts` (a power of two up to `kMaxParts`) parts; a part that fills goes to
    // `out[i]`. False, with nothing cut, unless the group values are integer-like or one text column, every
    // column is a fixed-width or text one, and, when `decide`, the batch's first rows hold so many groups
    // that cutting pays.
    bool cut(const types::RecordBatch& batch, const FastSetup& setup, std::size_t parts, bool decide,
             std::vector<std::vector<CutRows>>& out);
    // Every part's rows still held, as one batch each, appended to `out[i]`.
    void close(std::vector<std::vector<CutRows>>& out);
    // Takes back the buffers of part `i`'s batch once it is grouped, emptied, for the part's next rows:
    // refilling warm buffers costs no fresh pages. Ignored when the part holds rows again.
    void recycle(std::size_t i, CutRows done);
    // Whether the last batch cut carried text hashes beside its rows.
    bool carries_hashes() const { return !hashes_.empty(); }
    // What the parts' buffers hold, at their capacity.
    std::uint64_t held_bytes() const;

  private:
    struct Part {
        std::shared_ptr<const types::Schema> schema;
        std::vector<types::ColumnArray> columns;
        std::vector<std::uint64_t> hashes;
        std::size_t rows = 0;
    };
    void flush(std::size_t i, std::vector<std::vector<CutRows>>& out);
    void scatter(const types::ColumnArray& from, std::size_t column, std::span<const std::size_t> counts);

    std::size_t batch_rows_;
    std::vector<Part> parts_;
    std::vector<std::uint8_t> part_of_;  // scratch: the part of each row of the batch
    std::vector<std::uint64_t> hashes_;  // scratch: the text hash of each row
    std::vector<std::uint64_t> split_;   // scratch: the integer split hash of each row
};

// Writes each partition's groups as a run of its own in key-byte order, making a chunk's accumulators at a
// time, and empties the slots: nothing is copied whole. A key may sit in several runs; the merge of the
// runs combines them.
void spill_partitions(Slots& slots, const FastSetup& setup, std::vector<storage::spill::SpillFile>& runs);

// The groups of `slots` (partitions that may share groups) gathered into `parts` partitions that share
// none, by a hash of their group values, one pool task per part; the groups and values are those the
// emitter would combine, each group's values met in slot order. "SUM overflow" and the group limit fail
// as they would there. `slots` is held until every part is made.
Slots merge_disjoint(Slots slots, const FastSetup& setup, std::size_t parts);

// The groups of `from` folded into `into` (made when null), a partition that is only ever folded into:
// its groups and values those an emitter over `into` and then `from` would give. "SUM overflow" and the
// group limit fail as they would there. Each partition of `from` is freed once folded.
void fold_groups(std::unique_ptr<FastGroupState>& into, Slots from, const FastSetup& setup);
// What `into` (null: a fresh one) may allocate beyond `held_bytes` while `from` is folded in.
std::uint64_t fold_growth_bound(const FastGroupState* into, const Slots& from, const FastSetup& setup);

// The groups of every partition handed out without a second table: each group once, combined across the
// partitions that hold it, in slot order (groups of partition 0 first, then the new ones of partition 1,
// ...). A partition is freed once its groups are out. Sums that overflow together fail with "SUM
// overflow" as their group goes out. Single-threaded.
class FastGroupEmitter {
  public:
    // Takes the slots. Fails with the group limit when the partitions together hold more groups than
    // `setup.max_groups`; only the aggregates and input columns of `setup` are kept, and they must outlive
    // the emitter.
    FastGroupEmitter(Slots slots, const FastSetup& setup);

    // The next at most `n` groups; none once every group is out. Valid until the next call.
    std::span<const aggregate::SpillGroupRef> next(std::size_t n);
    // What the partitions not yet freed hold, with the marks of groups already out.
    std::uint64_t held_bytes() const;
    // What `held_bytes` of the emitter over `slots` will be.
    static std::uint64_t held_bytes_of(const Slots& slots);

  private:
    Slots slots_;
    FastSetup setup_;
    std::vector<std::vector<std::uint8_t>> taken_;  // per partition: groups an earlier partition gave out
    bool disjoint_ = false;  // no two partitions share a group
    std::size_t part_ = 0;
    std::size_t group_ = 0;
    std::vector<std::vector<aggregate::Accumulator>> accumulators_;
    std::vector<aggregate::SpillGroupRef> refs_;
};

}  // namespace korvel::sql::execution::operators::aggregate_fast
