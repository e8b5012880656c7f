#pragma once
// The services DROP DATABASE needs beyond the segment manager, given by the batch writer: its tail drains
// and the removal of the dropped tables' memtables. The catalog entry belongs to the engine, which hands
// its removal in as a callback. Any thread; the writer and the callback must outlive the services.
//
//   BatchWriterDropServices services(*writer, [&](std::string_view db) { catalogs.erase(std::string(db)); });
//   database_auth::drop_database_locked(manager, services, inputs);

#include <functional>
#include <string_view>

#include "storage/segment_manager/drop_database.h"

namespace korvel::storage::batch_writer {

class BatchWriter;

class BatchWriterDropServices final : public segment_manager::DropDatabaseServices {
  public:
    using RemoveCatalogEntry = std::function<void(std::string_view database)>;

    BatchWriterDropServices(BatchWriter& writer, RemoveCatalogEntry remove_entry);

    // The drain's error unchanged.
    void drain_table_tail(std::string_view database, std::string_view table) override;
    // Drains and removes the table's memtables. The drop is already done when this runs, so a failed
    // drain (logged by the drain) still removes them: rows of a dropped table must not meet a table
    // created later under its name. Never fails.
    void drain_tail_before_clear(std::string_view database, std::string_view table) override;
    void remove_catalog_entry(std::string_view database) override;

  private:
    BatchWriter& writer_;
    RemoveCatalogEntry remove_entry_;
};

}  // namespace korvel::storage::batch_writer
