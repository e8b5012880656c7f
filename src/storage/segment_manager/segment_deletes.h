#pragma once
// What a delete needs of an active segment's writer beyond `ActiveSegmentWriter`: taking the delete bitmap
// just written into the footer, so its next metadata flush keeps it. The segment writers implement it.

#include <cstdint>
#include <span>

namespace korvel::storage::segment_manager {

class DeleteBitmapInstall {
  public:
    virtual ~DeleteBitmapInstall() = default;
    // Replaces the writer's bitmap and deleted count and marks its metadata dirty. Never fails.
    virtual void install_delete_bitmap(std::span<const std::uint8_t> bitmap, std::uint64_t deleted) = 0;
};

}  // namespace korvel::storage::segment_manager
