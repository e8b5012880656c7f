#pragma once
// Start-up recovery of interrupted DDL: finishes or rolls back every tombstone entry left on disk, with the
// loaded catalog files as the witness of each commit. Run by `Engine::open` on its thread, after the
// catalogs load and before the segment manager opens the data directory, in the order drops, truncate and
// partition entries, renames. Each stops the start with its first error; entries handled before stay
// handled. Only ENOENT counts as absence: a look-up or listing that fails otherwise stops the start.

#include <filesystem>

#include "platform/fs.h"
#include "sql/execution/services/catalogs.h"

namespace korvel::sql::execution::ddl {

namespace fs = std::filesystem;

// Drop entries: moved back while the catalog lists the table and its directory is missing, deleted otherwise.
void recover_drop_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                             const engine::CatalogMap& catalogs);
// Truncate and partition entries: rolled back while `before.json` equals the catalog's metadata and
// `committed` is missing, finished otherwise.
void recover_table_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                              const engine::CatalogMap& catalogs);
// Rename entries: the directory follows whichever name the catalog holds.
void recover_rename_tombstones(const platform::FileLayer& files, const fs::path& data_dir,
                               const engine::CatalogMap& catalogs);

}  // namespace korvel::sql::execution::ddl
