#include "platform/std_stream.h"

#include <unistd.h>

#include <cerrno>

namespace korvel::platform {

void write_std_stream(StdStream stream, std::string_view text) {
    const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ::ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace korvel::platform
