#pragma once
// The row images an UPDATE or DELETE keeps for the table's change-feed subscribers, bounded per
// statement: past the budget, images are dropped and one warning says that subscribers re-sync from the
// change log. A collector belongs to its statement's thread; not synchronised.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/record_batch.h"

namespace korvel::storage::pubsub {
class ChangeSink;
}  // namespace korvel::storage::pubsub

namespace korvel::sql::execution::change_events {

inline constexpr std::uint64_t kImageBudgetBytes = 67108864;  // 64 MiB per statement

// One statement's captured images, in capture order. Movable; not shared between threads.
struct ChangeEventCollector {
    std::string_view kind;  // "delete" or "update", a static text
    std::string database;
    std::string table;
    std::vector<types::RecordBatch> batches;
    std::uint64_t bytes = 0;
    bool warned = false;
};

// The collector UPDATE ("update") and DELETE ("delete") start a statement with.
ChangeEventCollector new_collector(std::string_view kind, std::string_view database, std::string_view table);

// Appends the images of `rows` (in list order, repeats kept) unless the statement has exceeded its budget;
// never fails (a batch that cannot be built is logged and dropped).
void capture_row_images(ChangeEventCollector& collector, const types::RecordBatch& batch,
                        std::span<const std::uint32_t> rows);

// Whether `size` more bytes stay within the budget; the first overrun sets `warned` and logs.
bool within_budget(std::uint64_t bytes, std::uint64_t size, bool& warned, std::string_view kind,
                   std::string_view database, std::string_view table);

// Whether a sink is there and subscribed to the table's changes.
bool wants_changes(const storage::pubsub::ChangeSink* sink, std::string_view database, std::string_view table);

// Hands the batches [begin, end) (clamped to those there) to `sink` as Deleted (or Updated) row changes, in
// order; they are moved out.
void publish_deleted(storage::pubsub::ChangeSink& sink, std::string_view database, std::string_view table,
                     std::span<types::RecordBatch> batches, std::size_t begin = 0, std::size_t end = SIZE_MAX);
void publish_updated(storage::pubsub::ChangeSink& sink, std::string_view database, std::string_view table,
                     std::span<types::RecordBatch> batches, std::size_t begin = 0, std::size_t end = SIZE_MAX);

}  // namespace korvel::sql::execution::change_events
