#pragma once
// Segment file names, built and read back in one place. A table directory holds "seg_{:05}.dat" files
// (unpartitioned) and "p{}_{:04}.dat" files (partition key, number); numbers are u32 and the first one is 1.
//
// Partition keys are user data, so in names every byte outside [A-Za-z0-9._-] ("%" too) is written as "%XX"
// (upper-case hex): "../x" is named "p..%2Fx_0001.dat", while keys like 2024 or EU keep their plain names.
// Keys stay raw everywhere else. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::storage::segment::file_names {

// The longest file name a directory entry takes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The key as it stands in a file name.
std::string escape_partition_key(std::string_view key);
// The raw key of a name's key text; none when a "%" does not start two upper-case hex digits.
std::optional<std::string> unescape_partition_key(std::string_view text);

// "seg_{:05}.dat".
std::string segment_name_for_seq(std::uint32_t seq);
// "p{}_{:04}.dat" with the key escaped; `Storage` "partition key is too long for a segment file name" when
// the name would pass 255 bytes.
std::string partition_segment_name_for_seq(std::string_view key, std::uint32_t seq);
// The same error when a segment name of `key` could pass 255 bytes at any sequence number: for the writes
// that bring a new key in, so that a key no flush could ever name is refused before it is stored.
void check_partition_key_fits(std::string_view key);

// The number of "seg_<n>.dat": an optional "+" and decimal digits that fit in u32; none otherwise.
std::optional<std::uint32_t> parse_segment_seq(std::string_view name);
// The number of "p<key>_<n>.dat" for exactly this key, escaped as names write it; at least four characters
// must follow the prefix.
std::optional<std::uint32_t> parse_partition_segment_seq(std::string_view name, std::string_view key);

// The raw key of "p", the escaped key (possibly empty), "_", four or more ASCII digits, ".dat"; none for
// any other shape or a bad "%XX" escape. "p_0001.dat" gives the empty key, "p2024_001.dat" none.
std::optional<std::string> partition_key_from_file_name(std::string_view name);

// The number of a segment name of any kind, with its raw partition key (none for an unpartitioned name).
std::optional<std::pair<std::optional<std::string>, std::uint32_t>> parse_any_segment_name(
    std::string_view name);
// The number of "seg_<n>.dat", else of a partition name "p<key>_<n>.dat"; none for any other name.
std::optional<std::uint32_t> segment_seq_from_file_name(std::string_view name);
// "seg_<n>.dat" or a name `partition_key_from_file_name` reads.
bool is_segment_file_name(std::string_view name);

}  // namespace korvel::storage::segment::file_names
