#include "platform/allocator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/types.h>

// Declared weak, so that a binary without the allocator resolves them to null.
extern "C" {
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen) __attribute__((weak));
int mallctlnametomib(const char* name, std::size_t* mibp, std::size_t* miblenp) __attribute__((weak));
int mallctlbymib(const std::size_t* mib, std::size_t miblen, void* oldp, std::size_t* oldlenp, void* newp,
                 std::size_t newlen) __attribute__((weak));
int mi_version() __attribute__((weak));
void mi_collect(bool force) __attribute__((weak));

// Read by jemalloc as it starts; a MALLOC_CONF in the environment overrides it key by key. An arena per
// CPU rather than per thread: a request's threads (a pool thread, a scan's decoder started for it) reuse
// the pages the request before them freed on that CPU instead of faulting in an arena of their own.
extern const char* malloc_conf;
const char* malloc_conf = "percpu_arena:percpu";
}

namespace korvel::platform {

namespace {

bool al_jemalloc() noexcept { return mallctl != nullptr; }
bool al_mimalloc() noexcept { return !al_jemalloc() && mi_version != nullptr; }

template <class T>
void al_set(const char* name, T value) noexcept {
    mallctl(name, nullptr, nullptr, &value, sizeof value);
}

// A client's next statement mostly comes sooner and finds its pages still there.
constexpr std::chrono::milliseconds kIdlePurgeDelay{1000};

// Made once by `configure_allocator` and never destroyed: requests may still end while the process exits.
std::atomic<IdlePurge*> al_idle_purge{nullptr};

std::array<std::atomic<void (*)() noexcept>, 8> al_purge_hooks{};

}  // namespace

std::string_view allocator_name() noexcept {
    if (al_jemalloc()) return "jemalloc";
    if (al_mimalloc()) return "mimalloc";
    return "system";
}

void configure_allocator() noexcept {
    // An operator's own MALLOC_CONF has the last word.
    if (al_jemalloc() && std::getenv("MALLOC_CONF") == nullptr) {
        // Long enough that a server at work keeps what its next queries reuse; the idle purge below gives
        // it all back once the server rests.
        const ssize_t dirty_ms = 10000;
        const ssize_t muzzy_ms = 0;
        // The defaults of arenas made later, then the arenas that already exist.
        al_set("arenas.dirty_decay_ms", dirty_ms);
        al_set("arenas.muzzy_decay_ms", muzzy_ms);
        unsigned arenas = 0;
        std::size_t len = sizeof arenas;
        if (mallctl("arenas.narenas", &arenas, &len, nullptr, 0) == 0) {
            char name[64];
            for (unsigned i = 0; i < arenas; ++i) {
                std::snprintf(name, sizeof name, "arena.%u.dirty_decay_ms", i);
                al_set(name, dirty_ms);
                std::snprintf(name, sizeof name, "arena.%u.muzzy_decay_ms", i);
                al_set(name, muzzy_ms);
            }
        }
        al_set("background_thread", true);
    }
    if ((al_jemalloc() || al_mimalloc()) && al_idle_purge.load(std::memory_order_acquire) == nullptr) {
        try {
            al_idle_purge.store(new IdlePurge(kIdlePurgeDelay, [] { purge_heap(); }), std::memory_order_release);
        } catch (const std::exception&) {
            // Without the thread the heap still decays.
        }
    }
    // mimalloc's own defaults already decommit freed pages after 25 ms and free segments after 500 ms.
}

bool add_heap_purge_hook(void (*hook)() noexcept) noexcept {
    for (auto& slot : al_purge_hooks) {
        void (*empty)() noexcept = nullptr;
        if (slot.compare_exchange_strong(empty, hook, std::memory_order_acq_rel)) return true;
    }
    return false;
}

// Runs after every pool job: the name is looked up once.
void release_thread_cache() noexcept {
    if (!al_jemalloc() || mallctlnametomib == nullptr || mallctlbymib == nullptr) return;
    struct Mib {
        std::size_t mib[4] = {};
        std::size_t len = 4;
        bool ok = false;
    };
    static const Mib flush = [] {
        Mib m;
        m.ok = mallctlnametomib("thread.tcache.flush", m.mib, &m.len) == 0;
        return m;
    }();
    if (flush.ok) mallctlbymib(flush.mib, flush.len, nullptr, nullptr, nullptr, 0);
}

bool purge_heap() noexcept {
    for (auto& slot : al_purge_hooks) {
        if (auto* hook = slot.load(std::memory_order_acquire)) hook();
    }
    if (al_jemalloc()) {
        // 4096 names every arena.
        return mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0;
    }
    if (al_mimalloc() && mi_collect != nullptr) {
        mi_collect(true);
        return true;
    }
    return false;
}

IdlePurge::IdlePurge(std::chrono::milliseconds delay, std::function<void()> purge)
    : delay_(delay), purge_(std::move(purge)) {
    thread_ = std::thread([this] { run(); });
}

IdlePurge::~IdlePurge() {
    {
        const std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void IdlePurge::enter() noexcept {
    const std::lock_guard lock(mu_);
    ++busy_;
    ++epoch_;
}

void IdlePurge::leave() noexcept {
    bool idle = false;
    {
        const std::lock_guard lock(mu_);
        // Only the wait for an idle spell needs the news: a spell being waited out notices a newer epoch
        // when its delay ends, so a busy server costs the purge thread one wake-up per delay, not per request.
        idle = busy_ > 0 && --busy_ == 0 && waiting_for_idle_;
    }
    if (idle) changed_.notify_all();
}

std::uint64_t IdlePurge::purges() const noexcept {
    const std::lock_guard lock(mu_);
    return purges_;
}

void IdlePurge::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        waiting_for_idle_ = true;
        changed_.wait(lock, [&] { return stopping_ || (busy_ == 0 && epoch_ != purged_epoch_); });
        waiting_for_idle_ = false;
        if (stopping_) return;
        const std::uint64_t epoch = epoch_;
        const bool woken = changed_.wait_for(lock, delay_, [&] { return stopping_ || epoch_ != epoch; });
        if (stopping_) return;
        if (woken || busy_ != 0) continue;
        purged_epoch_ = epoch;
        lock.unlock();
        purge_();
        lock.lock();
        ++purges_;
    }
}

HeapBusy::HeapBusy() noexcept : purge_(al_idle_purge.load(std::memory_order_acquire)) {
    if (purge_ != nullptr) purge_->enter();
}

HeapBusy::~HeapBusy() {
    if (purge_ != nullptr) purge_->leave();
}

}  // namespace korvel::platform
