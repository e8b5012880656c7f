/*
 * Writes a record batch in the bulk byte layout and reads that layout back as views into the
 * payload, which must outlive them. The layout is a name, a row count and a column count, then for
 * each column its name, type, scale, precision, row count, bitmap size, values and null words.
 * `encode` reserves by estimate and calls `append`, which can also extend a caller's buffer.
 * `parse` runs `walk` twice over the same bytes, first to check and then to record, so the bytes
 * must not change in between.
 */
#include "protocol/bulk_batch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/large_buffer.h"
#include "protocol/wire_bytes.h"
#include "types/bitmap.h"
#include "types/column_array.h"

namespace korvel::protocol::bulk_batch {

namespace {

using storage::bulk_payload::BulkColumn;
using storage::bulk_payload::BulkPayload;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// A name's length is stored in two bytes.
constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();

// ---- the writer

void put_name(std::vector<std::uint8_t>& out, std::string_view name, std::string_view what) {
    if (name.size() > kMaxName) {
        throw DbError::protocol(
            fmt::format("{} of {} bytes exceeds the bulk name limit of {}", what, name.size(), kMaxName));
    }
    const std::uint16_t len = static_cast<std::uint16_t>(name.size());
    // Low byte first: a name of 300 bytes starts with 0x2C, 0x01.
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.insert(out.end(), name.begin(), name.end());
}

// A negative value is as far outside a byte as one above 255: refused the same way rather than wrapped.
std::uint8_t meta_byte(std::string_view column, std::string_view what, std::int32_t value) {
    if (value < 0 || value > 255) {
        throw DbError::protocol(
            fmt::format("column '{}' {} {} exceeds u8 bulk metadata range", column, what, value));
    }
    return static_cast<std::uint8_t>(value);
}

// The words that cover `rows`, bits past the last row cleared; none when no row is NULL. A bitmap shorter
// than its column leaves the uncovered rows not NULL, so its missing words are zero.
std::vector<std::uint64_t> null_words(const types::Bitmap& nulls, std::size_t rows) {
    // 100 rows need 2 words. `covered` is the part of them that the bitmap really has, by its
    // stored words and by its own length.
    const std::size_t count = (rows + 63) / 64;
    const auto& words = nulls.words();
    const std::size_t covered = std::min({count, words.size(), (nulls.len() + 63) / 64});
    bool any = false;
    // Looking before allocating spares a column without NULLs the copy.
    for (std::size_t w = 0; w < covered && !any; ++w) any = words[w] != 0;
    if (!any) return {};
    std::vector<std::uint64_t> out(count, 0);
    std::copy_n(words.begin(), covered, out.begin());
    const std::size_t limit = std::min(rows, nulls.len());
    // With a limit of 100, word 1 keeps its low 36 bits and bits 36 to 63 are cleared. A limit
    // that is a multiple of 64 has no partial word to mask.
    if (limit % 64 != 0) out[limit / 64] &= (std::uint64_t{1} << (limit % 64)) - 1;
    for (std::size_t w = (limit + 63) / 64; w < count; ++w) out[w] = 0;
    // The bits seen at first may all have lain past the last row; such a column also counts as
    // having no NULL.
    if (std::all_of(out.begin(), out.end(), [](std::uint64_t w) { return w == 0; })) return {};
    return out;
}

// The raw values give each VECTOR row its element count; the bulk form, as every BULK_INSERT reader
// takes it, prefixes the row's byte length. Rewritten in place over the rows just written.
void vector_byte_lengths(std::vector<std::uint8_t>& out, std::size_t at, std::size_t rows,
                         std::string_view column) {
    for (std::size_t row = 0; row < rows; ++row) {
        // `at` only moves over bytes already checked, so the subtraction cannot wrap.
        if (out.size() - at < 4)
            throw InternalFault(fmt::format("column '{}' vector row {} is cut", column, row));
        const std::uint64_t elements = wire::load_u32(out.data() + at);
        // Four bytes an element, multiplied in 64 bits: 1,073,741,824 elements would make 2^32
        // bytes, one more than the prefix can hold. For 3 elements the prefix 3 becomes 12 and
        // `at` moves on by 16.
        const std::uint64_t bytes = 4 * elements;
        if (bytes > kMaxU32) {
            throw DbError::protocol(fmt::format(
                "column '{}' vector of {} elements exceeds the bulk value limit", column, elements));
        }
        if (out.size() - at - 4 < bytes) {
            throw InternalFault(fmt::format("column '{}' vector row {} is cut", column, row));
        }
        wire::store_u32(out.data() + at, static_cast<std::uint32_t>(bytes));
        at += 4 + bytes;
    }
}

// ---- the reader

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    std::size_t pos() const { return pos_; }
    // Cannot wrap while `pos_` stays within the payload. `skip` checks nothing, so callers compare
    // with `left` first.
    std::size_t left() const { return p_.size() - pos_; }
    // Lets `read_str` move this reader's position itself.
    std::size_t& pos_ref() { return pos_; }
    void skip(std::size_t n) { pos_ += n; }

    std::uint8_t u8() {
        if (left() < 1) throw DbError::protocol("payload truncated reading u8");
        return p_[pos_++];
    }
    std::uint16_t u16() {
        if (left() < 2) throw DbError::protocol("payload truncated reading u16");
        std::uint16_t v;
        // Fields follow names of arbitrary length and may be unaligned, hence the copy rather than
        // a cast.
        std::memcpy(&v, p_.data() + pos_, 2);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        if (left() < 4) throw DbError::protocol("payload truncated reading u32");
        std::uint32_t v;
        std::memcpy(&v, p_.data() + pos_, 4);
        pos_ += 4;
        return v;
    }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

// Values of these types each carry a 4-byte length in front; the others are packed at a fixed
// width.
bool is_variable(types::DataType t) {
    return t == types::DataType::VarChar || t == types::DataType::Blob || t == types::DataType::Vector;
}

// A name of `length` bytes at `pos`, which must be valid UTF-8; advances `pos`.
std::string_view read_str(std::span<const std::uint8_t> payload, std::size_t& pos, std::size_t length) {
    // Written as a subtraction because `pos + length` could wrap.
    if (pos > payload.size() || length > payload.size() - pos) {
        throw DbError::protocol("payload truncated reading string");
    }
    const auto bytes = payload.subspan(pos, length);
    if (auto err = base::validate_utf8(bytes)) {
        throw DbError::protocol(fmt::format("invalid utf8 in bulk payload: {}", err->message()));
    }
    pos += length;
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One pass over the whole payload that checks every field and, with `out`, records the views. Without `out`
// nothing is stored, so a count that the bytes cannot back costs no memory before it fails.
void walk(std::span<const std::uint8_t> payload, BulkPayload* out) {
    const std::size_t len = payload.size();
    // The shortest payload has 10 bytes: a zero name length (2), the row count (4) and the column
    // count (4).
    if (len <= 9) throw DbError::protocol("bulk payload too short");
    Reader r(payload);
    const std::uint16_t t = r.u16();
    const std::string_view table = read_str(payload, r.pos_ref(), t);
    const std::uint32_t row_count = r.u32();
    const std::uint32_t c = r.u32();
    const std::uint64_t rows = row_count;
    if (out) {
        out->table = table;
        out->rows = row_count;
        // Counts proven by the checking pass: the list takes exactly what the payload describes.
        out->columns.reserve(c);
    }
    for (std::uint32_t i = 0; i < c; ++i) {
        BulkColumn col;
        const std::uint16_t n = r.u16();
        col.name = read_str(payload, r.pos_ref(), n);
        col.data_type = types::data_type_from_u8(r.u8());
        col.scale = r.u8();
        col.precision = r.u8();
        const std::uint32_t col_rows = r.u32();
        const std::uint32_t b = r.u32();
        // The sizes below are computed from the header's count, so a column that disagrees has to
        // stop here.
        if (col_rows != rows) {
            throw DbError::protocol(
                fmt::format("column {} row count mismatch: header={} column={}", i, rows, col_rows));
        }
        const std::size_t values_start = r.pos();
        if (!is_variable(col.data_type)) {
            const std::uint64_t v = rows * types::data_type_fixed_width(col.data_type);
            if (v > r.left()) throw DbError::protocol(fmt::format("column {} data exceeds payload", i));
            r.skip(v);
        } else {
            // Each range holds a value's offset from `values_start`, past its prefix, and its
            // length. Values of 2, 0 and 3 bytes give (4, 2), (10, 0) and (14, 3).
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
            if (out) {
                ranges.reserve(rows);
                // Millions of rows make hundreds of megabytes of ranges, fresh for every payload.
                platform::advise_huge_pages(ranges.data(), ranges.capacity() * sizeof(ranges[0]));
            }
            for (std::uint64_t row = 0; row < rows; ++row) {
                if (r.left() < 4) throw DbError::protocol("variable column length prefix truncated");
                std::uint32_t l;
                std::memcpy(&l, payload.data() + r.pos(), 4);
                r.skip(4);
                if (l > r.left()) throw DbError::protocol("variable column data truncated");
                if (out) ranges.emplace_back(r.pos() - values_start, l);
                r.skip(l);
            }
            if (out) col.value_ranges = std::move(ranges);
        }
        // For a variable column the span includes the length prefixes, which is why the ranges
        // count from its start.
        col.values = payload.subspan(values_start, r.pos() - values_start);
        if (b > r.left()) throw DbError::protocol(fmt::format("column {} null bitmap exceeds payload", i));
        col.null_bitmap = payload.subspan(r.pos(), b);
        // A size of 0 means no NULL in the column; otherwise the bitmap must be whole words, 16
        // bytes for 100 rows.
        if (b != 0) {
            const std::uint64_t expected = 8 * ((rows + 63) / 64);
            if (b != expected) {
                throw DbError::protocol(
                    fmt::format("column {} null bitmap size mismatch: got {}, expected {} for {} rows", i, b,
                                expected, rows));
            }
            // For 100 rows the last word may use only its low 36 bits, so shifting it right by 36
            // must leave 0. At a multiple of 64 every bit of the word belongs to a row.
            if (rows % 64 != 0) {
                std::uint64_t last;
                std::memcpy(&last, col.null_bitmap.data() + b - 8, 8);
                if (last >> (rows % 64) != 0) {
                    throw DbError::protocol(
                        fmt::format("column {} null bitmap has bits set beyond {} rows", i, rows));
                }
            }
        }
        r.skip(b);
        if (out) out->columns.push_back(std::move(col));
    }
    // Bytes left over mean the counts do not describe this payload, so it is refused as a whole.
    if (r.pos() != len) {
        throw DbError::protocol(
            fmt::format("trailing bytes after bulk payload: parsed {}, payload size {}", r.pos(), len));
    }
}

}  // namespace

// Checks first, then builds: the views are only allocated for a payload known to be sound, and then exactly.
BulkPayload parse(std::span<const std::uint8_t> payload) {
    walk(payload, nullptr);
    BulkPayload out;
    walk(payload, &out);
    return out;
}

// ---- the writer

std::size_t encoded_size_estimate(std::string_view name, const types::RecordBatch& batch) {
    const std::size_t rows = batch.num_rows();
    // Counted for each column although `append` writes none without NULLs, so the estimate leans
    // high here.
    const std::size_t bitmap = 8 * ((rows + 63) / 64);
    // 10 is the name length (2), the row count (4) and the column count (4).
    std::size_t total = 10 + name.size();
    const auto& defs = batch.schema().columns;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        // 2 for the name length; 11 for type, scale and precision (1 each), row count (4) and
        // bitmap size (4).
        total += 2 + defs[i].name.size() + 11 + bitmap;
        const types::ColumnArray& col = batch.columns()[i];
        if (const std::size_t width = types::data_type_fixed_width(defs[i].data_type); width != 0) {
            total += rows * width;
        } else if (const auto* v = col.get_if<types::VarCharArray>()) {
            total += 4 * rows + v->data.bytes.size();
        } else if (const auto* b = col.get_if<types::BlobArray>()) {
            total += 4 * rows + b->data.bytes.size();
        } else if (const auto* e = col.get_if<types::VectorArray>()) {
            total += 4 * rows + 4 * e->elements.size();
        } else {
            // Only the prefixes are counted for another array form. A low estimate costs a
            // reallocation, not a wrong result.
            total += 4 * rows;
        }
    }
    return total;
}

// Bytes already appended stay in `out` when a later step throws, so a caller that goes on using
// the buffer must cut it back.
void append(std::vector<std::uint8_t>& out, std::string_view name, const types::RecordBatch& batch) {
    const std::size_t rows = batch.num_rows();
    if (rows > kMaxU32) {
        throw DbError::protocol(fmt::format("bulk batch of {} rows exceeds max {}", rows, kMaxU32));
    }
    const auto& defs = batch.schema().columns;
    const auto& columns = batch.columns();
    if (columns.size() != defs.size()) {
        throw InternalFault(
            fmt::format("batch of {} columns for a schema of {}", columns.size(), defs.size()));
    }

    put_name(out, name, "bulk batch name");
    wire::put_u32(out, static_cast<std::uint32_t>(rows));
    wire::put_u32(out, static_cast<std::uint32_t>(defs.size()));

    for (std::size_t i = 0; i < defs.size(); ++i) {
        const types::ColumnDef& def = defs[i];
        const types::ColumnArray& col = columns[i];
        put_name(out, def.name, "column name");
        out.push_back(types::data_type_tag(def.data_type));
        const std::uint8_t scale = meta_byte(def.name, "scale", def.scale);
        const std::uint8_t precision = meta_byte(def.name, "precision", def.precision);
        out.push_back(scale);
        out.push_back(precision);
        wire::put_u32(out, static_cast<std::uint32_t>(rows));

        // Built before the values are written because its size comes before them, though the words
        // themselves come after.
        const std::vector<std::uint64_t> nulls = null_words(col.null_bitmap(), rows);
        wire::put_u32(out, static_cast<std::uint32_t>(8 * nulls.size()));
        // An offset, since writing the values may reallocate `out` and would leave a pointer
        // dangling.
        const std::size_t values_at = out.size();
        col.write_raw_values(out);
        // The reader takes exactly rows x width for a fixed-width column: anything else would shift every
        // later field.
        if (const std::size_t width = types::data_type_fixed_width(def.data_type);
            width != 0 && out.size() - values_at != rows * width) {
            throw InternalFault(fmt::format("column '{}' wrote {} value bytes for {} rows of width {}",
                                            def.name, out.size() - values_at, rows, width));
        }
        // The rewrite changes only prefixes and keeps the size, so the null words still follow
        // directly.
        if (def.data_type == types::DataType::Vector) vector_byte_lengths(out, values_at, rows, def.name);
        if (!nulls.empty()) {
            const std::size_t at = out.size();
            out.resize(at + 8 * nulls.size());
            for (std::size_t w = 0; w < nulls.size(); ++w) wire::store_u64(out.data() + at + 8 * w, nulls[w]);
        }
    }
}

std::vector<std::uint8_t> encode(std::string_view name, const types::RecordBatch& batch) {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_size_estimate(name, batch));
    append(out, name, batch);
    return out;
}

}  // namespace korvel::protocol::bulk_batch
