/*
 * Compiles conditions of the form column-against-constant into small predicates and tests them row
 * by row. The choice of comparison and the unpacking of the constant happen once per condition in
 * `compile`, so `matches` is left with little more than a switch on a stored code. The typed path
 * keeps its buffer as an untyped pointer, and only that code says how wide an element is, so the
 * code table and both switches must change together. The reader joins a chunk's predicates with
 * AND, so one that can never hold rejects every row of the chunk.
 */
#include "storage/hot_store/predicates.h"

#include <compare>
#include <cstring>

namespace korvel::storage::hot_store {

namespace {

using types::DataType;

// Type codes of the typed comparisons.
enum : std::uint8_t {
    kHpBool = 0,
    kHpInt8 = 1,
    kHpInt16 = 2,
    kHpInt32 = 3,
    kHpInt64 = 4,
    kHpUInt8 = 5,
    kHpUInt16 = 6,
    kHpUInt32 = 7,
    kHpUInt64 = 8,
    kHpFloat32 = 9,
    kHpFloat64 = 10,
    kHpVarChar = 11,
    kHpBlob = 12,
    kHpNone = 255,
};

// Types with the same storage form share a code: Date is read as a 32-bit integer, and Decimal,
// Time, Timestamp and Interval as 64-bit ones. Sharing a code does not make types comparable,
// because `compile` asks for equal data types before it uses the code.
std::uint8_t hp_type_code(DataType t) {
    switch (t) {
        case DataType::Bool: return kHpBool;
        case DataType::Int8: return kHpInt8;
        case DataType::Int16: return kHpInt16;
        case DataType::Int32:
        case DataType::Date: return kHpInt32;
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval: return kHpInt64;
        case DataType::UInt8: return kHpUInt8;
        case DataType::UInt16: return kHpUInt16;
        case DataType::UInt32: return kHpUInt32;
        case DataType::UInt64: return kHpUInt64;
        case DataType::Float32: return kHpFloat32;
        case DataType::Float64: return kHpFloat64;
        case DataType::VarChar: return kHpVarChar;
        case DataType::Blob: return kHpBlob;
        default: return kHpNone;
    }
}

// An unordered result fails all five tests, since each comparison of it with 0 is false.
bool hp_apply(ComparisonOp op, std::partial_ordering c) {
    switch (op) {
        case ComparisonOp::Equal: return c == 0;
        case ComparisonOp::Less: return c < 0;
        case ComparisonOp::LessEqual: return c <= 0;
        case ComparisonOp::Greater: return c > 0;
        case ComparisonOp::GreaterEqual: return c >= 0;
    }
    return false;
}

// Nothing is checked here: T must be the element type that the type code stands for, and the row
// must lie inside the column.
template <class T>
T hp_at(const void* values, std::uint32_t row) {
    return static_cast<const T*>(values)[row];
}

}  // namespace

HotPredicate HotPredicate::compile(const types::ColumnArray* column, const types::ScalarValue& value,
                                   ComparisonOp op) {
    HotPredicate p;
    p.op_ = op;
    // The predicate still has its default kind, Never, so `matches` returns false without touching
    // a column.
    if (!column) return p;
    const std::uint8_t code = hp_type_code(column->data_type());
    // The typed path has no way to hold a null constant or to read a column that is not plain, so
    // these cases, like a type mismatch, go to the generic comparison below.
    if (column->form() == types::ColumnForm::Plain && column->data_type() == value.data_type() && !value.is_null() &&
        code != kHpNone) {
        p.kind_ = Kind::Typed;
        p.type_code_ = code;
        p.nulls_ = &column->null_bitmap();
        // Only the buffer's address is kept for fixed-width columns. It goes stale if the buffer
        // is reallocated, so a chunk that can still grow must stay locked from here to the last
        // `matches` call.
        visit_column(
            [&](const auto& arr) {
                using A = std::decay_t<decltype(arr)>;
                if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                    p.var_ = &arr.data;
                } else if constexpr (requires { arr.values.data(); }) {
                    p.values_ = arr.values.data();
                }
            },
            *column);
        // The constant is widened once into one of three 64-bit slots or a byte view. The default
        // branch serves the signed codes; kHpNone cannot arrive here.
        switch (code) {
            case kHpBool: p.uint_ = value.as_bool() ? 1 : 0; break;
            case kHpUInt8:
            case kHpUInt16:
            case kHpUInt32:
            case kHpUInt64: p.uint_ = value.as_u64(); break;
            case kHpFloat32:
            case kHpFloat64: p.float_ = value.as_f64(); break;
            case kHpVarChar: p.bytes_ = value.as_string(); break;
            case kHpBlob:
                p.bytes_ = std::string_view(reinterpret_cast<const char*>(value.as_bytes().data()),
                                            value.as_bytes().size());
                break;
            default: p.int_ = value.as_i64(); break;
        }
        return p;
    }
    // The value is held by address and not copied, so it has to outlive the predicate.
    p.kind_ = Kind::Generic;
    p.column_ = column;
    p.value_ = &value;
    return p;
}

bool HotPredicate::matches(std::uint32_t row) const {
    if (kind_ == Kind::Never) return false;
    if (kind_ == Kind::Generic) {
        // No ordering from the column layer means no match, whichever operator was asked for.
        const std::optional<std::weak_ordering> c = column_->compare_with_scalar(row, *value_);
        return c && hp_apply(op_, *c);
    }
    // This must come before the switch, which would otherwise compare whatever the buffer holds in
    // a NULL row's slot.
    if (nulls_->is_set(row)) return false;
    std::partial_ordering c = std::partial_ordering::equivalent;
    // Both sides are widened within their own signedness, so no value changes on the way: an Int8
    // of -56 stays -56 and a UInt8 of 200 stays 200.
    switch (type_code_) {
        // Any non-zero byte counts as true, so a stored 2 equals a constant of true.
        case kHpBool: c = static_cast<std::uint64_t>(hp_at<std::uint8_t>(values_, row) != 0) <=> uint_; break;
        case kHpInt8: c = static_cast<std::int64_t>(hp_at<std::int8_t>(values_, row)) <=> int_; break;
        case kHpInt16: c = static_cast<std::int64_t>(hp_at<std::int16_t>(values_, row)) <=> int_; break;
        case kHpInt32: c = static_cast<std::int64_t>(hp_at<std::int32_t>(values_, row)) <=> int_; break;
        case kHpInt64: c = hp_at<std::int64_t>(values_, row) <=> int_; break;
        case kHpUInt8: c = static_cast<std::uint64_t>(hp_at<std::uint8_t>(values_, row)) <=> uint_; break;
        case kHpUInt16: c = static_cast<std::uint64_t>(hp_at<std::uint16_t>(values_, row)) <=> uint_; break;
        case kHpUInt32: c = static_cast<std::uint64_t>(hp_at<std::uint32_t>(values_, row)) <=> uint_; break;
        case kHpUInt64: c = hp_at<std::uint64_t>(values_, row) <=> uint_; break;
        case kHpFloat32: {
            const float v = hp_at<float>(values_, row);
            const float k = static_cast<float>(float_);
            // A value differs from itself only when it is NaN.
            if (v != v || k != k) return false;
            c = v <=> k;
            break;
        }
        case kHpFloat64: {
            const double v = hp_at<double>(values_, row);
            if (v != v || float_ != float_) return false;
            c = v <=> float_;
            break;
        }
        case kHpVarChar:
        case kHpBlob: {
            // Bytes compare unsigned: the common prefix, then the shorter is smaller.
            const std::string_view v = var_->string_at(row);
            const std::size_t n = std::min(v.size(), bytes_.size());
            // For "ab" against "abc", n is 2 and the prefixes are equal, so the sizes 2 and 3
            // decide: less. With n = 0 memcmp is not called, as an empty view may carry a null
            // pointer, which memcmp does not allow.
            const int m = n == 0 ? 0 : std::memcmp(v.data(), bytes_.data(), n);
            c = m != 0 ? (m < 0 ? std::partial_ordering::less : std::partial_ordering::greater) : v.size() <=> bytes_.size();
            break;
        }
        default: return false;
    }
    return hp_apply(op_, c);
}

std::vector<HotPredicate> compile_predicates(const std::vector<std::shared_ptr<types::ColumnArray>>& columns,
                                             const std::vector<EqualityCondition>& equality_conditions,
                                             const std::vector<ComparisonCondition>& comparison_conditions,
                                             std::size_t key_column, std::optional<std::size_t> partition_column) {
    auto column_at = [&](std::size_t c) -> const types::ColumnArray* {
        // A column index beyond the chunk's columns gives null here and so a predicate that never
        // matches, not an out-of-range access.
        return c < columns.size() ? columns[c].get() : nullptr;
    };
    std::vector<HotPredicate> out;
    out.reserve(equality_conditions.size() + comparison_conditions.size());
    for (const EqualityCondition& e : equality_conditions) {
        if (e.column == key_column || (partition_column && e.column == *partition_column)) continue;
        out.push_back(HotPredicate::compile(column_at(e.column), e.value, ComparisonOp::Equal));
    }
    for (const ComparisonCondition& c : comparison_conditions) {
        out.push_back(HotPredicate::compile(column_at(c.column), c.value, c.op));
    }
    return out;
}

}  // namespace korvel::storage::hot_store
