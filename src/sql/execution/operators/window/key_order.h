#pragma once
// The row order of one window function: its partition keys, then its order keys, each compared with NULL
// before every value (two NULLs equal) and an order key's result reversed under DESC. That NULL placement
// is the window's own; the sorts place NULL last. Keys of one fixed-width type compare as order images
// (`value_order::order_image`), which agree with `types::compare_scalars` within a type, so the sort of a
// large input compares integers, not values; the others compare as values. Built and used by one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/execution/operators/window/output_column.h"
#include "sql/planner/plan.h"
#include "types/data_type.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::window {

// A key that compares by one array and holds no NULL: signed 64-bit integers read in place, or order
// images; reversed under DESC.
struct PlainKey {
    const std::int64_t* ints = nullptr;
    const std::uint64_t* images = nullptr;
    bool desc = false;

    [[gnu::always_inline]] bool less(std::uint32_t a, std::uint32_t b) const {
        if (desc) std::swap(a, b);
        return ints != nullptr ? ints[a] < ints[b] : images[a] < images[b];
    }
    [[gnu::always_inline]] bool equal(std::uint32_t a, std::uint32_t b) const {
        return ints != nullptr ? ints[a] == ints[b] : images[a] == images[b];
    }
};

// One key's values over the window's input, one per row. Holds the column it reads in place; move-only.
class KeyColumn {
  public:
    // The expression's values as `ArgumentColumn` computes them; an evaluation error is thrown.
    static KeyColumn evaluate(const planner::PlanExpr& e, const types::RecordBatch& batch, bool desc);

    // Row a against row b: negative, 0 or positive.
    int compare(std::uint32_t a, std::uint32_t b) const {
        switch (form_) {
            case Form::Ints: {
                const std::int64_t x = ints_[a];
                const std::int64_t y = ints_[b];
                return desc_ ? (y > x) - (y < x) : (x > y) - (x < y);
            }
            case Form::Images: {
                if (!nulls_.empty()) {
                    const bool na = nulls_[a] != 0;
                    const bool nb = nulls_[b] != 0;
                    if (na || nb) {
                        if (na && nb) return 0;
                        return (na ? -1 : 1) * (desc_ ? -1 : 1);
                    }
                }
                const std::uint64_t ia = images_[a];
                const std::uint64_t ib = images_[b];
                return (ia > ib) - (ia < ib);
            }
            case Form::Values: break;
        }
        return compare_values(a, b);
    }

    bool desc() const { return desc_; }
    bool is_null(std::uint32_t row) const;
    types::DataType type() const { return type_; }
    // Whether the key's values are numbers: integers, floats and DECIMAL.
    bool numeric() const {
        return types::is_integer(type_) || types::is_float(type_) || type_ == types::DataType::Decimal;
    }
    // The DECIMAL scale of the key's values.
    std::int32_t scale() const { return scale_; }
    // `ScalarValue::to_f64` of the row's value: integers and floats by value, DECIMAL by its stored
    // integer; none for NULL and the other types.
    std::optional<double> number(std::uint32_t row) const;

    // The key as one array, when it has no NULL and a fixed width.
    std::optional<PlainKey> plain() const {
        if (form_ == Form::Ints) return PlainKey{ints_, nullptr, desc_};
        if (form_ == Form::Images && nulls_.empty()) return PlainKey{nullptr, images_.data(), false};
        return std::nullopt;
    }

  private:
    // Ints: a column of 64-bit signed elements without NULL, compared in place. Images: any other
    // fixed-width column, by order images (complemented under DESC) and NULL flags. Values: the types
    // without a fixed width.
    enum class Form : std::uint8_t { Ints, Images, Values };

    int compare_values(std::uint32_t a, std::uint32_t b) const;

    std::unique_ptr<const ArgumentColumn> source_;
    Form form_ = Form::Values;
    const std::int64_t* ints_ = nullptr;
    std::vector<std::uint64_t> images_;
    std::vector<std::uint8_t> nulls_;  // one per row when any row is NULL, else empty
    std::vector<types::ScalarValue> values_;
    types::DataType type_ = types::DataType::Int64;
    std::int32_t scale_ = 0;
    bool desc_ = false;
};

// The partition and order keys of one function.
class RowOrder {
  public:
    RowOrder(std::vector<KeyColumn> partition, std::vector<KeyColumn> order)
        : partition_(std::move(partition)), order_(std::move(order)) {}

    // `window::row_less`: the partition keys, then the order keys; false for rows equal on every key.
    bool row_less(std::uint32_t a, std::uint32_t b) const {
        for (const KeyColumn& k : partition_) {
            if (const int c = k.compare(a, b); c != 0) return c < 0;
        }
        for (const KeyColumn& k : order_) {
            if (const int c = k.compare(a, b); c != 0) return c < 0;
        }
        return false;
    }
    bool same_partition(std::uint32_t a, std::uint32_t b) const {
        for (const KeyColumn& k : partition_) {
            if (k.compare(a, b) != 0) return false;
        }
        return true;
    }
    // Equal on every order key; true without order keys.
    bool peers(std::uint32_t a, std::uint32_t b) const {
        for (const KeyColumn& k : order_) {
            if (k.compare(a, b) != 0) return false;
        }
        return true;
    }

    // Row numbers 0 .. n - 1 in a stable `row_less` order.
    std::vector<std::uint32_t> sorted_positions(std::size_t n) const;

    bool has_partition_keys() const { return !partition_.empty(); }
    bool has_order_keys() const { return !order_.empty(); }
    const KeyColumn& first_order_key() const { return order_.front(); }

  private:
    std::vector<KeyColumn> partition_;
    std::vector<KeyColumn> order_;
};

// `window::rows_are_peers`: whether the rows at indexes `i` and `j` of the sorted positions are peers.
inline bool rows_are_peers(const RowOrder& order, std::span<const std::uint32_t> positions, std::size_t i,
                           std::size_t j) {
    return order.peers(positions[i], positions[j]);
}

// The end of the partition that starts at sorted index `start`: the first index whose row differs from
// the row before it on a partition key.
std::size_t partition_end(const RowOrder& order, std::span<const std::uint32_t> positions, std::size_t start);

}  // namespace korvel::sql::execution::operators::window
