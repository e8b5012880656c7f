/*
 * Turns row ranges of column arrays into compressed, checksummed chunks with their statistics, and
 * gathers finished chunks into row group metadata. The row group entry points funnel into one
 * function that checks the column counts and then runs two tasks per chunk on the execution pool,
 * one for the bytes and one for the statistics. Results land in slots sized beforehand, so the
 * tasks need no lock. Encoding failures are kept per group, and a caller must look at a group's
 * error before using its chunks. Building the metadata comes last, since it moves the statistics
 * out of the chunks.
 */
#include "storage/segment_writer/row_group.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/error.h"
#include "common/exec_pool.h"
#include "storage/codec/crc32.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/plain.h"
#include "storage/segment/stats.h"
#include "types/array/analytics/aggregate.h"
#include "types/value_order.h"

namespace korvel::storage::segment_manager::active_writer {

using types::DataType;
using types::ScalarValue;

// UInt64, Bool, the floats and the variable-length types fall to the default, and their chunks
// keep a sum of 0.
bool is_summed_type(DataType t) {
    switch (t) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            return true;
        default:
            return false;
    }
}

namespace {

// Moves the bounds out of `s`, so a caller that still needs their values must read them first.
// Unless both bounds are present, as in a range without values, both become nulls of `null_type`.
// The row count is the caller's `count`, nulls included.
segment::ColumnStats stats_from(segment::ColumnChunkStats& s, DataType null_type, std::uint64_t count) {
    segment::ColumnStats out;
    if (s.min && s.max) {
        out.min = std::move(*s.min);
        out.max = std::move(*s.max);
    } else {
        out.min = ScalarValue::null(null_type);
        out.max = ScalarValue::null(null_type);
    }
    out.null_count = s.null_count;
    out.row_count = count;
    return out;
}

// The shared compression error names its direction; stored chunks report the plain library text.
std::vector<std::uint8_t> compress_chunk(std::span<const std::uint8_t> plain, std::uint32_t level) {
    try {
        return codec::zstd_compress(plain, static_cast<int>(level));
    } catch (const DbError& e) {
        constexpr std::string_view kPrefix = "zstd compress error: ";
        std::string_view m = e.message();
        // Both the kind and the prefix must match; any other error goes on unchanged through the
        // bare rethrow below.
        if (e.kind() == ErrorKind::Storage && m.starts_with(kPrefix)) {
            throw DbError::storage("zstd error: " + std::string(m.substr(kPrefix.size())));
        }
        throw;
    }
}

// The shared pass keys floats by bit pattern; the active segment's value set holds one zero.
void fold_signed_zeros(std::vector<ScalarValue>& set) {
    if (set.empty()) return;
    // The set holds values of one type, so its first element decides for all.
    const DataType t = set.front().data_type();
    if (t != DataType::Float32 && t != DataType::Float64) return;
    auto value = [t](const ScalarValue& v) { return t == DataType::Float32 ? double{v.as_f32()} : v.as_f64(); };
    bool positive = false, negative = false;
    for (const ScalarValue& v : set) {
        // A comparison with zero is false for NaN, so NaNs are left alone whatever their sign bit.
        const double d = value(v);
        if (d == 0.0) (std::signbit(d) ? negative : positive) = true;
    }
    if (!negative) return;
    // The zero test is needed beside the sign test, or -1.5 would be erased too. {-0.0, 1.5}
    // becomes {1.5, 0.0} and {-0.0, 0.0, 1.5} becomes {0.0, 1.5}; the zero may be added at the
    // end, so sorting has to come afterwards.
    std::erase_if(set, [&](const ScalarValue& v) { return value(v) == 0.0 && std::signbit(value(v)); });
    if (!positive) set.push_back(t == DataType::Float32 ? ScalarValue::float32(0.0f) : ScalarValue::float64(0.0));
}

template <DataType D>
std::int64_t wrapping_sum(const types::FixedArray<D>& a, std::uint64_t first, std::uint64_t count) {
    // Clamped to the array, so a range that runs past its end sums just the rows that exist.
    const std::uint64_t end = std::min<std::uint64_t>(first + count, a.values.size());
    const bool may_null = a.nulls.any_set();
    // Unsigned, because signed overflow would be undefined while this wraps modulo 2^64. Negative
    // values still add up: -1 is widened to 2^64 - 1, and adding 3 gives 2.
    std::uint64_t sum = 0;
    for (std::uint64_t r = first; r < end; ++r) {
        if (may_null && a.nulls.is_set(r)) continue;
        sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(a.values[r]));
    }
    return static_cast<std::int64_t>(sum);
}

// The shared statistics pass sums only integers and DECIMAL; the active segment also keeps the temporal sums.
std::int64_t temporal_sum(const types::ColumnArray& column, std::uint64_t first, std::uint64_t count) {
    if (const auto* a = column.get_if<types::DateArray>()) return wrapping_sum(*a, first, count);
    if (const auto* a = column.get_if<types::TimeArray>()) return wrapping_sum(*a, first, count);
    if (const auto* a = column.get_if<types::TimestampArray>()) return wrapping_sum(*a, first, count);
    if (const auto* a = column.get_if<types::IntervalArray>()) return wrapping_sum(*a, first, count);
    // Other forms (run-length, gathered views) decode through the analytics sum.
    return types::analytics::sum_int_range(column, first, count).value_or(0);
}

}  // namespace

// Gives the bounds and counts alone; the value set and the sum of the shared pass are dropped.
segment::ColumnStats compute_column_stats(const types::ColumnArray& column, std::uint64_t first,
                                          std::uint64_t count) {
    segment::ColumnChunkStats s = segment::writer::compute_column_chunk_stats(column, first, count, false);
    return stats_from(s, column.data_type(), count);
}

namespace {

// Ascending in the value order. A set holds distinct values of one type, so for the plain types a direct
// comparison of the payloads gives the same sequence; the rest (vectors) go through the whole order.
void sort_value_set(std::vector<ScalarValue>& set) {
    namespace vo = types::value_order;
    if (set.size() < 2) return;
    const DataType t = set.front().data_type();
    switch (t) {
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            // Compared as unsigned: read as signed, UInt64 values from 2^63 up would sort before
            // 0.
            std::sort(set.begin(), set.end(),
                      [](const ScalarValue& a, const ScalarValue& b) { return a.as_u64() < b.as_u64(); });
            return;
        case DataType::Bool:
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            std::sort(set.begin(), set.end(),
                      [](const ScalarValue& a, const ScalarValue& b) { return a.as_i64() < b.as_i64(); });
            return;
        case DataType::Float32:
        case DataType::Float64:
            // Stable: NaNs of several payloads are one place in the order and keep their first-seen order.
            std::stable_sort(set.begin(), set.end(), [](const ScalarValue& a, const ScalarValue& b) {
                return vo::float_total_order(a.as_f64(), b.as_f64()) < 0;
            });
            return;
        case DataType::VarChar:
            std::sort(set.begin(), set.end(), [](const ScalarValue& a, const ScalarValue& b) {
                return vo::bytes_order(a.as_string(), b.as_string()) < 0;
            });
            return;
        case DataType::Blob:
            std::sort(set.begin(), set.end(), [](const ScalarValue& a, const ScalarValue& b) {
                return vo::bytes_order(a.as_bytes(), b.as_bytes()) < 0;
            });
            return;
        case DataType::Vector:
            break;
    }
    // Reached by vectors, and also by a type added to the enum without a case above.
    std::stable_sort(set.begin(), set.end(),
                     [](const ScalarValue& a, const ScalarValue& b) { return vo::total_order(a, b) < 0; });
}

// Writes `plain_len`, `stored` and `crc` and nothing else. It may run at the same time as
// `encode_chunk_stats` on the same chunk, so the two must not come to share a field.
void encode_chunk_bytes(EncodedColumnChunk& out, const types::ColumnArray& column, std::uint64_t first,
                        std::uint64_t count, std::uint32_t level) {
    std::vector<std::uint8_t> plain = column_encoding::encode_plain(column, first, count);
    out.plain_len = plain.size();
    out.stored = compress_chunk(plain, level);
    // Taken over the compressed bytes, so a reader can check a chunk before decompressing it.
    out.crc = codec::crc32(out.stored);
}

void encode_chunk_stats(EncodedColumnChunk& out, const types::ColumnArray& column, std::uint64_t first,
                        std::uint64_t count, DataType declared) {
    segment::ColumnChunkStats s = segment::writer::compute_column_chunk_stats(column, first, count, false);
    if (s.value_set) {
        // Folding goes first, as it may append a zero out of order.
        fold_signed_zeros(*s.value_set);
        sort_value_set(*s.value_set);
    }
    out.value_set = std::move(s.value_set);
    // Read before `stats_from` moves the bounds away. A range without values has none, which below
    // leaves the sum at 0 without another pass over the rows.
    const bool any_value = s.min.has_value();
    out.stats = stats_from(s, column.data_type(), count);
    // The sum follows the declared type: a temporal column keeps one too, an unsigned 64-bit one never.
    out.sum = 0;
    if (is_summed_type(declared) && any_value) {
        // The shared pass already has the sum for types with a column sum; the temporal ones cost
        // a second walk over the range.
        out.sum = segment::segment_stats::has_column_sum(declared) ? s.sum : temporal_sum(column, first, count);
    }
}

}  // namespace

// Does both halves one after the other on the caller's thread, and a failure is thrown directly
// instead of being stored.
EncodedColumnChunk encode_column_chunk(const types::ColumnArray& column, std::uint64_t first, std::uint64_t count,
                                       std::uint32_t level, DataType declared) {
    EncodedColumnChunk out;
    encode_chunk_bytes(out, column, first, count, level);
    encode_chunk_stats(out, column, first, count, declared);
    return out;
}

std::vector<EncodedColumnChunk> encode_row_group(std::span<const types::ColumnArray> columns,
                                                 const std::vector<types::ColumnDef>& schema, std::uint64_t first,
                                                 std::uint64_t count, std::uint32_t level) {
    if (columns.size() != schema.size()) {
        throw DbError::internal("active segment append column count mismatch: " + std::to_string(columns.size()) +
                                " != " + std::to_string(schema.size()));
    }
    std::vector<EncodedRowGroup> one = encode_row_groups(columns, schema, first, count, 1, level);
    // With a single group there is nothing to keep apart, so its stored error is thrown again as
    // the original exception.
    if (one.front().error) std::rethrow_exception(one.front().error);
    return std::move(one.front().chunks);
}

std::vector<EncodedRowGroup> encode_row_groups(std::span<const types::ColumnArray> columns,
                                               const std::vector<types::ColumnDef>& schema, std::uint64_t first,
                                               std::uint64_t rows_per_group, std::uint64_t groups,
                                               std::uint32_t level) {
    std::vector<GroupSource> sources(groups);
    // The groups are adjacent and equally long: `first` 100 with 50 rows per group and 3 groups
    // starts them at 100, 150 and 200. A shorter last group needs a list of its own for
    // `encode_group_list`.
    for (std::uint64_t g = 0; g < groups; ++g) sources[g] = {columns, first + g * rows_per_group, rows_per_group};
    return encode_group_list(sources, schema, level);
}

std::vector<EncodedRowGroup> encode_group_list(std::span<const GroupSource> groups,
                                               const std::vector<types::ColumnDef>& schema, std::uint32_t level) {
    const std::size_t cols = schema.size();
    // All groups are checked before any work starts, so a mismatch fails the whole call, unlike an
    // encoding error, which stays with its group.
    for (const GroupSource& g : groups) {
        if (g.columns.size() != cols) {
            throw DbError::internal("active segment append column count mismatch: " +
                                    std::to_string(g.columns.size()) + " != " + std::to_string(cols));
        }
    }
    std::vector<EncodedRowGroup> out(groups.size());
    // Sized up front so that tasks write into fixed slots and no vector grows while they run.
    for (EncodedRowGroup& g : out) g.chunks.resize(cols);
    // Compression and statistics of a chunk are two tasks, so one group keeps twice as many cores busy;
    // they fill disjoint fields of the chunk.
    const std::size_t per_group = 2 * cols;
    std::vector<std::exception_ptr> errors(groups.size() * per_group);
    common::exec_pool::run(errors.size(), [&](std::size_t t) {
        // With 3 columns a group has 6 tasks: task 9 is group 1, column (9 % 6) / 2 = 1, and being
        // odd it computes the statistics.
        const std::size_t g = t / per_group, c = (t % per_group) / 2;
        const GroupSource& src = groups[g];
        try {
            if (t % 2 == 0) {
                encode_chunk_bytes(out[g].chunks[c], src.columns[c], src.first, src.rows, level);
            } else {
                encode_chunk_stats(out[g].chunks[c], src.columns[c], src.first, src.rows, schema[c].data_type);
            }
        } catch (...) {
            // Kept in the task's own slot, so one failure neither leaves the task nor discards the
            // other groups' results.
            errors[t] = std::current_exception();
        }
    });
    for (std::size_t t = 0; t < errors.size(); ++t) {
        // Walked in task order, so the error reported for a group is that of its lowest task,
        // whichever failed first in time.
        if (errors[t] && !out[t / per_group].error) out[t / per_group].error = errors[t];
    }
    return out;
}

// Expects the chunks in schema order, since the lists built here are matched by position.
// Statistics and value sets are moved out, while the `stored` bytes stay in the chunks.
segment::RowGroupMeta row_group_meta(std::vector<EncodedColumnChunk>& chunks, std::uint64_t start_offset,
                                     std::uint64_t rows) {
    segment::RowGroupMeta g;
    g.offset = start_offset;
    g.row_count = rows;
    const std::size_t n = chunks.size();
    g.chunk_lens.reserve(n);
    g.uncompressed_lens.reserve(n);
    g.stats.reserve(n);
    // No bloom filters are built here, but the list still gets one empty entry per column to stay
    // aligned with the others.
    g.blooms.assign(n, std::nullopt);
    g.value_sets.reserve(n);
    g.sums.reserve(n);
    g.crcs.reserve(n);
    for (EncodedColumnChunk& c : chunks) {
        g.chunk_lens.push_back(c.stored.size());
        // Chunk lengths of 100 and 60 bytes give a `byte_len` of 160.
        g.byte_len += c.stored.size();
        g.uncompressed_lens.push_back(c.plain_len);
        g.stats.push_back(std::move(c.stats));
        g.value_sets.push_back(std::move(c.value_set));
        // The cast keeps the bit pattern: a sum of -1 is stored as 2^64 - 1 and reads back as -1
        // when cast to signed.
        g.sums.push_back(static_cast<std::uint64_t>(c.sum));
        g.crcs.push_back(c.crc);
    }
    g.compressed_lens = g.chunk_lens;
    return g;
}

}  // namespace korvel::storage::segment_manager::active_writer
