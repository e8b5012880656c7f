#include "protocol/result.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/large_buffer.h"
#include "protocol/wire_bytes.h"
#include "types/bitmap.h"

namespace korvel::protocol::result {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// What a row of a variable-width column is expected to take: its flag, its length and a few bytes.
constexpr std::uint64_t kVarRowEstimate = 13;

// One flag byte per row of the batch, 1 where the bitmap marks NULL. Rows the bitmap does not cover are
// not NULL, and they still get their byte, so the flags of later batches stay on their own rows.
void append_null_flags(std::vector<std::uint8_t>& out, const types::Bitmap& nulls, std::size_t rows) {
    const std::size_t at = out.size();
    out.resize(at + rows);
    std::uint8_t* flags = out.data() + at;
    const auto& words = nulls.words();
    const std::size_t covered = std::min({rows, nulls.len(), words.size() * 64});
    for (std::size_t w = 0; w * 64 < covered; ++w) {
        std::uint64_t word = words[w];
        while (word != 0) {
            const std::size_t row = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            if (row >= covered) break;
            flags[row] = 1;
            word &= word - 1;
        }
    }
}

// Fills a length placeholder written at `at` with the bytes appended after it.
void close_section(std::vector<std::uint8_t>& out, std::size_t at) {
    const std::uint64_t len = out.size() - at - 4;
    if (len > kMaxU32) {
        throw DbError::protocol(fmt::format("binary result section of {} bytes exceeds max {}", len, kMaxU32));
    }
    wire::store_u32(out.data() + at, static_cast<std::uint32_t>(len));
}

}  // namespace

std::vector<std::uint8_t> encode_batches(std::span<const types::ColumnDef> columns,
                                         std::span<const types::RecordBatch> batches, std::size_t reserve_extra) {
    std::uint64_t rows = 0;
    for (const auto& batch : batches) {
        if (batch.columns().size() != columns.size()) {
            throw InternalFault(fmt::format("result batch of {} columns for a schema of {}", batch.columns().size(),
                                            columns.size()));
        }
        rows += batch.num_rows();
    }
    if (rows > kMaxU32) throw DbError::protocol(fmt::format("binary result of {} rows exceeds max {}", rows, kMaxU32));
    if (columns.size() > kMaxU32) {
        throw DbError::protocol(fmt::format("binary result of {} columns exceeds max {}", columns.size(), kMaxU32));
    }

    // Sized once: fixed-width columns exactly, the others by a per-row estimate.
    std::uint64_t estimate = 8 + reserve_extra;
    for (const auto& col : columns) {
        const std::uint64_t width = types::data_type_fixed_width(col.data_type);
        estimate += 7 + col.name.size() + 8 + rows * (width != 0 ? 1 + width : kVarRowEstimate);
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(estimate));
    // A large result would otherwise fault once per 4 KiB page as it is written.
    platform::advise_huge_pages(out.data(), out.capacity());

    wire::put_u32(out, static_cast<std::uint32_t>(columns.size()));
    for (const auto& col : columns) {
        wire::put_string(out, col.name);
        out.push_back(types::data_type_tag(col.data_type));
        out.push_back(static_cast<std::uint8_t>(col.scale));
        out.push_back(static_cast<std::uint8_t>(col.precision));
    }
    wire::put_u32(out, static_cast<std::uint32_t>(rows));

    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::size_t at = out.size();
        wire::put_u32(out, 0);
        for (const auto& batch : batches) append_null_flags(out, batch.columns()[i].null_bitmap(), batch.num_rows());
        close_section(out, at);
        at = out.size();
        wire::put_u32(out, 0);
        for (const auto& batch : batches) batch.columns()[i].write_raw_values(out);
        close_section(out, at);
    }
    return out;
}

}  // namespace korvel::protocol::result
