#pragma once
// The standby's copy of one segment file from its primary over the replication connection: requests of
// 4 MiB from offset 0 on, until the gathered bytes reach the file's length. The primary keeps pushing
// events meanwhile; they are decoded and parked in the connection's queue, within a byte budget.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/standby/connection.h"
#include "platform/fs.h"

namespace korvel::net::standby {

inline constexpr std::uint32_t kFetchChunkBytes = 4194304;
inline constexpr std::uint64_t kDeferralBudgetBytes = 268435456;
// A file that changes under the fetch (an active segment gaining a row group) is fetched again from 0 this
// many times before the fetch gives up.
inline constexpr int kFetchRestarts = 8;
inline constexpr std::string_view kFetchAfterChunk = "standby.fetch.after_chunk";

using storage::replication::EventFrame;
using storage::replication::parse_event_frame;

// The whole file, or none when the primary answered that it is gone (a later event replaced or removed
// it). Every `total` must equal the first chunk's of the same pass, else the pass starts again at 0
// (`kFetchRestarts` times, then
// `Storage` "segment {} kept changing during fetch"); a `total` above `max_total`, a chunk without bytes
// before the end and bytes past `total` are `Storage` errors, as are the primary's ERROR ("segment fetch
// rejected: {}"), a closed stream and a deferral past the budget.
// `files` only gives crash tests the step "standby.fetch.after_chunk" after each chunk taken.
std::optional<std::vector<std::uint8_t>> fetch_segment(FrameStream& stream, DeferredQueue& deferred,
                                                       std::string_view db, std::string_view table,
                                                       std::string_view segment, std::uint64_t max_total,
                                                       const platform::FileLayer& files = {});

// The payload text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace korvel::net::standby
