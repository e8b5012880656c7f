#include "storage/codec/scratch.h"

#include <cstring>

namespace korvel::storage::codec {

namespace {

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
    buffer_->leased = false;
    if (buffer_->capacity > kKeptScratchBytes) {
        buffer_->storage.reset();
        buffer_->capacity = 0;
    }
}

std::uint8_t* ScratchLease::reserve(std::size_t bytes, std::size_t keep) {
    if (bytes <= buffer_->capacity) return data();
    auto grown = std::make_unique_for_overwrite<std::byte[]>(bytes);
    if (keep > 0) std::memcpy(grown.get(), buffer_->storage.get(), keep);
    buffer_->storage = std::move(grown);
    buffer_->capacity = bytes;
    return data();
}

}  // namespace korvel::storage::codec
