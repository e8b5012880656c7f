#include "protocol/receive_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "platform/large_buffer.h"

namespace korvel::protocol::codec {

std::span<std::uint8_t> ReceiveBuffer::prepare(std::size_t min_bytes) {
    min_bytes = std::max<std::size_t>(min_bytes, 1);
    const std::size_t live = size();
    if (block_ && capacity_ - tail_ >= min_bytes) return {block_data() + tail_, capacity_ - tail_};
    // Bytes before `head_` may still be viewed by payloads: the block is compacted in place only when
    // nobody else holds it.
    if (block_ && !block_shared() && capacity_ - live >= min_bytes) {
        std::memmove(block_data(), block_data() + head_, live);
        head_ = 0;
        tail_ = live;
        return {block_data() + tail_, capacity_ - tail_};
    }
    const std::size_t capacity = std::max({kReadChunk, live + min_bytes, 2 * live});
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    // A block for a large frame would otherwise fault once per 4 KiB page as the frame arrives.
    platform::advise_huge_pages(block.get(), capacity);
    if (live > 0) std::memcpy(block.get(), block_data() + head_, live);
    block_ = std::move(block);
    capacity_ = capacity;
    head_ = 0;
    tail_ = live;
    return {block_data() + tail_, capacity_ - tail_};
}

void ReceiveBuffer::commit(std::size_t n) {
    if (n > capacity_ - tail_) throw InternalFault("ReceiveBuffer::commit beyond the prepared room");
    tail_ += n;
}

void ReceiveBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

SharedBytes ReceiveBuffer::take_front(std::size_t n) {
    if (n > size()) throw InternalFault("ReceiveBuffer::take_front beyond the buffered bytes");
    if (n == 0) return {};
    SharedBytes view(block_, {block_data() + head_, n});
    head_ += n;
    after_consume();
    return view;
}

void ReceiveBuffer::consume(std::size_t n) {
    if (n > size()) throw InternalFault("ReceiveBuffer::consume beyond the buffered bytes");
    head_ += n;
    after_consume();
}

void ReceiveBuffer::after_consume() {
    if (head_ != tail_) return;
    // A large block that carried one big frame is not kept for the small ones that follow.
    if (capacity_ > kRetainedBlock) {
        block_.reset();
        capacity_ = 0;
        head_ = tail_ = 0;
        return;
    }
    // Payloads may still view the front of a shared block: only the room behind them is reused.
    if (!block_shared()) head_ = tail_ = 0;
}

}  // namespace korvel::protocol::codec
