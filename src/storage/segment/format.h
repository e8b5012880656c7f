#pragma once
// Byte layout of the segment file and of its `.meta` sidecar: magics, versions and fixed sizes.
// Every path that reads or writes these files takes its constants from here.

#include <cstdint>

namespace korvel::storage::segment {

// The bytes "XROK" read as a little-endian u32 (`KORX`), in the header and at the start of the footer.
inline constexpr std::uint32_t kSegmentMagic = 0x4B4F5258u;
inline constexpr std::uint32_t kSegmentVersion = 2;
inline constexpr std::uint32_t kMinSegmentVersion = 1;
inline constexpr std::uint32_t kFooterVersion = 2;

// Header: magic, version, created seconds, 16 reserved zero bytes.
inline constexpr std::uint64_t kHeaderSize = 32;
// The trailing u64 footer offset.
inline constexpr std::uint64_t kFooterOffsetSize = 8;
// Smallest file whose footer offset can be looked up.
inline constexpr std::uint64_t kMinFileWithFooter = kHeaderSize + kFooterOffsetSize;
// Fixed part of the footer: magic, version, reserved, total_rows, row_group_count, created, modified.
inline constexpr std::uint64_t kFooterFixedSize = 44;

// Markers of the optional footer blocks, each four ASCII bytes read as a little-endian u32.
inline constexpr std::uint32_t kValueSetsMarker = 0x53544958u;    // "XITS"
inline constexpr std::uint32_t kColumnSumsMarker = 0x4353554du;   // "MUSC"
inline constexpr std::uint32_t kColumnCrcsMarker = 0x43435233u;   // "3RCC"
inline constexpr std::uint32_t kTailEntriesMarker = 0x544c5631u;  // "1VLT"
inline constexpr std::uint32_t kFooterCrcMarker = 0x46435233u;    // "3RCF"

// Scalars in footers: tag byte t (1..19) for a value, 0x80 + t for the NULL of that type.
inline constexpr std::uint8_t kScalarNullBit = 0x80;

// Rows per row group, at most.
inline constexpr std::uint64_t kMaxRowGroupRows = 16384;
// Distinct values a chunk's value set holds before it is given up.
inline constexpr std::uint64_t kMaxValueSetSize = 1024;
// Upper bound on the decompressed size of one chunk.
inline constexpr std::uint64_t kMaxDecompressedChunk = 64ull << 20;

// Sidecar records: "TMXM", version 3, kind, reserved, data_end, footer_len, name_len, name, footer, crc.
inline constexpr std::uint32_t kSidecarMagic = 0x4d584d54u;
inline constexpr std::uint32_t kSidecarVersion = 3;
inline constexpr std::uint32_t kSidecarKindFull = 1;
inline constexpr std::uint32_t kSidecarKindDelta = 2;
inline constexpr std::uint64_t kSidecarHeaderSize = 36;
inline constexpr std::uint64_t kSidecarMinRecord = 40;

}  // namespace korvel::storage::segment
