#pragma once
// Partition keys read back from partition segment file names ("p{key}_{seq:04}.dat"). Keys stay raw
// everywhere else; only file names escape them (segment_manager/naming.h). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::storage::partition {

// The raw key of "p", the escaped key (possibly empty), "_", four or more ASCII digits, ".dat"; none for
// any other shape or a bad "%XX" escape. "p_0001.dat" gives the empty key, "p2024_001.dat" none.
std::optional<std::string> partition_key_from_file_name(std::string_view name);

}  // namespace korvel::storage::partition
