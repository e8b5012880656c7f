/*
 * Hashes a file's inode and device to one of 64 stripes and returns that stripe's lock from a
 * process-wide array. Unrelated files can share a stripe, so holding one file's lock may block
 * work on another.
 */
#include "storage/segment/footer_guard.h"

#include <array>
#include <cstddef>

namespace korvel::storage::segment::footer_guard {

namespace {

constexpr std::size_t kStripes = 64;

std::size_t stripe_of(const platform::FileStat& file) {
    const std::uint64_t h = (file.inode * 0x9E3779B97F4A7C15ull) ^ (file.device * 0xBF58476D1CE4E5B9ull);
    // Takes the upper half of the hash, since multiplication carries the low bits of its inputs
    // upwards.
    return (h >> 32) % kStripes;
}

}  // namespace

platform::RwLock& of(const platform::FileStat& file) {
    static std::array<platform::RwLock, kStripes> guards;
    return guards[stripe_of(file)];
}

std::mutex& journal_of(const platform::FileStat& file) {
    static std::array<std::mutex, kStripes> turns;
    return turns[stripe_of(file)];
}

}  // namespace korvel::storage::segment::footer_guard
