// The table state's list of segments a compaction is rewriting.

#include <algorithm>

#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {

// Duplicates are kept on purpose of the matching call: each begin adds one entry per path, and
// each end takes one away.
void TableState::begin_compaction_inputs(const std::vector<fs::path>& segments) {
    std::lock_guard lock(compaction_inputs_mu_);
    compaction_inputs_.insert(compaction_inputs_.end(), segments.begin(), segments.end());
}

// Removes one entry per path, so a segment begun twice remains an input until its second end. A
// path that is not listed is ignored.
void TableState::end_compaction_inputs(const std::vector<fs::path>& segments) {
    std::lock_guard lock(compaction_inputs_mu_);
    for (const fs::path& p : segments) {
        auto it = std::find_if(compaction_inputs_.begin(), compaction_inputs_.end(),
                               [&](const fs::path& q) { return paths_equal(p, q); });
        if (it != compaction_inputs_.end()) compaction_inputs_.erase(it);
    }
}

// The answer holds only for the moment of the call, as the lock is released on return.
bool TableState::is_compaction_input(const fs::path& segment) const {
    std::lock_guard lock(compaction_inputs_mu_);
    return std::any_of(compaction_inputs_.begin(), compaction_inputs_.end(),
                       [&](const fs::path& q) { return paths_equal(segment, q); });
}

}  // namespace korvel::storage::segment_manager
