/*
 * Passes the tail drains of a database drop on to the batch writer and the removal of the catalog
 * entry to a callback, keeping only a reference to the writer.
 */
#include "storage/batch_writer/drop_database_services.h"

#include <utility>

#include "storage/batch_writer/batch_writer.h"

namespace korvel::storage::batch_writer {

BatchWriterDropServices::BatchWriterDropServices(BatchWriter& writer, RemoveCatalogEntry remove_entry)
    : writer_(writer), remove_entry_(std::move(remove_entry)) {}

void BatchWriterDropServices::drain_table_tail(std::string_view database, std::string_view table) {
    writer_.drain_table_tail(database, table);
}

void BatchWriterDropServices::drain_tail_before_clear(std::string_view database, std::string_view table) {
    // A failed drain is logged there and the memtables go all the same.
    (void)writer_.drain_tail_before_clear(database, table);
}

// An empty callback is allowed, and the call then does nothing.
void BatchWriterDropServices::remove_catalog_entry(std::string_view database) {
    if (remove_entry_) remove_entry_(database);
}

}  // namespace korvel::storage::batch_writer
