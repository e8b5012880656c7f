#pragma once
// The narrow faces of the subsystems the engine wires into the segment manager after it opens: the
// transaction mutation buffers and the change-event hub. Each is held by shared ownership in a once-cell
// of the manager; any thread may call them.

#include <cstdint>
#include <string_view>

namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types

namespace korvel::storage::segment_manager {

// The buffers of open transactions, as far as the manager asks about them.
class TxnMutations {
  public:
    virtual ~TxnMutations() = default;
    // True when some open transaction holds deferred row deletions on exactly this table.
    virtual bool is_table_pinned(std::string_view database, std::string_view table) const = 0;
};

// Kinds of row-change events.
enum class RowChangeKind : std::uint8_t { Deleted = 1, Updated = 2 };

// The change-event hub.
class PubSub {
  public:
    virtual ~PubSub() = default;
    // Publishes the rows as a change event of the table "<database>.<table>" when publishing is on and the
    // batch has rows. Never fails: a full channel drops the event with a warning.
    virtual void publish_row_changes(std::string_view database, std::string_view table, RowChangeKind kind,
                                     const types::RecordBatch& rows) = 0;
};

}  // namespace korvel::storage::segment_manager
