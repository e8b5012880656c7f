#pragma once
// The streaming road of a table scan: `ScanCursor::next_batch` opens on its first call (under the table's
// content read gate, which it releases once it has pinned the segment directory and taken the in-memory
// rows), then returns the pinned segments' batches, segment by segment and row group by row group, and
// after them the in-memory rows. Row groups are decoded inline, a window at a time on the data-parallel
// pool, or ahead of the consumer by one detached decode thread ("korvel-cursor-decode") that decodes chunks
// on the background decode pool and feeds a channel of 64 batches under half the query memory budget.

#include <chrono>
#include <cstdint>
#include <optional>

namespace korvel::sql::execution::scan::cursor {

// Row groups per decode-ahead chunk: 32; under a limit, limit / 4096 held to [4, 32].
std::uint64_t decode_depth(std::optional<std::uint64_t> limit);
// Decode-ahead bytes: half the query memory budget (`common::QueryMemoryPool::limit_for`), none for no
// limit.
std::uint64_t decode_budget(std::uint64_t query_memory_limit_mb);

// `KORVEL_INLINE_DECODE` ("1": never start a decode thread), read once; tests override it (none: back to
// the environment's answer).
bool inline_decode();
void set_inline_decode_for_testing(std::optional<bool> value);

// Decode threads running now.
std::uint64_t decode_threads_running();
// Tells every decode thread to stop and waits up to `limit` for them to end; true when none is left.
bool stop_decode_threads(std::chrono::milliseconds limit);

}  // namespace korvel::sql::execution::scan::cursor
