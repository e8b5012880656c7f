/*
 * Keeps a private directory open by descriptor and creates, measures, identifies and deletes files
 * relative to that descriptor, so a later change to the path leads nowhere else. `open` accepts
 * the first of two names that passes the ownership and mode checks and returns the shared object.
 * `create_locked` takes a lock that marks a live owner, and `sweep` deletes a file only after
 * getting that same lock. `sd_fault` can put an injected errno in place of a system call, and
 * callers then follow their failure path.
 */
#include "platform/spill_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::platform {

namespace {

constexpr std::string_view kSpillDirName = "korvel-spill";
constexpr std::string_view kSpillPrefix = "spill-";

std::optional<int> sd_fault(const FileLayer& files, FileOp op, const fs::path& path) {
    if (!files.faults()) return std::nullopt;
    return files.faults()->check(op, path);
}

// O_CLOEXEC goes on every open here: an flock belongs to the open file description, so a
// descriptor inherited across exec would keep a file locked after its owner had gone.
int sd_retry_open(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Blocks nothing: a lock held elsewhere answers at once.
bool sd_try_lock(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The private directory `name` under `root`: made 0700 when missing, then opened without following a link
// and checked on the descriptor itself, so what is checked is what is used. Its descriptor, or -1 with the
// errno of the refusal in `error`.
int sd_open_private(const FileLayer& files, const fs::path& path, int& error) {
    if (auto e = sd_fault(files, FileOp::Mkdir, path)) {
        error = *e;
        return -1;
    }
    // EEXIST only says that the name is taken, perhaps by a link or another user's directory; the
    // open and the checks below decide whether it is accepted.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
        return -1;
    }
    if (auto e = sd_fault(files, FileOp::Open, path)) {
        error = *e;
        return -1;
    }
    const int fd = sd_retry_open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        // Mode 0750 leaves 050 under the mask 077 and is refused; 0700 leaves 0.
        error = EPERM;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

fs::path system_temp_directory() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

std::int64_t realtime_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::shared_ptr<const SpillDirectory> SpillDirectory::open(const FileLayer& files, const fs::path& root) {
    files.create_directories(root);
    int error = 0;
    const std::string shared(kSpillDirName);
    const std::string own = fmt::format("{}-{}", kSpillDirName, static_cast<unsigned long>(::geteuid()));
    // The second name, such as korvel-spill-1000, serves a user who finds the shared one owned by
    // someone else. When both are refused, `error` holds the reason of the second.
    for (const std::string& name : {shared, own}) {
        const int fd = sd_open_private(files, root / name, error);
        if (fd >= 0) {
            return std::shared_ptr<const SpillDirectory>(
                new SpillDirectory(File(fd, root / name, files.faults(), false), root / name, files));
        }
    }
    throw DbError::io(
        common::SystemError{error, fmt::format("no private spill directory under {}: {}", root.string(),
                                               std::system_category().message(error))});
}

File SpillDirectory::create_locked(std::string_view name) const {
    const std::string n(name);
    const fs::path path = path_ / n;
    if (auto e = sd_fault(files_, FileOp::Open, path)) throw_errno(*e);
    int fd = sd_retry_open(dir_.fd(), ".", O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
        File f(fd, path, files_.faults(), true);
        if (!sd_try_lock(fd)) throw_last_errno();
        // Following the /proc link names the unnamed file by its descriptor. linkat never replaces
        // an existing entry: a taken name fails with EEXIST.
        const std::string proc = fmt::format("/proc/self/fd/{}", fd);
        if (::linkat(AT_FDCWD, proc.c_str(), dir_.fd(), n.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw_last_errno();
        return f;
    }
    // Only a file system without unnamed files falls back; every other refusal is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_last_errno();
    fd = sd_retry_open(dir_.fd(), n.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR, 0600);
    if (fd < 0) throw_last_errno();
    File f(fd, path, files_.faults(), true);
    // The file already has its name here, so a sweep in another process may hold the lock for a
    // moment; creation then gives up and deletes the name.
    if (!sd_try_lock(fd)) {
        // Saved because `remove` may overwrite errno.
        const int e = errno;
        remove(name);
        throw_errno(e);
    }
    return f;
}

void SpillDirectory::remove(std::string_view name) const noexcept {
    try {
        const std::string n(name);
        if (sd_fault(files_, FileOp::Unlink, path_ / n)) return;
        (void)::unlinkat(dir_.fd(), n.c_str(), 0);
    } catch (...) {
        // A path that cannot even be built has nothing to delete.
    }
}

std::optional<std::uint64_t> SpillDirectory::size_of(std::string_view name) const noexcept {
    try {
        const std::string n(name);
        if (sd_fault(files_, FileOp::Stat, path_ / n)) return std::nullopt;
        struct stat st {};
        if (::fstatat(dir_.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    } catch (...) {
        return std::nullopt;
    }
}

bool SpillDirectory::names_file(std::string_view name, const File& file) const noexcept {
    try {
        const std::string n(name);
        if (sd_fault(files_, FileOp::Stat, path_ / n)) return false;
        struct stat by_name {};
        struct stat held {};
        if (::fstatat(dir_.fd(), n.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (::fstat(file.fd(), &held) != 0) return false;
        // Inode numbers are unique only within one file system, so the device is compared too.
        // While `file` is open its inode cannot be reused for a new file.
        return by_name.st_ino == held.st_ino && by_name.st_dev == held.st_dev;
    } catch (...) {
        return false;
    }
}

bool SpillDirectory::names_before_lock() const {
    const int fd = sd_retry_open(dir_.fd(), ".", O_TMPFILE | O_RDWR, 0600);
    // Any failure to make the unnamed probe counts as yes, the answer that makes a sweep spare
    // young files.
    if (fd < 0) return true;
    ::close(fd);  // never linked: nothing is left
    return false;
}

void SpillDirectory::sweep(std::int64_t now_ns, std::int64_t min_age_ns) const noexcept {
    try {
        if (sd_fault(files_, FileOp::List, path_)) return;
        // The listing reads a descriptor of its own: closing it must not close the directory's.
        const int list_fd = sd_retry_open(dir_.fd(), ".", O_RDONLY | O_DIRECTORY, 0);
        if (list_fd < 0) return;
        // On success the stream owns `list_fd` and closedir closes it; on failure it must be
        // closed here.
        DIR* d = ::fdopendir(list_fd);
        if (d == nullptr) {
            ::close(list_fd);
            return;
        }
        // Names are collected first, so that no entry is deleted while the directory is being
        // read.
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(d);
            if (entry == nullptr) break;
            const std::string_view name = entry->d_name;
            if (name.size() >= kSpillPrefix.size() && name.starts_with(kSpillPrefix))
                names.emplace_back(name);
        }
        ::closedir(d);
        for (const std::string& name : names) {
            if (sd_fault(files_, FileOp::Stat, path_ / name)) continue;
            struct stat st {};
            if (::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode)) continue;  // directories, links, devices, FIFOs
            // A negative minimum turns off the age test, future times included. With 60 s, a file
            // exactly 60 s old stays and one a nanosecond older goes on to the lock test.
            if (min_age_ns >= 0) {
                const std::int64_t modified =
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
                if (modified > now_ns) continue;
                if (now_ns - modified <= min_age_ns) continue;
            }
            // O_NONBLOCK matters if a FIFO replaced the file after the stat: opening one for
            // reading would otherwise wait for a writer.
            const int fd = sd_retry_open(dir_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
            if (fd < 0) continue;
            File held(fd, path_ / name, files_.faults(), false);
            struct stat opened {};
            // The name must still be the file that was looked at, and its owner gone.
            if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
                continue;
            // Locks of separate opens conflict even within one process, so this also spares files
            // this process still holds.
            if (!sd_try_lock(fd)) continue;
            remove(name);
        }
    } catch (...) {
        // A sweep that cannot finish leaves the rest for the next one.
    }
}

}  // namespace korvel::platform
