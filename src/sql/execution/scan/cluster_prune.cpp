/*
 * Finds the first and last segment worth reading with two binary searches over per-segment minimum
 * and maximum key tuples. segment_may_match first walks the whole list to prove that both kinds of
 * tuple never descend, since the searches depend on it. It then looks for the start by comparing
 * maxima with the lower bound and for the end by comparing minima with the upper bound, each
 * through compare_segment_zone and cp_partition_point. A zone that is not known at any step ends
 * the work without an answer.
 */
#include "sql/execution/scan/cluster_prune.h"

#include <vector>

#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reader_cache.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::scan::cluster_prune {

namespace {

namespace fs = std::filesystem;
using storage::segment_manager::ColumnZone;
using storage::segment_manager::SegmentManager;
using types::ScalarValue;

ZoneOrder cp_order(std::weak_ordering o) {
    if (o == std::weak_ordering::less) return ZoneOrder::Less;
    if (o == std::weak_ordering::greater) return ZoneOrder::Greater;
    return ZoneOrder::Equal;
}

// The segment's minimum and maximum tuples over every key column; none when one is not known.
struct ZoneTuples {
    // Each part is the minimum or maximum of its own column, so a tuple need not exist as a row.
    // Rows (1, 9) and (2, 3) give (1, 3) and (2, 9), which still enclose both rows in key order.
    std::vector<ScalarValue> min;
    std::vector<ScalarValue> max;
};

std::optional<ZoneTuples> cp_tuples(SegmentManager& manager, const fs::path& segment,
                                    std::span<const types::ColumnDef> columns,
                                    std::span<const std::uint64_t> key_columns) {
    ZoneTuples t;
    t.min.reserve(key_columns.size());
    t.max.reserve(key_columns.size());
    for (const std::uint64_t c : key_columns) {
        std::optional<ColumnZone> z = manager.segment_column_zone_map(segment, columns, c);
        if (!z) return std::nullopt;
        t.min.push_back(std::move(z->min));
        t.max.push_back(std::move(z->max));
    }
    return t;
}

// The first differing column decides, and equal tuples are not less, so neighbouring segments with
// the same minimum or maximum pass the order check.
bool cp_tuple_less(const std::vector<ScalarValue>& a, const std::vector<ScalarValue>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::weak_ordering o = types::compare_scalars(a[i], b[i], types::nulls_last);
        if (o != std::weak_ordering::equivalent) return o == std::weak_ordering::less;
    }
    return false;
}

// The first position whose answer is not `left_of`, where every answer in `move_right` moves the search
// right; none when an answer is Unknown.
template <class Probe>
std::optional<std::size_t> cp_partition_point(std::size_t count, Probe probe) {
    // The probe must answer true for a leading stretch of positions and false for the rest. If it
    // is true everywhere the result is `count`, one past the last position.
    std::size_t lo = 0;
    std::size_t hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::optional<bool> right = probe(mid);
        if (!right) return std::nullopt;
        if (*right) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

ZoneOrder compare_segment_zone(SegmentManager& manager, const fs::path& segment,
                               std::span<const types::ColumnDef> columns,
                               std::span<const std::uint64_t> key_columns, std::span<const ScalarValue> bound,
                               bool use_max) {
    const std::size_t n = std::min(bound.size(), key_columns.size());
    // Columns after the first difference are not looked up, so a later column without a known zone
    // does no harm. A bound shorter than the key compares the leading columns only.
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<ColumnZone> z = manager.segment_column_zone_map(segment, columns, key_columns[i]);
        if (!z) return ZoneOrder::Unknown;
        const ScalarValue& edge = use_max ? z->max : z->min;
        const ZoneOrder o = cp_order(types::compare_scalars(edge, bound[i], types::nulls_last));
        if (o != ZoneOrder::Equal) return o;
    }
    return ZoneOrder::Equal;
}

std::optional<SegmentRun> segment_may_match(std::span<const fs::path> segments, SegmentManager& manager,
                                            std::span<const types::ColumnDef> columns,
                                            const ClusterKeyBounds& bounds) {
    // Besides having nothing to prune, an empty list would make `segments.size() - 1` wrap around
    // further down.
    if (segments.empty()) return std::nullopt;
    const std::vector<std::uint64_t> keys = bounds.key_columns();

    // Only monotonic minima and maxima make the binary searches sound; neighbours may overlap.
    std::optional<ZoneTuples> previous;
    for (const fs::path& segment : segments) {
        std::optional<ZoneTuples> t = cp_tuples(manager, segment, columns, keys);
        if (!t) return std::nullopt;
        // Comparing each segment with the one before it is enough to order the whole list. Minima
        // and maxima are both checked because the end search relies on the first and the start
        // search on the second.
        if (previous && (cp_tuple_less(t->min, previous->min) || cp_tuple_less(t->max, previous->max)))
            return std::nullopt;
        previous = std::move(t);
    }

    const std::vector<ScalarValue> prefix = bounds.prefix_values();
    auto with = [&](const std::optional<KeyBound>& b) {
        std::vector<ScalarValue> tuple = prefix;
        tuple.push_back(b->value);
        return tuple;
    };
    // Segments whose maximum lies below the lower tuple come first.
    auto search_start = [&](std::span<const std::uint64_t> key_columns, const std::vector<ScalarValue>& tuple) {
        return cp_partition_point(segments.size(), [&](std::size_t p) -> std::optional<bool> {
            const ZoneOrder o = compare_segment_zone(manager, segments[p], columns, key_columns, tuple, true);
            if (o == ZoneOrder::Unknown) return std::nullopt;
            // A segment whose maximum equals the lower tuple is kept, as it may hold that very
            // key.
            return o == ZoneOrder::Less;
        });
    };

    std::size_t start = 0;
    if (bounds.lower) {
        const std::optional<std::size_t> p = search_start(keys, with(bounds.lower));
        if (!p) return std::nullopt;
        start = *p;
    } else if (!prefix.empty()) {
        // With only equalities on the leading key columns there is no range value to append, so
        // the search compares just those columns.
        const std::optional<std::size_t> p =
            search_start(std::span<const std::uint64_t>(keys).first(prefix.size()), prefix);
        if (!p) return std::nullopt;
        start = *p;
    }

    std::size_t end = segments.size() - 1;
    if (bounds.upper) {
        const std::vector<ScalarValue> tuple = with(bounds.upper);
        // Segments with a minimum at or below the upper tuple stay, so the search yields one past
        // the last of them. For key ranges 1-10, 11-20 and 21-30 with bounds 12 to 20, the start
        // is 1, this position is 2 and the run is 1 to 1.
        const std::optional<std::size_t> p =
            cp_partition_point(segments.size(), [&](std::size_t q) -> std::optional<bool> {
                const ZoneOrder o = compare_segment_zone(manager, segments[q], columns, keys, tuple, false);
                if (o == ZoneOrder::Unknown) return std::nullopt;
                return o != ZoneOrder::Greater;
            });
        if (!p) return std::nullopt;
        // Every segment begins above the upper bound. Subtracting one from 0 would wrap, so an
        // empty run is written out.
        if (*p == 0) return SegmentRun{1, 0};
        end = *p - 1;
    }
    // The run can also come out empty here: ranges 1-10 and 21-30 with bounds 12 to 20 give start
    // 1 and end 0.
    return SegmentRun{start, end};
}

}  // namespace korvel::sql::execution::scan::cluster_prune
