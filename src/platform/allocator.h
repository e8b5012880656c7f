#pragma once
// The heap allocator the process runs on, found at run time: the server executable links a server
// allocator, the tests and tools may not. `configure_allocator` sets how freed memory goes back to the
// system, once, at start-up.
//
//   platform::configure_allocator();
//   log::debug(target, fmt::format("heap allocator: {}", platform::allocator_name()));

#include <string_view>

namespace korvel::platform {

// "jemalloc", "mimalloc" or "system".
std::string_view allocator_name() noexcept;

// jemalloc: dirty pages decay within about a second and go straight back to the system (no lazy-free
// stage, whose pages still count as resident), purged by its background threads. mimalloc and the system
// allocator keep their defaults (mimalloc's decommit freed pages after a short delay). A MALLOC_CONF in the
// environment leaves jemalloc as it says. Never fails.
void configure_allocator() noexcept;

}  // namespace korvel::platform
