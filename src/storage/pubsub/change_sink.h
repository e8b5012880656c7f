#pragma once
// What the writers of the storage and SQL layers need of the change-event hub: whether a write to a table
// should keep its rows for publishing, and the hand-over of committed rows. Publishing never blocks and
// never fails the writer; an event nobody can take is dropped. Shared by reference counting; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/record_batch.h"

namespace korvel::storage::pubsub {

// The values travel on the wire (push types 98, 100, 101).
enum class ChangeKind : std::uint8_t { Inserted = 0, Deleted = 1, Updated = 2 };

class ChangeSink {
  public:
    virtual ~ChangeSink() = default;
    // Asked before a write: false means the rows need not be kept.
    virtual bool wants_changes(std::string_view db, std::string_view table) const = 0;
    // Asked before a statement reads whole tables for the images of the rows it removes: whether a
    // subscription would receive deleted rows of this table (those go to topic subscriptions only). This
    // default asks `wants_changes`.
    virtual bool hears_row_changes(std::string_view db, std::string_view table) const {
        return wants_changes(db, table);
    }
    // Committed inserted rows; the batch is shared with the subscribers, never changed afterwards.
    virtual void publish_inserted_rows(std::string_view db, std::string_view table,
                                       std::shared_ptr<const types::RecordBatch> batch) = 0;
    // Deleted row images or new row images (`kind` Deleted or Updated); the hub takes the batch over.
    virtual void publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                     types::RecordBatch batch) = 0;
    // The same for a batch others share; this default copies it.
    virtual void publish_shared_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                            std::shared_ptr<const types::RecordBatch> batch) {
        publish_row_changes(kind, db, table, types::RecordBatch(*batch));
    }
};

using ChangeSinkPtr = std::shared_ptr<ChangeSink>;

// A change kept back until the write that made it is durable: a write that then fails drops it unsent.
struct HeldChange {
    std::string db;
    std::string table;
    ChangeKind kind = ChangeKind::Inserted;
    std::shared_ptr<const types::RecordBatch> batch;
};

// Hands the changes to the sink in list order and empties the list; without a sink they are dropped.
inline void publish_held(ChangeSink* sink, std::vector<HeldChange>& changes) {
    if (sink != nullptr) {
        for (HeldChange& c : changes) {
            if (!c.batch) continue;
            if (c.kind == ChangeKind::Inserted) {
                sink->publish_inserted_rows(c.db, c.table, std::move(c.batch));
            } else {
                sink->publish_shared_row_changes(c.kind, c.db, c.table, std::move(c.batch));
            }
        }
    }
    changes.clear();
}

}  // namespace korvel::storage::pubsub
