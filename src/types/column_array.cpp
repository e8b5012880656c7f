#include "types/column_array.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "types/plain_traits.h"

namespace korvel::types {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

[[noreturn]] void row_out_of_bounds(const char* op, std::size_t i) {
    throw InternalFault(fmt::format("ColumnArray::{}: index {} out of bounds", op, i));
}

// The plain alternative of a type, handed to `f` as a null pointer of that alternative's type.
template <class F>
decltype(auto) with_plain_alternative(DataType t, F&& f) {
    switch (t) {
        case DataType::Bool:
            return f(static_cast<BoolArray*>(nullptr));
        case DataType::Int8:
            return f(static_cast<Int8Array*>(nullptr));
        case DataType::Int16:
            return f(static_cast<Int16Array*>(nullptr));
        case DataType::Int32:
            return f(static_cast<Int32Array*>(nullptr));
        case DataType::Int64:
            return f(static_cast<Int64Array*>(nullptr));
        case DataType::UInt8:
            return f(static_cast<UInt8Array*>(nullptr));
        case DataType::UInt16:
            return f(static_cast<UInt16Array*>(nullptr));
        case DataType::UInt32:
            return f(static_cast<UInt32Array*>(nullptr));
        case DataType::UInt64:
            return f(static_cast<UInt64Array*>(nullptr));
        case DataType::Float32:
            return f(static_cast<Float32Array*>(nullptr));
        case DataType::Float64:
            return f(static_cast<Float64Array*>(nullptr));
        case DataType::Decimal:
            return f(static_cast<DecimalArray*>(nullptr));
        case DataType::Date:
            return f(static_cast<DateArray*>(nullptr));
        case DataType::Time:
            return f(static_cast<TimeArray*>(nullptr));
        case DataType::Timestamp:
            return f(static_cast<TimestampArray*>(nullptr));
        case DataType::Interval:
            return f(static_cast<IntervalArray*>(nullptr));
        case DataType::VarChar:
            return f(static_cast<VarCharArray*>(nullptr));
        case DataType::Blob:
            return f(static_cast<BlobArray*>(nullptr));
        case DataType::Vector:
            return f(static_cast<VectorArray*>(nullptr));
    }
    common::unreachable("invalid DataType");
}

template <DataType D>
ScalarValue fixed_scalar(std::optional<element_t<D>> v) {
    if constexpr (D == DataType::Bool) {
        return ScalarValue::boolean(v ? std::optional<bool>(*v != 0) : std::nullopt);
    } else if constexpr (D == DataType::Int8) {
        return ScalarValue::int8(v);
    } else if constexpr (D == DataType::Int16) {
        return ScalarValue::int16(v);
    } else if constexpr (D == DataType::Int32) {
        return ScalarValue::int32(v);
    } else if constexpr (D == DataType::Int64) {
        return ScalarValue::int64(v);
    } else if constexpr (D == DataType::UInt8) {
        return ScalarValue::uint8(v);
    } else if constexpr (D == DataType::UInt16) {
        return ScalarValue::uint16(v);
    } else if constexpr (D == DataType::UInt32) {
        return ScalarValue::uint32(v);
    } else if constexpr (D == DataType::UInt64) {
        return ScalarValue::uint64(v);
    } else if constexpr (D == DataType::Float32) {
        return ScalarValue::float32(v);
    } else if constexpr (D == DataType::Float64) {
        return ScalarValue::float64(v);
    } else if constexpr (D == DataType::Decimal) {
        return ScalarValue::decimal(v);
    } else if constexpr (D == DataType::Date) {
        return ScalarValue::date(v);
    } else if constexpr (D == DataType::Time) {
        return ScalarValue::time(v);
    } else if constexpr (D == DataType::Timestamp) {
        return ScalarValue::timestamp(v);
    } else {
        static_assert(D == DataType::Interval);
        return ScalarValue::interval(v);
    }
}

template <DataType D>
element_t<D> fixed_element(const ScalarValue& v) {
    using E = element_t<D>;
    if (v.is_null()) return E{};
    if constexpr (D == DataType::Bool) {
        return v.as_bool() ? 1 : 0;
    } else if constexpr (D == DataType::Float32) {
        return v.as_f32();
    } else if constexpr (D == DataType::Float64) {
        return v.as_f64();
    } else {
        return static_cast<E>(v.as_i64());
    }
}

template <DataType D>
std::optional<std::int64_t> fixed_int(element_t<D> e) {
    if constexpr (D == DataType::Bool || D == DataType::Float32 || D == DataType::Float64) {
        return std::nullopt;
    } else if constexpr (D == DataType::UInt64) {
        if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(e);
    } else {
        return static_cast<std::int64_t>(e);
    }
}

// Locates view row i: the chunk and the row of its column; null when no chunk holds i.
const GatherChunk* locate(const Gathered& g, std::size_t i, std::size_t& row) {
    if (!g.chunks) return nullptr;
    std::size_t start = 0;
    for (const GatherChunk& c : *g.chunks) {
        const std::size_t n = c.rows ? c.rows->size() : 0;
        if (i < start + n) {
            row = (*c.rows)[i - start];
            return &c;
        }
        start += n;
    }
    return nullptr;
}

}  // namespace

ColumnArray::ColumnArray() : v_(std::in_place_type<Int64Array>) {}
ColumnArray::ColumnArray(const ColumnArray&) = default;
ColumnArray::ColumnArray(ColumnArray&&) noexcept = default;
ColumnArray& ColumnArray::operator=(const ColumnArray&) = default;
ColumnArray& ColumnArray::operator=(ColumnArray&&) noexcept = default;
ColumnArray::~ColumnArray() = default;

ColumnArray ColumnArray::new_empty(DataType t) {
    return with_plain_alternative(t, []<class A>(A*) { return ColumnArray(A{}); });
}

ColumnArray ColumnArray::with_capacity(DataType t, std::size_t n) {
    return with_plain_alternative(t, [n]<class A>(A*) {
        A a;
        if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
            a.data = VarData::with_capacity(n);
        } else {
            a.values.reserve(n);
        }
        a.nulls.reserve(n);
        return ColumnArray(std::move(a));
    });
}

DataType ColumnArray::data_type() const {
    return std::visit(
        []<class A>(const A& a) -> DataType {
            if constexpr (std::is_same_v<A, DictionaryVarChar>) {
                return DataType::VarChar;
            } else if constexpr (std::is_same_v<A, RunLength> || std::is_same_v<A, Gathered>) {
                return a.data_type;
            } else {
                return A::kType;
            }
        },
        v_);
}

std::size_t ColumnArray::len() const {
    return std::visit(
        []<class A>(const A& a) -> std::size_t {
            if constexpr (std::is_same_v<A, DictionaryVarChar>) {
                return a.codes.size();
            } else if constexpr (std::is_same_v<A, RunLength> || std::is_same_v<A, Gathered>) {
                return a.row_count;
            } else if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
                return a.data.len();
            } else {
                return a.values.size();
            }
        },
        v_);
}

ScalarValue ColumnArray::scalar(std::size_t i) const {
    return std::visit(
        [this, i]<class A>(const A& a) -> ScalarValue {
            if constexpr (std::is_same_v<A, Gathered>) {
                std::size_t row = 0;
                const GatherChunk* c = locate(a, i, row);
                if (c == nullptr) row_out_of_bounds("scalar", i);
                return c->column->scalar(row);
            } else if constexpr (std::is_same_v<A, RunLength>) {
                return materialized().scalar(i);
            } else if constexpr (std::is_same_v<A, DictionaryVarChar>) {
                if (i >= a.codes.size()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::varchar(std::nullopt);
                const std::uint32_t code = a.codes[i];
                if (code >= a.dictionary.len()) return ScalarValue::varchar(std::string());
                return ScalarValue::varchar(std::string(a.dictionary.string_at(code)));
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                if (i >= a.data.len()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::varchar(std::nullopt);
                return ScalarValue::varchar(std::string(a.data.string_at(i)));
            } else if constexpr (std::is_same_v<A, BlobArray>) {
                if (i >= a.data.len()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::blob(std::nullopt);
                const auto b = a.data.bytes_at(i);
                return ScalarValue::blob(ScalarValue::Bytes(b.begin(), b.end()));
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                if (i >= a.values.size()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::vector(std::nullopt);
                return ScalarValue::vector(a.values[i]);
            } else {
                if (i >= a.values.size()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return fixed_scalar<A::kType>(std::nullopt);
                return fixed_scalar<A::kType>(a.values[i]);
            }
        },
        v_);
}

std::optional<std::int64_t> ColumnArray::int_at(std::size_t i) const {
    return std::visit(
        [this, i]<class A>(const A& a) -> std::optional<std::int64_t> {
            if constexpr (std::is_same_v<A, Gathered>) {
                std::size_t row = 0;
                if (const GatherChunk* c = locate(a, i, row)) return c->column->int_at(row);
                return materialized().int_at(i);
            } else if constexpr (std::is_same_v<A, RunLength>) {
                return materialized().int_at(i);
            } else if constexpr (kIsFixedArray<A>) {
                if (i >= a.values.size()) row_out_of_bounds("int_at", i);
                if (a.nulls.is_set(i)) return std::nullopt;
                return fixed_int<A::kType>(a.values[i]);
            } else {
                if (i >= len()) row_out_of_bounds("int_at", i);
                return std::nullopt;
            }
        },
        v_);
}

std::optional<double> ColumnArray::f64_at(std::size_t i) const {
    return std::visit(
        [this, i]<class A>(const A& a) -> std::optional<double> {
            if constexpr (std::is_same_v<A, Gathered>) {
                std::size_t row = 0;
                if (const GatherChunk* c = locate(a, i, row)) return c->column->f64_at(row);
                return materialized().f64_at(i);
            } else if constexpr (std::is_same_v<A, RunLength>) {
                return materialized().f64_at(i);
            } else if constexpr (kIsFixedArray<A>) {
                if (i >= a.values.size()) row_out_of_bounds("f64_at", i);
                if (a.nulls.is_set(i)) return std::nullopt;
                if constexpr (A::kType == DataType::Float32 || A::kType == DataType::Float64) {
                    return static_cast<double>(a.values[i]);
                } else {
                    const auto v = fixed_int<A::kType>(a.values[i]);
                    if (!v) return std::nullopt;
                    return static_cast<double>(*v);
                }
            } else {
                if (i >= len()) row_out_of_bounds("f64_at", i);
                return std::nullopt;
            }
        },
        v_);
}

const Bitmap& ColumnArray::null_bitmap() const {
    return std::visit(
        []<class A>(const A& a) -> const Bitmap& {
            if constexpr (std::is_same_v<A, Gathered>) {
                return a.null_cache.get_or_init([&a] { return gathered_nulls(a); });
            } else {
                return a.nulls;
            }
        },
        v_);
}

std::size_t ColumnArray::non_null_count() const {
    if (const Gathered* g = std::get_if<Gathered>(&v_)) {
        std::size_t count = 0;
        if (!g->chunks) return 0;
        for (const GatherChunk& c : *g->chunks) {
            if (!c.rows) continue;
            const Bitmap& nulls = c.column->null_bitmap();
            // Scan the source's words only when the chunk is not tiny next to it.
            if (nulls.empty() || (c.rows->size() * 128 >= nulls.len() && !nulls.any_set())) {
                count += c.rows->size();
                continue;
            }
            for (std::uint32_t r : *c.rows) count += nulls.is_set(r) ? 0 : 1;
        }
        return count;
    }
    const std::size_t rows = len();
    const std::size_t nulls = null_bitmap().count_set();
    return nulls > rows ? 0 : rows - nulls;
}

Bitmap ColumnArray::null_or_nan_bitmap() const {
    return std::visit(
        [this]<class A>(const A& a) -> Bitmap {
            if constexpr (std::is_same_v<A, Float32Array> || std::is_same_v<A, Float64Array>) {
                Bitmap out = Bitmap::with_capacity(a.values.size());
                for (std::size_t i = 0; i < a.values.size(); ++i) {
                    out.push(a.nulls.is_set(i) || std::isnan(a.values[i]));
                }
                return out;
            } else {
                return null_bitmap();
            }
        },
        v_);
}

void ColumnArray::push_scalar(const ScalarValue& v) {
    make_plain();
    if (v.data_type() != data_type()) {
        throw DbError::internal(fmt::format("type mismatch: column is {} but value is {}",
                                            data_type_sql_name(data_type()),
                                            data_type_sql_name(v.data_type())));
    }
    std::visit(
        [&v]<class A>(A& a) {
            if constexpr (std::is_same_v<A, Gathered> || std::is_same_v<A, RunLength> ||
                          std::is_same_v<A, DictionaryVarChar>) {
                common::unreachable("flattened above");
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                a.nulls.pad_to(a.data.len());
                a.data.push_str(v.is_null() ? std::string_view() : std::string_view(v.as_string()));
                a.nulls.push(v.is_null());
            } else if constexpr (std::is_same_v<A, BlobArray>) {
                a.nulls.pad_to(a.data.len());
                if (v.is_null()) {
                    a.data.push_slice({});
                } else {
                    a.data.push_slice(v.as_bytes());
                }
                a.nulls.push(v.is_null());
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                a.nulls.pad_to(a.values.size());
                a.values.push_back(v.is_null() ? std::vector<float>() : v.as_vector());
                a.nulls.push(v.is_null());
            } else {
                a.nulls.pad_to(a.values.size());
                a.values.push_back(fixed_element<A::kType>(v));
                a.nulls.push(v.is_null());
            }
        },
        v_);
}

void ColumnArray::push_null() {
    make_plain();
    std::visit(
        []<class A>(A& a) {
            if constexpr (std::is_same_v<A, Gathered> || std::is_same_v<A, RunLength> ||
                          std::is_same_v<A, DictionaryVarChar>) {
                common::unreachable("flattened above");
            } else if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
                a.nulls.pad_to(a.data.len());
                a.data.push_slice({});
                a.nulls.push_set();
            } else {
                a.nulls.pad_to(a.values.size());
                a.values.emplace_back();
                a.nulls.push_set();
            }
        },
        v_);
}

std::uint64_t ColumnArray::memory_size() const {
    return std::visit(
        []<class A>(const A& a) -> std::uint64_t {
            if constexpr (std::is_same_v<A, Gathered>) {
                std::uint64_t total = 0;
                if (a.chunks) {
                    std::unordered_set<const ColumnArray*> columns;
                    std::unordered_set<const std::vector<std::uint32_t>*> lists;
                    for (const GatherChunk& c : *a.chunks) {
                        if (c.column && columns.insert(c.column.get()).second) {
                            total = sat_add(total, c.column->memory_size());
                        }
                        if (c.rows && lists.insert(c.rows.get()).second) {
                            total = sat_add(total, sat_mul(4, c.rows->size()));
                        }
                    }
                }
                if (const ColumnArray* p = a.plain.get()) total = sat_add(total, p->memory_size());
                if (const Bitmap* b = a.null_cache.get())
                    total = sat_add(total, sat_mul(8, b->word_capacity()));
                return total;
            } else {
                const std::uint64_t bitmap = sat_mul(8, a.nulls.word_capacity());
                if constexpr (std::is_same_v<A, RunLength>) {
                    return sat_add(bitmap, sat_mul(12, a.runs ? a.runs->size() : 0));
                } else if constexpr (std::is_same_v<A, DictionaryVarChar>) {
                    const std::uint64_t codes =
                        sat_mul(4, sat_add(a.codes.capacity(), a.dictionary.offsets.size()));
                    return sat_add(sat_add(codes, a.dictionary.bytes.capacity()), bitmap);
                } else if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
                    return sat_add(sat_add(sat_mul(4, a.data.offsets.capacity()), a.data.bytes.capacity()),
                                   bitmap);
                } else if constexpr (std::is_same_v<A, VectorArray>) {
                    std::uint64_t total = sat_mul(24, a.values.capacity());
                    for (const auto& row : a.values) total = sat_add(total, sat_mul(4, row.capacity()));
                    return sat_add(total, bitmap);
                } else {
                    return sat_add(sat_mul(sizeof(typename A::Elem), a.values.capacity()), bitmap);
                }
            }
        },
        v_);
}

}  // namespace korvel::types
