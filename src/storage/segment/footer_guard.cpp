#include "storage/segment/footer_guard.h"

#include <array>
#include <cstddef>

namespace korvel::storage::segment::footer_guard {

namespace {

constexpr std::size_t kStripes = 64;

std::array<platform::RwLock, kStripes>& stripes() {
    static std::array<platform::RwLock, kStripes> all;
    return all;
}

}  // namespace

platform::RwLock& of(const platform::FileStat& file) {
    const std::uint64_t h = (file.inode * 0x9E3779B97F4A7C15ull) ^ (file.device * 0xBF58476D1CE4E5B9ull);
    return stripes()[(h >> 32) % kStripes];
}

}  // namespace korvel::storage::segment::footer_guard
