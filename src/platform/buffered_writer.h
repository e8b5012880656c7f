#pragma once
// A write buffer in front of an open file, for formats written as many small pieces (index blocks, delta
// records): pieces are copied into the buffer, which goes to the file whenever it fills and on `flush`.
//
//   File f = files.open(path, OpenMode::Append);
//   BufferedWriter out(f, 1 << 20);
//   out.write(piece);  ...  out.flush();  f.sync_data();

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/fs.h"

namespace korvel::platform {

// Borrows the file, which must outlive it; bytes still buffered when it is destroyed are dropped, so callers
// flush. The buffer grows with what it holds, to `capacity` at most. Not copyable; one thread at a time.
class BufferedWriter {
  public:
    BufferedWriter(File& file, std::size_t capacity);
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    void write(std::span<const std::uint8_t> bytes) {
        if (bytes.size() <= capacity_ - buffer_.size()) {
            if (bytes.size() > buffer_.capacity() - buffer_.size()) grow(bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        } else {
            write_slow(bytes);
        }
    }
    // Hands what the buffer holds to the file. After a failed write the buffer is emptied: the file then
    // holds an unknown prefix of it, which the caller treats as a torn end.
    void flush();

    // Every byte written through this buffer, flushed or not.
    std::uint64_t bytes_written() const { return flushed_ + buffer_.size(); }
    File& file() { return *file_; }

  private:
    void write_slow(std::span<const std::uint8_t> bytes);
    // Room for `more` bytes, doubling up to the capacity: a writer of a few small pieces never takes the
    // whole buffer (a large fresh allocation per file costs more than the pieces).
    void grow(std::size_t more);

    File* file_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t flushed_ = 0;
};

}  // namespace korvel::platform
