#include "protocol/bulk_batch.h"

#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/large_buffer.h"

namespace korvel::protocol::bulk_batch {

namespace {

using storage::bulk_payload::BulkColumn;
using storage::bulk_payload::BulkPayload;

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return p_.size() - pos_; }
    std::size_t& pos_ref() { return pos_; }
    void skip(std::size_t n) { pos_ += n; }

    std::uint8_t u8() {
        if (left() < 1) throw DbError::protocol("payload truncated reading u8");
        return p_[pos_++];
    }
    std::uint16_t u16() {
        if (left() < 2) throw DbError::protocol("payload truncated reading u16");
        std::uint16_t v;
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

bool is_variable(types::DataType t) {
    return t == types::DataType::VarChar || t == types::DataType::Blob || t == types::DataType::Vector;
}

// A name of `length` bytes at `pos`, which must be valid UTF-8; advances `pos`.
std::string_view read_str(std::span<const std::uint8_t> payload, std::size_t& pos, std::size_t length) {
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
        col.values = payload.subspan(values_start, r.pos() - values_start);
        if (b > r.left()) throw DbError::protocol(fmt::format("column {} null bitmap exceeds payload", i));
        col.null_bitmap = payload.subspan(r.pos(), b);
        if (b != 0) {
            const std::uint64_t expected = 8 * ((rows + 63) / 64);
            if (b != expected) {
                throw DbError::protocol(
                    fmt::format("column {} null bitmap size mismatch: got {}, expected {} for {} rows", i, b,
                                expected, rows));
            }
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

}  // namespace korvel::protocol::bulk_batch
