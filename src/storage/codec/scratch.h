#pragma once
// Per-thread buffers that the chunk decoders reuse from chunk to chunk: the decompressed block and the
// decoded values of a chunk with NULL rows. Never zero-filled. A thread holds one lease per slot at a time;
// a nested lease of the same slot gets a buffer of its own. A buffer grown past `kKeptScratchBytes` is
// released when its lease ends, so one large chunk does not pin its memory to the thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel::storage::codec {

inline constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

enum class ScratchSlot : std::uint8_t { Block, Values };

// Scoped use of a slot's buffer; not copyable, used by its own thread only.
class ScratchLease {
  public:
    explicit ScratchLease(ScratchSlot slot);
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    // Room for at least `bytes` bytes, aligned for any value type (raw storage, in which the decoders place
    // their values); the first `keep` bytes survive a move to a larger buffer.
    std::uint8_t* reserve(std::size_t bytes, std::size_t keep = 0);
    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(buffer_->storage.get()); }
    std::size_t capacity() const { return buffer_->capacity; }

    struct Buffer {
        std::unique_ptr<std::byte[]> storage;
        std::size_t capacity = 0;
        bool leased = false;
    };

  private:
    Buffer own_;        // a nested lease's buffer
    Buffer* buffer_;    // the thread's slot, or `own_`
};

}  // namespace korvel::storage::codec
