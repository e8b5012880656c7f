#pragma once
// Segment file names and sequence numbers. A table directory holds "seg_{:05}.dat" files (unpartitioned)
// and "p{}_{:04}.dat" files (partition key, number); numbers are u32 and the first one is 1. The counters
// of a table state are hints; the directory (with the names that pending replace and retire journals list)
// decides what is taken.
//
// Partition keys are user data, so in names every byte outside [A-Za-z0-9._-] ("%" too) is written as "%XX"
// (upper-case hex): "../x" is named "p..%2Fx_0001.dat", while keys like 2024 or EU keep their plain names.
// Lock, counter and memtable keys stay raw.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/context.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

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

// Every entry name of the directory (lossy UTF-8, listing order, repeats possible), each readable ".retire"
// or ".replace" journal followed by the file names it lists. A missing directory gives none; a failed
// look-up, listing or journal read is `Io`.
std::vector<std::string> scan_segment_files(const segment::StorageContext& ctx, const fs::path& dir);
// The highest number of that kind of name (the key's partition names, or unpartitioned ones); 0 for none.
std::uint32_t max_segment_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key);
// The directory's next name after the highest one present; no counter is touched.
fs::path segment_path_for_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key);

// Start-up seeds. The highest number of any segment name, unpartitioned and partition alike; 0 when there
// is none or no directory. A failure of the scan is thrown: seeds from nothing would hand out names a
// journal still retires.
std::uint32_t max_segment_seq_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir);
// The highest number per (raw) partition key; empty for no directory, thrown as above.
PartitionSeqMap max_partition_seqs_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir);

}  // namespace korvel::storage::segment_manager
