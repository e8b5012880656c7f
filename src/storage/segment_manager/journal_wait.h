#pragma once
// One delete journal per segment: a statement's journal waits beside its segment until the statement's rows
// are durable, and another statement's footer rewrite in that time would overwrite it, leaving its restart
// nothing to take the statement back by (or taking the later change back with it).

#include <filesystem>

namespace korvel::storage::segment_manager {

class SegmentManager;

// Waits, up to the mutation lock timeout, until no statement's journal on `segment` waits for rows any
// more, and settles one whose rows became durable meanwhile. Called under the table's mutation lock before
// a statement changes the segment's delete bitmap; not by a statement putting back a change of its own.
// `ResourceBusy` when the bound passes.
void await_waiting_journal(const SegmentManager& segments, const std::filesystem::path& segment);

}  // namespace korvel::storage::segment_manager
