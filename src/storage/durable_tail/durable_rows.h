#pragma once
// The durable tail as the segment layer's source of durable row counts: statement journals ask how many rows
// of a memtable are durable (`api::max_durable_rows`) before they let a journaled change stand. The engine's
// open builds its storage context through `install`, before anything walks a table directory; tools and tests
// that run without a durable tail name `segment::NoDurableTail` instead.

#include "storage/segment/context.h"

namespace korvel::storage::durable_tail {

// The storage context of `parts` with the durable tail as its durable-rows source (any source already in
// `parts` is replaced). The source answers through the context it belongs to, so it lives exactly as long.
segment::StorageContextPtr install(segment::StorageContext::Parts parts);

}  // namespace korvel::storage::durable_tail
