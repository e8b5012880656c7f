/*
 * Asks getrandom again and again until the caller's span is full; an empty span makes no call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::platform {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // Nothing was delivered and `done` is unchanged, so the same range is asked for again.
            if (errno == EINTR) continue;
            throw InternalFault(fmt::format("random source failed: errno {}", errno));
        }
        // A call may deliver fewer bytes than asked.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace korvel::platform
