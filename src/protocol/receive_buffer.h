#pragma once
// A connection's receive buffer: bytes read from the stream and not yet decoded. Decoded payloads are
// views into its block (`take_front`), so a block that a payload still holds is never written below its
// end again: the buffer moves to a new block instead. It grows with the bytes that arrive, never with what
// a header announces, so a peer that sends headers alone pins no memory.
// One owner (the connection's reader); the views it hands out may travel to other threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/shared_bytes.h"

namespace korvel::protocol::codec {

class ReceiveBuffer {
  public:
    // The size of a first block, and the least a new one has.
    static constexpr std::size_t kReadChunk = 64 * 1024;
    // An emptied block up to this size is kept for the next reads; a larger one is let go.
    static constexpr std::size_t kRetainedBlock = 1024 * 1024;
    // The room a read asks for by default. Well below a block: the room behind a small payload still viewed
    // then serves the next reads, where asking for a whole block would start a new one at every request.
    static constexpr std::size_t kMinReadRoom = 4 * 1024;

    ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ReceiveBuffer(ReceiveBuffer&&) noexcept = default;
    ReceiveBuffer& operator=(ReceiveBuffer&&) noexcept = default;

    // Writable room of at least `min_bytes` behind the buffered bytes, for the next read. A new block is
    // at least twice the buffered bytes, so a large frame arriving in small reads is copied O(1) times.
    std::span<std::uint8_t> prepare(std::size_t min_bytes = kMinReadRoom);
    // Marks `n` bytes of the room `prepare` gave as read.
    void commit(std::size_t n);
    // `prepare`, copy and `commit` in one.
    void append(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> readable() const { return {block_data() + head_, tail_ - head_}; }
    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return head_ == tail_; }
    // The bytes this buffer holds for its connection (its block), written or not.
    std::size_t capacity() const { return capacity_; }

    // Removes the first `n` buffered bytes and gives them as a view that shares the block.
    SharedBytes take_front(std::size_t n);
    // Removes the first `n` buffered bytes.
    void consume(std::size_t n);

  private:
    std::uint8_t* block_data() const { return block_.get(); }
    // False once every payload viewing the block is gone; the fence orders their last reads before the
    // writes that may then reuse its front.
    bool block_shared() const {
        if (block_.use_count() > 1) return true;
        std::atomic_thread_fence(std::memory_order_acquire);
        return false;
    }
    // After bytes left the front: an emptied block is reused from its start, or let go.
    void after_consume();

    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace korvel::protocol::codec
