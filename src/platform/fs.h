#pragma once
// The file layer: every file operation of the storage and common layers goes through a `FileLayer` (open,
// create-new, pread, write, fsync, rename, unlink, list, map, stat, directory descriptors, mkdir, tree
// removal), so that errno becomes an `Io` DbError in one place, interrupted calls are retried, the
// durability rules hold everywhere and tests can inject faults. scripts/check-layers.sh refuses file calls
// made past it.
//
// For later subsystems:
//   const FileLayer& files = ctx.files();
//   File f = files.open(path, OpenMode::Append);
//   f.write_all(bytes);                  // a write that accepts nothing: "failed to write whole buffer"
//   f.sync();                            // a failed fsync is never retried: later calls fail the same way
//   if (f.created()) files.sync_directory(path.parent_path());  // before anything relies on the name
//   files.replace_atomic(target, bytes); // the one atomic replace: unique temporary, fsync, rename,
//                                        // fsync of the directory; the temporary goes on every failure
//   files.crash_point("tail.after_append");  // a named durable step that crash tests kill the process at
// Rules: an fsync failure fails the operation and the file is not trusted afterwards (the kernel may have
// dropped the dirty pages and report the next fsync clean); a name a caller relies on after a crash is
// followed by a directory fsync.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault.h"

namespace korvel::platform {

namespace fs = std::filesystem;

// Throws the `Io` DbError for errno `code`.
[[noreturn]] void throw_errno(int code);
[[noreturn]] void throw_last_errno();

// True for errno values after which the same file operation may succeed when tried again: an interrupted
// call, a file another process holds busy or locked. Permission errors are permanent.
bool is_retryable_errno(int code);

// True for the names `replace_atomic` gives its unique temporaries ("<target>.tmp.<8 hex digits>"), so that
// start-up can remove those a crash left behind.
bool is_unique_temporary_name(std::string_view name);

enum class OpenMode : std::uint8_t {
    Read,           // read only
    ReadNoWait,     // read only; a FIFO without a writer or a terminal neither blocks the open nor is taken
    ReadNoFollow,   // as ReadNoWait, and a symbolic link as the last component is refused (ELOOP)
    WriteExisting,  // write, the file must exist; not truncated
    Truncate,       // write, created when missing, emptied
    Append,         // write at the end, created when missing
    AppendExisting, // write at the end, the file must exist
    CreateNew,      // write, fails with EEXIST when the file exists
};

enum class FileKind : std::uint8_t { Regular, Directory, Link, Other };

// What `stat` tells about a path; a symbolic link is followed (walks that must not follow one use
// `symlink_stat`).
struct FileStat {
    std::uint64_t size = 0;
    bool is_directory = false;
    FileKind kind = FileKind::Regular;
    // Equal for every name of one file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Last modification (`st_mtim`): seconds since the Unix epoch, negative before it, and the nanoseconds
    // within that second. A coarse kernel clock: a file may read a few milliseconds older than its write.
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    // Milliseconds since the epoch (seconds * 1000 + nanoseconds / 1000000); a time before the epoch, or
    // one too large to hold, gives the largest value, so it never reads as old.
    std::int64_t modified_millis() const;
};

// A metadata look-up: what it found, or the errno that kept it from it (ENOENT: nothing of that name).
struct StatResult {
    std::optional<FileStat> stat;
    int error = 0;
    // Nothing there: no such name (ENOENT), or a file where a directory of the path should be (ENOTDIR).
    // Any other failure says nothing about the file.
    bool absent() const { return !stat && (error == ENOENT || error == ENOTDIR); }
};

// An open file descriptor, closed on destruction. Move-only; one thread at a time.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // True when this open created the file (Truncate, Append, CreateNew).
    bool created() const { return created_; }
    const fs::path& path() const { return path_; }

    void write_all(std::span<const std::uint8_t> bytes);
    void pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    // An early end of file is `Io` "failed to fill whole buffer".
    void pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const;
    // One read at `offset` of what is there, up to `out.size()` bytes; 0 at or past the end.
    std::size_t pread_some(std::span<std::uint8_t> out, std::uint64_t offset) const;
    // Reads at the file position what is there, up to `out.size()` bytes; 0 at the end.
    std::size_t read_some(std::span<std::uint8_t> out);
    std::uint64_t size() const;
    FileStat stat() const;
    void truncate(std::uint64_t length);
    // Flushes to stable storage. Once an fsync has failed, every later call fails with that error.
    void sync();
    // Flushes the data and what reading it back needs, not every metadata change (fdatasync): for appends
    // to a file whose name is already durable. Shares `sync`'s rule: once either has failed, both fail.
    void sync_data();
    // An exclusive advisory lock (`flock`) on the open file or directory, held until the descriptor closes,
    // so it goes with the process however that ends. False when another descriptor holds it.
    bool try_lock_exclusive();

  private:
    friend class FileLayer;
    friend class SpillDirectory;
    File(int fd, fs::path path, std::shared_ptr<FaultInjector> faults, bool created);
    std::optional<int> fault(FileOp op) const;

    int fd_ = -1;
    bool created_ = false;
    int sync_error_ = 0;
    fs::path path_;
    std::shared_ptr<FaultInjector> faults_;
};

// A read-only mapping of a whole file, unmapped on destruction. Move-only; any thread may read it.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), len_}; }

  private:
    friend class FileLayer;
    void* addr_ = nullptr;
    std::size_t len_ = 0;
};

struct ReplaceOptions {
    // A temporary name that a stored format prescribes ("<journal>.tmp"); the caller must hold the lock that
    // keeps every other writer of this target out. Empty: a unique name beside the target.
    fs::path temp_path;
    // A crash point reached between the temporary's fsync and the rename.
    std::string_view before_rename_step;
    // The temporary's permission bits, set before anything is written to it; 0 keeps the default.
    unsigned mode = 0;
};

class FileLayer;

// A replacement whose temporary is written and synced now and renamed over its target later, by `commit`:
// for content written outside the lock that the rename needs, or opened under the temporary's name first.
// Destroyed uncommitted (or after a failed rename), it removes the temporary. Move-only; one thread.
class StagedReplace {
  public:
    StagedReplace(StagedReplace&& other) noexcept;
    StagedReplace& operator=(StagedReplace&& other) noexcept;
    StagedReplace(const StagedReplace&) = delete;
    StagedReplace& operator=(const StagedReplace&) = delete;
    ~StagedReplace();

    const fs::path& temp_path() const { return temp_; }
    // Reaches the options' crash point, renames and syncs the target's directory: once it returns the
    // replacement is durable. After a failure `renamed()` tells whether the target holds the new content.
    void commit();
    bool renamed() const { return renamed_; }

  private:
    friend class FileLayer;
    StagedReplace(const FileLayer& files, fs::path target, fs::path temp, std::string_view before_rename_step);
    void discard() noexcept;

    std::shared_ptr<FaultInjector> faults_;
    fs::path target_;
    fs::path temp_;
    std::string before_rename_step_;
    bool renamed_ = false;
    bool done_ = false;
};

// The file operations, optionally with a fault injector. Copies share the injector; cheap to copy; every
// method may be called from any thread.
class FileLayer {
  public:
    FileLayer() = default;  // the system itself, no faults
    explicit FileLayer(std::shared_ptr<FaultInjector> faults) : faults_(std::move(faults)) {}
    const std::shared_ptr<FaultInjector>& faults() const { return faults_; }

    File open(const fs::path& path, OpenMode mode) const;
    // `relative` below the directory `root`, opened for reading as `ReadNoFollow` does, one component at a
    // time: a link anywhere below `root` (a directory or the file) is ELOOP, never followed; a component
    // that is "..", or an absolute `relative`, is EINVAL.
    File open_beneath(const fs::path& root, const fs::path& relative) const;
    // The whole file; fewer bytes than its size at open is "failed to fill whole buffer".
    std::vector<std::uint8_t> read_file(const fs::path& path) const;
    std::string read_file_text(const fs::path& path) const;
    MappedFile map(const File& file) const;

    // None when nothing is there (`StatResult::absent`); any other failure (EIO, EACCES, ENOMEM, ...) is an
    // `Io` error, never read as absence: start-up must not repair what it merely could not look at.
    std::optional<FileStat> stat(const fs::path& path) const;
    bool exists(const fs::path& path) const { return stat(path).has_value(); }
    // The look-up with the reason of a failure, for the callers to whom "absent or unknown" is one answer.
    StatResult stat_or_error(const fs::path& path) const;
    // A final link is not followed: it is reported as a `Link`.
    StatResult symlink_stat(const fs::path& path) const;
    // `name` resolved from an open directory (`open_directory`) instead of from the whole path.
    StatResult stat_at(const File& directory, const fs::path& name) const;
    // A descriptor of a directory, for `stat_at` and `sync_directory`'s kind of work.
    File open_directory(const fs::path& directory) const;
    // The entries' paths (directory joined with each name), in listing order, without "." and "..".
    std::vector<fs::path> list(const fs::path& directory) const;
    // The path with every link resolved; none when it cannot be resolved.
    std::optional<fs::path> real_path(const fs::path& path) const;

    void rename(const fs::path& from, const fs::path& to) const;
    // Syncs `from`, renames it and syncs the directories of both names: returns once the rename is durable.
    void rename_durable(const fs::path& from, const fs::path& to) const;
    void link(const fs::path& from, const fs::path& to) const;
    void unlink(const fs::path& path) const;
    // False when there was nothing to delete; other failures throw.
    bool unlink_if_exists(const fs::path& path) const;
    // For the deletions whose failure the caller ignores; true when the file is gone now.
    bool try_unlink(const fs::path& path) const noexcept;
    void create_directories(const fs::path& directory) const;
    // One new directory with `mode` (less the umask); EEXIST when the name is taken.
    void create_directory(const fs::path& directory, unsigned mode = 0755) const;
    // Removes an empty directory; a directory with entries fails with ENOTEMPTY.
    void remove_directory(const fs::path& directory) const;
    // Removes a file or a whole tree; links are removed, never followed. A missing path is no error; the
    // first failure stops the walk and throws.
    void remove_all(const fs::path& path) const;
    // For the removals whose failure the caller ignores; true when nothing is left.
    bool try_remove_all(const fs::path& path) const noexcept;
    void sync_directory(const fs::path& directory) const;

    // Creates `path` exclusively (EEXIST when it exists), writes and syncs it, then syncs its directory.
    void create_new(const fs::path& path, std::span<const std::uint8_t> bytes) const;
    // Puts `bytes` in place of `target` so that after a crash it holds the old or the new bytes, whole.
    void replace_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                        const ReplaceOptions& options = {}) const;
    void replace_atomic(const fs::path& target, std::string_view text, const ReplaceOptions& options = {}) const;
    // The same for content too large to hold: `write` fills the open temporary (a file of its own, at offset
    // 0), which is then synced and renamed as above. An error thrown by `write` removes the temporary.
    void replace_atomic_with(const fs::path& target, const std::function<void(File&)>& write,
                             const ReplaceOptions& options = {}) const;
    // Its first half: the temporary written by `write` and synced; nothing is left of it on failure.
    StagedReplace stage_replace(const fs::path& target, const std::function<void(File&)>& write,
                                const ReplaceOptions& options = {}) const;

    // A named durable step; crash tests kill the process here.
    void crash_point(std::string_view step) const {
        if (faults_) faults_->crash_point(step);
    }

  private:
    std::optional<int> fault(FileOp op, const fs::path& path) const;

    std::shared_ptr<FaultInjector> faults_;
};

// Reads through a layer without faults, for code that has no layer of its own (configuration loading).
std::vector<std::uint8_t> read_file(const fs::path& path);
std::string read_file_text(const fs::path& path);

}  // namespace korvel::platform
