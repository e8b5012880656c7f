// Decoding of adaptive envelopes by kind, and the numeric materialisation of integer payloads.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/type_dispatch.h"
#include "storage/column_encoding/dictionary.h"
#include "storage/column_encoding/gorilla.h"
#include "storage/column_encoding/integer.h"

namespace korvel::storage::codec::column_codec {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;
namespace enc = column_encoding;

namespace {

// KORVEL_ENC_TRACE is read once: the trace is a diagnostic switch for a whole process run.
bool trace_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("KORVEL_ENC_TRACE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

[[noreturn]] void unsupported(ColumnEncoding kind, DataType t) {
    throw DbError::storage(fmt::format("unsupported adaptive column encoding {} for {}", column_encoding_name(kind),
                                       types::data_type_sql_name(t)));
}

template <DataType D>
ColumnArray place_numeric(std::vector<std::int64_t>&& values, std::uint64_t rows, Bitmap&& nulls, bool any_null) {
    using E = types::element_t<D>;
    if constexpr (std::is_same_v<E, std::int64_t>) {
        if (!any_null) return ColumnArray(types::FixedArray<D>{std::move(values), std::move(nulls)});
    }
    std::vector<E> out;
    if (!any_null) {
        out.resize(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<E>(values[i]);
    } else {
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

}  // namespace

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
        if constexpr (D == DataType::Bool || D == DataType::Float32 || D == DataType::Float64) {
            common::unreachable("non-integer type passed the numeric check");
        } else {
            return place_numeric<D>(std::move(values), rows, std::move(nulls), any_null);
        }
    });
}

namespace {
ColumnArray adaptive_kind(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                          bool keep_dictionary, bool keep_runs);
}  // namespace

ColumnArray decode_adaptive(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                            bool keep_dictionary, bool keep_runs) {
    check_chunk_rows(rows);
    return guard_chunk_memory(envelope.size(), rows, [&] {
        return adaptive_kind(envelope, rows, column, std::move(nulls), keep_dictionary, keep_runs);
    });
}

namespace {

ColumnArray adaptive_kind(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column, Bitmap nulls,
                          bool keep_dictionary, bool keep_runs) {
    if (envelope.size() <= 4) throw DbError::storage("adaptive column header truncated");
    const ColumnEncoding kind = column_encoding_from_u8(envelope[4]);
    const ByteView payload = envelope.subspan(kEnvelopeHeaderLen);
    if (trace_enabled()) {
        const std::string line = fmt::format("DBGENC col={} enc={} rows={} payload_len={}\n", column.name,
                                             column_encoding_name(kind), rows, payload.size());
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const DataType type = column.data_type;
    const std::uint64_t nonnull = nonnull_count(rows, nulls);
    switch (kind) {
        case ColumnEncoding::Plain: unsupported(kind, type);
        case ColumnEncoding::Rle:
            if (keep_runs && types::is_run_length_type(type)) {
                return enc::run_length_column(enc::read_rle_runs(payload), rows, type, std::move(nulls));
            }
            return materialize_numeric(enc::expand_rle(payload, rows), rows, type, std::move(nulls));
        case ColumnEncoding::Dictionary:
            if (type != DataType::VarChar) unsupported(kind, type);
            return enc::decode_dictionary(payload, rows, nulls, keep_dictionary);
        case ColumnEncoding::Delta:
            return materialize_numeric(enc::decode_delta(payload, nonnull), rows, type, std::move(nulls));
        case ColumnEncoding::DeltaOfDelta:
            return materialize_numeric(enc::decode_delta_of_delta(payload, nonnull), rows, type, std::move(nulls));
        case ColumnEncoding::BitPacked:
            return materialize_numeric(enc::decode_bitpacked(payload, nonnull), rows, type, std::move(nulls));
        case ColumnEncoding::GorillaXor: {
            if (type != DataType::Float32 && type != DataType::Float64 && type != DataType::Decimal) {
                throw DbError::storage(
                    fmt::format("gorilla xor encoding cannot decode {}", types::data_type_sql_name(type)));
            }
            const unsigned width = type == DataType::Float32 ? 32 : 64;
            return enc::materialize_gorilla(enc::decode_gorilla_bits(payload, width, nonnull), rows, type,
                                            std::move(nulls));
        }
        case ColumnEncoding::DeltaRle:
            if (keep_runs && types::is_run_length_type(type)) {
                return enc::run_length_column(enc::read_delta_rle_runs(payload), rows, type, std::move(nulls));
            }
            return materialize_numeric(enc::expand_delta_rle(payload, rows), rows, type, std::move(nulls));
    }
    common::unreachable("column encoding byte out of range");
}

}  // namespace

}  // namespace korvel::storage::codec::column_codec
