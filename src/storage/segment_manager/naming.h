#pragma once
// The sequence numbers a table directory's segment names take (the names are
// `storage/segment/file_names.h`). The counters of a table state are hints; the directory (with the names
// that pending replace and retire journals list) decides what is taken. Lock, counter and memtable keys
// stay raw.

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
