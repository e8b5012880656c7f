#pragma once
// Row conditions of a hot-store read, compiled once per chunk against that chunk's columns: a typed
// comparison over the raw buffers when the column is plain and of the value's type, else the column
// layer's comparison. A compiled condition borrows the column and the value; it lives for one chunk's
// visit and belongs to the thread that visits it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::storage::hot_store {

// The scan's comparison codes.
enum class ComparisonOp : std::uint8_t { Equal = 0, Less = 1, LessEqual = 2, Greater = 3, GreaterEqual = 4 };

// Column `column` must equal `value`.
struct EqualityCondition {
    std::size_t column = 0;
    types::ScalarValue value;
};

// Column `column` must stand in relation `op` to `value`.
struct ComparisonCondition {
    types::ScalarValue value;
    std::size_t column = 0;
    ComparisonOp op = ComparisonOp::Equal;
};

class HotPredicate {
  public:
    enum class Kind : std::uint8_t { Typed = 0, Generic = 1, Never = 2 };

    // No column: never true. NULL rows, NULL values and NaN on either side of a float never match.
    static HotPredicate compile(const types::ColumnArray* column, const types::ScalarValue& value, ComparisonOp op);
    bool matches(std::uint32_t row) const;
    Kind kind() const { return kind_; }

  private:
    HotPredicate() = default;

    Kind kind_ = Kind::Never;
    ComparisonOp op_ = ComparisonOp::Equal;
    std::uint8_t type_code_ = 0;
    const types::Bitmap* nulls_ = nullptr;
    const void* values_ = nullptr;        // fixed-width buffer
    const types::VarData* var_ = nullptr;  // VARCHAR and BLOB
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0;
    std::string_view bytes_;
    const types::ColumnArray* column_ = nullptr;
    const types::ScalarValue* value_ = nullptr;
};

// The chunk's conditions in list order. Equalities on the key column (and on the partition column when
// one is given) are left out, as the index lookup has enforced them; comparisons are all kept.
std::vector<HotPredicate> compile_predicates(const std::vector<std::shared_ptr<types::ColumnArray>>& columns,
                                             const std::vector<EqualityCondition>& equality_conditions,
                                             const std::vector<ComparisonCondition>& comparison_conditions,
                                             std::size_t key_column, std::optional<std::size_t> partition_column);

}  // namespace korvel::storage::hot_store
