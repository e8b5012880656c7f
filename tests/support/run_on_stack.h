#pragma once

#include <cstddef>
#include <functional>

namespace korvel::test {

// Runs `f` on a thread whose stack is `stack_bytes` large and rethrows what it threw.
void run_on_stack(std::size_t stack_bytes, const std::function<void()>& f);

}  // namespace korvel::test
