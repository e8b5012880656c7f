/*
 * Copies the images of changed rows out of a batch, charges their size to a per-statement budget
 * and later moves them into a change sink. The state between these steps is one
 * ChangeEventCollector: new_collector starts it, capture_row_images appends to it after asking
 * within_budget, and the publish functions empty a range of its batches.
 */
#include "sql/execution/change_events/change_events.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "storage/pubsub/change_sink.h"

namespace korvel::sql::execution::change_events {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "change_events";
}

ChangeEventCollector new_collector(std::string_view kind, std::string_view database, std::string_view table) {
    ChangeEventCollector c;
    c.kind = kind;
    c.database = std::string(database);
    c.table = std::string(table);
    return c;
}

// The caller adds the bytes itself after a true answer. The limit is inclusive: with 67108000
// bytes held, 864 more reach 67108864 and fit, 865 do not. A sum that overflows is set to the
// maximum, so it counts as over budget instead of wrapping to a small total.
bool within_budget(std::uint64_t bytes, std::uint64_t size, bool& warned, std::string_view kind,
                   std::string_view database, std::string_view table) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(bytes, size, &total)) total = UINT64_MAX;
    if (total <= kImageBudgetBytes) return true;
    if (!warned) {
        warned = true;
        log::warn(kTarget,
                  "change-event buffer budget exceeded; remaining row images are not published (subscribers "
                  "re-sync from the change log)",
                  {{"db", database}, {"table", table}, {"what", kind}, {"budget", kImageBudgetBytes}});
    }
    return false;
}

void capture_row_images(ChangeEventCollector& collector, const types::RecordBatch& batch,
                        std::span<const std::uint32_t> rows) {
    if (rows.empty()) return;
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    std::uint64_t size = 0;
    std::optional<types::RecordBatch> image;
    try {
        for (const auto& c : batch.columns()) columns.push_back(c.take(rows));
        for (const auto& c : columns) size += c.memory_size();
        image.emplace(types::RecordBatch::try_new(batch.schema_ptr(), std::move(columns)));
    } catch (const common::DbError& e) {
        const std::string error = e.display();
        log::warn(kTarget, "failed to build change-event batch",
                  {{"db", collector.database}, {"table", collector.table}, {"what", collector.kind}, {"error", error}});
        return;
    }
    // After the first overrun every later image is dropped, even one small enough to fit, so a gap
    // never opens in the middle because of the budget.
    if (collector.warned) return;
    if (!within_budget(collector.bytes, size, collector.warned, collector.kind, collector.database, collector.table)) {
        return;
    }
    collector.bytes += size;
    collector.batches.push_back(std::move(*image));
}

bool wants_changes(const storage::pubsub::ChangeSink* sink, std::string_view database, std::string_view table) {
    return sink != nullptr && sink->wants_changes(database, table);
}

namespace {

void publish_range(storage::pubsub::ChangeSink& sink, storage::pubsub::ChangeKind kind, std::string_view database,
                   std::string_view table, std::span<types::RecordBatch> batches, std::size_t begin,
                   std::size_t end) {
    // The default end of SIZE_MAX becomes the batch count here, and a begin at or past the end
    // publishes nothing. Published elements stay in the span in a moved-from state, so a range
    // must be handed over only once.
    end = std::min(end, batches.size());
    for (std::size_t i = begin; i < end; ++i) sink.publish_row_changes(kind, database, table, std::move(batches[i]));
}

}  // namespace

void publish_deleted(storage::pubsub::ChangeSink& sink, std::string_view database, std::string_view table,
                     std::span<types::RecordBatch> batches, std::size_t begin, std::size_t end) {
    publish_range(sink, storage::pubsub::ChangeKind::Deleted, database, table, batches, begin, end);
}

void publish_updated(storage::pubsub::ChangeSink& sink, std::string_view database, std::string_view table,
                     std::span<types::RecordBatch> batches, std::size_t begin, std::size_t end) {
    publish_range(sink, storage::pubsub::ChangeKind::Updated, database, table, batches, begin, end);
}

}  // namespace korvel::sql::execution::change_events
