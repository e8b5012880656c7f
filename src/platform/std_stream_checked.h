#pragma once
// Writes to the standard streams that report their failure, for a writer that must say a line was lost
// (the console log pipeline). Any thread; one caller's text is not interleaved only when written whole.

#include <string_view>

#include "platform/std_stream.h"

namespace korvel::platform {

// The whole text: a write interrupted by a signal is repeated and a short one continued; a failed write
// throws the `Io` DbError of its errno, a write that takes no byte "failed to write whole buffer".
void write_std_stream_checked(StdStream stream, std::string_view text);

}  // namespace korvel::platform
