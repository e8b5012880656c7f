/*
 * Loops over write(2), dropping from the front of the view what each call took, until the view is
 * empty or an error is returned as a value.
 */
#include "platform/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace korvel::platform {

std::optional<common::SystemError> write_fd_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since building the message may change errno.
            const int code = errno;
            return common::SystemError{code, common::DbError::io_errno(code).message()};
        }
        if (n == 0) return common::SystemError{EIO, "failed to write whole buffer"};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace korvel::platform
