#pragma once
// One table's metadata change made on a copy and installed only with the catalog save that commits it, so
// a statement that fails, its save included, leaves the catalog as it was. The caller holds the catalogs
// write lock from construction to `commit` and keeps the catalog alive; one thread.
//
//   TableChange change(catalog, "t");
//   change.catalog().add_column("t", column);   // the catalog's column operations work on the copy
//   change.meta().ttl.reset();
//   change.commit(files, meta_dir);              // installed and saved, or the old record back in place

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::execution::ddl::table {

class TableChange {
  public:
    // Copies the record of `table`, which the catalog must hold (`InternalFault` otherwise).
    TableChange(storage::catalog::schema::DatabaseCatalog& catalog, std::string table);
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;

    // The record as it was when the change began.
    const storage::catalog::schema::TableMeta& original() const { return *original_; }
    // A catalog holding only the copy, for the catalog's own column operations.
    storage::catalog::schema::DatabaseCatalog& catalog() { return scratch_; }
    // The copy for change.
    storage::catalog::schema::TableMeta& meta();

    // Puts the copy in the catalog and saves the catalog's file; a failed save puts the original record
    // back and passes its error on. Once only.
    void commit(const platform::FileLayer& files, const std::filesystem::path& meta_dir);

  private:
    storage::catalog::schema::DatabaseCatalog& catalog_;
    std::string table_;
    std::shared_ptr<const storage::catalog::schema::TableMeta> original_;
    storage::catalog::schema::DatabaseCatalog scratch_;
};

}  // namespace korvel::sql::execution::ddl::table
