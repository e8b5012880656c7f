#pragma once
// The segment footer: its in-memory records, the byte cursor every footer reader shares, the binary form
// of a scalar, and the two functions that turn a footer into bytes and back. The same bytes sit at the end
// of a segment file, in its `.meta` sidecar and in delete journals. Everything here is a pure function of
// its arguments and may run on any thread.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/little_endian.h"
#include "storage/segment/bloom.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {

static_assert(std::endian::native == std::endian::little, "footer fields are read by plain loads");

struct ColumnStats {
    types::ScalarValue min;  // smallest non-NULL value, or a NULL
    types::ScalarValue max;  // largest non-NULL value; NULL exactly when min is
    std::uint64_t null_count = 0;
    std::uint64_t row_count = 0;
    friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// One row group of the data region; every per-column list has one entry per column (sums and crcs may be
// empty when a foreign footer lacks their blocks).
struct RowGroupMeta {
    std::uint64_t offset = 0;
    std::uint64_t byte_len = 0;
    std::uint64_t row_count = 0;
    std::vector<std::uint64_t> chunk_lens;
    std::vector<std::uint64_t> compressed_lens;
    std::vector<std::uint64_t> uncompressed_lens;
    std::vector<ColumnStats> stats;
    std::vector<std::optional<BloomFilter>> blooms;
    std::vector<std::optional<std::vector<types::ScalarValue>>> value_sets;
    std::vector<std::uint64_t> sums;
    std::vector<std::uint32_t> crcs;
    friend bool operator==(const RowGroupMeta&, const RowGroupMeta&) = default;
};

struct FooterTailEntry {
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const FooterTailEntry&, const FooterTailEntry&) = default;
};

struct SegmentFooter {
    std::uint32_t version = 0;
    std::uint64_t reserved = 0;
    std::uint64_t total_rows = 0;
    std::uint32_t row_group_count = 0;
    std::uint64_t created_secs = 0;
    std::uint64_t modified_secs = 0;
    std::string label;
    std::vector<types::ColumnDef> columns;
    std::vector<ColumnStats> segment_stats;
    std::vector<RowGroupMeta> row_groups;
    std::uint64_t deleted_count = 0;
    std::vector<std::uint8_t> delete_bitmap;
    std::vector<FooterTailEntry> tail_entries;
};

// The `Io` error of a fixed-size read that runs past the end: "failed to fill whole buffer".
DbError fill_buffer_error();

// Footer bytes with a moving position. Strict reads throw the fill-buffer error when too few bytes remain
// and move the position to the end; lenient reads give none in that case, also moving to the end.
class FooterCursor {
  public:
    explicit FooterCursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0)
        : bytes_(bytes), pos_(pos) {}

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t position() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
    bool at_end() const { return remaining() == 0; }

    std::uint8_t read_u8() { return static_cast<std::uint8_t>(read_le(1)); }
    std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_le(2)); }
    std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_le(4)); }
    std::uint64_t read_u64() { return read_le(8); }
    std::span<const std::uint8_t> read_bytes(std::size_t n);
    void skip(std::size_t n) { (void)read_bytes(n); }

    std::optional<std::uint8_t> try_read_u8();
    std::optional<std::uint32_t> try_read_u32();
    std::optional<std::uint64_t> try_read_u64();

    // True when the next four bytes are `marker`; the position stays.
    bool at_marker(std::uint32_t marker) const;
    void to_end() { pos_ = bytes_.size(); }

  private:
    std::uint64_t read_le(std::size_t width) {
        if (remaining() < width) fail_short();
        const std::uint64_t v = base::load_le(bytes_.data() + pos_, width);
        pos_ += width;
        return v;
    }
    [[noreturn]] void fail_short();

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
};

// Little-endian appends used by every footer, sidecar and journal encoder.
inline void append_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}
using base::append_u16;
using base::append_u32;
using base::append_u64;
inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}
// u32 length and the bytes.
void append_string(std::vector<std::uint8_t>& out, std::string_view s);

// The binary form of a scalar inside footers: tag byte (1..19, or 0x80 + tag for a NULL), value bytes.
void write_scalar_binary(const types::ScalarValue& v, std::vector<std::uint8_t>& out);
types::ScalarValue read_scalar_binary(FooterCursor& cursor);
// Passes over one scalar with every check and error of `read_scalar_binary`, building nothing.
void skip_scalar_binary(FooterCursor& cursor);
// `count` times `skip_scalar_binary`, with a fast path for well-formed bytes.
void skip_scalars(FooterCursor& cursor, std::uint64_t count);

// What an open reader keeps of a footer: the parts that locating and checking chunks needs, in flat lists,
// and where each row-group entry lies in the footer bytes, so that the rest of an entry (statistics,
// filters, value sets, sums) is parsed only when it is asked for. `entry_crc` and `end_crc` are running
// CRC-32 values over the footer bytes, taken at open, around the entry: crc32_update(entry_crc, entry bytes)
// equals end_crc exactly when the entry's bytes are the ones that were checked.
struct FooterIndex {
    struct Group {
        std::uint64_t offset = 0;
        std::uint64_t entry_at = 0;  // footer offset of the entry; it ends where the next one begins
        std::uint32_t row_count = 0;
        std::uint32_t has_crcs = 0;
        std::uint32_t entry_crc = 0;
        std::uint32_t end_crc = 0;
    };
    std::vector<types::ColumnDef> columns;
    std::vector<ColumnStats> segment_stats;
    std::vector<std::uint8_t> delete_bitmap;
    std::uint64_t total_rows = 0;
    std::uint64_t deleted_count = 0;
    std::vector<Group> groups;
    std::vector<std::uint64_t> chunk_lens;  // one per column of each group, group after group
    std::vector<std::uint32_t> crcs;        // likewise; 0 where the group stores no checksums
    std::uint64_t groups_end = 0;           // footer offset just after the last row-group entry
};

namespace meta {

// The footer keeps a column's scale and precision in one byte each: a DECIMAL column outside 0 to 255 is
// refused with a `Storage` error. Writers of new footers call it before they write anything.
void check_footer_columns(const std::vector<types::ColumnDef>& columns);

// The complete footer, checksum included.
std::vector<std::uint8_t> encode_footer(const std::vector<types::ColumnDef>& columns,
                                        std::uint64_t total_rows, const std::vector<RowGroupMeta>& row_groups,
                                        std::span<const std::uint8_t> delete_bitmap,
                                        std::uint64_t deleted_count, std::string_view label,
                                        const std::vector<ColumnStats>& segment_stats);
// One row-group entry as `encode_footer` stores it, appended to `out`; `columns` is the schema's count.
void encode_row_group_entry(const RowGroupMeta& group, std::size_t columns, std::vector<std::uint8_t>& out);
// The same footer as `encode_footer` from the `group_count` entries encoded beforehand, so a writer that
// rewrites its footer often encodes each entry once.
std::vector<std::uint8_t> encode_footer_from_entries(const std::vector<types::ColumnDef>& columns,
                                                     std::uint64_t total_rows, std::uint32_t group_count,
                                                     std::span<const std::uint8_t> entries,
                                                     std::span<const std::uint8_t> delete_bitmap,
                                                     std::uint64_t deleted_count, std::string_view label,
                                                     const std::vector<ColumnStats>& segment_stats);
// The same into `out`, whose memory is reused (a large footer costs its page faults once).
void encode_footer_from_entries(const std::vector<types::ColumnDef>& columns, std::uint64_t total_rows,
                                std::uint32_t group_count, std::span<const std::uint8_t> entries,
                                std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count,
                                std::string_view label, const std::vector<ColumnStats>& segment_stats,
                                std::vector<std::uint8_t>& out);

// The same footer in three pieces: `head`, the caller's entries, `tail` (checksum included). The entries are
// neither copied nor read: `entries_crc` is their CRC-32, kept up to date by a writer that appends entries.
struct FooterParts {
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> tail;
};
void encode_footer_parts(const std::vector<types::ColumnDef>& columns, std::uint64_t total_rows,
                         std::uint32_t group_count, std::uint64_t entries_len, std::uint32_t entries_crc,
                         std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count,
                         std::string_view label, const std::vector<ColumnStats>& segment_stats,
                         FooterParts& out);

}  // namespace meta

namespace reader {

// Whether the row groups must add up to total_rows: a sidecar's row-group delta carries the segment's total
// beside only the groups it adds. Every row group is held to the writer's bound either way.
enum class RowTotal { Checked, Unchecked };

// `footer` is exactly the footer, without the trailing footer offset.
SegmentFooter parse_footer(std::span<const std::uint8_t> footer, RowTotal total = RowTotal::Checked);
// Every check of `parse_footer`, in the same order and with the same errors, keeping only what
// `FooterIndex` holds: of the row-group entries nothing but offsets, row counts, chunk lengths and checksums
// is materialised. `parallel`, when given, runs the checksum work over threads: task(i) for i in [0, n),
// tasks never throw.
using ParallelFor = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
FooterIndex index_footer(std::span<const std::uint8_t> footer, RowTotal total = RowTotal::Checked,
                         const ParallelFor& parallel = {});
// A whole row-group entry from its bytes, as `parse_footer` reads it; the bytes must be exactly one entry.
RowGroupMeta parse_row_group_entry(std::span<const std::uint8_t> entry, std::size_t columns);
// u32 length and bytes, invalid UTF-8 replaced.
std::string read_footer_string(FooterCursor& cursor);
// Offset within the footer at which deleted_count begins.
std::uint64_t find_deleted_count_offset(std::span<const std::uint8_t> footer);

}  // namespace reader
}  // namespace korvel::storage::segment
