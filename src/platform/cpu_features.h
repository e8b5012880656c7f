#pragma once
// What the processor this process runs on can do, for loops built twice (a wide-lane copy beside the
// baseline one) and chosen at run time. Asked once per process.

namespace korvel::platform {

inline bool cpu_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}

}  // namespace korvel::platform
