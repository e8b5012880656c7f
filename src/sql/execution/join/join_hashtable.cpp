/*
 * Builds the in-memory side of a hash join and answers probes against it. Appended batches give
 * their rows consecutive global numbers, and rows with equal keys are chained through `next_` from
 * a `Chain` held in one of two maps: one for a single fixed-width key, one for key tuples. Once
 * the last batch is in, the batches may be merged, the matched bytes zeroed and a probe filter
 * built; all three rely on the row numbers staying as they are. A probe column goes through the
 * filter, if there is one, then the map, and yields first rows, from which the caller follows the
 * chains.
 */
#include "sql/execution/join/join_hashtable.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "base/error.h"
#include "base/saturating.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::join_hashtable {

using eval::ScalarKey;
using types::ColumnArray;
using types::RecordBatch;
using types::ScalarValue;

namespace {

// Probe rows between hashing a key and reading its slot.
constexpr std::size_t kJoinPrefetch = 16;
// The probe filter is made for maps of this many keys or more (smaller ones stay in cache), and at most
// this many (beyond, the filter would not either).
constexpr std::size_t kFilterMinKeys = 4096;
constexpr std::size_t kFilterMaxKeys = std::size_t{1} << 22;
// Integer keys whose range holds at most this many values per key get one bit per value instead of the
// hashed bits: 16 bytes a key at most, less than the map spends on one.
constexpr std::uint64_t kRangeBitsPerKey = 128;

// The four bits a key's hash sets in its filter word, and the word.
struct JhFilterSpot {
    std::size_t word = 0;
    std::uint64_t bits = 0;
};

inline JhFilterSpot jh_filter_spot(std::uint32_t h, unsigned shift) {
    const std::uint64_t x = static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull;
    // Four 6-bit fields from bits 20 to 43 of the product each pick a bit of the word; fields may
    // coincide, so fewer than four bits can be set. The word number comes from the top bits. With
    // at most 2^22 keys there are at most 2^20 words, so it uses bits 44 and up and shares none
    // with the fields.
    const std::uint64_t bits = (std::uint64_t{1} << ((x >> 20) & 63)) | (std::uint64_t{1} << ((x >> 26) & 63)) |
                               (std::uint64_t{1} << ((x >> 32) & 63)) | (std::uint64_t{1} << ((x >> 38) & 63));
    // A one-word filter would have shift 64, which is undefined for a 64-bit value, so that case
    // goes straight to word 0.
    return JhFilterSpot{shift >= 64 ? 0 : static_cast<std::size_t>(x >> shift), bits};
}

// The filter's own hash of a key: a seeded multiply-xor, cheaper than the map's. A client that picks
// colliding keys only makes the filter pass more rows to the map, which still answers exactly.
inline std::uint32_t jh_filter_hash(std::uint64_t bits, ScalarKey::Kind kind, std::uint64_t seed) {
    // Build and probe must call this with the same seed, or a key that is present could be
    // filtered out and its match lost. The kind is mixed in so that equal bits of different kinds
    // usually land on different spots.
    std::uint64_t x = (bits ^ seed) * 0xD6E8FEB86659FD93ull;
    x ^= (x >> 32) ^ static_cast<std::uint64_t>(kind);
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint32_t>(x >> 32);
}

// The hashes of a column's keys, the hash inlined into the loop so consecutive rows overlap.
template <types::DataType D, class E, class Hash, class Key>
[[gnu::flatten]] void jh_hash_values(const E* values, std::size_t n, const Hash& hash, std::uint32_t* out) {
    // NULL rows are hashed too, whatever value they hold; the caller skips them afterwards, which
    // keeps this loop free of branches.
    for (std::size_t r = 0; r < n; ++r) {
        out[r] = static_cast<std::uint32_t>(hash(Key{eval::element_key_bits<D>(values[r]), eval::element_key_kind<D>(values[r])}));
    }
}

// The same for the rows `rows` of the values.
template <types::DataType D, class E, class Hash, class Key>
[[gnu::flatten]] void jh_hash_rows(const E* values, const std::uint32_t* rows, std::size_t n, const Hash& hash,
                                   std::uint32_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        // The result is packed: out[i] belongs to row rows[i], so the caller must index the hashes
        // by list position and not by row number.
        const E& v = values[rows[i]];
        out[i] = static_cast<std::uint32_t>(hash(Key{eval::element_key_bits<D>(v), eval::element_key_kind<D>(v)}));
    }
}

}  // namespace

std::uint64_t batch_bytes(const RecordBatch& batch) {
    std::uint64_t n = 0;
    for (const ColumnArray& c : batch.columns()) n = base::saturating_add(n, c.memory_size());
    return n;
}

std::uint64_t build_charge(const RecordBatch& batch) {
    const std::uint64_t c = batch_bytes(batch);
    // Doubling 2^63 would wrap to 0 and charge a huge batch nothing, so from there on the charge
    // is the largest 64-bit value.
    return c >= (std::uint64_t{1} << 63) ? ~std::uint64_t{0} : 2 * c;
}

bool row_key_into(const RecordBatch& batch, std::size_t row, std::span<const std::size_t> key_columns,
                  std::span<const KeySideRule> rules, std::vector<ScalarKey>& out) {
    // The resize keeps the elements already there, so their buffers serve the next row. When the
    // function returns false, `out` may hold some keys of this row and some of an earlier one and
    // must not be read.
    out.resize(key_columns.size());
    for (std::size_t i = 0; i < key_columns.size(); ++i) {
        const std::size_t c = key_columns[i];
        if (c >= batch.columns().size()) return false;
        const ColumnArray& column = batch.columns()[c];
        if (column.is_null(row)) return false;
        out[i] = key_at(column, row);
        if (!adjust_key(out[i], rule_at(rules, i))) return false;
    }
    return true;
}

std::optional<std::vector<ScalarKey>> row_key(const RecordBatch& batch, std::size_t row,
                                              std::span<const std::size_t> key_columns) {
    std::vector<ScalarKey> key;
    key.reserve(key_columns.size());
    if (!row_key_into(batch, row, key_columns, {}, key)) return std::nullopt;
    return key;
}

// Both maps start empty because the key's type is unknown until a batch arrives; `decide_mode`
// then settles which one gets filled.
JoinHashTable::JoinHashTable(std::vector<std::size_t> key_columns, std::vector<KeySideRule> rules)
    : key_columns_(std::move(key_columns)),
      rules_(std::move(rules)),
      fixed_(0, FixedHash{common::process_hash_seed().k0, common::process_hash_seed().k1}),
      tuples_(0, KeyTupleHash{}) {}

void JoinHashTable::decide_mode(const RecordBatch& batch) {
    // The first decision stands for the table's life, since keys already stored in one map would
    // be missed by lookups in the other.
    if (mode_ != Mode::Undecided) return;
    if (key_columns_.size() == 1) {
        if (key_columns_[0] >= batch.columns().size()) return;  // no row of this batch has a key
        const types::DataType t = batch.columns()[key_columns_[0]].data_type();
        mode_ = types::is_fixed_width(t) ? Mode::Fixed : Mode::Tuple;
        return;
    }
    // Zero key columns also land here: each row then has the same empty tuple, so all rows form
    // one chain.
    mode_ = Mode::Tuple;
}

// Appending at the tail keeps a chain in append order. `next_` must already cover row `g` with
// `kNoRow` in its entry, which is why `append_batch` grows the lists before it links anything.
void JoinHashTable::link(Chain& chain, RowId g) {
    if (chain.head == kNoRow) {
        chain.head = g;
    } else {
        next_[chain.tail] = g;
    }
    chain.tail = g;
}

void JoinHashTable::append_batch(RecordBatch batch) {
    const std::size_t n = batch.num_rows();
    // Row numbers are 32 bits wide and `kNoRow` is reserved as the chain end, so the table takes
    // at most 4294967294 rows. Both limits are tested before anything is changed.
    if (row_count_ + n >= kNoRow) throw common::InternalFault("join build side holds too many rows");
    if (batches_.size() >= 0xFFFFFFFFu) throw common::InternalFault("join build side holds too many batches");
    const auto b = static_cast<std::uint32_t>(batches_.size());
    const auto first = static_cast<RowId>(row_count_);
    next_.resize(row_count_ + n, kNoRow);
    // The new entries are filled with this batch's number, which assumes the list already covers
    // the earlier rows. Appending therefore belongs before `coalesce_batches`, which empties the
    // list.
    row_batch_.resize(row_count_ + n, b);
    decide_mode(batch);
    // A batch too narrow to have the key column links nothing, but its rows are still counted and
    // stored below, so they can show up as unmatched.
    if (mode_ == Mode::Fixed && key_columns_[0] < batch.columns().size()) {
        const ColumnArray& column = batch.columns()[key_columns_[0]];
        const KeySideRule rule = rule_at(rules_, 0);
        if (!types::is_fixed_width(column.data_type())) {
            throw common::InternalFault("join build key column changed its type");
        }
        bool linked = false;
        // `linked` stays false when the rule is not plain or the values are not a fixed-width
        // array; the row-by-row loop after this block then does the linking through `key_at`.
        if (rule.plain()) {
            // Plain keys read straight from the values, as the probe reads them: no key made per row.
            types::visit_column(
                [&]<class A>(const A& a) {
                    if constexpr (types::kIsFixedArray<A>) {
                        constexpr types::DataType D = A::kType;
                        const auto* values = a.values.data();
                        const bool any_null = a.nulls.any_set();
                        for (std::size_t r = 0; r < n; ++r) {
                            // A NULL key equals nothing, so the row joins no chain. It keeps its
                            // row number and its matched byte, which outer joins need.
                            if (any_null && a.nulls.is_set(r)) continue;
                            const FixedKey key{eval::element_key_bits<D>(values[r]), eval::element_key_kind<D>(values[r])};
                            // Looking up a new key inserts an empty chain, and `link` then makes
                            // this row both its head and its tail.
                            link(fixed_[key], first + static_cast<RowId>(r));
                        }
                        linked = true;
                    }
                },
                column.materialized());
        }
        for (std::size_t r = 0; !linked && r < n; ++r) {
            const std::optional<ScalarKey> k = key_at(column, r, rule);
            if (!k) continue;
            link(fixed_[FixedKey{k->bits, k->kind}], first + static_cast<RowId>(r));
        }
    } else if (mode_ == Mode::Tuple) {
        for (std::size_t r = 0; r < n; ++r) {
            if (!row_key_into(batch, r, key_columns_, rules_, scratch_)) continue;
            link(tuples_[scratch_], first + static_cast<RowId>(r));
        }
    }
    row_count_ += n;
    // The size is taken before the batch is moved away. `batch_offsets_` has one entry more than
    // `batches_`: batches of 3 and 5 rows give {0, 3, 8}, so global row 5 is row 2 of batch 1.
    batch_bytes_ = base::saturating_add(batch_bytes_, batch_bytes(batch));
    batches_.push_back(std::move(batch));
    batch_offsets_.push_back(row_count_);
}

std::uint64_t JoinHashTable::held_bytes() const {
    std::uint64_t n = batch_bytes_;
    for (const std::uint64_t b : {fixed_.heap_bytes(), tuples_.heap_bytes(), next_.capacity() * sizeof(RowId),
                                  row_batch_.capacity() * sizeof(std::uint32_t), std::uint64_t{matched_.capacity()},
                                  probe_filter_bytes()}) {
        n = base::saturating_add(n, b);
    }
    return n;
}

std::uint64_t JoinHashTable::held_bytes_after(const RecordBatch& batch) const {
    const std::uint64_t rows = batch.num_rows();
    // `resize` grows a vector to at least twice its size; the old buffer lives until the new is filled.
    auto resized = [rows](std::uint64_t size, std::uint64_t capacity, std::uint64_t width) -> std::uint64_t {
        // With room to spare the buffer stays as it is. Otherwise old and new are counted
        // together: 100 entries in a full buffer of 100 plus 50 rows gives 200 for the new one and
        // 100 for the old, 300 in all.
        if (size + rows <= capacity) return capacity * width;
        return (size + std::max(size, rows) + capacity) * width;
    };
    const bool tuples = mode_ == Mode::Tuple || (mode_ == Mode::Undecided && key_columns_.size() != 1);
    std::uint64_t n = base::saturating_add(batch_bytes_, batch_bytes(batch));
    // The map in use is counted as if each row brought a new key. The other map, the matched bytes
    // and the probe filter count at their present size, as an append does not touch them.
    for (const std::uint64_t b : {tuples ? tuples_.heap_bytes_after(rows) : fixed_.heap_bytes_after(rows),
                                  tuples ? fixed_.heap_bytes() : tuples_.heap_bytes(),
                                  resized(next_.size(), next_.capacity(), sizeof(RowId)),
                                  resized(row_batch_.size(), row_batch_.capacity(), sizeof(std::uint32_t)),
                                  std::uint64_t{matched_.capacity()}, probe_filter_bytes()}) {
        n = base::saturating_add(n, b);
    }
    return n;
}

// Must run after the last append and before `unmatched_rows`, which throws when the flags do not
// cover the build rows.
void JoinHashTable::reset_matched() { matched_.assign(row_count_, 0); }

bool JoinHashTable::unique_keys() const {
    // A key's second row writes its number into the `next_` entry of the first, so one entry other
    // than `kNoRow` proves a duplicate. This scans all build rows; an empty table counts as
    // unique.
    return std::all_of(next_.begin(), next_.end(), [](RowId r) { return r == kNoRow; });
}

std::uint64_t JoinHashTable::probe_filter_bytes() const {
    return ((filter_.capacity() + range_bits_.capacity()) * sizeof(std::uint64_t)) +
           (dense_.capacity() * sizeof(RowId));
}

void JoinHashTable::drop_probe_filter() {
    filter_ = {};
    dense_ = {};
    range_bits_ = {};
    range_span_ = 0;
}

JoinHashTable::ProbeFilter JoinHashTable::probe_filter() const {
    // The vectors themselves tell which filter is active. At most one is filled, because
    // `build_probe_filter` empties all three and returns after filling one.
    if (!dense_.empty()) return ProbeFilter::FirstRows;
    if (!range_bits_.empty()) return ProbeFilter::RangeBits;
    if (!filter_.empty()) return ProbeFilter::HashBits;
    return ProbeFilter::None;
}

void JoinHashTable::build_probe_filter() {
    drop_probe_filter();
    if (mode_ != Mode::Fixed || fixed_.empty()) return;
    bool integers = true;
    bool first = true;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    for (const auto& [key, chain] : fixed_) {
        (void)chain;
        // One key of another kind rules out both range layouts. `lo` and `hi` are then incomplete,
        // which does no harm because their use depends on `integers`.
        if (key.kind != ScalarKey::Kind::Int64) {
            integers = false;
            break;
        }
        const auto v = static_cast<std::int64_t>(key.bits);
        lo = first ? v : std::min(lo, v);
        hi = first ? v : std::max(hi, v);
        first = false;
    }
    // Four slots per key at most (a slot is smaller than the key the build batch holds for it).
    const auto span = static_cast<unsigned __int128>(static_cast<__int128>(hi) - static_cast<__int128>(lo)) + 1;
    // The span is computed in 128 bits because keys from the smallest to the largest INT64 cover
    // 2^64 values, one more than 64 bits can hold. With 1000 keys the limit is 5024: keys spread
    // over 1 to 5000 get the table of first rows, keys over 1 to 6000 do not.
    if (integers && span <= static_cast<unsigned __int128>(fixed_.size()) * 4 + 1024) {
        dense_min_ = lo;
        dense_.assign(static_cast<std::size_t>(span), kNoRow);
        for (const auto& [key, chain] : fixed_) {
            // The unsigned difference gives the slot for negative keys as well: with `lo` at -5,
            // key 3 goes to slot 8. Only the chain's head is kept; later rows are reached through
            // `next_`.
            dense_[static_cast<std::size_t>(static_cast<std::uint64_t>(key.bits) - static_cast<std::uint64_t>(lo))] =
                chain.head;
        }
        return;
    }
    if (fixed_.size() < kFilterMinKeys || fixed_.size() > kFilterMaxKeys) return;
    // For 10000 keys the range may hold up to 1280000 values, which takes 20000 words.
    if (integers && span <= static_cast<unsigned __int128>(fixed_.size()) * kRangeBitsPerKey) {
        dense_min_ = lo;
        range_span_ = static_cast<std::uint64_t>(span);
        range_bits_.assign(static_cast<std::size_t>((range_span_ + 63) / 64), 0);
        for (const auto& [key, chain] : fixed_) {
            (void)chain;
            const std::uint64_t i = key.bits - static_cast<std::uint64_t>(lo);
            // The offset splits into a word and a bit within it: offset 130 is bit 2 of word 2.
            range_bits_[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63);
        }
        return;
    }
    // About 16 bits per key: a partner-less probe row passes one time in a hundred or so.
    std::size_t words = 1;
    unsigned log2 = 0;
    // The word count is the smallest power of two with at most four keys per word, so that a shift
    // can pick the word. 4096 keys give 1024 words and shift 54; 5000 keys give 2048 words and
    // shift 53.
    while (words * 4 < fixed_.size()) {
        words *= 2;
        ++log2;
    }
    filter_shift_ = 64 - log2;
    filter_.assign(words, 0);
    for (const auto& [key, chain] : fixed_) {
        (void)chain;
        // The probe repeats this computation with the same seed and shift, so a stored key finds
        // all its bits set. Changing one side alone would drop matches.
        const JhFilterSpot spot = jh_filter_spot(jh_filter_hash(key.bits, key.kind, fixed_.hasher().k1), filter_shift_);
        filter_[spot.word] |= spot.bits;
    }
}

void JoinHashTable::coalesce_batches() {
    if (batches_.size() <= 1) return;
    std::vector<ColumnArray> columns;
    std::size_t width = batches_.front().columns().size();
    for (const RecordBatch& b : batches_) {
        if (b.columns().size() != width) return;  // batches of another shape keep their own
    }
    const std::shared_ptr<const types::Schema> schema = batches_.front().schema_ptr();
    for (std::size_t c = 0; c < width; ++c) {
        ColumnArray out = ColumnArray::with_capacity(batches_.front().columns()[c].data_type(), row_count_);
        // Copying in batch order leaves each row's global number unchanged, so chains, matched
        // bytes and a filter built earlier stay valid. The old batches live until the merged one
        // is made, so both are in memory for a while.
        for (const RecordBatch& b : batches_) out.extend(b.columns()[c]);
        columns.push_back(std::move(out));
    }
    // The row count is passed explicitly, since batches without columns have no column to take it
    // from.
    RecordBatch one = RecordBatch::try_new_with_rows(schema, std::move(columns), row_count_);
    batches_.clear();
    batch_bytes_ = batch_bytes(one);
    batches_.push_back(std::move(one));
    batch_offsets_ = {0, row_count_};
    // One batch: every row's batch is 0, which `position_of` knows without the list.
    row_batch_.clear();
    row_batch_.shrink_to_fit();
}

std::vector<RecordBatch> JoinHashTable::take_batches() && {
    // The batches leave with the caller, so `held_bytes` must stop counting them.
    batch_bytes_ = 0;
    return std::move(batches_);
}

JoinHashTable::RowId JoinHashTable::fixed_first(const FixedKey& key) const {
    const auto it = fixed_.find(key);
    return it == fixed_.end() ? kNoRow : it->second.head;
}

JoinHashTable::RowId JoinHashTable::first_row(const std::vector<ScalarKey>& key) const {
    switch (mode_) {
        case Mode::Undecided: return kNoRow;
        case Mode::Fixed:
            // A fixed key is one value held in its bits alone. A tuple of another length, or a key
            // with bytes or elements, cannot equal one, and comparing only its bits could give a
            // false match.
            if (key.size() != 1 || !key[0].bytes.empty() || !key[0].elements.empty()) return kNoRow;
            return fixed_first(FixedKey{key[0].bits, key[0].kind});
        case Mode::Tuple: {
            const auto it = tuples_.find(key);
            return it == tuples_.end() ? kNoRow : it->second.head;
        }
    }
    return kNoRow;
}

void JoinHashTable::first_rows_of_column(const ColumnArray& column, std::vector<RowId>& heads) const {
    thread_local std::vector<std::uint32_t> rows;
    thread_local std::vector<RowId> found;
    hits_of_column(column, rows, found);
    // Rows not among the hits keep `kNoRow`. Four rows with hits {1, 3} and first rows {7, 2} give
    // {kNoRow, 7, kNoRow, 2}.
    heads.assign(column.len(), kNoRow);
    for (std::size_t i = 0; i < rows.size(); ++i) heads[rows[i]] = found[i];
}

// Four ways lead to the same hits: the table of first rows answers alone; range bits or hash bits
// thin out the rows before the map is asked; with no filter each non-NULL row asks the map. `m`
// counts the hits, and both lists are cut to it at the end.
void JoinHashTable::hits_of_column(const ColumnArray& viewed, std::vector<std::uint32_t>& rows,
                                   std::vector<RowId>& heads) const {
    const ColumnArray& column = viewed.materialized();
    const std::size_t n = column.len();
    rows.clear();
    heads.clear();
    if (mode_ != Mode::Fixed || fixed_.empty() || n == 0) return;
    // Both lists are written by index past their end and cut to the hits at the end: no branch per row.
    rows.resize(n);
    heads.resize(n);
    std::uint32_t* out_rows = rows.data();
    RowId* out_heads = heads.data();
    std::size_t m = 0;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                constexpr types::DataType D = A::kType;
                const auto* values = a.values.data();
                const bool any_null = a.nulls.any_set();
                if (!dense_.empty()) {
                    const std::uint64_t slots = dense_.size();
                    const RowId* first = dense_.data();
                    const auto lo = static_cast<std::uint64_t>(dense_min_);
                    for (std::size_t r = 0; r < n; ++r) {
                        // The difference is unsigned, so one comparison covers both ends of the
                        // range: with `lo` at 10, key 7 wraps to 2^64 - 3, far beyond the last
                        // slot.
                        const std::uint64_t i = eval::element_key_bits<D>(values[r]) - lo;
                        const bool in = i < slots && eval::element_key_kind<D>(values[r]) == ScalarKey::Kind::Int64;
                        // A key outside the range reads slot 0, which exists because the table is
                        // not empty, and `in` then discards what was read. The entry is written
                        // either way and counted only on a hit.
                        const RowId g = first[in ? i : 0];
                        out_rows[m] = static_cast<std::uint32_t>(r);
                        out_heads[m] = g;
                        m += (in & (g != kNoRow)) ? 1 : 0;
                    }
                    // The loop above ignores NULLs, and the value stored under one may happen to
                    // hit a slot. This pass removes such rows in place, which works because `kept`
                    // never runs ahead of `i`.
                    if (any_null) {
                        std::size_t kept = 0;
                        for (std::size_t i = 0; i < m; ++i) {
                            out_rows[kept] = out_rows[i];
                            out_heads[kept] = out_heads[i];
                            kept += a.nulls.is_set(out_rows[i]) ? 0 : 1;
                        }
                        m = kept;
                    }
                    return;
                }
                thread_local std::vector<std::uint32_t> hashes;
                hashes.resize(n);
                // The rows in out_rows[0, p) look into the map; those it holds stay, in order.
                const auto look_up = [&](std::size_t p) {
                    // All hashes are computed before the loop starts to overwrite `out_rows`. Hits
                    // go back into the same list, and `m` is at most `i`, so no row is overwritten
                    // before it has been read.
                    jh_hash_rows<D, std::remove_cvref_t<decltype(values[0])>, FixedHash, FixedKey>(
                        values, out_rows, p, fixed_.hasher(), hashes.data());
                    for (std::size_t i = 0; i < p; ++i) {
                        // The slot is fetched 16 rows ahead and the entry 8 rows ahead, so the
                        // slot has had time to arrive before the entry is fetched through it.
                        if (i + kJoinPrefetch < p) fixed_.prefetch_slot(hashes[i + kJoinPrefetch]);
                        if (i + kJoinPrefetch / 2 < p) fixed_.prefetch_entry(hashes[i + kJoinPrefetch / 2]);
                        const std::uint32_t r = out_rows[i];
                        const FixedKey key{eval::element_key_bits<D>(values[r]), eval::element_key_kind<D>(values[r])};
                        const auto it = fixed_.find_hashed(key, hashes[i]);
                        if (it == fixed_.end()) continue;
                        out_rows[m] = r;
                        out_heads[m++] = it->second.head;
                    }
                };
                // Only the rows a filter passes are hashed for the map and look into it.
                // `run_mask(from, to, mask)` may give the verdicts of rows [from, to) at once instead.
                const auto filtered = [&](const auto& passes, const auto& run_mask) {
                    std::size_t p = 0;
                    // The verdicts of 64 rows gather into a mask before any row is listed: listing row by
                    // row made each filter read wait for the one before (the list's end depends on it).
                    for (std::size_t from = 0; from < n; from += 64) {
                        const std::size_t to = std::min(n, from + 64);
                        std::uint64_t pass = 0;
                        if (!run_mask(from, to, pass)) {
                            for (std::size_t r = from; r < to; ++r) {
                                pass |= static_cast<std::uint64_t>(passes(r)) << (r - from);
                            }
                        }
                        while (pass != 0) {
                            // Takes the lowest set bit, then clears it, so rows come out in
                            // ascending order: with `from` at 128, a mask of binary 1010 lists
                            // rows 129 and 131.
                            const std::size_t r = from + static_cast<std::size_t>(std::countr_zero(pass));
                            pass &= pass - 1;
                            if (any_null && a.nulls.is_set(r)) continue;
                            out_rows[p++] = static_cast<std::uint32_t>(r);
                        }
                    }
                    look_up(p);
                };
                if (!range_bits_.empty()) {
                    const std::uint64_t* words = range_bits_.data();
                    const std::uint64_t span = range_span_;
                    const auto lo = static_cast<std::uint64_t>(dense_min_);
                    const std::size_t word_count = range_bits_.size();
                    // Within this block the name hides the free function `key_at`; here it gives
                    // the key's unsigned offset from the lowest build key.
                    const auto key_at = [&](std::size_t r) { return eval::element_key_bits<D>(values[r]) - lo; };
                    // Consecutive keys (a key column read in key order) read their verdicts as one run of
                    // the bits.
                    const auto run_mask = [&](std::size_t from, std::size_t to, std::uint64_t& mask) {
                        const std::size_t len = to - from;
                        const std::uint64_t first = key_at(from);
                        // Testing `len` first keeps `span - len` from wrapping. The block must lie
                        // wholly inside the range, and comparing its last key rejects most
                        // unordered blocks before the full loop.
                        if (len > span || first > span - len || key_at(to - 1) != first + len - 1) return false;
                        bool run = true;
                        for (std::size_t r = from; r < to; ++r) {
                            // The ends alone do not prove a run, so each key is compared with its
                            // expected offset. Values under NULLs take part too; those rows are
                            // dropped when the mask is listed.
                            run &= (key_at(r) == first + (r - from)) &
                                   (eval::element_key_kind<D>(values[r]) == ScalarKey::Kind::Int64);
                        }
                        if (!run) return false;
                        const auto w = static_cast<std::size_t>(first >> 6);
                        const auto shift = static_cast<unsigned>(first & 63);
                        // A run starting at offset 100 begins at bit 36 of word 1: that word
                        // supplies offsets 100 to 127, and the next one, shifted left by 28,
                        // supplies 128 to 163.
                        mask = words[w] >> shift;
                        // With shift 0 the first word already holds all 64 verdicts, and shifting
                        // by 64 would be undefined. At the end of the range there is no next word
                        // to read.
                        if (shift != 0 && w + 1 < word_count) mask |= words[w + 1] << (64 - shift);
                        // A short last block must not report rows past `to`. With 100 rows the
                        // second block has 36, so the low 36 bits are kept.
                        if (len < 64) mask &= (std::uint64_t{1} << len) - 1;
                        return true;
                    };
                    filtered(
                        [&](std::size_t r) {
                            const std::uint64_t i = key_at(r);
                            const bool in = i < span && eval::element_key_kind<D>(values[r]) == ScalarKey::Kind::Int64;
                            // Offset 0 stands in for keys out of range, so the word read is within
                            // bounds without a branch; `in` then forces the verdict to false.
                            const std::uint64_t at = in ? i : 0;
                            return in & (((words[at >> 6] >> (at & 63)) & 1) != 0);
                        },
                        run_mask);
                    return;
                }
                if (!filter_.empty()) {
                    const std::uint64_t seed = fixed_.hasher().k1;
                    filtered(
                        [&](std::size_t r) {
                            const JhFilterSpot spot = jh_filter_spot(
                                jh_filter_hash(eval::element_key_bits<D>(values[r]), eval::element_key_kind<D>(values[r]), seed),
                                filter_shift_);
                            // All the key's bits must be set. Other keys may have set them, so a
                            // pass is only a maybe, and `look_up` settles it in the map.
                            return (filter_[spot.word] & spot.bits) == spot.bits;
                        },
                        [](std::size_t, std::size_t, std::uint64_t&) { return false; });
                    return;
                }
                jh_hash_values<D, std::remove_cvref_t<decltype(values[0])>, FixedHash, FixedKey>(
                    values, n, fixed_.hasher(), hashes.data());
                for (std::size_t r = 0; r < n; ++r) {
                    if (r + kJoinPrefetch < n) fixed_.prefetch_slot(hashes[r + kJoinPrefetch]);
                    if (r + kJoinPrefetch / 2 < n) fixed_.prefetch_entry(hashes[r + kJoinPrefetch / 2]);
                    // The NULL test comes after the prefetches, so a NULL row still warms the
                    // slots of the rows behind it.
                    if (any_null && a.nulls.is_set(r)) continue;
                    const FixedKey key{eval::element_key_bits<D>(values[r]), eval::element_key_kind<D>(values[r])};
                    const auto it = fixed_.find_hashed(key, hashes[r]);
                    if (it == fixed_.end()) continue;
                    out_rows[m] = static_cast<std::uint32_t>(r);
                    out_heads[m++] = it->second.head;
                }
            } else {
                // A key column of another shape than the build's meets no fixed key: nothing matches.
                (void)a;
            }
        },
        column);
    rows.resize(m);
    heads.resize(m);
}

std::vector<BuildPosition> JoinHashTable::lookup(std::span<const ScalarValue> keys,
                                                 std::span<const KeySideRule> probe_rules) const {
    std::vector<BuildPosition> out;
    std::vector<ScalarKey> probe(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::optional<ScalarKey> k = key_from_scalar(keys[i], rule_at(probe_rules, i));
        // A value that yields no key, such as a NULL, can match no build row, so the whole lookup
        // ends empty.
        if (!k) return out;
        probe[i] = std::move(*k);
    }
    for (RowId g = first_row(probe); g != kNoRow; g = next_[g]) out.push_back(position_of(g));
    return out;
}

std::vector<ScalarValue> JoinHashTable::row_values(BuildPosition p, std::size_t n) const {
    // `at` throws when the batch number is out of range.
    const RecordBatch& b = batches_.at(p.batch);
    std::vector<ScalarValue> out;
    out.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
        out.push_back(c < b.columns().size() ? b.columns()[c].scalar(p.row) : ScalarValue::null(types::DataType::Int64));
    }
    return out;
}

std::vector<BuildPosition> JoinHashTable::unmatched_rows() const {
    if (matched_.size() != row_count_) throw common::InternalFault("join matched flags do not cover the build rows");
    std::vector<BuildPosition> out;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        for (std::uint64_t r = 0; r < batches_[b].num_rows(); ++r) {
            // The flags are indexed by global row number, hence the batch's offset. Rows with a
            // NULL key are in no chain, so no lookup leads to them.
            if (matched_[batch_offsets_[b] + r] == 0) out.push_back(BuildPosition{b, r});
        }
    }
    return out;
}

std::vector<ScalarValue> JoinHashTable::distinct_keys() const {
    std::vector<ScalarValue> out;
    if (mode_ == Mode::Fixed) {
        for (const auto& [key, chain] : fixed_) {
            (void)chain;
            // The map keeps just bits and kind, so a full key is put together again for
            // `to_scalar`. It is marked present because rows with a NULL key were never stored.
            // Values come out in the map's order.
            ScalarKey k;
            k.kind = key.kind;
            k.present = true;
            k.bits = key.bits;
            out.push_back(k.to_scalar());
        }
    } else if (mode_ == Mode::Tuple) {
        for (const auto& [key, chain] : tuples_) {
            (void)chain;
            // A table without key columns stores an empty tuple, which has no first value to
            // report.
            if (key.empty() || !key.front().present) continue;
            out.push_back(key.front().to_scalar());
        }
    }
    return out;
}

}  // namespace korvel::sql::execution::join_hashtable
