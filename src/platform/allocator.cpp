#include "platform/allocator.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

// Declared weak, so that a binary without the allocator resolves them to null.
extern "C" {
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen) __attribute__((weak));
int mi_version() __attribute__((weak));
}

namespace korvel::platform {

namespace {

bool al_jemalloc() noexcept { return mallctl != nullptr; }
bool al_mimalloc() noexcept { return !al_jemalloc() && mi_version != nullptr; }

template <class T>
void al_set(const char* name, T value) noexcept {
    mallctl(name, nullptr, nullptr, &value, sizeof value);
}

}  // namespace

std::string_view allocator_name() noexcept {
    if (al_jemalloc()) return "jemalloc";
    if (al_mimalloc()) return "mimalloc";
    return "system";
}

void configure_allocator() noexcept {
    // An operator's own MALLOC_CONF has the last word.
    if (al_jemalloc() && std::getenv("MALLOC_CONF") == nullptr) {
        const ssize_t dirty_ms = 1000;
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
    // mimalloc's own defaults already decommit freed pages after 25 ms and free segments after 500 ms.
}

}  // namespace korvel::platform
