#pragma once
// Unbuffered writes to the process's standard output and error streams. Any thread.

#include <string_view>

namespace korvel::platform {

enum class StdStream { Out, Err };

// The text in one write(2) call, so that lines of concurrent writers do not interleave (a short write is
// continued with the rest); a failed write is dropped: these streams carry diagnostics only.
void write_std_stream(StdStream stream, std::string_view text);

}  // namespace korvel::platform
