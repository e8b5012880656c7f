/*
 * Gathers small pieces in a vector and hands them to the file in large ones; a piece that outgrows
 * the room left comes through `write_slow`, which tops up the buffer, flushes it and buffers or
 * writes the rest.
 */
#include "platform/buffered_writer.h"

#include <algorithm>

namespace korvel::platform {

BufferedWriter::BufferedWriter(File& file, std::size_t capacity)
    : file_(&file), capacity_(std::max<std::size_t>(capacity, 1)) {}

void BufferedWriter::grow(std::size_t more) {
    constexpr std::size_t kFirstRoom = 4096;
    const std::size_t need = buffer_.size() + more;
    buffer_.reserve(std::min(capacity_, std::max({need, 2 * buffer_.capacity(), kFirstRoom})));
}

void BufferedWriter::flush() {
    if (buffer_.empty()) return;
    const std::size_t n = buffer_.size();
    try {
        file_->write_all(buffer_);
    } catch (...) {
        buffer_.clear();
        throw;
    }
    buffer_.clear();
    // Counted only after the write succeeded, so a failed flush takes its dropped bytes out of
    // `bytes_written`.
    flushed_ += n;
}

void BufferedWriter::write_slow(std::span<const std::uint8_t> bytes) {
    // Fill the buffer up, then pass pieces at least as large as the buffer straight through.
    const std::size_t room = capacity_ - buffer_.size();
    grow(room);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(room));
    bytes = bytes.subspan(room);
    flush();
    // With a capacity of 10, 7 bytes held and 15 arriving, 3 fill the buffer and the other 12 go
    // straight out.
    if (bytes.size() >= capacity_) {
        file_->write_all(bytes);
        flushed_ += bytes.size();
    } else {
        grow(bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
}

}  // namespace korvel::platform
