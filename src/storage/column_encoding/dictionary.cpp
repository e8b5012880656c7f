/*
 * Encodes a varchar range as its distinct values plus one 32-bit code per non-NULL row, and
 * decodes such a payload again. The payload is an entry count, the entries each with a length, a
 * code count, then the codes. NULL rows have no code, so decoding needs the row count and NULL
 * bitmap from outside and checks the code count against them. The decoder either keeps codes and
 * dictionary apart or copies the text out row by row.
 */
#include "storage/column_encoding/dictionary.h"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/block_format.h"
#include "storage/codec/utf8_repair.h"
#include "types/column_views.h"

namespace korvel::storage::column_encoding {

using codec::load_u32;
using codec::unexpected_eof;

namespace {

// The entry count is stored as a u32, and this is the largest it can hold.
constexpr std::uint64_t kMaxEntries = 4294967295ull;

// The view points into the column's bytes and is valid only while they stay in place.
std::string_view view_of(const types::VarData& d, std::uint64_t i) {
    const std::uint32_t b = d.offsets[i], e = d.offsets[i + 1];
    return {reinterpret_cast<const char*>(d.bytes.data()) + b, static_cast<std::size_t>(e - b)};
}

// Appends one value to a VarData unchecked (the entries' UTF-8 is checked once, when all are in); the
// VarData's u32 offsets bound the total.
void push_text(types::VarData& out, std::span<const std::uint8_t> value) {
    out.bytes.insert(out.bytes.end(), value.begin(), value.end());
    if (out.bytes.size() > types::kVarDataMaxBytes) {
        throw DbError::storage("variable-width chunk exceeds 4294967295 bytes");
    }
    // Only end offsets are pushed, so a fresh VarData must already hold the leading 0. The size
    // test comes first because the cast would otherwise wrap.
    out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
}

}  // namespace

std::optional<DictionaryCandidate> encode_dictionary(const types::VarCharArray& column, std::uint64_t start,
                                                     std::uint64_t count) {
    const auto& nulls = column.nulls;
    std::uint64_t m = 0;
    for (std::uint64_t r = start; r < start + count; ++r) m += nulls.is_set(r) ? 0 : 1;
    // The thresholds are known before the walk: at least 128 codes and fewer than m / 2 entries.
    if (m < 128) return std::nullopt;
    // With m = 128 the limit is 64, and the 64th distinct value gives up, so at most 63 entries
    // survive. The other bound keeps the entry count within a u32.
    const std::uint64_t max_entries = std::min<std::uint64_t>(m / 2, kMaxEntries + 1);

    // Keys are views into the column, so no text is copied until the payload is built.
    std::unordered_map<std::string_view, std::uint32_t> index;
    index.reserve(64);
    std::vector<std::string_view> entries;
    std::vector<std::uint32_t> codes;
    codes.reserve(m);
    std::uint64_t plain_size = 0, entry_bytes = 0;
    for (std::uint64_t r = start; r < start + count; ++r) {
        if (nulls.is_set(r)) continue;
        const std::string_view v = view_of(column.data, r);
        // A new value takes the next free code, in order of first appearance: "a", "b", "a" gives
        // codes 0, 1, 0.
        auto [it, inserted] = index.try_emplace(v, static_cast<std::uint32_t>(entries.size()));
        if (inserted) {
            if (entries.size() + 1 >= max_entries) return std::nullopt;
            entries.push_back(v);
            entry_bytes += 4 + v.size();
        }
        codes.push_back(it->second);
        plain_size += 4 + v.size();
    }

    DictionaryCandidate c;
    c.plain_size = plain_size;
    // This is the exact final size. For 128 values drawn from two 3-byte texts it is 4 + 14 + 4 +
    // 512 = 534 bytes, against a plain_size of 896.
    c.payload.reserve(4 + entry_bytes + 4 + 4 * codes.size());
    codec::append_u32(c.payload, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        codec::append_u32(c.payload, static_cast<std::uint32_t>(e.size()));
        codec::append_raw(c.payload, e.data(), e.size());
    }
    codec::append_u32(c.payload, static_cast<std::uint32_t>(codes.size()));
    // Codes are copied as they lie in memory, while decode_dictionary reads them with load_u32, so
    // both must agree on byte order.
    codec::append_raw(c.payload, codes.data(), codes.size() * 4);
    return c;
}

types::ColumnArray decode_dictionary(std::span<const std::uint8_t> payload, std::uint64_t rows,
                                     const types::Bitmap& nulls, bool keep_dictionary) {
    const std::size_t len = payload.size();
    if (len < 4) throw unexpected_eof();
    const std::uint8_t* base = payload.data();
    const std::uint32_t n = load_u32(base);
    // Each entry needs at least its 4-byte length, so this rejects absurd counts before the
    // reserve. The bound is coarse; the checks inside the loop catch the rest. The product is
    // 64-bit so that it cannot wrap.
    if (4 * static_cast<std::uint64_t>(n) > len + 4) {
        throw DbError::storage("dictionary varchar decode: dictionary count exceeds payload");
    }
    types::VarData dict;
    dict.offsets.reserve(static_cast<std::size_t>(n) + 1);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < n; ++i) {
        // pos never exceeds len, so the unsigned subtraction cannot wrap; each check has to come
        // before pos advances.
        if (len - pos < 4) throw unexpected_eof();
        const std::uint32_t l = load_u32(base + pos);
        pos += 4;
        if (l > len - pos) throw DbError::storage("dictionary varchar decode: truncated entry");
        push_text(dict, payload.subspan(pos, l));
        pos += l;
    }
    // Runs before any entry length is used below, so the size total and the copies both see the
    // repaired text.
    codec::repair_utf8_values(dict);
    if (len - pos < 4) throw unexpected_eof();
    const std::uint32_t m = load_u32(base + pos);
    pos += 4;
    const std::uint64_t expected = codec::nonnull_count(rows, nulls);
    if (m != expected) {
        throw DbError::storage(
            fmt::format("adaptive varchar value count mismatch: got {}, expected {}", m, expected));
    }
    const std::uint8_t* codes = base + pos;
    const std::size_t code_bytes = len - pos;

    if (keep_dictionary) {
        if (4 * static_cast<std::uint64_t>(m) > code_bytes) {
            throw DbError::storage("dictionary varchar decode: truncated index");
        }
        // All codes are checked here because this path hands them on without looking up their
        // entries.
        for (std::uint32_t k = 0; k < m; ++k) {
            if (load_u32(codes + 4 * k) >= n) throw DbError::storage("dictionary index out of bounds");
        }
        // NULL rows keep code 0, even when the dictionary is empty, so a reader must consult the
        // NULL bitmap before the code.
        std::vector<std::uint32_t> row_codes(rows, 0);
        std::uint32_t k = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (nulls.is_set(r)) continue;
            if (k >= m) throw DbError::storage("dictionary codes do not cover the non-NULL rows");
            row_codes[r] = load_u32(codes + 4 * k++);
        }
        types::DictionaryVarChar d;
        d.codes = std::move(row_codes);
        d.dictionary = std::move(dict);
        d.nulls = nulls;
        return types::ColumnArray(std::move(d));
    }

    types::VarCharArray out;
    out.data.offsets.reserve(rows + 1);
    std::uint64_t total = 0;
    // This pass only sizes the output. Missing or out-of-range codes are skipped here and raise
    // their error in the row loop below.
    const std::uint64_t have = std::min<std::uint64_t>(m, code_bytes / 4);
    for (std::uint64_t k = 0; k < have; ++k) {
        const std::uint32_t c = load_u32(codes + 4 * k);
        if (c < n) total += dict.offsets[c + 1] - dict.offsets[c];
    }
    // A small payload can expand enormously: one 1 MiB entry used by 4096 rows is 4294967296
    // bytes, one past the limit. Testing the sum first avoids the allocation and keeps the u32
    // offsets below from wrapping.
    if (total > types::kVarDataMaxBytes) throw DbError::storage("variable-width chunk exceeds 4294967295 bytes");
    out.data.bytes.reserve(total);
    std::size_t cp = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (!nulls.is_set(r)) {
            if (code_bytes - cp < 4) throw DbError::storage("dictionary varchar decode: truncated index");
            const std::uint32_t c = load_u32(codes + cp);
            cp += 4;
            if (c >= n) throw DbError::storage(fmt::format("dictionary index {} out of bounds", c));
            out.data.bytes.insert(out.data.bytes.end(), dict.bytes.begin() + dict.offsets[c],
                                  dict.bytes.begin() + dict.offsets[c + 1]);
        }
        // Runs for NULL rows too, repeating the previous end: "ab", NULL, "c" gives offsets 0, 2,
        // 2, 3.
        out.data.offsets.push_back(static_cast<std::uint32_t>(out.data.bytes.size()));
    }
    out.nulls = nulls;
    return types::ColumnArray(std::move(out));
}

}  // namespace korvel::storage::column_encoding
