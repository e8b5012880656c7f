#pragma once
// Partition keys from partition-column values: the same value gives the same key on every write path, since
// the key names the partition's files and memtables. Pure; any thread. No function here fails: a value
// without a computable key gets the empty key ("0" under Hash and Mod).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/catalog/schema/descriptors.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::storage::partition_function {

struct PartitionFunction {
    enum class Kind : std::uint8_t { Value, Day, Year, Month, Hash, Mod };
    Kind kind = Kind::Value;
    std::int32_t n = 0;  // buckets of Hash, divisor of Mod
};

// The function of a table's strategy; none for an unpartitioned table.
std::optional<PartitionFunction> from_table(catalog::schema::PartitionType type, std::int32_t param);

// The key of one value. A NULL gets "0" under Hash and Mod and the empty key otherwise.
std::string partition_key_for_value(const PartitionFunction& f, const types::ScalarValue& value);

// The date-style part: YYYYMMDD, YYYYMM or YYYY of the value's calendar date; none when the value has no
// date or `f` is not Day, Month or Year.
std::optional<std::string> date_partition_key(const PartitionFunction& f, const types::ScalarValue& value);

// The key of one row of `column`, read from its stored form (plain, run-length, dictionary or gathered);
// equal to `partition_key_for_value` of the row's value.
std::string partition_key_for_row(const PartitionFunction& f, const types::ColumnArray& column, std::size_t row);

// The row's value as `value_order::value_text` writes it (the Value key); the empty text for NULL.
std::string value_text(const types::ColumnArray& column, std::size_t row);

// Keys of one batch column's rows, remembering the last key: consecutive rows of one integer-like value
// (and, under Day, Month and Year over DATE and TIMESTAMP, of one period) cost a compare. The column
// must outlive the router. One thread.
class PartitionRouter {
  public:
    PartitionRouter(PartitionFunction f, const types::ColumnArray& column);
    PartitionRouter(const PartitionRouter&) = delete;
    PartitionRouter& operator=(const PartitionRouter&) = delete;

    // The row's key; the view is valid until the next call.
    std::string_view key_for_row(std::size_t row) {
        // One unsigned compare while the rows stay in the cached value's period.
        if (fast_values_ != nullptr &&
            static_cast<std::uint64_t>(fast_values_[row]) - static_cast<std::uint64_t>(cached_lo_) <= cached_span_) {
            return cached_view_;
        }
        return key_for_row_slow(row);
    }

    // The first row in [from, end) that may have another key than the one the last call returned: the
    // rows before it hold values of the cached period. `from` when the column has no inline path.
    std::size_t same_key_until(std::size_t from, std::size_t end) const {
        if (fast_values_ == nullptr) return from;
        const std::int64_t* values = fast_values_;
        const auto lo = static_cast<std::uint64_t>(cached_lo_);
        const std::uint64_t span = cached_span_;
        while (from < end && static_cast<std::uint64_t>(values[from]) - lo <= span) ++from;
        return from;
    }

  private:
    std::string_view key_for_row_slow(std::size_t row);
    // The stored value of a plain, cacheable column's row, widened to 64 bits.
    std::int64_t plain_value(std::size_t row) const;

    PartitionFunction function_;
    const types::ColumnArray& column_;
    types::DataType type_;
    bool cacheable_ = false;  // INT32, INT64, UINT32, DATE, TIME or TIMESTAMP
    bool plain_ = false;      // held as the plain array of its type
    // The values of a 64-bit plain column without NULLs, once the cache holds a key: read inline.
    const std::int64_t* i64_values_ = nullptr;
    const std::int64_t* fast_values_ = nullptr;
    bool cache_valid_ = false;
    // Every value in [cached_lo_, cached_lo_ + cached_span_] has `cached_key_`: one value, or one period of
    // a date key.
    std::int64_t cached_lo_ = 0;
    std::uint64_t cached_span_ = 0;
    std::string cached_key_;
    std::string_view cached_view_;
    std::string scratch_key_;
};

}  // namespace korvel::storage::partition_function
