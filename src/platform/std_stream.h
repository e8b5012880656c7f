#pragma once
// Unbuffered writes to the process's standard output and error streams. Any thread.

#include <string_view>

namespace korvel::platform {

enum class StdStream { Out, Err };

// The text in one write(2) call, so that lines of concurrent writers do not interleave (a short write is
// continued with the rest); a failed write is dropped: these streams carry diagnostics only.
void write_std_stream(StdStream stream, std::string_view text);

// The same for a writer that must say a line was lost (the console log pipeline): a failed write throws
// the `Io` DbError of its errno, a write that takes no byte "failed to write whole buffer".
void write_std_stream_checked(StdStream stream, std::string_view text);

}  // namespace korvel::platform
