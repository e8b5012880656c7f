#pragma once
// The optional blocks of a footer, each announced by a four-byte marker: value sets, column sums and
// checksums of a row-group entry, the tail entries and the footer checksum. A reader that does not find a
// marker at the cursor takes the block as absent and leaves the cursor where it was.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/segment/footer.h"

namespace korvel::storage::segment::footer_ext {

std::vector<std::optional<std::vector<types::ScalarValue>>> parse_value_sets(FooterCursor& cursor,
                                                                             std::uint64_t n);
// Empty when absent; a stored count other than n is a `Storage` error.
std::vector<std::uint64_t> parse_column_sums(FooterCursor& cursor, std::uint64_t n);
std::vector<std::uint32_t> parse_column_crcs(FooterCursor& cursor, std::uint64_t n);
std::vector<FooterTailEntry> parse_tail_entries(FooterCursor& cursor);
// Checks the trailing "3RCF" checksum against the bytes before it; no marker, no check.
void verify_footer_checksum(FooterCursor& cursor);

// Empty for no entries, else "1VLT", u32 count and the entries.
std::vector<std::uint8_t> encode_tail_entries(const std::vector<FooterTailEntry>& entries);

// The checks and errors of the three parsers above, keeping nothing but the checksums: `skip_column_sums`
// and `append_column_crcs` say whether the block was there; the crcs are appended to `out`.
void skip_value_sets(FooterCursor& cursor, std::uint64_t n);
bool skip_column_sums(FooterCursor& cursor, std::uint64_t n);
bool append_column_crcs(FooterCursor& cursor, std::uint64_t n, std::vector<std::uint32_t>& out);

// Passes over items 9 to 11 of a row-group entry (value sets, sums, checksums).
void skip_row_group_extensions(FooterCursor& cursor, std::uint64_t n);

// A footer that differs from `footer` only in its delete section: the bytes up to deleted_count, the new
// count and bitmap, the old tail entries and a new checksum. `footer` must parse.
std::vector<std::uint8_t> replace_delete_section(std::span<const std::uint8_t> footer,
                                                 std::uint64_t deleted_count,
                                                 std::span<const std::uint8_t> delete_bitmap);

}  // namespace korvel::storage::segment::footer_ext
