#pragma once
// Writing a whole byte range to a descriptor that is not a `File`: standard output, a pipe, a terminal. Any
// thread; callers that share a descriptor order their writes themselves.

#include <optional>
#include <string_view>

#include "base/error.h"

namespace korvel::platform {

// write(2) until every byte is out, resumed after a short write and retried on EINTR. A write that takes no
// bytes counts as a failure (EIO, "failed to write whole buffer"), so a descriptor that stops accepting cannot spin the caller. On failure
// an unknown prefix has been written. A closed pipe is EPIPE here only while SIGPIPE is ignored.
std::optional<common::SystemError> write_fd_all(int fd, std::string_view bytes);

}  // namespace korvel::platform
