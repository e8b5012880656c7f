/*
 * Builds the context that segment operations share and sends delete-bitmap changes to the
 * replication log through it. Creation checks the three required pointers, then the constructor
 * takes the parts over and sizes the query memory pool from their settings. An emitted event takes
 * its database and table from the segment's path and its log from the context's sink.
 */
#include "storage/segment/context.h"

#include "base/error.h"
#include "common/query_memory.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment {

StorageSettings StorageSettings::installed() {
    StorageSettings s;
    s.bulk_zstd_level = common::config::bulk_zstd_level();
    s.reader_cache_capacity = common::config::reader_cache_capacity();
    s.lock_timeouts = common::config::lock_timeouts();
    s.tail_archive = common::config::tail_archive_enabled();
    s.limits = common::config::buffer_settings();
    return s;
}

// The settings keep their member defaults, not the installed values.
StorageContext::Parts StorageContext::standalone_parts() {
    Parts parts;
    parts.durable_rows = std::make_shared<NoDurableTail>();
    parts.txn_mutations = std::make_shared<NoOpenTransactions>();
    parts.replication = std::make_shared<ReplicationSink>();
    return parts;
}

StorageContextPtr StorageContext::create(Parts parts) {
    // The accessors dereference these three pointers unchecked, so a null has to be stopped here.
    if (!parts.durable_rows) throw InternalFault("storage context built without a durable-rows source");
    if (!parts.txn_mutations) throw InternalFault("storage context built without the open transactions");
    if (!parts.replication) throw InternalFault("storage context built without a replication sink");
    return StorageContextPtr(new StorageContext(std::move(parts)));
}

// `parts_` is declared before `query_memory_`, so the limit is read from parts already moved in.
StorageContext::StorageContext(Parts parts)
    : parts_(std::move(parts)),
      query_memory_(std::make_shared<common::QueryMemoryPool>(
          common::QueryMemoryPool::limit_for(parts_.settings.limits.query_memory_limit_mb))) {}

// "/data/shop/orders/a.seg" gives {"shop", "orders"}; "orders/a.seg" has no grandparent name and
// gives none.
std::optional<std::pair<std::string, std::string>> segment_path_components(const fs::path& segment) {
    fs::path table_dir = segment.parent_path();
    fs::path db_dir = table_dir.parent_path();
    if (table_dir.filename().empty() || db_dir.filename().empty()) return std::nullopt;
    return std::pair{path_text::of(db_dir.filename()), path_text::of(table_dir.filename())};
}

void emit_delete_bitmap_event(const StorageContext& ctx, const fs::path& segment,
                              std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count) {
    // This reference keeps the log alive through the call, even if another is attached meanwhile.
    std::shared_ptr<ReplicationLog> log = ctx.replication().log();
    if (!log) return;
    auto names = segment_path_components(segment);
    if (!names) return;
    auto file = path_text::utf8_file_name(segment);
    if (!file) return;
    log->submit_event(DeleteBitmapEvent{std::move(names->first), std::move(names->second), std::move(*file),
                                        std::vector<std::uint8_t>(bitmap.begin(), bitmap.end()),
                                        deleted_count});
}

}  // namespace korvel::storage::segment
