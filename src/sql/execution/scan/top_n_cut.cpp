#include "sql/execution/scan/top_n_cut.h"

#include <algorithm>
#include <bit>

#include "sql/execution/scan/scan_spec.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::scan {

namespace {

// Whether `a` goes after `b` in the key's order (both not NULL).
bool tc_after(const types::ScalarValue& a, const types::ScalarValue& b, bool descending) {
    const std::weak_ordering c = types::compare_scalars(a, b, types::nulls_last);
    return descending ? c < 0 : c > 0;
}

}  // namespace

bool TopNCut::supports(types::DataType t) {
    switch (t) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::Date:
        case types::DataType::Timestamp: return true;
        default: return false;
    }
}

void TopNCut::publish(const types::ScalarValue& value) {
    if (value.is_null()) return;
    std::lock_guard lock(mu_);
    if (!value_) {
        type_ = value.data_type();
        value_ = value;
        key_.store(value.as_i64(), std::memory_order_release);
        set_.store(true, std::memory_order_release);
        return;
    }
    if (value.data_type() != type_ || !tc_after(*value_, value, descending_)) return;
    value_ = value;
    key_.store(value.as_i64(), std::memory_order_release);
}

std::optional<types::ScalarValue> TopNCut::current() const {
    std::lock_guard lock(mu_);
    return value_;
}

void TopNCut::take_footer(const ScanSpec& spec, const storage::segment::SegmentReader& reader) {
    if (spec.has_conditions() || spec.has_ttl || k_ == 0) return;
    if (last_footer_.load(std::memory_order_acquire) == &reader) return;
    {
        std::lock_guard lock(mu_);
        if (std::find(footers_taken_.begin(), footers_taken_.end(), &reader) != footers_taken_.end()) return;
        footers_taken_.push_back(&reader);
    }
    // Every row of a group reaches its worst bound: its min for a descending key (a NULL goes before every
    // value there), its max for an ascending one (NULLs after, so not counted). Deleted rows may all lie in
    // any group, so each group counts without as many rows as the segment has deleted.
    struct Group {
        types::ScalarValue worst;
        std::uint64_t rows;
    };
    std::vector<Group> groups;
    std::uint64_t deleted = 0;
    for (const std::uint8_t b : reader.delete_bitmap()) deleted += static_cast<std::uint64_t>(std::popcount(b));
    for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
        const storage::segment::RowGroupMeta& meta = reader.row_group(g);
        if (column_ >= meta.stats.size()) return;
        const storage::segment::ColumnStats& s = meta.stats[column_];
        const types::ScalarValue& worst = descending_ ? s.min : s.max;
        if (worst.is_null()) continue;
        const std::uint64_t counted = descending_ ? meta.row_count : meta.row_count - std::min(meta.row_count, s.null_count);
        if (counted <= deleted) continue;
        groups.push_back({worst, counted - deleted});
    }
    std::sort(groups.begin(), groups.end(),
              [this](const Group& a, const Group& b) { return tc_after(b.worst, a.worst, descending_); });
    std::uint64_t rows = 0;
    for (const Group& g : groups) {
        rows += g.rows;
        if (rows >= k_) {
            publish(g.worst);
            break;
        }
    }
    // Only now: a task that skips the search must find the footer's cut already published.
    last_footer_.store(&reader, std::memory_order_release);
}

namespace top_n_cut {

RowGroupCut for_row_group(TopNCut& cut, const ScanSpec& spec, const storage::segment::SegmentReader& reader,
                          std::size_t g) {
    if (cut.column() >= reader.columns().size()) return {};
    cut.take_footer(spec, reader);
    const std::optional<TopNCut::Key> key = cut.current_key();
    if (!key) return {};
    const std::optional<types::ScalarValue> value =
        types::ScalarValue::from_fixed_bits(key->type, static_cast<std::uint64_t>(key->value));
    const storage::segment::RowGroupMeta& meta = reader.row_group(g);
    // Without statistics nothing is skipped; an ascending key's comparison still holds, as NULLs go last.
    if (cut.column() >= meta.stats.size()) return cut.descending() ? RowGroupCut{} : RowGroupCut{false, value};
    const storage::segment::ColumnStats& s = meta.stats[cut.column()];
    // A NULL goes before every value in a descending key: such a group keeps its rows.
    if (cut.descending() && s.null_count != 0) return {};
    const types::ScalarValue& best = cut.descending() ? s.max : s.min;
    if (best.is_null()) {
        // Only NULLs, which go after every value in an ascending key.
        return meta.row_count != 0 && s.null_count == meta.row_count ? RowGroupCut{true, std::nullopt} : RowGroupCut{};
    }
    if (best.data_type() != key->type) return {};
    if (cut.descending() ? best.as_i64() < key->value : best.as_i64() > key->value) return RowGroupCut{true, std::nullopt};
    return RowGroupCut{false, value};
}

}  // namespace top_n_cut
}  // namespace korvel::sql::execution::scan
