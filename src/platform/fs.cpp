#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace korvel::platform {

void throw_errno(int code) { throw DbError::io_errno(code); }
void throw_last_errno() { throw_errno(errno); }

bool is_retryable_errno(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
        case EAGAIN:
        case EINTR:
        case EBUSY:
        case ETXTBSY: return true;
        default: return false;
    }
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

File open_or_throw(const fs::path& path, int flags, mode_t mode = 0644) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_last_errno();
    return File(fd);
}

}  // namespace

File File::open_read(const fs::path& path) { return open_or_throw(path, O_RDONLY); }

File File::open_write(const fs::path& path, bool truncate) {
    return open_or_throw(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
}

File File::create_exclusive(const fs::path& path) { return open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL); }

void File::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        done += static_cast<std::size_t>(n);
    }
}

void File::pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        done += static_cast<std::size_t>(n);
    }
}

void File::pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        if (n == 0) throw DbError::io(common::SystemError{EIO, "failed to fill whole buffer"});
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t File::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) throw_last_errno();
    return static_cast<std::uint64_t>(st.st_size);
}

void File::truncate(std::uint64_t length) {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) throw_last_errno();
    }
}

void File::sync() {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) throw_last_errno();
    }
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    File f = File::open_read(path);
    std::vector<std::uint8_t> out;
    std::uint64_t hint = f.size();
    out.reserve(static_cast<std::size_t>(hint));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string read_file_text(const fs::path& path) {
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void fsync_file(const fs::path& path) {
    File f = open_or_throw(path, O_RDONLY);
    f.sync();
}

void fsync_directory(const fs::path& dir) {
    fs::path d = dir.empty() ? fs::path(".") : dir;
    File f = open_or_throw(d, O_RDONLY | O_DIRECTORY);
    f.sync();
}

namespace {
fs::path parent_or_dot(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }
}  // namespace

void durable_rename(const fs::path& from, const fs::path& to) {
    fsync_file(from);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_last_errno();
    fsync_directory(parent_or_dot(to));
    if (parent_or_dot(from) != parent_or_dot(to)) fsync_directory(parent_or_dot(from));
}

void write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        File f = File::open_write(tmp, true);
        f.write_all(bytes);
        f.sync();
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_last_errno();
    fsync_directory(parent_or_dot(path));
}

void write_file_atomic(const fs::path& path, std::string_view text) {
    write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void create_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    File f = File::create_exclusive(path);
    f.write_all(bytes);
    f.sync();
}

}  // namespace korvel::platform
