/*
 * Turns one payload into written rows by chaining the engine's check, the batch parser and the
 * engine's write.
 */
#include "net/bulk_insert.h"

#include "protocol/bulk_batch.h"
#include "sql/execution/engine/bulk/bulk_insert.h"
#include "sql/execution/engine/engine.h"
#include "storage/bulk_payload/bulk_payload.h"

namespace korvel::net {

std::uint64_t insert_bulk_payload(sql::execution::engine::Engine& engine, std::string_view database,
                                  std::span<const std::uint8_t> payload, bool bulk_import_mode,
                                  std::string_view user) {
    const sql::execution::engine::bulk::CheckedBulkInsert checked =
        engine.bulk().check_bulk_insert(database, payload, bulk_import_mode, user);
    // Parses `checked.plain`, not `payload`, so the check must come first; `checked` also goes on
    // to the write.
    const storage::bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(checked.plain);
    return engine.bulk().bulk_insert(checked, parsed);
}

}  // namespace korvel::net
