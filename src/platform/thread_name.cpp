#include "platform/thread_name.h"

#include <pthread.h>

namespace korvel::platform {

namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) {
    std::size_t n = name.size() < 15 ? name.size() : 15;
    // Never split a multi-byte character.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string out(name.substr(0, n));
    // The kernel takes a C string: an embedded NUL would cut it anyway.
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

void set_current_thread_name(std::string_view name) {
    t_name.assign(name);
    std::string os = os_thread_name(name);
    (void)pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace korvel::platform
