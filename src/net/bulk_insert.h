#pragma once
// One BULK_INSERT payload through the engine: the refusals that come before its bytes are read, the parse
// of the bulk batch, then the write. The request handler's road, and the one tests and benchmarks take;
// any thread, the engine must outlive the call.

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::net {

// The rows written; the engine's refusals, then the parser's `Protocol` errors, then the write's.
std::uint64_t insert_bulk_payload(sql::execution::engine::Engine& engine, std::string_view database,
                                  std::span<const std::uint8_t> payload, bool bulk_import_mode,
                                  std::string_view user);

}  // namespace korvel::net
