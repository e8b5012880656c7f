/*
 * Estimates what joining two inputs yields: the row count, the distinct count of each known column
 * and the distinct counts of column sets. The three estimators at the end share one reading of the
 * predicates: an equality between a left and a right column becomes a (left id, right id) pair,
 * and keys are carried across the join through those pairs. Both distinct-count results take the
 * row count as an argument, so it has to be estimated first. Multiplications saturate instead of
 * wrapping, and no state is kept between calls.
 */
#include "sql/optimizer/join_size.h"

#include <algorithm>
#include <limits>

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using E = planner::PlanExpr;
using U128 = unsigned __int128;
using IdPair = std::pair<std::uint64_t, std::uint64_t>;  // (left id, right id)

constexpr std::uint64_t kJsMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr U128 kJsMaxU128 = ~U128{0};
// Serves twice: as the distinct count of a column without statistics, and as the divisor for a
// predicate that is not a left-to-right column equality.
constexpr std::uint64_t kJsDefaultCount = 10;

// Saturates at the maximum. Callers pass factors of at least 1, so a divisor that starts at 1
// never becomes zero and, once saturated, stays there.
U128 js_mul128(U128 a, U128 b) {
    if (a != 0 && b > kJsMaxU128 / a) return kJsMaxU128;
    return a * b;
}

std::uint64_t js_mul64(std::uint64_t a, std::uint64_t b) {
    // Dividing the limit tests for overflow before it happens; the check on a keeps the division
    // itself from being by zero.
    if (a != 0 && b > kJsMaxU64 / a) return kJsMaxU64;
    return a * b;
}

bool js_has(std::span<const std::uint64_t> ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The two columns of an equality between plain columns.
std::optional<IdPair> js_column_equality(const E& p) {
    const auto* b = p.as_if<E::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq || !b->left || !b->right) return std::nullopt;
    const auto* x = b->left->as_if<E::Column>();
    const auto* y = b->right->as_if<E::Column>();
    if (x == nullptr || y == nullptr) return std::nullopt;
    return IdPair{x->index, y->index};
}

// The equality as (left id, right id) when its columns lie one on each side.
std::optional<IdPair> js_side_pair(const E& p, std::span<const std::uint64_t> left_ids,
                                   std::span<const std::uint64_t> right_ids) {
    const auto xy = js_column_equality(p);
    if (!xy) return std::nullopt;
    const auto [x, y] = *xy;
    // Both ways of writing an equality give the same pair: with 1 on the left and 11 on the right,
    // 1 = 11 and 11 = 1 both yield (1, 11). Duplicate detection by pair relies on this.
    if (js_has(left_ids, x) && js_has(right_ids, y)) return IdPair{x, y};
    if (js_has(left_ids, y) && js_has(right_ids, x)) return IdPair{y, x};
    return std::nullopt;
}

std::vector<IdPair> js_pairs(JoinPredicates predicates, std::span<const std::uint64_t> left_ids,
                             std::span<const std::uint64_t> right_ids) {
    std::vector<IdPair> out;
    for (const E* p : predicates) {
        // Predicates without a pair are dropped here, so positions in the result don't line up
        // with positions in the predicates. The pointers are dereferenced unchecked and must not
        // be null.
        if (auto pair = js_side_pair(*p, left_ids, right_ids)) out.push_back(*pair);
    }
    return out;
}

// The column on the other side of the first pair naming `id` on its own side.
std::optional<std::uint64_t> js_map_through(const std::vector<IdPair>& pairs, std::uint64_t id, bool from_left) {
    // The order of the predicates decides when a column has several partners: with pairs (1, 11)
    // and (1, 12), left column 1 maps to 11 only.
    for (const auto& [l, r] : pairs) {
        if (from_left && l == id) return r;
        if (!from_left && r == id) return l;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> js_as_set(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The first argument must already have gone through js_as_set; only the second is normalized here,
// so column order and repeats in a key don't matter.
bool js_same_set(const std::vector<std::uint64_t>& a_sorted, const std::vector<std::uint64_t>& b) {
    return a_sorted == js_as_set(b);
}

// The key's columns mapped to the other side; none when one has no partner.
std::optional<std::vector<std::uint64_t>> js_map_key(const KeySet& k, const std::vector<IdPair>& pairs,
                                                     bool from_left) {
    std::vector<std::uint64_t> out;
    out.reserve(k.columns.size());
    for (const std::uint64_t c : k.columns) {
        const auto m = js_map_through(pairs, c, from_left);
        if (!m) return std::nullopt;
        // Output position i is the partner of key column i. js_composite_keys rebuilds its pairs
        // from this alignment, so the result must not be sorted in place.
        out.push_back(*m);
    }
    return out;
}

bool js_covered(const std::vector<IdPair>& covered, IdPair p) {
    return std::find(covered.begin(), covered.end(), p) != covered.end();
}

// Composite keys of one side whose columns all join to the other: each divides once by the larger of its
// own count and the other side's count of the matching columns, and covers its pairs.
void js_composite_keys(std::span<const KeySet> keys, std::span<const KeySet> other_keys,
                       const DistinctCountMap& other_counts, std::uint64_t other_rows,
                       const std::vector<IdPair>& pairs, bool from_left, std::vector<IdPair>& covered, U128& divisor) {
    for (const KeySet& k : keys) {
        // Single-column keys are left to the per-predicate loop in estimate_join_rows.
        if (k.columns.size() < 2) continue;
        const auto mapped = js_map_key(k, pairs, from_left);
        if (!mapped) continue;
        bool any_covered = false;
        for (std::size_t i = 0; i < k.columns.size(); ++i) {
            const IdPair p = from_left ? IdPair{k.columns[i], (*mapped)[i]} : IdPair{(*mapped)[i], k.columns[i]};
            if (js_covered(covered, p)) any_covered = true;
        }
        // A key sharing even one pair with an earlier key is skipped whole, since that pair has
        // already reduced the estimate. Its remaining pairs are still counted one by one later.
        if (any_covered) continue;
        const auto mapped_set = js_as_set(*mapped);
        std::optional<std::uint64_t> d;
        for (const KeySet& o : other_keys) {
            // A known count for exactly the matching column set is preferred to the product of
            // single-column counts below, which treats the columns as independent.
            if (js_same_set(mapped_set, o.columns)) {
                d = o.distinct_count;
                break;
            }
        }
        if (!d) {
            std::uint64_t product = 1;
            for (const std::uint64_t c : *mapped) {
                const auto n = other_counts.get(c);
                // A count of zero is raised to 1 so that it cannot wipe out the other columns'
                // counts.
                product = js_mul64(product, n ? std::max<std::uint64_t>(*n, 1) : kJsDefaultCount);
            }
            // There cannot be more combinations than rows. Counts of 20 and unknown give 20 * 10 =
            // 200, cut to 150 when the other side has 150 rows.
            d = std::min(other_rows, product);
        }
        // With 500 combinations in this key and 150 on the other side, the divisor grows by 500,
        // once for the whole key rather than once per column.
        divisor = js_mul128(divisor, std::max<std::uint64_t>({k.distinct_count, *d, 1}));
        for (std::size_t i = 0; i < k.columns.size(); ++i) {
            covered.push_back(from_left ? IdPair{k.columns[i], (*mapped)[i]} : IdPair{(*mapped)[i], k.columns[i]});
        }
    }
}

std::uint64_t js_count_or(const DistinctCountMap& l, const DistinctCountMap& r, std::uint64_t id,
                          std::uint64_t fallback) {
    if (auto n = l.get(id)) return *n;
    if (auto n = r.get(id)) return *n;
    return fallback;
}

// The first key of one side that is unique and whose columns all join to the other side.
bool js_unique_key_joins(std::span<const KeySet> keys, const std::vector<IdPair>& pairs, bool from_left) {
    for (const KeySet& k : keys) {
        // js_map_key succeeds trivially on a key without columns, so such a key is excluded
        // explicitly; otherwise it would cap the join without any equality behind it.
        if (k.unique && !k.columns.empty() && js_map_key(k, pairs, from_left)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> DistinctCountMap::get(std::uint64_t id) const {
    // The binary search depends on the entries being sorted by id, an order that set and merged
    // both maintain.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, std::uint64_t v) { return e.first < v; });
    if (it == entries_.end() || it->first != id) return std::nullopt;
    return it->second;
}

void DistinctCountMap::set(std::uint64_t id, std::uint64_t count) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, std::uint64_t v) { return e.first < v; });
    if (it != entries_.end() && it->first == id) {
        it->second = count;
    } else {
        // The lower bound is the insertion point that keeps the ids ascending and without repeats.
        entries_.insert(it, Entry{id, count});
    }
}

// Merges two sorted lists in one pass. When an id occurs in both, the count from b wins.
DistinctCountMap DistinctCountMap::merged(const DistinctCountMap& a, const DistinctCountMap& b) {
    DistinctCountMap out;
    out.entries_.reserve(a.entries_.size() + b.entries_.size());
    auto i = a.entries_.begin();
    auto j = b.entries_.begin();
    while (i != a.entries_.end() || j != b.entries_.end()) {
        // The end checks come first so that neither iterator is dereferenced past its list.
        if (j == b.entries_.end() || (i != a.entries_.end() && i->first < j->first)) {
            out.entries_.push_back(*i++);
        } else {
            if (i != a.entries_.end() && i->first == j->first) ++i;
            out.entries_.push_back(*j++);
        }
    }
    return out;
}

namespace join_order {

std::uint64_t estimate_join_rows(std::uint64_t a, std::uint64_t b, JoinPredicates predicates,
                                 const DistinctCountMap& left_counts, const DistinctCountMap& right_counts,
                                 std::span<const KeySet> left_keys, std::span<const KeySet> right_keys,
                                 std::span<const std::uint64_t> left_ids, std::span<const std::uint64_t> right_ids) {
    // Past this point both inputs have at least one row, so the product below is at least 1.
    if (a == 0 || b == 0) return 0;
    const std::vector<IdPair> pairs = js_pairs(predicates, left_ids, right_ids);
    U128 divisor = 1;
    std::vector<IdPair> covered;
    // The left side's keys go first and record their pairs, so a right-side key over the same
    // pairs does not divide a second time.
    js_composite_keys(left_keys, right_keys, right_counts, b, pairs, true, covered, divisor);
    js_composite_keys(right_keys, left_keys, left_counts, a, pairs, false, covered, divisor);
    for (const E* p : predicates) {
        const auto pair = js_side_pair(*p, left_ids, right_ids);
        if (!pair) {
            // Each such predicate, a range comparison for instance, is taken to keep one row in
            // ten.
            divisor = js_mul128(divisor, kJsDefaultCount);
            continue;
        }
        // Skips pairs already accounted for by a composite key as well as repeated equalities.
        if (js_covered(covered, *pair)) continue;
        covered.push_back(*pair);
        const std::uint64_t cx = js_count_or(left_counts, right_counts, pair->first, kJsDefaultCount);
        const std::uint64_t cy = js_count_or(left_counts, right_counts, pair->second, kJsDefaultCount);
        divisor = js_mul128(divisor, std::max<std::uint64_t>({cx, cy, 1}));
    }
    // The product of two 64-bit values always fits in 128 bits, so no saturation is needed here.
    const U128 n = U128{a} * U128{b};
    // Rounds up without adding to n, which could overflow. With a = 1000, b = 100 and column
    // counts 100 and 30, the divisor is 100 and the result 1000; with n = 10 and the same divisor
    // it is 1, not 0.
    U128 r = n / divisor + (n % divisor != 0 ? 1 : 0);
    r = std::min(n, std::max<U128>(r, 1));
    std::uint64_t rows = r > kJsMaxU64 ? kJsMaxU64 : static_cast<std::uint64_t>(r);
    // When the equalities cover a unique left key, each right row matches at most one left row, so
    // the join has at most b rows. The next line is the mirror case.
    if (js_unique_key_joins(left_keys, pairs, true)) rows = std::min(rows, b);
    if (js_unique_key_joins(right_keys, pairs, false)) rows = std::min(rows, a);
    return rows;
}

DistinctCountMap join_distinct_counts(std::uint64_t rows, JoinPredicates predicates,
                                      const DistinctCountMap& left_counts, const DistinctCountMap& right_counts,
                                      std::span<const std::uint64_t> left_ids, std::span<const std::uint64_t> right_ids) {
    DistinctCountMap out = DistinctCountMap::merged(left_counts, right_counts);
    for (const E* p : predicates) {
        const auto pair = js_side_pair(*p, left_ids, right_ids);
        if (!pair) continue;
        // Equal columns share the smaller count: 100 and 40 with 1000 rows become 40 on both
        // sides. An unknown count stands in as rows and so takes its partner's. Reading from out
        // lets a later equality see what earlier ones lowered.
        const std::uint64_t v = std::min({out.get(pair->first).value_or(rows), out.get(pair->second).value_or(rows), rows});
        out.set(pair->first, v);
        out.set(pair->second, v);
    }
    DistinctCountMap capped;
    // Columns outside the equalities are capped too, as no column can have more distinct values
    // than there are rows.
    for (const auto& [id, n] : out.entries()) capped.set(id, std::min(n, rows));
    return capped;
}

std::vector<KeySet> join_key_sets(std::uint64_t rows, JoinPredicates predicates, std::span<const KeySet> left_keys,
                                  std::span<const KeySet> right_keys, std::span<const std::uint64_t> left_ids,
                                  std::span<const std::uint64_t> right_ids) {
    std::vector<KeySet> out;
    out.reserve(left_keys.size() + right_keys.size());
    for (const auto& side : {left_keys, right_keys}) {
        for (const KeySet& k : side) {
            // Uniqueness is dropped because a join can repeat a row of either side, so the key's
            // values may occur more than once in the output.
            out.push_back(KeySet{k.columns, std::min(k.distinct_count, rows), false});
        }
    }
    if (left_keys.empty() || right_keys.empty()) return out;
    const std::vector<IdPair> pairs = js_pairs(predicates, left_ids, right_ids);
    for (const KeySet& k : left_keys) {
        const auto mapped = js_map_key(k, pairs, true);
        if (!mapped) continue;
        const auto mapped_set = js_as_set(*mapped);
        for (const KeySet& o : right_keys) {
            if (!js_same_set(mapped_set, o.columns)) continue;
            // Takes the smallest of the row count and both keys' input counts: keys of 500 and 400
            // combinations joined into 300 rows both end at 300.
            const std::uint64_t v = std::min({rows, o.distinct_count, k.distinct_count});
            const auto own_set = js_as_set(k.columns);
            for (KeySet& t : out) {
                const auto t_set = js_as_set(t.columns);
                // Updates every output key over either column set, including repeats of the same
                // set in another column order.
                if (t_set == own_set || t_set == mapped_set) t.distinct_count = v;
            }
            // Only the first right key with the matching column set is used, as in
            // js_composite_keys.
            break;
        }
    }
    return out;
}

}  // namespace join_order

}  // namespace korvel::sql::optimizer
