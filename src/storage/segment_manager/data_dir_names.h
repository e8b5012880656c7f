#pragma once
// Which directory names of the data directory are databases and which names inside a database directory are
// tables: the one rule of both start-up walks (the engine's catalog walk and the segment manager's table
// registry), so that no directory the system keeps for itself turns into a database in one and not the other.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {
class FileLayer;
}

namespace korvel::storage::segment_manager {

// Kept by the system directly under the data directory: replication sequences, catalogs and user store,
// reliable subscription bookmarks.
inline constexpr std::array<std::string_view, 3> kReservedDataDirNames{"wal", "meta", "pubsub"};

// True for a reserved name or one that begins with "." (hidden, tombstones of dropped databases).
bool is_reserved_data_dir_name(std::string_view name);

// The database named by an entry of the data directory; none for a reserved or hidden name, and none with a
// warning for a name that is not UTF-8 (no catalog could name it). Whether the entry is a directory is the
// caller's test.
std::optional<std::string> database_dir_name(const std::filesystem::path& entry);

// A directory in its own right: links, also to directories, are neither databases nor tables. A look-up
// that fails other than for absence is thrown.
bool is_plain_directory(const platform::FileLayer& files, const std::filesystem::path& path);

// The table named by an entry of a database directory; none with a warning for a name that is not UTF-8.
std::optional<std::string> table_dir_name(const std::filesystem::path& entry);

}  // namespace korvel::storage::segment_manager
