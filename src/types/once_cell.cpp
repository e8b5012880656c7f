/*
 * Parks and wakes threads on a plain int through std::atomic_ref; a wait returns only once the
 * value has changed.
 */
#include "types/once_cell.h"

#include <atomic>

namespace korvel::types::once_cell_detail {

void wait_while(int* state, int value) {
    std::atomic_ref<int>(*state).wait(value, std::memory_order_acquire);
}

void wake_all(int* state) {
    std::atomic_ref<int>(*state).notify_all();
}

}  // namespace korvel::types::once_cell_detail
