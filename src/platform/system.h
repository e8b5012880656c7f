#pragma once
// What the operating system tells about the machine.

#include <cstddef>
#include <cstdint>

namespace korvel::platform {

// Logical processors available to this process; 4 when the number cannot be obtained or is 0.
std::size_t available_parallelism();
// Bytes of physical memory; 4 GiB when the number cannot be obtained.
std::uint64_t physical_memory_bytes();
// Raises the soft limit on open descriptors to the hard one; a failure leaves the limit as it was.
void raise_open_file_limit();

}  // namespace korvel::platform
