/*
 * Leaves the existence test and the rename to a single renameat2 call, so no other process can
 * create the target between the two.
 */
#include "platform/rename_no_replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace korvel::platform {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int code = errno;
    if (code == EEXIST) return false;
    // A filesystem that does not support the flag also ends here, with EINVAL; there is no
    // fallback to a replacing rename.
    throw DbError::io_errno(code);
}

}  // namespace korvel::platform
