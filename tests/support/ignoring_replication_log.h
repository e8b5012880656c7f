#pragma once
// A storage-side replication log for tests that record some kinds: every kind is ignored until a test
// overrides it.

#include "storage/segment/context.h"

namespace korvel::test {

class IgnoringReplicationLog : public storage::segment::ReplicationLog {
  public:
    void submit_event(storage::segment::DeleteBitmapEvent) override {}
    void submit_segment_event(storage::segment::SegmentEvent) override {}
    void submit_replacement_event(storage::segment::SegmentReplacementEvent) override {}
    void submit_removal_event(storage::segment::SegmentsRemovedEvent) override {}
    void submit_sidecar(storage::segment::SidecarEvent) override {}
    void require_snapshot(std::string_view) override {}
};

}  // namespace korvel::test
