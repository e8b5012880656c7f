#pragma once
// The direct bulk append of payload bytes the way the bulk insert hands them over: parsed first.

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/bulk_batch.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/segment_writer/direct_bulk.h"

namespace korvel::storage::bulk_test {

inline std::uint64_t append_payload(segment_manager::SegmentManager& manager, std::string_view database,
                                    std::span<const std::uint8_t> payload,
                                    const catalog::schema::DatabaseCatalog& catalog,
                                    bool flush_meta_per_chunk) {
    const bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(payload);
    return segment_manager::direct_bulk::bulk_append(manager, database, parsed, catalog,
                                                     flush_meta_per_chunk);
}

}  // namespace korvel::storage::bulk_test
