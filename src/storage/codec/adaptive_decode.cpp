// Decoding of adaptive envelopes by kind, and the numeric materialisation of integer payloads.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/scratch.h"
#include "storage/codec/type_dispatch.h"
#include "storage/column_encoding/dictionary.h"
#include "storage/column_encoding/gorilla.h"
#include "storage/column_encoding/integer.h"
#include "types/buffer_pool.h"

namespace korvel::storage::codec::column_codec {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;
namespace enc = column_encoding;

namespace {

// KORVEL_ENC_TRACE is read once: the trace is a diagnostic switch for a whole process run.
bool trace_enabled() {
    // The static is initialised on the first call, once even with several threads, so a later
    // change of the variable has no effect. Only the exact text "1" switches the trace on.
    static const bool enabled = [] {
        const char* v = std::getenv("KORVEL_ENC_TRACE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

// Being noreturn lets the cases of adaptive_kind that call it end without a break or return.
[[noreturn]] void unsupported(ColumnEncoding kind, DataType t) {
    throw DbError::storage(fmt::format("unsupported adaptive column encoding {} for {}", column_encoding_name(kind),
                                       types::data_type_sql_name(t)));
}

// Casts `values`, which hold the non-NULL rows in row order, to the element type and puts each on
// its row. With 4 rows and row 1 NULL, {7, 8, 9} becomes {7, 0, 8, 9}. materialize_numeric has
// already matched the count against the bitmap.
template <DataType D>
ColumnArray place_numeric(std::vector<std::int64_t>&& values, std::uint64_t rows, Bitmap&& nulls, bool any_null) {
    using E = types::element_t<D>;
    // A 64-bit column without NULLs takes the vector over without a copy. The test must be made at
    // compile time, since a vector of int64 cannot initialise an array of narrower elements.
    if constexpr (std::is_same_v<E, std::int64_t>) {
        if (!any_null) return ColumnArray(types::FixedArray<D>{std::move(values), std::move(nulls)});
    }
    std::vector<E> out;
    if (!any_null) {
        out = types::buffer_pool::take<E>(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<E>(values[i]);
    } else {
        // NULL rows are skipped below and keep this zero, so their slots hold a defined value.
        out.assign(rows, E{});
        std::size_t next = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (nulls.is_set(r)) continue;
            if (next >= values.size()) throw DbError::storage("adaptive numeric values do not cover the non-NULL rows");
            out[r] = static_cast<E>(values[next++]);
        }
    }
    return ColumnArray(types::FixedArray<D>{std::move(out), std::move(nulls)});
}

// Spreads the `n` decoded values over the non-NULL rows, refusing a chunk whose values run out first. A word
// of 64 rows without NULLs takes its values in one copy.
template <class E>
void spread(std::vector<E>& out, const E* values, std::size_t n, const Bitmap& nulls, std::uint64_t rows,
            const char* uncovered) {
    // Both callers pass an empty vector, so the resize fills it with zeros and a NULL row keeps
    // its zero.
    out.resize(rows);
    const auto& words = nulls.words();
    std::size_t next = 0;
    for (std::uint64_t base = 0; base < rows; base += 64) {
        // The last word may cover fewer rows: with 100 rows the second pass has base 64 and m 36.
        const std::uint64_t m = std::min<std::uint64_t>(64, rows - base);
        // Rows beyond the bitmap's words count as non-NULL.
        const std::uint64_t w = base / 64 < words.size() ? words[base / 64] : 0;
        if (w == 0) {
            // Both branches check before they advance `next`, so it stays at or below `n` and this
            // subtraction cannot wrap.
            if (n - next < m) throw DbError::storage(uncovered);
            std::memcpy(out.data() + base, values + next, m * sizeof(E));
            next += m;
            continue;
        }
        // A set bit marks a NULL row, lowest bit first. For 4 rows and w = 0b0101, rows 1 and 3
        // take the next two values while rows 0 and 2 stay zero.
        for (std::uint64_t j = 0; j < m; ++j) {
            if ((w >> j) & 1) continue;
            if (next >= n) throw DbError::storage(uncovered);
            out[base + j] = values[next++];
        }
    }
}

// Refuses a surplus as well as a shortage; spread on its own would notice only a shortage.
void check_numeric_count(std::size_t got, std::uint64_t expected) {
    if (got != expected) {
        throw DbError::storage(
            fmt::format("adaptive numeric value count mismatch: got {}, expected {}", got, expected));
    }
}

// The integer kinds decoded straight into the column's element type: in place when no row is NULL, else
// through the thread's value scratch and then onto the non-NULL rows.
template <DataType D>
ColumnArray integer_column(ColumnEncoding kind, ByteView payload, std::uint64_t rows, Bitmap&& nulls,
                           std::uint64_t set) {
    using E = types::element_t<D>;
    // The clamp keeps the unsigned difference from wrapping if the bitmap has more set bits than
    // there are rows.
    const std::uint64_t nonnull = set >= rows ? 0 : rows - set;
    const bool runs = kind == ColumnEncoding::Rle || kind == ColumnEncoding::DeltaRle;
    // The room given to the decoder; the buffers below are sized to hold it. Run kinds get one
    // slot per row, the others one per non-NULL row, but the decoded count must equal `nonnull`
    // either way. With 100 rows and 30 NULLs, Delta gets 70 slots and Rle 100, and both must yield
    // 70.
    const std::uint64_t bound = runs ? rows : nonnull;
    std::vector<E> values;
    // Without NULLs `nonnull` equals `rows`, so `bound` is `rows` for run and other kinds alike
    // and the decoder can write straight into the result buffer.
    if (set == 0) {
        // Every row is written: a count short of `rows` is refused below.
        values = types::buffer_pool::take<E>(rows);
        check_numeric_count(enc::decode_integers_into(kind, payload, bound, values.data(), sizeof(E)), nonnull);
    } else {
        // `staged` points into memory held by the lease, so spread has to copy the values out
        // before this block ends.
        ScratchLease lease(ScratchSlot::Values);
        auto* staged = reinterpret_cast<E*>(lease.reserve(bound * sizeof(E)));
        const std::size_t n = enc::decode_integers_into(kind, payload, bound, staged, sizeof(E));
        // This must come before spread, which would silently leave surplus values unread.
        check_numeric_count(n, nonnull);
        spread(values, staged, n, nulls, rows, "adaptive numeric values do not cover the non-NULL rows");
    }
    return ColumnArray(types::FixedArray<D>{std::move(values), std::move(nulls)});
}

// Turns the runtime type into a compile-time one and picks the path for it. The NULL count is
// taken first because `nulls` is moved away inside the callback.
ColumnArray integer_kind(ColumnEncoding kind, ByteView payload, std::uint64_t rows, DataType type, Bitmap&& nulls) {
    const std::uint64_t set = popcount_words(nulls);
    return with_fixed_type(type, [&](auto tag) -> ColumnArray {
        constexpr DataType D = decltype(tag)::value;
        if constexpr (D == DataType::Bool || D == DataType::Float32 || D == DataType::Float64) {
            // Refused once the count is known, as the materialisation orders its checks.
            const std::uint64_t nonnull = set >= rows ? 0 : rows - set;
            const bool runs = kind == ColumnEncoding::Rle || kind == ColumnEncoding::DeltaRle;
            // Sized like the buffers of integer_column, then cut to the decoded count, because
            // materialize_numeric compares the vector's size with the non-NULL rows.
            std::vector<std::int64_t> staged(runs ? rows : nonnull);
            staged.resize(enc::decode_integers_into(kind, payload, staged.size(), staged.data(), 8));
            // For these three types the call ends in an exception: the count mismatch if there is
            // one, otherwise the refusal of the type.
            return materialize_numeric(std::move(staged), rows, type, std::move(nulls));
        } else {
            return integer_column<D>(kind, payload, rows, std::move(nulls), set);
        }
    });
}

// Decodes XOR-coded values as E, directly into the result when no row is NULL, else through the
// scratch and spread. E and `type` must agree: float for Float32, double for Float64, int64 for
// Decimal, as adaptive_kind pairs them.
template <class E>
ColumnArray gorilla_typed(ByteView payload, std::uint64_t rows, DataType type, Bitmap&& nulls) {
    const std::uint64_t nonnull = nonnull_count(rows, nulls);
    const bool any_null = popcount_words(nulls) != 0;
    std::vector<E> values;
    auto check = [&](std::size_t got) {
        if (got != nonnull) {
            throw DbError::storage(fmt::format("gorilla xor value count mismatch: got {}, expected {}", got, nonnull));
        }
    };
    if (!any_null) {
        values = types::buffer_pool::take<E>(rows);
        check(enc::decode_gorilla_into(payload, type, nonnull, values.data()));
    } else {
        ScratchLease lease(ScratchSlot::Values);
        auto* staged = reinterpret_cast<E*>(lease.reserve(nonnull * sizeof(E)));
        const std::size_t n = enc::decode_gorilla_into(payload, type, nonnull, staged);
        check(n);
        spread(values, staged, n, nulls, rows, "gorilla xor values do not cover the non-NULL rows");
    }
    // Each instance compiles only the array its element type can build, hence the `if constexpr`
    // inside a runtime switch. A mismatched pair breaks out and reaches the unreachable call.
    switch (type) {
        case DataType::Float32:
            if constexpr (std::is_same_v<E, float>) return ColumnArray(types::Float32Array{std::move(values), std::move(nulls)});
            break;
        case DataType::Float64:
            if constexpr (std::is_same_v<E, double>) return ColumnArray(types::Float64Array{std::move(values), std::move(nulls)});
            break;
        case DataType::Decimal:
            if constexpr (std::is_same_v<E, std::int64_t>) return ColumnArray(types::DecimalArray{std::move(values), std::move(nulls)});
            break;
        default: break;
    }
    common::unreachable("gorilla column of a type the dispatch refused");
}

}  // namespace

// Takes exactly one value per non-NULL row, so 10 rows with 3 NULLs need 7 values. The count is
// checked before the type, and the integer paths for refused types rely on that order for which
// error is reported.
ColumnArray materialize_numeric(std::vector<std::int64_t> values, std::uint64_t rows, DataType type, Bitmap nulls) {
    const std::uint64_t set = popcount_words(nulls);
    const std::uint64_t nonnull = set >= rows ? 0 : rows - set;
    if (values.size() != nonnull) {
        throw DbError::storage(
            fmt::format("adaptive numeric value count mismatch: got {}, expected {}", values.size(), nonnull));
    }
    const bool any_null = set != 0;
    switch (type) {
        case DataType::Bool:
        case DataType::Float32:
        case DataType::Float64:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            throw DbError::storage(
                fmt::format("adaptive numeric encoding cannot decode {}", types::data_type_sql_name(type)));
        default: break;
    }
    return with_fixed_type(type, [&](auto tag) -> ColumnArray {
        constexpr DataType D = decltype(tag)::value;
        // The callback is compiled for these types too, so it needs a branch for them, although
        // the switch above has already thrown at run time.
        if constexpr (D == DataType::Bool || D == DataType::Float32 || D == DataType::Float64) {
            common::unreachable("non-integer type passed the numeric check");
        } else {
            return place_numeric<D>(std::move(values), rows, std::move(nulls), any_null);
        }
    });
}

namespace {
// Declared ahead because decode_adaptive calls it before its definition; both unnamed namespace
// blocks are the same namespace within this source file.
ColumnArray adaptive_kind(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                          bool keep_dictionary, bool keep_runs);
}  // namespace

ColumnArray decode_adaptive(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                            bool keep_dictionary, bool keep_runs) {
    // Comes first because buffers further down are sized by `rows`.
    check_chunk_rows(rows);
    // The guard runs the callback at most once, so moving `nulls` inside it is sound.
    return guard_chunk_memory(envelope.size(), rows, [&] {
        return adaptive_kind(envelope, rows, column, std::move(nulls), keep_dictionary, keep_runs);
    });
}

namespace {

ColumnArray adaptive_kind(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                          bool keep_dictionary, bool keep_runs) {
    // Five bytes are the minimum, so reading byte 4 and skipping the header both stay in range. An
    // envelope of exactly five bytes yields an empty payload, which is left to the kind's decoder.
    if (envelope.size() <= 4) throw DbError::storage("adaptive column header truncated");
    const ColumnEncoding kind = column_encoding_from_u8(envelope[4]);
    const ByteView payload = envelope.subspan(kEnvelopeHeaderLen);
    // Runs after the kind byte is validated but before the type is checked, so a chunk refused for
    // its type still leaves a trace line, while one with an unknown kind does not.
    if (trace_enabled()) {
        const std::string line = fmt::format("DBGENC col={} enc={} rows={} payload_len={}\n", column.name,
                                             column_encoding_name(kind), rows, payload.size());
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const DataType type = column.data_type;
    // A case either returns, throws, or breaks to the integer decoding after the switch.
    switch (kind) {
        case ColumnEncoding::Plain: unsupported(kind, type);
        case ColumnEncoding::Rle:
            // When the caller accepts runs and the type supports them, the column is built from
            // the runs themselves; otherwise the payload is expanded to one value per non-NULL row
            // below.
            if (keep_runs && types::is_run_length_type(type)) {
                return enc::run_length_column(enc::read_rle_runs(payload), rows, type, std::move(nulls));
            }
            break;
        case ColumnEncoding::Dictionary:
            if (type != DataType::VarChar) unsupported(kind, type);
            return enc::decode_dictionary(payload, rows, nulls, keep_dictionary);
        case ColumnEncoding::Delta:
        case ColumnEncoding::DeltaOfDelta:
        case ColumnEncoding::BitPacked: break;
        case ColumnEncoding::GorillaXor:
            // The template argument has to match the element type of the array that gorilla_typed
            // builds for `type`.
            switch (type) {
                case DataType::Float32: return gorilla_typed<float>(payload, rows, type, std::move(nulls));
                case DataType::Float64: return gorilla_typed<double>(payload, rows, type, std::move(nulls));
                case DataType::Decimal: return gorilla_typed<std::int64_t>(payload, rows, type, std::move(nulls));
                default:
                    throw DbError::storage(
                        fmt::format("gorilla xor encoding cannot decode {}", types::data_type_sql_name(type)));
            }
        case ColumnEncoding::DeltaRle:
            if (keep_runs && types::is_run_length_type(type)) {
                return enc::run_length_column(enc::read_delta_rle_runs(payload), rows, type, std::move(nulls));
            }
            break;
    }
    // The integer kinds, for every type: materialisation refuses the types it cannot hold.
    switch (type) {
        // These types have no integer form, yet the payload is decoded first, so a damaged payload
        // or a wrong count is reported ahead of the type. materialize_numeric then throws in any
        // case.
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector: {
            const std::uint64_t nonnull = nonnull_count(rows, nulls);
            const bool runs = kind == ColumnEncoding::Rle || kind == ColumnEncoding::DeltaRle;
            std::vector<std::int64_t> staged(runs ? rows : nonnull);
            staged.resize(enc::decode_integers_into(kind, payload, staged.size(), staged.data(), 8));
            return materialize_numeric(std::move(staged), rows, type, std::move(nulls));
        }
        default: return integer_kind(kind, payload, rows, type, std::move(nulls));
    }
}

}  // namespace

}  // namespace korvel::storage::codec::column_codec
