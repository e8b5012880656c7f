/*
 * Rebuilds one record batch from a binary result payload. The column descriptors and the row count
 * are read first; then each column's null section and values section are cut out after their
 * lengths are checked, and the column's type selects the decoder for fixed-width values, byte
 * strings or vectors. `pos` runs through the payload in step with this, and what follows the last
 * column goes to the timing trailer's parser. Malformed lengths end in an exception, so no partly
 * filled result is returned.
 */
#include "protocol/result_decode.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <iterator>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/wire_bytes.h"
#include "base/utf8.h"
#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::protocol::result {
namespace {

using wire::load_u32;
using types::ColumnArray;
using types::DataType;

// Checked before the descriptors are reserved: otherwise a payload of a few bytes could ask for
// room for up to 4294967295 columns.
constexpr std::uint32_t kDecodeMaxColumns = 4096;

static_assert(std::endian::native == std::endian::little, "fixed-width values are copied as they travel");

// Bit j set when j is below the null section's length and its flag is non-zero; `rows` bits, the words
// sized for `rows` at once.
types::Bitmap decode_null_flags(std::span<const std::uint8_t> flags, std::size_t rows) {
    // A section longer than `rows` is cut, and rows behind a shorter one stay not NULL. Flags {0,
    // 1} with 4 rows mark row 1 alone.
    types::Bitmap nulls = types::Bitmap::from_bool_bytes(flags.first(std::min(flags.size(), rows)));
    nulls.reserve(rows);
    nulls.pad_to(rows);
    return nulls;
}

// Reads values of T from unaligned bytes, so that a vector is filled from the payload in its one pass
// (construction from a range), without first zeroing it.
template <class T>
class UnalignedValues {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    UnalignedValues() = default;
    explicit UnalignedValues(const std::uint8_t* p) : p_(p) {}

    // A column's start depends on the name and section lengths before it, so `p_` need not be
    // aligned for T. The copy avoids the undefined behaviour of reading through a misaligned T
    // pointer, and is why `reference` is a plain value.
    T operator*() const {
        T v;
        std::memcpy(&v, p_, sizeof(T));
        return v;
    }
    T operator[](difference_type i) const { return *(*this + i); }
    UnalignedValues& operator++() {
        p_ += sizeof(T);
        return *this;
    }
    UnalignedValues operator++(int) {
        UnalignedValues old = *this;
        ++*this;
        return old;
    }
    UnalignedValues& operator--() {
        p_ -= sizeof(T);
        return *this;
    }
    UnalignedValues operator--(int) {
        UnalignedValues old = *this;
        --*this;
        return old;
    }
    // `n` counts elements, not bytes: 3 steps over a 4-byte T move 12 bytes. The size is cast to a
    // signed type because `-=` arrives here with a negated `n`, which an unsigned product would
    // turn into a huge number.
    UnalignedValues& operator+=(difference_type n) {
        p_ += n * static_cast<difference_type>(sizeof(T));
        return *this;
    }
    UnalignedValues& operator-=(difference_type n) { return *this += -n; }
    friend UnalignedValues operator+(UnalignedValues a, difference_type n) { return a += n; }
    friend UnalignedValues operator+(difference_type n, UnalignedValues a) { return a += n; }
    friend UnalignedValues operator-(UnalignedValues a, difference_type n) { return a -= n; }
    // The distance is in elements as well, so 12 bytes of a 4-byte T give 3. Vector construction
    // from a range uses it to allocate once.
    friend difference_type operator-(UnalignedValues a, UnalignedValues b) {
        return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
    }
    friend bool operator==(UnalignedValues a, UnalignedValues b) { return a.p_ == b.p_; }
    friend auto operator<=>(UnalignedValues a, UnalignedValues b) { return a.p_ <=> b.p_; }

  private:
    const std::uint8_t* p_ = nullptr;
};

// `values` must hold at least `rows` values of the type's width; `decode_binary_result` tests that
// before the call. Bytes beyond them are ignored. A NULL row takes up a slot like any other, so
// row j is found at j times the width.
template <DataType D>
ColumnArray decode_fixed_column(std::span<const std::uint8_t> values, std::size_t rows, types::Bitmap nulls) {
    types::FixedArray<D> out;
    using Elem = typename types::FixedArray<D>::Elem;
    if constexpr (D == DataType::Bool) {
        out.values.resize(rows);
        // Any non-zero byte becomes 1, so the column holds nothing but 0 and 1 whatever the
        // payload carried.
        for (std::size_t j = 0; j < rows; ++j) out.values[j] = values[j] != 0 ? 1 : 0;
    } else {
        const UnalignedValues<Elem> first(values.data());
        out.values.assign(first, first + static_cast<std::ptrdiff_t>(rows));
    }
    out.nulls = std::move(nulls);
    return ColumnArray(std::move(out));
}

// Turns the run-time type into the matching template instance. The variable-width types only reach
// the end of the function if a caller has not sorted them out with `is_fixed_width` first.
ColumnArray decode_fixed(DataType type, std::span<const std::uint8_t> values, std::size_t rows,
                         types::Bitmap nulls) {
    switch (type) {
        case DataType::Bool: return decode_fixed_column<DataType::Bool>(values, rows, std::move(nulls));
        case DataType::Int8: return decode_fixed_column<DataType::Int8>(values, rows, std::move(nulls));
        case DataType::Int16: return decode_fixed_column<DataType::Int16>(values, rows, std::move(nulls));
        case DataType::Int32: return decode_fixed_column<DataType::Int32>(values, rows, std::move(nulls));
        case DataType::Int64: return decode_fixed_column<DataType::Int64>(values, rows, std::move(nulls));
        case DataType::UInt8: return decode_fixed_column<DataType::UInt8>(values, rows, std::move(nulls));
        case DataType::UInt16: return decode_fixed_column<DataType::UInt16>(values, rows, std::move(nulls));
        case DataType::UInt32: return decode_fixed_column<DataType::UInt32>(values, rows, std::move(nulls));
        case DataType::UInt64: return decode_fixed_column<DataType::UInt64>(values, rows, std::move(nulls));
        case DataType::Float32: return decode_fixed_column<DataType::Float32>(values, rows, std::move(nulls));
        case DataType::Float64: return decode_fixed_column<DataType::Float64>(values, rows, std::move(nulls));
        case DataType::Decimal: return decode_fixed_column<DataType::Decimal>(values, rows, std::move(nulls));
        case DataType::Date: return decode_fixed_column<DataType::Date>(values, rows, std::move(nulls));
        case DataType::Time: return decode_fixed_column<DataType::Time>(values, rows, std::move(nulls));
        case DataType::Timestamp: return decode_fixed_column<DataType::Timestamp>(values, rows, std::move(nulls));
        case DataType::Interval: return decode_fixed_column<DataType::Interval>(values, rows, std::move(nulls));
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            break;
    }
    common::unreachable("fixed-width decode of a variable-width type");
}

// Walks the rows of a variable-width section: a NULL row holds four bytes that are skipped unread
// (`take.null`), any other is one value of the value codec, a u32 length (VECTOR: element count) and its
// bytes (`take.value` with the bytes' offset and length). A row the value codec would refuse is handed to
// `codec::decode_value`, which throws its own error; before that `on_failure(row)` may report an earlier row
// (a VARCHAR's text is checked after the copy).
template <class Take, class OnFailure>
void decode_variable_rows(DataType type, std::span<const std::uint8_t> flags, std::span<const std::uint8_t> values,
                          std::size_t rows, Take take, OnFailure on_failure) {
    // A VECTOR's length counts 4-byte floats, the others' counts bytes: a VECTOR of 3 takes 4 + 12
    // bytes.
    const std::size_t unit = type == DataType::Vector ? 4 : 1;
    const std::size_t t = values.size();
    std::size_t cursor = 0;
    for (std::size_t j = 0; j < rows; ++j) {
        // Rows beyond the flags are not NULL, the same reading as in `decode_null_flags`, so the
        // offsets and the bitmap agree.
        if (j < flags.size() && flags[j] != 0) {
            take.null(j);
            cursor += 4;
            continue;
        }
        // NULL rows advance `cursor` without a test, so it may lie past the section's end, where a
        // plain `t - cursor` would wrap to a huge size. With 2 bytes of values and row 0 NULL,
        // `cursor` is 4 and `left` is 0.
        const std::size_t left = cursor < t ? t - cursor : 0;
        std::uint64_t body = 0;
        // The product is taken in 64 bits: 2^30 elements of 4 bytes are 2^32, which would be 0 in
        // 32 bits.
        if (left >= 4) body = std::uint64_t{load_u32(values.data() + cursor)} * unit;
        // The first test keeps `left - 4` from wrapping. Comparing the body with what is left, not
        // adding it to `cursor`, leaves no sum that could overflow.
        if (left < 4 || body > left - 4) {
            // The rows before `j` are complete here, so a bad text among them is reported ahead of
            // this row's length. With nothing left an empty span is passed, since `cursor` may be
            // out of range for `subspan`.
            on_failure(j);
            (void)codec::decode_value(left == 0 ? std::span<const std::uint8_t>{} : values.subspan(cursor),
                                                type);
            common::unreachable("the value codec accepted a row the decoder refused");
        }
        // The bytes start behind the length field. A first row with length 3 is handed over as
        // offset 4 and body 3, and the next row starts at 7.
        take.value(j, cursor + 4, static_cast<std::size_t>(body));
        cursor += 4 + static_cast<std::size_t>(body);
    }
}

// VARCHAR and BLOB rows are copied straight into the column's byte buffer; VARCHAR text is checked once for
// the whole buffer, and only when that fails is the first bad row looked for, to name it as the value codec
// would.
ColumnArray decode_var_bytes(DataType type, std::span<const std::uint8_t> flags, std::span<const std::uint8_t> values,
                             std::size_t rows) {
    types::VarData data;
    // Value j lies between offsets j and j + 1, so `rows` values need one more entry than there
    // are rows.
    data.offsets.reserve(rows + 1);
    // The values section bounds the bytes; reserved, not sized, so the buffer is written once.
    data.bytes.reserve(values.size());
    struct Take {
        types::VarData& data;
        std::span<const std::uint8_t> values;
        // A NULL row repeats the current end and so becomes an empty value, which keeps later rows
        // at their own index. The rows "ab", NULL, "c" end at 2, 2 and 3.
        void null(std::size_t) { data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size())); }
        void value(std::size_t, std::size_t offset, std::size_t body) {
            const std::uint8_t* from = values.data() + offset;
            data.bytes.insert(data.bytes.end(), from, from + body);
            data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size()));
        }
    };
    // Checks the first `upto` rows, which have `upto + 1` offsets. It runs when a row's length is
    // refused and once more after all rows are copied.
    const auto check_text = [&](std::size_t upto) {
        if (type != DataType::VarChar) return;
        const std::span<const std::uint8_t> bytes(data.bytes);
        const std::span<const std::uint32_t> offsets(data.offsets.data(), std::min(upto + 1, data.offsets.size()));
        // The offsets are passed along because texts can be valid joined and invalid apart: byte
        // C3 ending one value and A9 starting the next form a character only together.
        if (base::packed_values_valid_utf8(bytes, offsets)) return;
        for (std::size_t j = 0; j + 1 < offsets.size(); ++j) {
            const std::span<const std::uint8_t> value = bytes.subspan(offsets[j], offsets[j + 1] - offsets[j]);
            if (auto bad = base::validate_utf8(value)) {
                throw DbError::protocol(fmt::format("invalid UTF-8 in VarChar param: {}", bad->message()));
            }
        }
    };
    // `Take` is passed by value but refers to `data`, so the rows are collected in this function's
    // buffer.
    decode_variable_rows(type, flags, values, rows, Take{data, values}, check_text);
    check_text(rows);
    types::Bitmap nulls = decode_null_flags(flags, rows);
    if (type == DataType::VarChar) return ColumnArray(types::VarCharArray{std::move(data), std::move(nulls)});
    return ColumnArray(types::BlobArray{std::move(data), std::move(nulls)});
}

// Offsets count elements here, not bytes: vectors of 2 and 3 elements with a NULL between them end
// at 2, 2 and 5.
ColumnArray decode_vectors(std::span<const std::uint8_t> flags, std::span<const std::uint8_t> values,
                           std::size_t rows) {
    types::VectorArray out;
    out.offsets.reserve(rows + 1);
    // An upper bound: the section also holds each row's length field, so the elements cannot
    // outgrow this room.
    out.elements.reserve(values.size() / 4);
    struct Take {
        types::VectorArray& out;
        std::span<const std::uint8_t> values;
        void null(std::size_t) { out.offsets.push_back(static_cast<std::uint32_t>(out.elements.size())); }
        void value(std::size_t, std::size_t offset, std::size_t body) {
            const UnalignedValues<float> first(values.data() + offset);
            // `body` is the element count times 4, so the division is exact.
            out.elements.insert(out.elements.end(), first, first + static_cast<std::ptrdiff_t>(body / 4));
            out.offsets.push_back(static_cast<std::uint32_t>(out.elements.size()));
        }
    };
    // Vectors carry no text, so there is nothing to check in earlier rows when a row is refused.
    decode_variable_rows(DataType::Vector, flags, values, rows, Take{out, values}, [](std::size_t) {});
    out.nulls = decode_null_flags(flags, rows);
    return ColumnArray(std::move(out));
}

}  // namespace

DecodedResult decode_binary_result(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    const std::uint8_t* base = payload.data();
    if (n < 4) throw DbError::protocol("binary result payload too short");
    const std::uint32_t c = load_u32(base);
    if (c > kDecodeMaxColumns) {
        throw DbError::protocol(
            fmt::format("binary result column count {} exceeds the maximum of {}", c, kDecodeMaxColumns));
    }
    DecodedResult out;
    out.columns.reserve(c);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < c; ++i) {
        // `pos` is at most `n` here: the size test at the start and the one on `name.rest` in each
        // pass ensure it, and `subspan` needs it.
        const codec::StringRead name = codec::read_string(payload.subspan(pos));
        if (name.rest.size() < 3) throw DbError::protocol("truncated binary column metadata");
        types::ColumnDef def = types::ColumnDef::make(std::string(name.value), types::data_type_from_u8(name.rest[0]));
        def.scale = name.rest[1];
        def.precision = name.rest[2];
        out.columns.push_back(std::move(def));
        // Length field, text, then type, scale and precision. A first column named "id" moves
        // `pos` from 4 to 13.
        pos += 4 + name.value.size() + 3;
    }
    if (pos + 4 > n) throw DbError::protocol("binary result missing row count");
    const std::uint32_t r = load_u32(base + pos);
    pos += 4;
    // `encode_batches` writes a flag byte per row in every column, so a result with columns has
    // fewer rows than bytes. The test bounds what the column decoders reserve for `r` rows before
    // they read one.
    if (r > n) {
        throw DbError::protocol(
            fmt::format("binary result row count {} is inconsistent with payload size {}", r, n));
    }

    std::vector<ColumnArray> columns;
    columns.reserve(c);
    for (const types::ColumnDef& def : out.columns) {
        if (pos + 4 > n) throw DbError::protocol("binary result missing null bitmap length");
        const std::size_t m = load_u32(base + pos);
        // The last 4 is the values section's length, read next. With `pos` 20 and `m` 3 the flags
        // start at 24, that length at 27 and the values at 31.
        if (pos + 4 + m + 4 > n) throw DbError::protocol("binary result null bitmap truncated");
        const std::size_t t = load_u32(base + pos + 4 + m);
        if (pos + 8 + m + t > n) throw DbError::protocol("binary result column data truncated");
        const std::span<const std::uint8_t> flags = payload.subspan(pos + 4, m);
        const std::span<const std::uint8_t> values = payload.subspan(pos + 8 + m, t);
        if (types::is_fixed_width(def.data_type)) {
            const std::size_t width = types::data_type_fixed_width(def.data_type);
            // This is the precondition of `decode_fixed`, with the product in 64 bits. 10 rows of
            // width 8 need 80 bytes, and a longer section is accepted. Variable-width columns are
            // checked row by row instead.
            if (std::uint64_t{r} * width > t) throw DbError::protocol("binary result column data truncated");
            columns.push_back(decode_fixed(def.data_type, values, r, decode_null_flags(flags, r)));
        } else {
            columns.push_back(def.data_type == DataType::Vector ? decode_vectors(flags, values, r)
                                                                 : decode_var_bytes(def.data_type, flags, values, r));
        }
        // Advances by the announced lengths, not by what the decoder used, so surplus bytes in a
        // section do not shift the next column.
        pos += 8 + m + t;
    }
    out.server = parse_timing_trailer(payload, pos);
    // The schema is built from a copy of the descriptors, because `out.columns` is returned as
    // well.
    out.batches.push_back(types::RecordBatch::try_new(types::Schema{out.columns}, std::move(columns)));
    return out;
}

}  // namespace korvel::protocol::result
