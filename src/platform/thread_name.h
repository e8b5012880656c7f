#pragma once
// Thread names: the full logical name ("korvel-bw-worker-12") is kept for logs, while the OS name is cut
// to the 15 bytes Linux allows. Naming never fails.

#include <string>
#include <string_view>

namespace korvel::platform {

// Names the calling thread.
void set_current_thread_name(std::string_view name);
// The calling thread's logical name; empty when it was never named.
const std::string& current_thread_name();
// The name as the OS stores it: at most 15 bytes, cut at a UTF-8 boundary.
std::string os_thread_name(std::string_view name);

}  // namespace korvel::platform
