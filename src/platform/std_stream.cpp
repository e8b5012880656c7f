/*
 * Hands text to `write_fd_all` on standard output or standard error; the two writers differ only
 * in whether the failure it returns is dropped or thrown as an `Io` error.
 */
#include "platform/std_stream.h"

#include <unistd.h>

#include <utility>

#include "base/error.h"
#include "platform/fd_write.h"

namespace korvel::platform {

namespace {

int descriptor_of(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

void write_std_stream(StdStream stream, std::string_view text) { (void)write_fd_all(descriptor_of(stream), text); }

void write_std_stream_checked(StdStream stream, std::string_view text) {
    if (auto failure = write_fd_all(descriptor_of(stream), text)) throw DbError::io(std::move(*failure));
}

}  // namespace korvel::platform
