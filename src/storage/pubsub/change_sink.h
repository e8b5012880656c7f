#pragma once
// What the writers of the storage and SQL layers need of the change-event hub: whether a write to a table
// should keep its rows for publishing, and the hand-over of committed rows. Publishing never blocks and
// never fails the writer; an event nobody can take is dropped. Shared by reference counting; any thread.

#include <cstdint>
#include <memory>
#include <string_view>

#include "types/record_batch.h"

namespace korvel::storage::pubsub {

// The values travel on the wire (push types 98, 100, 101).
enum class ChangeKind : std::uint8_t { Inserted = 0, Deleted = 1, Updated = 2 };

class ChangeSink {
  public:
    virtual ~ChangeSink() = default;
    // Asked before a write: false means the rows need not be kept.
    virtual bool wants_changes(std::string_view db, std::string_view table) const = 0;
    // Committed inserted rows; the batch is shared with the subscribers, never changed afterwards.
    virtual void publish_inserted_rows(std::string_view db, std::string_view table,
                                       std::shared_ptr<const types::RecordBatch> batch) = 0;
    // Deleted row images or new row images (`kind` Deleted or Updated); the hub takes the batch over.
    virtual void publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                     types::RecordBatch batch) = 0;
};

using ChangeSinkPtr = std::shared_ptr<ChangeSink>;

}  // namespace korvel::storage::pubsub
