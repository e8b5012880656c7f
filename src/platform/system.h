#pragma once
// What the operating system tells about the machine.

#include <cstddef>

namespace korvel::platform {

// Logical processors available to this process; 4 when the number cannot be obtained or is 0.
std::size_t available_parallelism();

}  // namespace korvel::platform
