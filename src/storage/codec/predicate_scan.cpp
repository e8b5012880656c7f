/*
 * Finds the rows of one block that equal a constant, doing as little decoding as the block's form
 * allows. scan_block splits off the null bitmap and picks a path: text dictionaries and plain
 * values are compared in their stored bytes, while other envelopes are decoded and passed to
 * scan_decoded. Stored values exist for non-NULL rows only, so the byte scans advance through rows
 * and values separately. All paths visit rows in ascending order, and NULL rows never match.
 */
#include "storage/codec/predicate_scan.h"

#include <cstring>

#include "base/error.h"
#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/type_dispatch.h"
#include "types/value_order.h"

namespace korvel::storage::codec::predicate_scan {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

namespace {

// Equality of one stored fixed-width value with a non-NULL constant of the same type.
template <DataType D>
inline bool equals(types::element_t<D> v, const ScalarValue& c) {
    // Any non-zero stored byte counts as true.
    if constexpr (D == DataType::Bool) {
        return (v != 0) == c.as_bool();
    } else if constexpr (D == DataType::Float32 || D == DataType::Float64) {
        // SQL equality: a NaN equals nothing, -0.0 equals 0.0.
        return types::value_order::float_ieee_order(v, D == DataType::Float32 ? c.as_f32() : c.as_f64()) ==
               std::weak_ordering::equivalent;
    } else if constexpr (std::is_unsigned_v<types::element_t<D>>) {
        return static_cast<std::uint64_t>(v) == c.as_u64();
    } else {
        return static_cast<std::int64_t>(v) == c.as_i64();
    }
}

// Types must agree exactly, with no conversion: a Float64 constant of 1.0 finds nothing in a
// Float32 column. The check also has to come before the typed accessors, which are chosen by the
// column's type.
bool constant_matches_type(const ScalarValue& c, DataType t) { return !c.is_null() && c.data_type() == t; }

// Compares packed fixed-width values one by one. Because the size check precedes the constant
// check, a body that is too short throws even when the constant could match nothing.
template <DataType D>
std::vector<std::uint64_t> scan_plain_fixed(ByteView body, std::uint64_t rows, const types::Bitmap& nulls,
                                            const ScalarValue& c) {
    using E = types::element_t<D>;
    constexpr std::size_t W = sizeof(E);
    // Every non-NULL row needs its bytes, whatever the constant; checked once up front.
    if (nonnull_count(rows, nulls) > body.size() / W) {
        throw DbError::storage("fixed column selected scan exceeds data");
    }
    std::vector<std::uint64_t> out;
    if (!constant_matches_type(c, D)) return out;
    const std::uint8_t* p = body.data();
    for (std::uint64_t r = 0; r < rows; ++r) {
        // A NULL row takes no bytes, so p must not move. With row 1 NULL, the second stored value
        // belongs to row 2.
        if (nulls.is_set(r)) continue;
        E v;
        // Copied out because the body gives no alignment guarantee for E.
        std::memcpy(&v, p, W);
        p += W;
        if (equals<D>(v, c)) out.push_back(r);
    }
    return out;
}

// Steps from one length prefix to the next, since a value's position is known only after all
// earlier ones. The scan goes on after a match, both to find further rows and to check the
// remaining lengths.
std::vector<std::uint64_t> scan_plain_text(ByteView body, std::uint64_t rows, const types::Bitmap& nulls,
                                           const std::string& want) {
    std::vector<std::uint64_t> out;
    std::size_t pos = 0;
    const std::size_t len = body.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (nulls.is_set(r)) continue;
        if (len - pos < 4) throw DbError::storage("variable column length prefix truncated");
        const std::uint32_t l = load_u32(body.data() + pos);
        pos += 4;
        if (l > len - pos) throw DbError::storage("variable column selected value truncated");
        // Lengths are compared first, so bytes are read only for candidates of the right size and
        // a mere prefix does not match.
        if (l == want.size() && std::memcmp(body.data() + pos, want.data(), l) == 0) out.push_back(r);
        pos += l;
    }
    return out;
}

// The payload is a u32 entry count, the length-prefixed entries, a u32 code count, then one u32
// code per non-NULL row. The constant is looked up once among the entries, and after that only
// codes are compared. For entries red, blue and codes 1, 0, 1 with row 1 NULL, searching blue
// gives rows 0 and 3.
std::vector<std::uint64_t> scan_dictionary(ByteView payload, std::uint64_t rows, const types::Bitmap& nulls,
                                           const ScalarValue& c) {
    std::vector<std::uint64_t> out;
    if (!constant_matches_type(c, DataType::VarChar)) return out;
    const std::string& want = c.as_string();
    const std::size_t len = payload.size();
    if (len < 4) throw unexpected_eof();
    const std::uint32_t n = load_u32(payload.data());
    std::size_t pos = 4;
    // An empty dictionary can match nothing, but the code count must still be present.
    if (n == 0) {
        if (len - pos < 4) throw unexpected_eof();
        return out;
    }
    // A signed 64-bit value holds every u32 index and leaves -1 free for "not found".
    std::int64_t match = -1;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (len - pos < 4) throw unexpected_eof();
        const std::uint32_t l = load_u32(payload.data() + pos);
        pos += 4;
        if (l > len - pos) throw DbError::storage("dictionary value truncated");
        // The loop continues after a hit because pos has to pass all entries to reach the codes.
        if (l == want.size() && std::memcmp(payload.data() + pos, want.data(), l) == 0) match = i;
        pos += l;
    }
    if (len - pos < 4) throw unexpected_eof();
    const std::uint32_t m = load_u32(payload.data() + pos);
    pos += 4;
    // A constant absent from the dictionary cannot occur in any row, so the codes are not read.
    if (match < 0) return out;
    const auto code = static_cast<std::uint32_t>(match);
    // k counts the codes used and moves only on non-NULL rows, while r counts all rows; the walk
    // ends at whichever limit comes first.
    std::uint64_t k = 0;
    for (std::uint64_t r = 0; r < rows && k < m; ++r) {
        if (nulls.is_set(r)) continue;
        if (len - pos < 4) throw unexpected_eof();
        if (load_u32(payload.data() + pos) == code) out.push_back(r);
        pos += 4;
        ++k;
    }
    return out;
}

std::vector<std::uint64_t> scan_decoded(const ColumnArray& col, const ScalarValue& c) {
    std::vector<std::uint64_t> out;
    if (!constant_matches_type(c, col.data_type())) return out;
    types::visit_column(
        [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            // Fixed-width arrays are compared in place. The other kinds go through
            // row_equals_constant, which builds a scalar for each row.
            if constexpr (requires { arr.values.data(); A::kType; } && !std::is_same_v<A, types::VectorArray>) {
                for (std::uint64_t r = 0; r < arr.values.size(); ++r) {
                    if (!arr.nulls.is_set(r) && equals<A::kType>(arr.values[r], c)) out.push_back(r);
                }
            } else {
                for (std::uint64_t r = 0; r < col.len(); ++r) {
                    if (row_equals_constant(col, c, r)) out.push_back(r);
                }
            }
        },
        col);
    return out;
}

}  // namespace

bool row_equals_constant(const ColumnArray& column, const ScalarValue& constant, std::uint64_t row) {
    const ScalarValue v = column.scalar(row);
    // Two NULLs are not equal here, as in SQL.
    if (v.is_null() || constant.is_null()) return false;
    if (v.data_type() == DataType::Blob || v.data_type() == DataType::Vector) return false;
    return types::value_order::ieee_equal(v, constant);
}

std::vector<std::uint64_t> scan_block(std::span<const std::uint8_t> block, std::uint64_t rows,
                                      const types::ColumnDef& column, const ScalarValue& constant) {
    BlockHeader h = read_block_header(block, rows);
    const DataType type = column.data_type;
    if (starts_with_envelope(h.body)) {
        // The kind byte follows the four leading bytes, so a body of exactly four has none to
        // read.
        if (h.body.size() == 4) throw DbError::storage("adaptive column header truncated");
        const ColumnEncoding kind = column_encoding_from_u8(h.body[4]);
        if (kind == ColumnEncoding::Dictionary && type == DataType::VarChar) {
            return scan_dictionary(h.body.subspan(kEnvelopeHeaderLen), rows, h.nulls, constant);
        }
        // The bitmap is copied, not moved. Both keep flags are off, as the scan has no use for a
        // dictionary or run form.
        const ColumnArray decoded = column_codec::decode_adaptive(h.body, rows, column, h.nulls, false, false);
        return scan_decoded(decoded, constant);
    }
    switch (type) {
        case DataType::VarChar:
            // as_string needs a VarChar constant, so NULL and other types leave here, before any
            // value is read.
            if (!constant_matches_type(constant, DataType::VarChar)) return {};
            return scan_plain_text(h.body, rows, h.nulls, constant.as_string());
        case DataType::Blob:
        // Blob and Vector values never equal a constant, in line with row_equals_constant, so
        // their plain bodies are not walked.
        case DataType::Vector: return {};
        default:
            return with_fixed_type(type, [&](auto tag) {
                return scan_plain_fixed<decltype(tag)::value>(h.body, rows, h.nulls, constant);
            });
    }
}

}  // namespace korvel::storage::codec::predicate_scan
