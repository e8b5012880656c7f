// The table of groups, the grouping of decoded batches (whole columns for a constant key, else row by
// row through the typed loops below) and the answer batch.

#include "sql/execution/scan/aggregate_meta/grouping.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "sql/execution/base/group_limit.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/operators/aggregate/aggregate_fast.h"
#include "sql/planner/aggregate_output.h"
#include "types/array/analytics/aggregate.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::scan::aggregate_meta {

namespace {

// An index node beside its key: the links, the cached hash, the value, the vector and a bucket.
constexpr std::uint64_t kIndexNodeBytes = 72;
// A group's row of the answer batch, roughly.
constexpr std::uint64_t kOutputBytes = 64;
// Memory is reserved for whole stretches of this many groups: group 0 asks for room for 4096,
// group 4096 for 8192, and the groups between make no request.
constexpr std::size_t kReserveEvery = 4096;
// What the text index adds to a group: its two slots at half load and the text held once more.
constexpr std::uint64_t kTextIndexBytes = 2 * sizeof(operators::aggregate_fast::TextGroupMap::Slot) + 32;

using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The one key of a batch's group columns when every row holds it; none otherwise. Float columns never
// have one here: their minimum and maximum leave NaN rows out.
std::optional<std::vector<ScalarValue>> gr_constant_key(std::span<const std::size_t> positions,
                                                        const RecordBatch& batch) {
    std::vector<ScalarValue> key;
    // A column contributes its one value or a typed NULL. The caller must bring at least one row,
    // since a column of an empty batch would pass as all NULL and give a key no row holds.
    key.reserve(positions.size());
    for (const std::size_t p : positions) {
        // A position outside the batch is not reported here. The caller then goes row by row
        // through groups_of_rows, which throws for it.
        if (p >= batch.columns().size() || p >= batch.schema().columns.size()) return std::nullopt;
        const ColumnArray& c = batch.columns()[p];
        const std::size_t values = c.non_null_count();
        if (values == 0) {
            key.push_back(ScalarValue::null(batch.schema().columns[p].data_type));
            continue;
        }
        // Here at least one value is present, so any NULL beside it makes a second key.
        if (values != batch.num_rows() || types::is_float(c.data_type())) return std::nullopt;
        // Most batches that have more than one key show it at their ends.
        if (!c.scalar(0).eq(c.scalar(batch.num_rows() - 1))) return std::nullopt;
        // Equal minimum and maximum leave no room for a different value between them, so this
        // proves a single key without comparing row by row.
        std::optional<ScalarValue> lo = types::analytics::min_value(c);
        const std::optional<ScalarValue> hi = types::analytics::max_value(c);
        if (!lo || !hi || !lo->eq(*hi)) return std::nullopt;
        key.push_back(std::move(*lo));
    }
    return key;
}

// Calls body(i, row) for the i-th selected row: row `selection[i]`, or row i without a selection. The two
// loops are apart so the plain one stays a plain loop.
template <class Body>
void for_each_selected(const std::uint32_t* selection, std::size_t count, Body&& body) {
    if (selection == nullptr) {
        for (std::size_t i = 0; i < count; ++i) body(i, i);
    } else {
        for (std::size_t i = 0; i < count; ++i) body(i, static_cast<std::size_t>(selection[i]));
    }
}

// The row of the i-th selected row.
inline std::size_t selected_row(const std::uint32_t* selection, std::size_t i) {
    return selection == nullptr ? i : std::size_t{selection[i]};
}

// The rows of one aggregate's column folded into their groups: what `fold_value` does row by row, with
// the value read from the buffers for the common sums and averages. `groups[i]` is the group of the i-th
// row, which is row `selection[i]` of the column (row i without a selection); `column` is null when the
// rows lack the aggregate's column.
void gr_fold_rows(MetaGroupTable& table, std::span<const std::uint32_t> groups, const ColumnArray* column,
                  const std::uint32_t* selection, std::size_t k) {
    // The empty state of aggregate k decides function and sum type for the whole call, so the
    // loops below need not ask each group's accumulator.
    const MetaAccumulator& fresh = table.fresh()[k];
    const std::size_t n = groups.size();
    // Accumulators lie group after group, one per aggregate. With 3 aggregates, k = 1 and group 2,
    // the state is at 2 * 3 + 1 = 7. The pointer below is taken once, so no group may be added
    // while this runs.
    const std::size_t stride = table.fresh().size();
    MetaAccumulator* const accs = table.accumulators() + k;
    const auto at = [&](std::size_t i) -> MetaAccumulator& { return accs[groups[i] * stride]; };
    // A COUNT without a column counts rows, NULLs included, and so must be handled before the
    // missing column ends the call.
    if (fresh.func == AggFunc::Count && !fresh.arg.has_column) {
        for (std::size_t i = 0; i < n; ++i) ++at(i).count;
        return;
    }
    if (column == nullptr) return;  // absent values change nothing else
    const ColumnArray& c = *column;
    const types::Bitmap& nulls = c.null_bitmap();
    // Asked once, so that columns without NULLs skip the bitmap test on each row.
    const bool has_nulls = nulls.any_set();
    const auto rows = [&](auto&& body) { for_each_selected(selection, n, body); };
    if (fresh.func == AggFunc::Count) {
        rows([&](std::size_t i, std::size_t r) {
            if (!has_nulls || !nulls.is_set(r)) ++at(i).count;
        });
        return;
    }
    const bool integer_sum = fresh.func == AggFunc::Sum && !fresh.sum.is_float();
    const bool float_sum = fresh.func == AggFunc::Sum && fresh.sum.is_float();
    const bool average = fresh.func == AggFunc::Avg;
    // The visitor returns true when it has dealt with the rows. False leaves them untouched for
    // the scalar loop at the end, so a branch must not fold some rows and then return false.
    const bool typed = types::visit_column(
        [&]<class A>(const A& a) -> bool {
            if constexpr (types::kIsFixedArray<A>) {
                constexpr DataType t = A::kType;
                constexpr bool numeric = types::is_integer(t) || t == DataType::Decimal || types::is_float(t);
                if constexpr (numeric) {
                    if (integer_sum) {
                        if constexpr (types::is_float(t)) {
                            return true;  // an integer SUM passes float values over
                        } else {
                            rows([&](std::size_t i, std::size_t r) {
                                if (has_nulls && nulls.is_set(r)) return;
                                // A value above INT64_MAX would turn negative in the cast below,
                                // and the addition would not notice. 2^63, for one, would be added
                                // as -2^63.
                                if constexpr (t == DataType::UInt64) {
                                    if (a.values[r] > static_cast<std::uint64_t>(INT64_MAX))
                                        throw operators::aggregate::sum_overflow_error();
                                }
                                // The sum stays empty until the first value that is not NULL,
                                // which keeps a group of NULLs apart from a group whose values add
                                // up to 0.
                                std::optional<std::int64_t>& sum = at(i).sum.int_sum;
                                std::int64_t total = 0;
                                if (__builtin_add_overflow(sum.value_or(0),
                                                           static_cast<std::int64_t>(a.values[r]), &total))
                                    throw operators::aggregate::sum_overflow_error();
                                // Stored after the overflow check, so a failing addition leaves
                                // the previous sum in place.
                                sum = total;
                            });
                            return true;
                        }
                    }
                    if (float_sum || average) {
                        rows([&](std::size_t i, std::size_t r) {
                            if (has_nulls && nulls.is_set(r)) return;
                            MetaAccumulator& acc = at(i);
                            // Decimal values are added as stored, without their scale;
                            // new_accumulators keeps that scale in decimal_scale.
                            const double v = static_cast<double>(a.values[r]);
                            if (float_sum) {
                                acc.sum.float_sum = acc.sum.float_sum.value_or(0.0) + v;
                            } else {
                                acc.avg_sum = acc.avg_sum.value_or(0.0) + v;
                                ++acc.avg_count;
                            }
                        });
                        return true;
                    }
                }
            }
            // Reached by the remaining functions and by columns that are not fixed-width numbers;
            // they go through fold_value instead.
            return false;
        },
        c);
    if (typed) return;
    // The general path builds a scalar for each row, which costs more but leaves the rules of each
    // function to fold_value.
    rows([&](std::size_t i, std::size_t r) {
        if (has_nulls && nulls.is_set(r)) return;
        const ScalarValue v = c.scalar(r);
        at(i).fold_value(&v);
    });
}

}  // namespace

MetaGroupTable::MetaGroupTable(std::vector<MetaAccumulator> fresh, std::size_t group_columns)
    : fresh_(std::move(fresh)), group_columns_(group_columns) {
    // Without group columns the single group exists from the start, with an empty key. An input
    // without rows therefore still gives one answer row, and group 0 can be used without a lookup.
    if (group_columns_ == 0) {
        keys_.emplace_back();
        accumulators_ = fresh_;
    }
}

// The special members are defined here, where the include of aggregate_fast.h makes the text map a
// complete type, as destroying what text_ owns requires.
MetaGroupTable::MetaGroupTable(MetaGroupTable&&) noexcept = default;
MetaGroupTable& MetaGroupTable::operator=(MetaGroupTable&&) noexcept = default;
MetaGroupTable::~MetaGroupTable() = default;

// A single column uses its scalar hash as it is. Several are mixed one after another, so the order
// of the columns counts: (1, 2) and (2, 1) take different steps.
std::size_t MetaGroupTable::KeyHash::operator()(const std::vector<eval::ScalarKey>& key) const noexcept {
    const eval::ScalarKeyHash one;
    if (key.size() == 1) return one(key.front());
    std::size_t h = key.size();
    for (const eval::ScalarKey& k : key) h = (h ^ one(k)) * 0x100000001b3ull;
    return h;
}

// Returns the group's number, which stays valid for the table's life because groups are appended
// and not moved or removed here.
std::size_t MetaGroupTable::find_or_create(std::vector<ScalarValue> key) {
    if (!has_group_columns()) return 0;
    std::vector<eval::ScalarKey> probe;
    probe.reserve(key.size());
    for (const ScalarValue& v : key) probe.push_back(eval::key_from_scalar(v));
    // Groups made by the dense and text paths may still wait outside the hash index. They must be
    // entered before the lookup, or a key seen there would get a second group.
    if (!unindexed_.empty()) index_unindexed();
    if (const auto it = index_.find(probe); it != index_.end()) return it->second;
    return add_group(probe, std::move(key));
}

// Moves the waiting keys into the hash index under the group numbers they already have. The list
// is emptied afterwards because its keys have been moved from. only_dense_ stays as it is, since
// no group was made by another path.
void MetaGroupTable::index_unindexed() {
    for (auto& [key, g] : unindexed_) {
        std::vector<eval::ScalarKey> probe;
        probe.push_back(std::move(key));
        index_.emplace(std::move(probe), g);
    }
    unindexed_.clear();
}

void MetaGroupTable::groups_of_rows(std::span<const std::size_t> positions, const RecordBatch& batch,
                                    std::vector<std::uint32_t>& out) {
    std::vector<const ColumnArray*> columns;
    columns.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= batch.columns().size()) throw InternalFault("group column outside the decoded batch");
        // A dictionary stays codes: its texts are looked up once per code, not copied per row.
        const ColumnArray& c = batch.columns()[p];
        // Other columns are materialized so that the typed loops can read their buffers. The
        // pointers refer into the batch, which has to outlive this call.
        columns.push_back(c.is<types::DictionaryVarChar>() ? &c : &c.materialized());
    }
    groups_of_selected(columns, nullptr, batch.num_rows(), out);
}

void MetaGroupTable::groups_of_selected(std::span<const ColumnArray* const> key_columns,
                                        const std::uint32_t* selection, std::size_t count,
                                        std::vector<std::uint32_t>& out) {
    // Two shortcuts for a single key column come first. Each refuses before writing any group
    // number, so the general loop can start from the first row.
    out.resize(count);
    if (key_columns.size() == 1 && dense_row_groups(*key_columns[0], selection, count, out)) return;
    if (key_columns.size() == 1 && text_row_groups(*key_columns[0], selection, count, out)) return;
    const auto row_of = [&](std::size_t i) { return selected_row(selection, i); };
    // The scalar key is built from the row on demand, when a group has to be made; the lookup
    // itself works with the probe.
    const auto key_of = [&](std::size_t r) {
        std::vector<ScalarValue> key;
        key.reserve(key_columns.size());
        for (const ColumnArray* c : key_columns) key.push_back(c->scalar(r));
        return key;
    };
    // Both vectors are reused for all rows, which spares an allocation per row.
    std::vector<eval::ScalarKey> probe(key_columns.size());
    std::vector<eval::ScalarKey> previous(key_columns.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t r = row_of(i);
        for (std::size_t j = 0; j < key_columns.size(); ++j) probe[j] = join_hashtable::key_at(*key_columns[j], r);
        // A row with the previous row's key takes its group without a lookup.
        if (i > 0 && probe == previous) {
            out[i] = out[i - 1];
            continue;
        }
        out[i] = static_cast<std::uint32_t>(find_or_create_keyed(probe, [&] { return key_of(r); }));
        // Keeps the key just looked up for the next comparison. What lands in probe is stale, and
        // the next row overwrites each of its entries. A repeated key skips the swap, as previous
        // already equals it.
        std::swap(probe, previous);
    }
}

// Gives each row its group through an array indexed by value - dense_base_. A slot holds the group
// number plus 1, and 0 means the value has no slot yet. The first pass finds the range, the second
// reads or fills the slots. Returns false, with the table unchanged, when the column or its range
// does not suit.
bool MetaGroupTable::dense_row_groups(const ColumnArray& column, const std::uint32_t* selection,
                                      std::size_t count, std::vector<std::uint32_t>& out) {
    return types::visit_column(
        [&]<class A>(const A& a) -> bool {
            if constexpr (types::kIsFixedArray<A>) {
                constexpr DataType t = A::kType;
                // Slots are addressed with signed 64-bit arithmetic, which has no place for the
                // upper half of UInt64 or for fractions.
                if constexpr (types::is_float(t) || t == DataType::UInt64) {
                    return false;
                } else {
                    const eval::ScalarKey::Kind kind = eval::key_kind(t);
                    // A slot knows just a number. The same number under another key kind is a
                    // different key, so such a column must not share the array.
                    if (dense_kind_ && *dense_kind_ != kind) return false;
                    const types::Bitmap& nulls = a.nulls;
                    const bool has_nulls = nulls.any_set();
                    const auto rows = [&](auto&& body) { for_each_selected(selection, count, body); };
                    // These start crossed, so lo <= hi holds only if some selected row has a
                    // value. A batch of NULLs leaves the range alone.
                    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
                    rows([&](std::size_t, std::size_t r) {
                        if (has_nulls && nulls.is_set(r)) return;
                        const auto v = static_cast<std::int64_t>(a.values[r]);
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    });
                    if (lo <= hi) {
                        // Grow the range to hold the batch's values, or give up on this batch. The last value
                        // held is base + (size - 1): a range may end at INT64_MAX.
                        const std::int64_t base = dense_.empty() ? lo : std::min(dense_base_, lo);
                        const std::int64_t top =
                            dense_.empty()
                                ? hi
                                : std::max(dense_base_ + (static_cast<std::int64_t>(dense_.size()) - 1), hi);
                        // A wider range only once the groups would fill a good part of it anyway.
                        const __int128 span = static_cast<__int128>(top) - base;
                        if (span >= kDenseSpan &&
                            (span >= kDenseSpanMax || span >= kDenseFill * static_cast<__int128>(keys_.size() + count))) {
                            return false;
                        }
                        if (dense_.empty() || base != dense_base_ ||
                            top - base + 1 != static_cast<std::int64_t>(dense_.size())) {
                            // Old slots move up by the distance the base moved down. Going from
                            // base 100 to 95, the slot of 100 goes from index 0 to 5; new slots
                            // start at 0, not yet seen.
                            std::vector<std::uint32_t> grown(static_cast<std::size_t>(top - base + 1), 0);
                            for (std::size_t i = 0; i < dense_.size(); ++i)
                                grown[static_cast<std::size_t>(dense_base_ - base) + i] = dense_[i];
                            dense_ = std::move(grown);
                            dense_base_ = base;
                        }
                    }
                    // Set once the range has been accepted, so a refused batch does not tie the
                    // array to its kind.
                    dense_kind_ = kind;
                    // A value met for the first time is new while only this index made groups; otherwise it
                    // is looked up (or made) in the hash index.
                    const auto resolve = [&](std::size_t r, bool present, std::uint64_t bits) {
                        eval::ScalarKey k;
                        k.kind = kind;
                        k.present = present;
                        k.bits = bits;
                        // While the shortcuts made every group, an empty slot proves the key is
                        // new, and the hash lookup can be skipped. The key waits in unindexed_
                        // until some path needs the hash index.
                        if (only_dense_) {
                            const std::size_t g = new_group({column.scalar(r)});
                            unindexed_.emplace_back(std::move(k), g);
                            return 1 + static_cast<std::uint32_t>(g);
                        }
                        // Another path has made groups too, so this value may already own one that
                        // the array does not know.
                        std::vector<eval::ScalarKey> probe(1);
                        probe[0] = std::move(k);
                        return 1 + static_cast<std::uint32_t>(
                                       find_or_create_keyed(probe, [&] { return std::vector<ScalarValue>{column.scalar(r)}; }));
                    };
                    rows([&](std::size_t i, std::size_t r) {
                        if (has_nulls && nulls.is_set(r)) {
                            // NULL has no place in the value range and keeps its group, plus 1, in
                            // a field of its own.
                            if (dense_null_ == 0) dense_null_ = resolve(r, false, 0);
                            out[i] = dense_null_ - 1;
                            return;
                        }
                        const auto v = static_cast<std::int64_t>(a.values[r]);
                        // The first pass has widened the range over each value of the selected
                        // rows, so this index is inside the array.
                        std::uint32_t& slot = dense_[static_cast<std::size_t>(v - dense_base_)];
                        if (slot == 0) {
                            // The bits must equal those the general path makes for the same value,
                            // or one value would end up in two groups. Bool is reduced to 0 or 1,
                            // while signed values are sign-extended: -1 becomes 64 set bits.
                            slot = resolve(
                                r, true,
                                t == DataType::Bool ? (v != 0 ? 1u : 0u) : static_cast<std::uint64_t>(v));
                        }
                        out[i] = slot - 1;
                    });
                    return true;
                }
            }
            return false;
        },
        column);
}

// Called when the text map, or text_null_ for a NULL, has no answer. It makes the group or finds
// it in the hash index, then records it so that the next row with this text stops at the map.
std::uint32_t MetaGroupTable::text_group_miss(std::string_view text, std::uint64_t hash, bool present,
                                              const ColumnArray& column, std::size_t row) {
    eval::ScalarKey k;
    k.kind = eval::ScalarKey::Kind::Text;
    k.present = present;
    if (present) k.bytes.assign(text);
    std::size_t g = 0;
    // The same rule as in the dense path: with no groups from elsewhere, a miss means a new key
    // and needs no lookup.
    if (only_dense_) {
        g = new_group({column.scalar(row)});
        unindexed_.emplace_back(std::move(k), g);
    } else {
        std::vector<eval::ScalarKey> probe(1);
        probe[0] = std::move(k);
        g = find_or_create_keyed(probe, [&] { return std::vector<ScalarValue>{column.scalar(row)}; });
    }
    // Recorded after the group exists, so a throw on a group or memory limit leaves no entry
    // pointing at a missing group. NULL is kept outside the map, where it cannot be confused with
    // the empty text.
    if (present) {
        text_->insert(text, hash, static_cast<std::int32_t>(g));
    } else {
        text_null_ = static_cast<std::uint32_t>(g) + 1;
    }
    return static_cast<std::uint32_t>(g);
}

// Handles one text column, as dictionary codes or plain text, and returns false for any other. The
// map lasts from batch to batch, so a text keeps its group whichever of the two forms brings it.
bool MetaGroupTable::text_row_groups(const ColumnArray& column, const std::uint32_t* selection,
                                     std::size_t count, std::vector<std::uint32_t>& out) {
    const auto* dict = column.get_if<types::DictionaryVarChar>();
    const auto* plain = column.get_if<types::VarCharArray>();
    if (dict == nullptr && plain == nullptr) return false;
    // The map is made for the first text batch, and its share is added to the size of a group. The
    // larger figure counts from the next reservation in new_group.
    if (!text_) {
        text_ = std::make_unique<operators::aggregate_fast::TextGroupMap>();
        group_bytes_ = base::saturating_add(group_bytes_, kTextIndexBytes);
    }
    operators::aggregate_fast::TextGroupMap& map = *text_;
    const types::Bitmap& nulls = dict != nullptr ? dict->nulls : plain->nulls;
    const bool has_nulls = nulls.any_set();
    const auto null_group = [&](std::size_t r) {
        return text_null_ != 0 ? text_null_ - 1 : text_group_miss({}, 0, false, column, r);
    };
    if (dict != nullptr) {
        const types::VarData& d = dict->dictionary;
        // Codes mean something only within their own dictionary, so the slots are cleared for each
        // call. A slot holds group + 1 as in the dense array. With 10000 rows over 5 codes the
        // text map is searched 5 times.
        text_codes_.assign(d.len(), 0);
        for_each_selected(selection, count, [&](std::size_t i, std::size_t r) {
            // NULL is tested before the code is read, so a NULL row's code is neither checked nor
            // used.
            if (has_nulls && nulls.is_set(r)) {
                out[i] = null_group(r);
                return;
            }
            const std::uint32_t code = dict->codes[r];
            if (code >= text_codes_.size()) throw InternalFault("dictionary code outside its dictionary");
            std::uint32_t& slot = text_codes_[code];
            if (slot == 0) {
                // The search goes by text, not by code, so two codes with equal text share a
                // group.
                const std::string_view text = d.string_at(code);
                const std::uint64_t h = map.hash(text);
                const std::int32_t known = map.find(text, h);
                slot = 1 + (known >= 0 ? static_cast<std::uint32_t>(known) : text_group_miss(text, h, true, column, r));
            }
            out[i] = slot - 1;
        });
        return true;
    }
    const types::VarData& v = plain->data;
    // Only the last selected row is compared with the column's length, so the selection must be in
    // ascending order for this to cover the rows before it.
    if (count > 0 && selected_row(selection, count - 1) >= v.len())
        throw InternalFault("selected rows outside their text column");
    const std::uint32_t* offsets = v.offsets.data();
    const char* bytes = reinterpret_cast<const char*>(v.bytes.data());
    v.check_offsets();
    const auto text_at = [&](std::size_t r) {
        return std::string_view(bytes + offsets[r], offsets[r + 1] - offsets[r]);
    };
    // A block's hashes first, then its probes, each asking for the slot and then the text a few rows
    // ahead: the misses of a large map overlap instead of coming one after another.
    constexpr std::size_t kBlock = 256;
    constexpr std::size_t kAhead = 16;
    std::uint64_t hashes[kBlock];
    for (std::size_t from = 0; from < count; from += kBlock) {
        // The last block may be short: 600 rows make blocks of 256, 256 and 88.
        const std::size_t n = std::min(kBlock, count - from);
        // Rows that are NULL are hashed as well. Their hash may steer a prefetch but is not used
        // for a lookup.
        for (std::size_t j = 0; j < n; ++j) hashes[j] = map.hash(text_at(selected_row(selection, from + j)));
        for (std::size_t j = 0; j < n; ++j) {
            // The slot is requested 32 rows ahead and the text 16, because finding the text means
            // reading the slot first. At row 0 these are rows 32 and 16; near the end of the block
            // the requests stop.
            if (j + 2 * kAhead < n) map.prefetch(hashes[j + 2 * kAhead]);
            if (j + kAhead < n) map.prefetch_text(hashes[j + kAhead]);
            const std::size_t i = from + j;
            const std::size_t r = selected_row(selection, i);
            if (has_nulls && nulls.is_set(r)) {
                out[i] = null_group(r);
                continue;
            }
            const std::string_view text = text_at(r);
            // A negative answer means the text is not in the map yet, as group numbers start at 0.
            const std::int32_t known = map.find(text, hashes[j]);
            out[i] = known >= 0 ? static_cast<std::uint32_t>(known) : text_group_miss(text, hashes[j], true, column, r);
        }
    }
    return true;
}

// Belongs before the first group and the first text batch. The first reservation is made with
// group 0, and group_bytes_ is assigned here outright, which would drop a share already added for
// the text index.
void MetaGroupTable::limit(std::uint64_t max_groups, common::QueryMemoryPool& pool) {
    max_groups_ = max_groups;
    group_bytes_ = sizeof(std::vector<ScalarValue>) + group_columns_ * sizeof(ScalarValue) +
                   fresh_.size() * sizeof(MetaAccumulator) + kIndexNodeBytes +
                   group_columns_ * sizeof(eval::ScalarKey);
    reservation_.emplace("aggregate", pool.limit_bytes(), pool);
}

// The caller must have looked the key up and found nothing, with the waiting keys entered first.
std::size_t MetaGroupTable::add_group(const std::vector<eval::ScalarKey>& probe,
                                      std::vector<ScalarValue> key) {
    const std::size_t g = new_group(std::move(key));
    index_.emplace(probe, g);
    // From here on an empty slot or a text miss no longer proves a new key, so the shortcuts must
    // ask the hash index.
    only_dense_ = false;
    return g;
}

// Appends a key and a full set of fresh accumulators, in step, so that group g owns keys_[g] and
// the g-th stretch of accumulators_. Entering the key in an index is left to the caller.
std::size_t MetaGroupTable::new_group(std::vector<ScalarValue> key) {
    const std::size_t g = keys_.size();
    // Checked before anything is added: with a limit of 10, groups 0 to 9 are made and the next
    // one throws.
    if (g >= max_groups_) throw operators::aggregate::group_limit_error(max_groups_);
    if (reservation_ && g % kReserveEvery == 0) {
        // Cancellation is noticed at the same interval, which keeps its cost away from the other
        // groups.
        common::query_cancel::check_current();
        // The next stretch of groups, and the answer batch they will make, before they are made.
        const std::uint64_t groups = g + kReserveEvery;
        // The request is for the total, not the increase. A product too large for 64 bits
        // saturates and is not mistaken for a small one. A refusal throws before the table
        // changes.
        if (!reservation_->try_resize_within(base::saturating_mul(groups, group_bytes_ + kOutputBytes)))
            throw MetaFoldTooLarge{};
    }
    keys_.push_back(std::move(key));
    // This may move the whole array, so spans and pointers into the accumulators have to be
    // fetched after the last group of a batch is made.
    accumulators_.insert(accumulators_.end(), fresh_.begin(), fresh_.end());
    return g;
}

// Builds the empty state of each aggregate, which the table copies for each new group.
std::vector<MetaAccumulator> new_accumulators(std::span<const planner::AggregateExpr> aggregates,
                                              std::span<const AggArg> args,
                                              std::span<const types::ColumnDef> schema) {
    std::vector<MetaAccumulator> out;
    out.reserve(aggregates.size());
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
        MetaAccumulator acc;
        acc.func = aggregates[i].func;
        if (i < args.size()) acc.arg = args[i];
        // Type and scale come from the argument's column. Without one, or with an index past the
        // schema, the accumulator keeps its defaults.
        if (acc.arg.has_column && acc.arg.column < schema.size()) {
            const types::ColumnDef& c = schema[acc.arg.column];
            acc.sum.type = c.data_type;
            acc.decimal_scale = c.scale;
        }
        const DataType t = acc.input_type();
        // This relies on the order of the type tags: an integer type whose tag comes after that of
        // Int64 does not count as summable.
        const bool summable =
            (types::is_integer(t) && types::data_type_tag(t) <= types::data_type_tag(DataType::Int64)) ||
            types::is_float(t);
        // An unsuitable type is marked here and not thrown, so building the accumulators does not
        // fail on it.
        acc.sum_unsupported = acc.func == AggFunc::Sum && !(acc.arg.has_column && summable);
        // AVG accepts Decimal in addition to the types SUM takes.
        acc.avg_unsupported =
            acc.func == AggFunc::Avg && !(acc.arg.has_column && (summable || t == DataType::Decimal));
        out.push_back(std::move(acc));
    }
    return out;
}

// One typed NULL per group column, with VarChar for an index past the schema, the same choice
// build_output makes for its columns.
std::vector<ScalarValue> null_keys(std::span<const std::uint64_t> group_columns,
                                   std::span<const types::ColumnDef> schema) {
    std::vector<ScalarValue> out;
    out.reserve(group_columns.size());
    for (const std::uint64_t c : group_columns)
        out.push_back(ScalarValue::null(c < schema.size() ? schema[c].data_type : DataType::VarChar));
    return out;
}

// Each accumulator gets an entry, whatever its function, so that entry k belongs to aggregate k.
std::vector<CachedSum> snapshot_sums(std::span<const MetaAccumulator> accumulators) {
    std::vector<CachedSum> out;
    out.reserve(accumulators.size());
    for (const MetaAccumulator& a : accumulators) out.push_back(CachedSum{a.sum.int_sum, a.sum.float_sum});
    return out;
}

namespace grouping {

// The operator is passed on as its number, so the values of this enum must agree with the
// numbering zone_match expects.
RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats) {
    return storage::segment::segment_stats::zone_match(stats, static_cast<std::uint8_t>(comparison.op),
                                                       comparison.value);
}

// The span is good until the next group is made, since that may move the accumulators.
std::span<MetaAccumulator> group_for_key(MetaGroupTable& table, std::vector<ScalarValue> key) {
    return table.group(table.find_or_create(std::move(key)));
}

// Arguments number the columns of the table schema, while a batch may hold fewer columns in
// another order, so they are matched by name. With schema a, b, c and a batch of c, a, argument 2
// gives position 0.
std::vector<std::optional<std::size_t>> aggregate_positions(std::span<const AggArg> args,
                                                            std::span<const types::ColumnDef> schema,
                                                            const RecordBatch& batch) {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(args.size());
    for (const AggArg& a : args) {
        if (a.has_column && a.column < schema.size()) {
            out.push_back(types::Schema::column_index(batch.schema().columns, schema[a.column].name));
        } else {
            out.push_back(std::nullopt);
        }
    }
    return out;
}

// All or nothing, unlike the aggregates: a row without one of its group columns has no key, so a
// single missing column gives no positions.
std::optional<std::vector<std::size_t>> group_positions(std::span<const std::uint64_t> group_columns,
                                                        std::span<const types::ColumnDef> schema,
                                                        const RecordBatch& batch) {
    std::vector<std::size_t> out;
    out.reserve(group_columns.size());
    for (const std::uint64_t c : group_columns) {
        if (c >= schema.size()) return std::nullopt;
        const std::optional<std::size_t> at =
            types::Schema::column_index(batch.schema().columns, schema[c].name);
        if (!at || *at >= batch.columns().size()) return std::nullopt;
        out.push_back(*at);
    }
    return out;
}

// The positions are used unchecked and must come from group_positions for a batch of the same
// layout.
std::vector<ScalarValue> row_key(std::span<const std::size_t> group_positions, const RecordBatch& batch,
                                 std::size_t row) {
    std::vector<ScalarValue> key;
    key.reserve(group_positions.size());
    for (const std::size_t p : group_positions) key.push_back(batch.columns()[p].scalar(row));
    return key;
}

// Returns false, with the table untouched, when the batch lacks a group column.
bool fold_batch(MetaGroupTable& table, std::span<const std::uint64_t> group_columns,
                std::span<const AggArg> args, std::span<const types::ColumnDef> schema,
                const RecordBatch& batch) {
    const std::vector<std::optional<std::size_t>> aggs = aggregate_positions(args, schema, batch);
    const std::optional<std::vector<std::size_t>> keys = group_positions(group_columns, schema, batch);
    if (!keys) return false;
    fold_batch_columns(table, *keys, aggs, batch);
    return true;
}

void fold_batch_columns(MetaGroupTable& table, std::span<const std::size_t> group_positions,
                        std::span<const std::optional<std::size_t>> agg_positions, const RecordBatch& batch) {
    // Must come before the constant key test, which reads the first and last row.
    if (batch.num_rows() == 0) return;
    const std::size_t m = std::min(table.fresh().size(), agg_positions.size());
    if (table.has_group_columns()) {
        std::optional<std::vector<ScalarValue>> key = gr_constant_key(group_positions, batch);
        if (!key) {
            // The table lends this vector so that its memory is reused from batch to batch.
            std::vector<std::uint32_t>& groups = table.row_groups_scratch();
            table.groups_of_rows(group_positions, batch, groups);
            for (std::size_t k = 0; k < m; ++k) {
                const std::optional<std::size_t> at = agg_positions[k];
                // A position that is absent or out of range becomes a null column, on which only a
                // COUNT without a column makes progress.
                const ColumnArray* column =
                    at && *at < batch.columns().size() ? &batch.columns()[*at].materialized() : nullptr;
                gr_fold_rows(table, groups, column, nullptr, k);
            }
            return;
        }
        // All rows share one group, so each aggregate can take its column whole, without a group
        // number per row.
        const std::span<MetaAccumulator> accs = group_for_key(table, std::move(*key));
        for (std::size_t k = 0; k < m; ++k) accs[k].fold_column(batch, agg_positions[k]);
        return;
    }
    const std::span<MetaAccumulator> accs = table.group(0);
    for (std::size_t k = 0; k < m; ++k) accs[k].fold_column(batch, agg_positions[k]);
}

// Works on separate columns and an optional selection, and gives the groups first and the folding
// after, as adding a group may move the accumulators. Columns named by a position must not be null
// pointers where they serve as keys.
void fold_selected_rows(MetaGroupTable& table, std::span<const ColumnArray* const> columns,
                        std::span<const std::size_t> group_positions,
                        std::span<const std::optional<std::size_t>> agg_positions, const std::uint32_t* selection,
                        std::size_t count) {
    if (count == 0) return;
    std::vector<std::uint32_t>& groups = table.row_groups_scratch();
    if (table.has_group_columns()) {
        std::vector<const ColumnArray*> keys;
        keys.reserve(group_positions.size());
        for (const std::size_t p : group_positions) {
            if (p >= columns.size()) throw InternalFault("group column outside the held columns");
            keys.push_back(columns[p]);
        }
        table.groups_of_selected(keys, selection, count, groups);
    } else {
        // Without group columns each row belongs to group 0, which the constructor made.
        groups.assign(count, 0);
    }
    const std::size_t m = std::min(table.fresh().size(), agg_positions.size());
    for (std::size_t k = 0; k < m; ++k) {
        const std::optional<std::size_t> at = agg_positions[k];
        gr_fold_rows(table, groups, at && *at < columns.size() ? columns[*at] : nullptr, selection, k);
    }
}

bool selected_rows_share_key(std::span<const ColumnArray* const> columns,
                             std::span<const std::size_t> group_positions, const std::uint32_t* selection,
                             std::size_t count) {
    // No rows means no key to share. With rows but no group columns the answer is true, as they
    // all have the empty key.
    if (count == 0) return false;
    const auto row_of = [&](std::size_t i) { return selected_row(selection, i); };
    for (const std::size_t p : group_positions) {
        if (p >= columns.size()) return false;
        const ColumnArray& c = *columns[p];
        if (types::is_float(c.data_type())) {
            // A column NULL in every selected row is one key, floats or not.
            for (std::size_t i = 0; i < count; ++i) {
                if (!c.is_null(row_of(i))) return false;
            }
            continue;
        }
        const bool one = types::visit_column(
            [&]<class A>(const A& a) -> bool {
                if constexpr (types::kIsFixedArray<A>) {
                    const bool has_nulls = a.nulls.any_set();
                    const auto null_at = [&](std::size_t r) { return has_nulls && a.nulls.is_set(r); };
                    // The value is read even if the first row is NULL, but it is compared only
                    // when that row is not.
                    const bool first_null = null_at(row_of(0));
                    const auto first = a.values[row_of(0)];
                    for (std::size_t i = 1; i < count; ++i) {
                        const std::size_t r = row_of(i);
                        // One NULL among values, or one value among NULLs, is already a second
                        // key.
                        if (null_at(r) != first_null) return false;
                        if (!first_null && !(a.values[r] == first)) return false;
                    }
                    return true;
                } else {
                    const ScalarValue first = c.scalar(row_of(0));
                    for (std::size_t i = 1; i < count; ++i) {
                        const ScalarValue v = c.scalar(row_of(i));
                        if (v.is_null() != first.is_null() || (!v.is_null() && !v.eq(first))) return false;
                    }
                    return true;
                }
            },
            c);
        if (!one) return false;
    }
    return true;
}

// Group columns come first and aggregates after them. With 2 group columns and 3 aggregates,
// arrays 0 and 1 hold the keys and 2 to 4 the results. Each group gives one row, in the order the
// groups were made.
RecordBatch build_output(MetaGroupTable&& table, std::span<const std::uint64_t> group_columns,
                         std::span<const planner::AggregateExpr> aggregates,
                         std::span<const types::ColumnDef> schema) {
    types::Schema out;
    for (const std::uint64_t c : group_columns) {
        if (c >= schema.size()) {
            out.columns.push_back(types::ColumnDef::make("", DataType::VarChar));
            continue;
        }
        types::ColumnDef d = types::ColumnDef::make(schema[c].name, schema[c].data_type);
        // Scale and precision are set by hand because make is given just the name and the type.
        d.scale = schema[c].scale;
        d.precision = schema[c].precision;
        out.columns.push_back(std::move(d));
    }
    const types::Schema input{std::vector<types::ColumnDef>(schema.begin(), schema.end())};
    for (const planner::AggregateExpr& a : aggregates)
        out.columns.push_back(planner::output_column(a, input));
    std::vector<ColumnArray> arrays = types::Schema::empty_arrays(out.columns);
    const std::size_t key_columns = group_columns.size();
    for (std::size_t g = 0; g < table.size(); ++g) {
        const std::vector<ScalarValue>& key = table.keys()[g];
        for (std::size_t j = 0; j < key.size(); ++j) {
            // Every array must receive one value per group, so a key wider than the output schema
            // is an internal error and not something to cut short.
            if (j >= arrays.size()) throw DbError::internal("group key col");
            arrays[j].push_scalar(key[j]);
        }
        const std::span<const MetaAccumulator> accs = table.group(g);
        for (std::size_t k = 0; k < accs.size(); ++k) {
            if (key_columns + k >= arrays.size()) throw DbError::internal("agg col");
            arrays[key_columns + k].push_scalar(accs[k].finish());
        }
    }
    return RecordBatch::try_new(std::move(out), std::move(arrays));
}

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta
