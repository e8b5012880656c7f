#pragma once
// The heap allocator the process runs on, found at run time: the server executable links a server
// allocator, the tests and tools may not. `configure_allocator` sets how freed memory goes back to the
// system, once, at start-up; a `HeapBusy` held over each request lets the heap be emptied once the server
// goes idle.
//
//   platform::configure_allocator();
//   log::debug(target, fmt::format("heap allocator: {}", platform::allocator_name()));
//   { const platform::HeapBusy busy; run(request); }

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace korvel::platform {

// "jemalloc", "mimalloc" or "system".
std::string_view allocator_name() noexcept;

// jemalloc: an arena per CPU; dirty pages decay within about ten seconds and go straight back to the
// system (no lazy-free stage, whose pages still count as resident), purged by its background threads.
// mimalloc and the system allocator keep their defaults (mimalloc's decommit freed pages after a short
// delay). A MALLOC_CONF in the environment overrides these, the decay included. With jemalloc or mimalloc
// it also starts the idle purge (below), which empties the heap a second after the last request. Never
// fails.
void configure_allocator() noexcept;

// Hands every freed page of jemalloc back to the system now, after the purge hooks freed what they keep.
// With mimalloc only the calling thread's heap and the abandoned segments are collected: its call reaches
// no other live thread's heap, so what the pool threads freed waits for mimalloc's own decommit. False
// with the system allocator, which has no such call that is cheap.
bool purge_heap() noexcept;

// Gives the calling thread's cache of freed small blocks back to the heap (jemalloc's thread cache;
// nothing with the others). A pool that wakes its longest-idle thread for each job runs every job on a
// thread whose cache the jobs before it filled and left: their blocks stay out of reach of the next
// thread, which carves fresh pages instead. Called as a pool thread goes idle, after its job's answer
// went out.
void release_thread_cache() noexcept;

// A cache of freed memory above this layer (the column buffers kept for reuse) that `purge_heap` and so the
// idle purge empty first. At most eight; a hook is never removed. False when all are taken.
bool add_heap_purge_hook(void (*hook)() noexcept) noexcept;

// Runs `purge` once the last of the holders has been gone for `delay` with no new one (up to twice `delay`
// when requests came and went while it waited): decay returns pages a little at a time, and the tail it
// leaves stays resident until the next request frees more. A request that starts within the delay keeps
// the pages it would fault in again. Its thread ends with it.
class IdlePurge {
public:
    IdlePurge(std::chrono::milliseconds delay, std::function<void()> purge);
    ~IdlePurge();
    IdlePurge(const IdlePurge&) = delete;
    IdlePurge& operator=(const IdlePurge&) = delete;

    void enter() noexcept;
    void leave() noexcept;
    // Purges run so far.
    std::uint64_t purges() const noexcept;

private:
    void run();

    const std::chrono::milliseconds delay_;
    const std::function<void()> purge_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t busy_ = 0;
    // Bumped by every `enter`; the purge runs for an epoch at most once.
    std::uint64_t epoch_ = 0;
    std::uint64_t purged_epoch_ = 0;
    std::uint64_t purges_ = 0;
    bool stopping_ = false;
    bool waiting_for_idle_ = false;
    std::thread thread_;
};

// Marks the process's heap busy for as long as it lives; when `configure_allocator` started no idle purge
// (the tests, the system allocator) it does nothing.
class HeapBusy {
public:
    HeapBusy() noexcept;
    ~HeapBusy();
    HeapBusy(const HeapBusy&) = delete;
    HeapBusy& operator=(const HeapBusy&) = delete;

private:
    IdlePurge* purge_;
};

}  // namespace korvel::platform
