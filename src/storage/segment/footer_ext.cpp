/*
 * Decodes, skips and writes the optional marker-led blocks of a segment footer. Each function
 * tests the cursor for its own marker and consumes the block only on a match, so calls must follow
 * the order in which the blocks lie: value sets, sums and checksums for a row group, later the
 * tail entries, then the footer checksum. The skip functions move the cursor over the same bytes
 * without building values. replace_delete_section goes the other way: it splices a new delete
 * section into an existing footer and seals the result with a new checksum.
 */
#include "storage/segment/footer_ext.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/codec/crc32.h"
#include "storage/segment/format.h"

namespace korvel::storage::segment::footer_ext {

using types::ScalarValue;

namespace {

// Tail entries reserved up front, whatever the stored count says.
constexpr std::size_t kMaxTailReserve = 1024;
// Bytes of a tail entry before its body: u16 tag, u32 length.
constexpr std::size_t kTailEntryHeader = 6;

std::vector<ScalarValue> read_value_set(FooterCursor& c) {
    std::uint64_t k = c.read_u32();
    std::vector<ScalarValue> set;
    // Every scalar takes at least its tag byte.
    set.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, c.remaining())));
    for (std::uint64_t i = 0; i < k; ++i) set.push_back(read_scalar_binary(c));
    return set;
}

// The stored count is a cross-check only: callers loop over n, so a block written for another
// number of columns is refused here before its values are read.
std::uint64_t read_block_count(FooterCursor& c, std::uint64_t n, const char* what) {
    std::uint64_t stored = c.read_u32();
    if (stored != n) {
        throw DbError::storage(fmt::format(
            "column-{} extension count mismatch: {} columns stored, {} in schema", what, stored, n));
    }
    return stored;
}

}  // namespace

std::vector<std::optional<std::vector<ScalarValue>>> parse_value_sets(FooterCursor& c, std::uint64_t n) {
    std::vector<std::optional<std::vector<ScalarValue>>> out;
    if (!c.at_marker(kValueSetsMarker)) {
        // An absent block still yields n entries, all nullopt, so the result can be indexed by
        // column either way. The sum and checksum parsers return an empty vector instead.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    c.skip(4);
    // Each column takes at least its flag byte, so the bytes left bound the reservation when n is
    // larger than the footer could hold.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining())));
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t flag = c.read_u8();
        // Only a flag of 1 is followed by a set; after any other value the next byte is already
        // the next column's flag.
        if (flag == 1) {
            out.emplace_back(read_value_set(c));
        } else {
            out.emplace_back(std::nullopt);
        }
    }
    return out;
}

std::vector<std::uint64_t> parse_column_sums(FooterCursor& c, std::uint64_t n) {
    std::vector<std::uint64_t> out;
    if (!c.at_marker(kColumnSumsMarker)) return out;
    c.skip(4);
    read_block_count(c, n, "sum");
    // A sum takes eight bytes: with 80 bytes left at most 10 slots are reserved, whatever n is.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining() / 8)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(c.read_u64());
    return out;
}

std::vector<std::uint32_t> parse_column_crcs(FooterCursor& c, std::uint64_t n) {
    std::vector<std::uint32_t> out;
    if (!c.at_marker(kColumnCrcsMarker)) return out;
    c.skip(4);
    read_block_count(c, n, "crc");
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, c.remaining() / 4)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(c.read_u32());
    return out;
}

void skip_value_sets(FooterCursor& c, std::uint64_t n) {
    if (!c.at_marker(kValueSetsMarker)) return;
    c.skip(4);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The test itself consumes the flag, so the cursor already stands on the next column's
        // flag when the loop continues.
        if (c.read_u8() != 1) continue;
        skip_scalars(c, c.read_u32());
    }
}

bool skip_column_sums(FooterCursor& c, std::uint64_t n) {
    if (!c.at_marker(kColumnSumsMarker)) return false;
    c.skip(4);
    read_block_count(c, n, "sum");
    for (std::uint64_t i = 0; i < n; ++i) c.skip(8);
    return true;
}

// Appending lets one vector gather the checksums of several row groups in turn. A count mismatch
// throws before `out` is touched.
bool append_column_crcs(FooterCursor& c, std::uint64_t n, std::vector<std::uint32_t>& out) {
    if (!c.at_marker(kColumnCrcsMarker)) return false;
    c.skip(4);
    read_block_count(c, n, "crc");
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(c.read_u32());
    return true;
}

std::vector<FooterTailEntry> parse_tail_entries(FooterCursor& c) {
    std::vector<FooterTailEntry> out;
    if (!c.at_marker(kTailEntriesMarker)) return out;
    c.skip(4);
    std::uint64_t m = c.read_u32();
    // The smallest of three bounds. With m = 5000 and 600 bytes left, 600 / 6 = 100 slots are
    // reserved; the vector grows if more are needed.
    out.reserve(std::min<std::uint64_t>({m, kMaxTailReserve, c.remaining() / kTailEntryHeader}));
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t start = c.position();
        FooterTailEntry e;
        e.tag = c.read_u16();
        std::uint64_t len = c.read_u32();
        // `start` was taken before the tag, so the entry ends at start + 6 + len: an entry at 100
        // with a 20-byte body needs a footer of at least 126 bytes. Testing before the body is
        // read lets the error name the tag and length.
        if (start + kTailEntryHeader + len > c.size()) {
            throw DbError::storage(
                fmt::format("footer tail entry {} length {} exceeds footer size {}", e.tag, len, c.size()));
        }
        auto body = c.read_bytes(static_cast<std::size_t>(len));
        e.bytes.assign(body.begin(), body.end());
        out.push_back(std::move(e));
    }
    return out;
}

void verify_footer_checksum(FooterCursor& c) {
    if (!c.at_marker(kFooterCrcMarker)) return;
    // The checksum covers the bytes before its own marker, so the position has to be taken before
    // the marker is skipped.
    const std::size_t marker_at = c.position();
    c.skip(4);
    std::uint32_t stored = c.read_u32();
    if (stored != codec::crc32(c.bytes().first(marker_at))) {
        throw DbError::storage("segment footer checksum mismatch");
    }
}

std::vector<std::uint8_t> encode_tail_entries(const std::vector<FooterTailEntry>& entries) {
    std::vector<std::uint8_t> out;
    if (entries.empty()) return out;
    append_u32(out, kTailEntriesMarker);
    append_u32(out, static_cast<std::uint32_t>(entries.size()));
    // The field order and widths must match what parse_tail_entries reads back.
    for (const auto& e : entries) {
        append_u16(out, e.tag);
        append_u32(out, static_cast<std::uint32_t>(e.bytes.size()));
        append_bytes(out, e.bytes);
    }
    return out;
}

// Must consume exactly what the three parsers would for one row group, or a footer scan would
// resume in the middle of an entry.
void skip_row_group_extensions(FooterCursor& c, std::uint64_t n) {
    skip_value_sets(c, n);
    if (c.at_marker(kColumnSumsMarker)) {
        c.skip(4);
        if (c.read_u32() != n)
            throw DbError::storage("column-sum extension count mismatch while scanning footer");
        for (std::uint64_t i = 0; i < n; ++i) c.skip(8);
    }
    if (c.at_marker(kColumnCrcsMarker)) {
        c.skip(4);
        if (c.read_u32() != n)
            throw DbError::storage("column-crc extension count mismatch while scanning footer");
        for (std::uint64_t i = 0; i < n; ++i) c.skip(4);
    }
}

std::vector<std::uint8_t> replace_delete_section(std::span<const std::uint8_t> footer,
                                                 std::uint64_t deleted_count,
                                                 std::span<const std::uint8_t> delete_bitmap) {
    // Parsed for its tail entries: they lie behind the delete section, in the part that is not
    // copied, and have to be written again.
    SegmentFooter old = reader::parse_footer(footer);
    std::uint64_t at = reader::find_deleted_count_offset(footer);
    std::vector<std::uint8_t> out(footer.begin(), footer.begin() + static_cast<std::ptrdiff_t>(at));
    append_u64(out, deleted_count);
    append_u32(out, static_cast<std::uint32_t>(delete_bitmap.size()));
    append_bytes(out, delete_bitmap);
    append_bytes(out, encode_tail_entries(old.tail_entries));
    // Computed before the marker is appended, because verify_footer_checksum hashes only the bytes
    // in front of the marker.
    const std::uint32_t crc = codec::crc32(out);
    append_u32(out, kFooterCrcMarker);
    append_u32(out, crc);
    return out;
}

}  // namespace korvel::storage::segment::footer_ext
