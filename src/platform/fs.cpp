/*
 * Wraps the POSIX file calls so that errors leave as `DbError` with their errno, interrupted
 * transfers, opens and syncs are retried, and most calls first ask the fault injector whether to
 * fail. `FileLayer` opens files and passes its injector on to each `File`, which then checks its
 * own reads, writes, truncates and syncs. Durable replacement is built from these parts:
 * `stage_replace` writes and syncs a temporary, and `StagedReplace::commit` renames it over the
 * target and syncs the directory. A stage that is dropped uncommitted removes its temporary.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "platform/uuid.h"

namespace korvel::platform {

namespace {

// For transfers that end early without an errno of their own: reported as EIO with a text that
// tells a short read from a short write.
[[noreturn]] void throw_short(std::string_view text) {
    throw DbError::io(common::SystemError{EIO, std::string(text)});
}

constexpr std::string_view kFillError = "failed to fill whole buffer";
constexpr std::string_view kWriteError = "failed to write whole buffer";

// A bare name such as "a.tail" has an empty parent path, which cannot be opened; its directory is
// the current one.
fs::path parent_or_dot(const fs::path& p) {
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

int open_flags(OpenMode mode) {
    switch (mode) {
        case OpenMode::Read: return O_RDONLY;
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang; O_NOCTTY keeps a
        // terminal opened by name from becoming the process's controlling one.
        case OpenMode::ReadNoWait: return O_RDONLY | O_NONBLOCK | O_NOCTTY;
        case OpenMode::ReadNoFollow: return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
        case OpenMode::WriteExisting: return O_WRONLY;
        case OpenMode::Truncate: return O_WRONLY | O_TRUNC;
        // The same flags as `AppendExisting`: creating a missing file is not done here but in
        // `FileLayer::open`, which treats `Append` and `Truncate` apart from the other modes.
        case OpenMode::Append: return O_WRONLY | O_APPEND;
        case OpenMode::AppendExisting: return O_WRONLY | O_APPEND;
        case OpenMode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

int open_retrying(const fs::path& path, int flags) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs the process executes. The mode counts
        // only when O_CREAT is among the flags, and the umask narrows it.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileStat stat_of(const struct stat& st) {
    FileStat out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.is_directory = S_ISDIR(st.st_mode);
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return out;
}

StatResult stat_result(int rc, const struct stat& st) {
    // Reads errno, so callers come here straight after the system call, with nothing in between
    // that could overwrite it.
    if (rc != 0) return StatResult{std::nullopt, errno};
    return StatResult{stat_of(st), 0};
}

// A sibling of the target, so that the later rename stays within one directory and thus one file
// system. The form, ".tmp." and eight characters of a random UUID, is what
// `is_unique_temporary_name` recognises; change the two together.
fs::path unique_temp_path(const fs::path& target) {
    Uuid id = random_uuid();
    std::string text = uuid_text(id).substr(0, 8);
    fs::path out = target;
    out += ".tmp." + text;
    return out;
}

}  // namespace

void throw_errno(int code) {
    throw DbError::io_errno(code);
}
void throw_last_errno() {
    throw_errno(errno);
}

bool is_retryable_errno(int code) {
    switch (code) {
        case EINTR:
        case EAGAIN:
        case EBUSY:
        case ETXTBSY: return true;
        default: return false;
    }
}

bool is_unique_temporary_name(std::string_view name) {
    // The last ".tmp." counts, and 13 is its five characters plus eight hex digits:
    // "a.tail.tmp.0a1b2c3d" matches, while "a.tail.tmp" and a name with upper-case digits do not.
    std::size_t at = name.rfind(".tmp.");
    if (at == std::string_view::npos || name.size() - at != 13) return false;
    for (char c : name.substr(at + 5)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- File

File::File(int fd, fs::path path, std::shared_ptr<FaultInjector> faults, bool created)
    : fd_(fd), created_(created), path_(std::move(path)), faults_(std::move(faults)) {}

// The source is left with descriptor -1, so only one of the two closes it. A remembered sync
// failure moves along, since it belongs to the open file and not to the object.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      created_(other.created_),
      sync_error_(other.sync_error_),
      path_(std::move(other.path_)),
      faults_(std::move(other.faults_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the new one is taken over, which also drops
        // any flock it alone was holding.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        created_ = other.created_;
        sync_error_ = other.sync_error_;
        path_ = std::move(other.path_);
        faults_ = std::move(other.faults_);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> File::fault(FileOp op) const {
    if (!faults_) return std::nullopt;
    return faults_->check(op, path_);
}

namespace {

// An injected fault of a read or write: the errno it fails with, or a zero-byte transfer (`zero`) that the
// loop then meets as the system call's own result.
struct Transfer {
    bool zero = false;
    explicit Transfer(std::optional<int> e) {
        if (!e) return;
        // A real errno is thrown from the constructor, before the caller has touched the file;
        // only the zero-byte case reaches the loop.
        if (*e != 0) throw_errno(*e);
        zero = true;
    }
};

}  // namespace

// Writes at the file's own position, or at its end in the append modes. The injector is asked once
// per call, however many writes the loop needs, and not at all for an empty span. When it throws,
// a prefix of the bytes may already be in the file.
void File::write_all(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    Transfer injected(fault(FileOp::Write));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = injected.zero ? 0 : ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        if (n == 0) throw_short(kWriteError);
        done += static_cast<std::size_t>(n);
    }
}

// Leaves the file's position alone. The file must not be open in an append mode: Linux then
// appends the bytes whatever `offset` says.
void File::pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.empty()) return;
    Transfer injected(fault(FileOp::Write));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = injected.zero ? 0 : ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        if (n == 0) throw_short(kWriteError);
        done += static_cast<std::size_t>(n);
    }
}

void File::pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const {
    if (out.empty()) return;
    Transfer injected(fault(FileOp::Read));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = injected.zero ? 0 : ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        // Zero means the file ends before the span is full, which is an error here; `out` may
        // already be partly overwritten. Callers that can live with less use `pread_some`.
        if (n == 0) throw_short(kFillError);
        done += static_cast<std::size_t>(n);
    }
}

// One successful read, which may return fewer bytes than asked for; 0 for a non-empty span means
// the end of the file, and an injected zero-byte transfer looks just the same to the caller.
std::size_t File::pread_some(std::span<std::uint8_t> out, std::uint64_t offset) const {
    if (out.empty()) return 0;
    Transfer injected(fault(FileOp::Read));
    if (injected.zero) return 0;
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_last_errno();
    }
}

// Like `pread_some`, but from the file's position, which it advances; this also works on pipes and
// other files that cannot seek.
std::size_t File::read_some(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    Transfer injected(fault(FileOp::Read));
    if (injected.zero) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_last_errno();
    }
}

std::uint64_t File::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) throw_last_errno();
    return static_cast<std::uint64_t>(st.st_size);
}

std::int64_t FileStat::modified_millis() const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Times before 1970 and those whose milliseconds would overflow both become the largest value.
    // The extra 1 subtracted leaves room for the part of a second added below: 12 s and 345678901
    // ns give 12345.
    if (modified_seconds < 0 || modified_seconds > kMax / 1000 - 1) return kMax;
    return modified_seconds * 1000 + modified_nanoseconds / 1000000;
}

FileStat File::stat() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) throw_last_errno();
    return stat_of(st);
}

void File::truncate(std::uint64_t length) {
    // `check` has turned an injected 0 into EIO for this kind of call, so the errno thrown is not
    // 0; the same holds for the other calls that are neither reads nor writes.
    if (auto e = fault(FileOp::Truncate)) throw_errno(*e);
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) throw_last_errno();
    }
}

// Does not wait: false means another open of the file holds a conflicting lock, even one in this
// process, because flock ties the lock to the open file description. It ends when the last
// descriptor of that description closes, so the `File` must be kept for as long as the lock is
// needed.
bool File::try_lock_exclusive() {
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw_last_errno();
}

void File::sync() {
    // After a failed fsync the kernel may have dropped the dirty pages and report the next fsync clean.
    if (sync_error_ != 0) throw_errno(sync_error_);
    if (auto e = fault(FileOp::Sync)) {
        // An injected failure sticks just like a real one, so tests meet the same behaviour: once
        // a sync has failed, this `File` refuses every later one, and only a new open starts
        // afresh.
        sync_error_ = *e;
        throw_errno(*e);
    }
    while (::fsync(fd_) != 0) {
        if (errno == EINTR) continue;
        sync_error_ = errno;
        throw_errno(sync_error_);
    }
}

// Like `sync`, but leaves out metadata that reading the data back does not need, such as the
// modification time; a changed length is still written. Both share `sync_error_`, so a failure in
// one also blocks the other.
void File::sync_data() {
    if (sync_error_ != 0) throw_errno(sync_error_);
    if (auto e = fault(FileOp::Sync)) {
        sync_error_ = *e;
        throw_errno(*e);
    }
    while (::fdatasync(fd_) != 0) {
        if (errno == EINTR) continue;
        sync_error_ = errno;
        throw_errno(sync_error_);
    }
}

// ---- MappedFile

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), len_(std::exchange(other.len_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Unmapped before taking over the other mapping; pointers into the old one are invalid
        // from here on.
        if (addr_) ::munmap(addr_, len_);
        addr_ = std::exchange(other.addr_, nullptr);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (addr_) ::munmap(addr_, len_);
}

// ---- FileLayer

std::optional<int> FileLayer::fault(FileOp op, const fs::path& path) const {
    if (!faults_) return std::nullopt;
    return faults_->check(op, path);
}

File FileLayer::open(const fs::path& path, OpenMode mode) const {
    if (auto e = fault(FileOp::Open, path)) throw_errno(*e);
    const int flags = open_flags(mode);
    // The other modes state fully in their flags whether the file must exist, so a single open
    // settles it. `CreateNew` succeeds only by creating the file, hence `created` follows from the
    // mode.
    if (mode != OpenMode::Truncate && mode != OpenMode::Append) {
        int fd = open_retrying(path, flags);
        if (fd < 0) throw_last_errno();
        return File(fd, path, faults_, mode == OpenMode::CreateNew);
    }
    // Told apart so the caller knows whether the new name still needs its directory synced.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Creating exclusively comes first: success proves the file is new. EEXIST leads to a
        // plain open of what is there, with O_TRUNC back in the flags for `Truncate`.
        int fd = open_retrying(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL);
        if (fd >= 0) return File(fd, path, faults_, true);
        if (errno != EEXIST) throw_last_errno();
        fd = open_retrying(path, flags);
        if (fd >= 0) return File(fd, path, faults_, false);
        // ENOENT means the file was removed between the two opens, so the creation is tried again.
        // Eight lost races in a row end in EAGAIN rather than an endless loop.
        if (errno != ENOENT) throw_last_errno();
    }
    throw_errno(EAGAIN);
}

// Walks `relative` one component at a time, each opened from the directory before it and without
// following links, so no link below `root` can lead out of it. `root` itself may be a link.
// Absolute and empty paths and any ".." are EINVAL, though a ".." is only noticed when the walk
// reaches it.
File FileLayer::open_beneath(const fs::path& root, const fs::path& relative) const {
    const fs::path path = root / relative;
    if (auto e = fault(FileOp::Open, path)) throw_errno(*e);
    if (relative.is_absolute() || relative.empty()) throw_errno(EINVAL);
    File dir = open_directory(root);
    auto it = relative.begin();
    for (;;) {
        const fs::path& name = *it;
        if (name == "..") throw_errno(EINVAL);
        const bool last = std::next(it) == relative.end();
        // Every component but the last must be a directory; the last may be any kind of file and
        // is opened non-blocking, so a FIFO there does not hang the caller.
        const int flags = last ? open_flags(OpenMode::ReadNoFollow) : O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        int fd;
        do {
            fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Kept before the look-up below, which sets errno itself when it fails.
            int code = errno;
            // A link to a directory may be refused as not a directory: it is a link all the same.
            struct stat st {};
            if (code == ENOTDIR && ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                code = ELOOP;
            }
            throw_errno(code);
        }
        // Directories on the way carry an empty path; they serve only as the base of the next
        // `openat`. The file returned carries the joined path, by which later faults match it.
        File opened(fd, last ? path : fs::path(), faults_, false);
        if (last) return opened;
        // Closes the directory just left, so at most two descriptors are open at a time however
        // deep the path is.
        dir = std::move(opened);
        ++it;
    }
}

std::vector<std::uint8_t> FileLayer::read_file(const fs::path& path) const {
    File f = open(path, OpenMode::Read);
    // Serves as a reservation and a lower bound, not as the limit: the loop reads on to the real
    // end, so a file that grew meanwhile, or one that reports size 0 yet has content, is read as
    // far as it goes.
    const std::uint64_t size = f.size();
    Transfer injected(fault(FileOp::Read, path));
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    std::uint8_t buf[65536];
    for (;;) {
        // An injected zero-byte transfer ends the loop at once, and the size check after it then
        // reports the short read, unless the file was empty anyway.
        ssize_t n = injected.zero ? 0 : ::read(f.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last_errno();
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    // The size at open was there to read; less is an early end, not the file's content.
    if (out.size() < size) throw_short(kFillError);
    return out;
}

std::string FileLayer::read_file_text(const fs::path& path) const {
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

MappedFile FileLayer::map(const File& file) const {
    if (auto e = fault(FileOp::Map, file.path())) throw_errno(*e);
    MappedFile m;
    const std::uint64_t len = file.size();
    // mmap rejects a length of zero, so an empty file gives an empty `MappedFile` that has nothing
    // to unmap.
    if (len == 0) return m;
    // The mapping stays valid after `file` is closed. Its length is fixed here: later growth is
    // not seen, and touching pages beyond the end of a file truncated meanwhile raises SIGBUS.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) throw_last_errno();
    m.addr_ = p;
    m.len_ = static_cast<std::size_t>(len);
    return m;
}

std::optional<FileStat> FileLayer::stat(const fs::path& path) const {
    StatResult st = stat_or_error(path);
    // Only the errors that `absent` accepts become an empty result; others, such as a failing
    // disk, are thrown rather than passed off as a missing file.
    if (!st.stat && !st.absent()) throw_errno(st.error);
    return st.stat;
}

StatResult FileLayer::stat_or_error(const fs::path& path) const {
    if (auto e = fault(FileOp::Stat, path)) return StatResult{std::nullopt, *e};
    struct stat st{};
    const int rc = ::stat(path.c_str(), &st);
    return stat_result(rc, st);
}

// Describes a link itself instead of what it points to; `remove_all` relies on this to delete
// links without entering their targets.
StatResult FileLayer::symlink_stat(const fs::path& path) const {
    if (auto e = fault(FileOp::Stat, path)) return StatResult{std::nullopt, *e};
    struct stat st{};
    const int rc = ::lstat(path.c_str(), &st);
    return stat_result(rc, st);
}

StatResult FileLayer::stat_at(const File& directory, const fs::path& name) const {
    // The joined path only names the call to the fault layer: a probe's hot loop builds none without one.
    if (faults_) {
        if (auto e = faults_->check(FileOp::Stat, directory.path() / name)) return StatResult{std::nullopt, *e};
    }
    struct stat st{};
    // Looks the name up from the open directory, so a renamed parent path does not matter. Flags
    // of 0 follow a link, as `stat_or_error` does.
    const int rc = ::fstatat(directory.fd(), name.c_str(), &st, 0);
    return stat_result(rc, st);
}

File FileLayer::open_directory(const fs::path& directory) const {
    const fs::path d = directory.empty() ? fs::path(".") : directory;
    if (auto e = fault(FileOp::Open, d)) throw_errno(*e);
    int fd = open_retrying(d, O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw_last_errno();
    return File(fd, d, faults_, false);
}

// Full paths without "." and "..", in whatever order the directory yields them; callers that need
// an order sort them.
std::vector<fs::path> FileLayer::list(const fs::path& directory) const {
    if (auto e = fault(FileOp::List, directory)) throw_errno(*e);
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) throw_last_errno();
    std::vector<fs::path> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells the two apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            // Saved before closedir, which may change it.
            int e = errno;
            ::closedir(d);
            if (e != 0) throw_errno(e);
            return out;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(directory / name);
    }
}

// Any failure, a missing component included, is an empty result rather than an error, and the
// injector is not asked.
std::optional<fs::path> FileLayer::real_path(const fs::path& path) const {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    // realpath allocated the text with malloc, so it goes back through `free` once copied.
    std::free(resolved);
    return out;
}

void FileLayer::rename(const fs::path& from, const fs::path& to) const {
    if (auto e = fault(FileOp::Rename, from)) throw_errno(*e);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_last_errno();
}

// The order carries the guarantee: content first, so that the new name cannot survive a crash
// without its data, then the directory that gains the name, and last the one that loses it.
void FileLayer::rename_durable(const fs::path& from, const fs::path& to) const {
    open(from, OpenMode::Read).sync();
    rename(from, to);
    sync_directory(parent_or_dot(to));
    // The parents are compared as text; two spellings of one directory merely cost a second sync.
    if (parent_or_dot(from) != parent_or_dot(to)) sync_directory(parent_or_dot(from));
}

void FileLayer::link(const fs::path& from, const fs::path& to) const {
    if (auto e = fault(FileOp::Link, from)) throw_errno(*e);
    if (::link(from.c_str(), to.c_str()) != 0) throw_last_errno();
}

void FileLayer::unlink(const fs::path& path) const {
    if (auto e = fault(FileOp::Unlink, path)) throw_errno(*e);
    if (::unlink(path.c_str()) != 0) throw_last_errno();
}

// True when this call removed the name, false when there was none.
bool FileLayer::unlink_if_exists(const fs::path& path) const {
    if (auto e = fault(FileOp::Unlink, path)) throw_errno(*e);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw_last_errno();
}

// True also when nothing was there: it says the name is gone, not who removed it. Fit for
// destructors and clean-up, where an error has nowhere to go.
bool FileLayer::try_unlink(const fs::path& path) const noexcept {
    try {
        unlink_if_exists(path);
        return true;
    } catch (...) {
        return false;
    }
}

// Directories that exist already are no error, unlike in `create_directory`, which fails with
// EEXIST and so tells the caller who created it.
void FileLayer::create_directories(const fs::path& directory) const {
    if (auto e = fault(FileOp::Mkdir, directory)) throw_errno(*e);
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw_errno(ec.value());
}

void FileLayer::create_directory(const fs::path& directory, unsigned mode) const {
    if (auto e = fault(FileOp::Mkdir, directory)) throw_errno(*e);
    if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0) throw_last_errno();
}

void FileLayer::remove_directory(const fs::path& directory) const {
    if (auto e = fault(FileOp::Unlink, directory)) throw_errno(*e);
    if (::rmdir(directory.c_str()) != 0) throw_last_errno();
}

// A missing path is success, and so is an entry that vanishes during the walk, so two removals of
// one tree may overlap. A link is deleted, not followed. On other errors the walk stops with part
// of the tree gone.
void FileLayer::remove_all(const fs::path& path) const {
    const StatResult top = symlink_stat(path);
    if (!top.stat) {
        if (top.error == ENOENT) return;
        throw_errno(top.error);
    }
    if (top.stat->kind != FileKind::Directory) {
        unlink_if_exists(path);
        return;
    }
    // Depth first without recursion: a tree as deep as the path limit allows costs no stack.
    std::vector<fs::path> pending{path};
    while (!pending.empty()) {
        // A copy, not a reference: the `push_back` below may move the vector's elements.
        const fs::path dir = pending.back();
        std::vector<fs::path> entries;
        try {
            entries = list(dir);
        } catch (const DbError& e) {
            // The directory vanished after it was queued: it counts as empty, and the rmdir below
            // forgives the same ENOENT.
            if (e.os_code() != ENOENT) throw;
        }
        bool has_subdirectory = false;
        for (const fs::path& entry : entries) {
            const StatResult st = symlink_stat(entry);
            if (!st.stat) {
                if (st.error == ENOENT) continue;
                throw_errno(st.error);
            }
            if (st.stat->kind == FileKind::Directory) {
                // For a directory `a` with a file `f` and a subdirectory `b`, the first visit
                // unlinks `f` and queues `b`; once `b` is emptied and removed, `a` is listed
                // again, found empty and removed.
                pending.push_back(entry);
                has_subdirectory = true;
            } else {
                unlink_if_exists(entry);
            }
        }
        if (has_subdirectory) continue;  // emptied first, then met again
        pending.pop_back();
        if (auto e = fault(FileOp::Unlink, dir)) throw_errno(*e);
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) throw_last_errno();
    }
}

bool FileLayer::try_remove_all(const fs::path& path) const noexcept {
    try {
        remove_all(path);
        return true;
    } catch (...) {
        return false;
    }
}

void FileLayer::sync_directory(const fs::path& directory) const {
    const fs::path d = directory.empty() ? fs::path(".") : directory;
    if (auto e = fault(FileOp::Open, d)) throw_errno(*e);
    int fd = open_retrying(d, O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw_last_errno();
    // Given no injector, so the sync below is not checked as a `Sync`; a directory's sync answers
    // only to `SyncDir` rules.
    File f(fd, d, nullptr, false);
    if (auto e = fault(FileOp::SyncDir, d)) throw_errno(*e);
    f.sync();
}

// An existing path fails with EEXIST and is left untouched. On return both content and name are
// durable: the file is synced first, then the directory that holds its name.
void FileLayer::create_new(const fs::path& path, std::span<const std::uint8_t> bytes) const {
    {
        File f = open(path, OpenMode::CreateNew);
        f.write_all(bytes);
        f.sync();
    }
    sync_directory(parent_or_dot(path));
}

void FileLayer::replace_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                               const ReplaceOptions& options) const {
    replace_atomic_with(target, [&](File& f) { f.write_all(bytes); }, options);
}

void FileLayer::replace_atomic_with(const fs::path& target, const std::function<void(File&)>& write,
                                    const ReplaceOptions& options) const {
    stage_replace(target, write, options).commit();
}

StagedReplace FileLayer::stage_replace(const fs::path& target, const std::function<void(File&)>& write,
                                       const ReplaceOptions& options) const {
    fs::path temp;
    File f;
    if (!options.temp_path.empty()) {
        // The prescribed name: the caller's lock keeps other writers out, so what is there is a leftover.
        temp = options.temp_path;
        unlink_if_exists(temp);
        f = open(temp, OpenMode::CreateNew);
    } else {
        for (int attempt = 0;; ++attempt) {
            temp = unique_temp_path(target);
            try {
                f = open(temp, OpenMode::CreateNew);
                break;
            } catch (const DbError& e) {
                // Only a name already taken leads to another draw, at most nine in all; other
                // errors leave at once.
                if (e.os_code() != EEXIST || attempt >= 8) throw;
            }
        }
    }
    // Made before anything is written: from here on a throw from fchmod, `write` or the sync
    // destroys `staged`, which unlinks the temporary. The target is not touched until `commit`.
    StagedReplace staged(*this, target, temp, options.before_rename_step);
    // Sets the exact mode, which the umask does not narrow as it does at creation, and does so
    // before any content is written. A mode of 0 keeps what the open gave.
    if (options.mode != 0 && ::fchmod(f.fd(), static_cast<mode_t>(options.mode)) != 0) throw_last_errno();
    write(f);
    // Must precede the rename in `commit`; otherwise a crash could leave the target's name on a
    // file whose content did not reach the disk.
    f.sync();
    return staged;
}

// ---- StagedReplace

StagedReplace::StagedReplace(const FileLayer& files, fs::path target, fs::path temp,
                             std::string_view before_rename_step)
    : faults_(files.faults()),
      target_(std::move(target)),
      temp_(std::move(temp)),
      before_rename_step_(before_rename_step) {}

StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : faults_(std::move(other.faults_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      before_rename_step_(std::move(other.before_rename_step_)),
      renamed_(other.renamed_),
      done_(std::exchange(other.done_, true)) {}

StagedReplace& StagedReplace::operator=(StagedReplace&& other) noexcept {
    if (this != &other) {
        // The stage held so far is given up and its temporary unlinked before the other is taken
        // over.
        discard();
        faults_ = std::move(other.faults_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        before_rename_step_ = std::move(other.before_rename_step_);
        renamed_ = other.renamed_;
        done_ = std::exchange(other.done_, true);
    }
    return *this;
}

StagedReplace::~StagedReplace() {
    discard();
}

void StagedReplace::discard() noexcept {
    if (done_) return;
    done_ = true;
    // Goes through a layer with the same injector, so tests can fail this unlink too; a failure is
    // swallowed and the temporary then stays behind.
    if (!renamed_) FileLayer(faults_).try_unlink(temp_);
}

void StagedReplace::commit() {
    if (done_) throw InternalFault("staged replacement committed twice or after it was discarded");
    const FileLayer files(faults_);
    if (!before_rename_step_.empty()) files.crash_point(before_rename_step_);
    // If this throws, `done_` is still false: the target keeps its old content and the destructor
    // removes the temporary.
    files.rename(temp_, target_);
    renamed_ = true;
    done_ = true;
    // When only this sync fails, the error is thrown although the target already shows the new
    // content; what a crash would leave is then open, and the stage cannot be committed again.
    files.sync_directory(parent_or_dot(target_));
}

void FileLayer::replace_atomic(const fs::path& target, std::string_view text,
                               const ReplaceOptions& options) const {
    replace_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    return FileLayer().read_file(path);
}

std::string read_file_text(const fs::path& path) {
    return FileLayer().read_file_text(path);
}

}  // namespace korvel::platform
