#pragma once
// The start-up tidying of a table directory: leftover temporary files, orphaned delete journals and
// interrupted replacements. The segment file names themselves are `storage/segment/file_names.h`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

namespace partition {
// The partition keys the paths' file names carry, in path order with repeats; a path whose name is missing,
// not UTF-8 or of another shape adds nothing (so an unpartitioned table gives none).
std::vector<std::string> segment_partition_keys(const std::vector<fs::path>& paths);
}  // namespace partition

namespace manager_core {
// Each listed path's file name joined to the table directory; a path without a file name is skipped.
std::vector<fs::path> resolve_journal_paths(const std::vector<fs::path>& paths, const fs::path& table_dir);
}  // namespace manager_core

// Removes leftover temporary files (".del.tmp", ".replace.tmp", ".retire.tmp", the unique temporaries of
// the atomic replace and the other writers' temporaries) and ".del" journals whose segment is gone. A
// temporary that cannot be removed is logged and left; a listing or look-up that fails is thrown.
void clean_table_directory(const segment::StorageContext& ctx, const fs::path& table_dir);

// Finishes committed replacements and retirements found in the directory and discards uncommitted ones;
// a committed journal whose bytes do not decode, or a committed replace journal that does not match the
// directory, is set aside as "<name less extension>.replace.corrupt". An I/O error is thrown first.
void recover_replace_journals(const segment::StorageContext& ctx, const fs::path& table_dir);

}  // namespace korvel::storage::segment_manager
