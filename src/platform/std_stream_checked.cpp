/*
 * Repeats write(2) until the text is used up, cutting off the bytes taken each time, so an empty
 * text makes no call.
 */
#include "platform/std_stream_checked.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"

namespace korvel::platform {

void write_std_stream_checked(StdStream stream, std::string_view text) {
    const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ::ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw DbError::io_errno(errno);
        }
        // Without this throw, a write that keeps taking nothing would loop forever.
        if (n == 0) throw DbError::io(common::SystemError{EIO, std::string("failed to write whole buffer")});
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace korvel::platform
