#pragma once
// The spill directory: one private directory under the system temporary directory where operators keep
// their scratch files, reached only through a descriptor of it, so a name planted in the shared temporary
// directory (a link, another user's directory) is never written through. A spill file is locked by its
// owner from its first moment until it is gone: a file whose lock anyone can take belongs to no live
// process. Shared by the files made in it; any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace korvel::platform {

// `std::filesystem::temp_directory_path()`: $TMPDIR, else /tmp.
std::filesystem::path system_temp_directory();

// The system clock in nanoseconds since the epoch, the clock of file modification times.
std::int64_t realtime_now_ns();

class SpillDirectory {
  public:
    // "<root>/korvel-spill", else "<root>/korvel-spill-<euid>", made with mode 0700 when missing (missing
    // parents of `root` too) and accepted only as a directory, not a link, owned by the effective user,
    // with no group or other permission bits. `Io` error when neither name passes.
    static std::shared_ptr<const SpillDirectory> open(const FileLayer& files,
                                                      const std::filesystem::path& root);

    SpillDirectory(const SpillDirectory&) = delete;
    SpillDirectory& operator=(const SpillDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A new file `name`, mode 0600, open for reading and writing and exclusively locked (`flock`) for the
    // life of the returned descriptor: made unnamed (O_TMPFILE), locked, then linked to its name, so no
    // other process ever sees it unlocked. Where the file system refuses unnamed files it is created
    // O_CREAT|O_EXCL|O_NOFOLLOW and locked at once. A taken name is `Io` EEXIST.
    File create_locked(std::string_view name) const;
    // Deletes `name` (unlinkat); a missing file and every other error are ignored.
    void remove(std::string_view name) const noexcept;
    // Whether `name` still names the file open as `file` (not replaced, not deleted).
    bool names_file(std::string_view name, const File& file) const noexcept;
    // The size of `name`, not following a link; none when it cannot be read.
    std::optional<std::uint64_t> size_of(std::string_view name) const noexcept;

    // What a sweep deletes: regular files named "spill-" followed by anything, whose lock it can take and
    // whose age (now minus the last modification, in nanoseconds) passes `min_age_ns` strictly. Entries
    // with a modification time in the future, directories, links and unreadable entries stay. Never fails.
    void sweep(std::int64_t now_ns, std::int64_t min_age_ns) const noexcept;
    // Whether files made here could have been seen unlocked for a moment: the file system refuses unnamed
    // files. Then a sweep of unowned files must spare the young ones.
    bool names_before_lock() const;

  private:
    SpillDirectory(File dir, std::filesystem::path path, FileLayer files)
        : dir_(std::move(dir)), path_(std::move(path)), files_(std::move(files)) {}

    File dir_;
    std::filesystem::path path_;
    FileLayer files_;
};

}  // namespace korvel::platform
