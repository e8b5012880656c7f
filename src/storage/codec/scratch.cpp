#include "storage/codec/scratch.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace korvel::storage::codec {

namespace {

// Under the address sanitizer the bytes past a lease's request are poisoned, so a decoder that writes past
// what it asked for is caught although the buffer is larger.
void mark_usable(ScratchLease::Buffer& b, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    if (b.capacity == 0) return;
    ASAN_UNPOISON_MEMORY_REGION(b.storage.get(), b.capacity);
    if (bytes < b.capacity) ASAN_POISON_MEMORY_REGION(b.storage.get() + bytes, b.capacity - bytes);
#else
    (void)b;
    (void)bytes;
#endif
}

ScratchLease::Buffer& thread_slot(ScratchSlot slot) {
    thread_local ScratchLease::Buffer slots[2];
    return slots[static_cast<std::size_t>(slot)];
}

}  // namespace

ScratchLease::ScratchLease(ScratchSlot slot) : buffer_(&thread_slot(slot)) {
    if (buffer_->leased) buffer_ = &own_;
    buffer_->leased = true;
}

ScratchLease::~ScratchLease() {
    mark_usable(*buffer_, buffer_->capacity);
    buffer_->leased = false;
    if (buffer_->capacity > kKeptScratchBytes) {
        buffer_->storage.reset();
        buffer_->capacity = 0;
    }
}

std::uint8_t* ScratchLease::reserve(std::size_t bytes, std::size_t keep) {
    if (bytes <= buffer_->capacity) {
        mark_usable(*buffer_, bytes);
        return data();
    }
    auto grown = std::make_unique_for_overwrite<std::byte[]>(bytes);
    if (keep > 0) std::memcpy(grown.get(), buffer_->storage.get(), keep);
    mark_usable(*buffer_, buffer_->capacity);
    buffer_->storage = std::move(grown);
    buffer_->capacity = bytes;
    return data();
}

}  // namespace korvel::storage::codec
