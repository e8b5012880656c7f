/*
 * Builds a path-to-bitmap lookup from the staged records; a repeated path keeps its first record's
 * bitmap.
 */
#include "sql/execution/dml_update/staged_segment_delete.h"

namespace korvel::sql::execution::dml_update {

StagedBitmaps staged_bitmaps(std::span<const StagedSegmentDelete> staged) {
    StagedBitmaps out;
    for (const StagedSegmentDelete& s : staged) out.emplace(s.path, s.new_bitmap);
    return out;
}

}  // namespace korvel::sql::execution::dml_update
