#pragma once
// The narrow face of the transaction mutation buffers that the engine wires into the segment manager after
// it opens (the change-event hub's face is storage/pubsub/change_sink.h). Held by shared ownership in a once-cell
// of the manager; any thread may call it.

#include <cstdint>
#include <string_view>

namespace korvel::storage::segment_manager {

// The buffers of open transactions, as far as the manager asks about them.
class TxnMutations {
  public:
    virtual ~TxnMutations() = default;
    // True when some open transaction holds deferred row deletions on exactly this table.
    virtual bool is_table_pinned(std::string_view database, std::string_view table) const = 0;
};

}  // namespace korvel::storage::segment_manager
