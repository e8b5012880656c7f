#include "storage/batch_writer/drop_database_services.h"

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/store.h"

namespace korvel::storage::batch_writer {

namespace {

constexpr std::string_view kDropServicesTarget = "korvel::storage::core::batch_writer";

}  // namespace

BatchWriterDropServices::BatchWriterDropServices(BatchWriter& writer, RemoveCatalogEntry remove_entry)
    : writer_(writer), remove_entry_(std::move(remove_entry)) {}

void BatchWriterDropServices::drain_table_tail(std::string_view database, std::string_view table) {
    writer_.drain_table_tail(database, table);
}

void BatchWriterDropServices::drain_tail_before_clear(std::string_view database, std::string_view table) {
    try {
        writer_.drain_tail_before_clear(database, table);
        return;
    } catch (const DbError&) {
        // The drain logged its failure; what is left is the memtables.
    }
    try {
        const std::uint64_t rows = writer_.memtables()->remove_table(std::string(database), std::string(table));
        common::log::warn(kDropServicesTarget, "memtables of a dropped table removed after a failed drain",
                          {{"db", std::string(database)}, {"table", std::string(table)}, {"rows", rows}});
    } catch (const DbError& e) {
        common::log::error(kDropServicesTarget, "failed to remove memtables of a dropped table",
                           {{"db", std::string(database)}, {"table", std::string(table)}, {"error", e.display()}});
    }
}

void BatchWriterDropServices::remove_catalog_entry(std::string_view database) {
    if (remove_entry_) remove_entry_(database);
}

}  // namespace korvel::storage::batch_writer
