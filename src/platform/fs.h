#pragma once
// File-system helpers in place of the Windows facilities: durable atomic replace, exclusive create,
// whole-file reads, directory sync. Every failure is an `Io` DbError built from errno in one place.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korvel::platform {

namespace fs = std::filesystem;

// Throws the `Io` DbError for errno `code`.
[[noreturn]] void throw_errno(int code);
[[noreturn]] void throw_last_errno();

// True for errno values after which retrying the same file operation may succeed (a racing reader,
// a momentarily busy file).
bool is_retryable_errno(int code);

// Reads a whole file.
std::vector<std::uint8_t> read_file(const fs::path& path);
std::string read_file_text(const fs::path& path);

// Writes `<path>.tmp`, fsyncs it, renames it over `path` and fsyncs the directory, so after a crash the
// target holds either the old or the new bytes.
void write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes);
void write_file_atomic(const fs::path& path, std::string_view text);

// Creates `path` only when it does not exist yet (O_EXCL), writes the bytes and fsyncs the file.
// Fails with EEXIST when the file is already there.
void create_new_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Renames and makes the rename durable: fsyncs the source first, then the target's directory.
void durable_rename(const fs::path& from, const fs::path& to);

void fsync_file(const fs::path& path);
void fsync_directory(const fs::path& dir);

// An open file descriptor, closed on destruction.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    static File open_read(const fs::path& path);
    // Opens for writing, creating the file when missing, optionally truncating it.
    static File open_write(const fs::path& path, bool truncate);
    static File create_exclusive(const fs::path& path);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void write_all(std::span<const std::uint8_t> bytes);
    void pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    void pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const;
    std::uint64_t size() const;
    void truncate(std::uint64_t length);
    void sync();

private:
    int fd_ = -1;
};

}  // namespace korvel::platform
