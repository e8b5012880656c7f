/*
 * Collects row-count changes in a pending list and lets one thread hand the whole list to its
 * `fold` while other writers wait for their ticket to be covered. `mu_` is held only to touch the
 * list and the ticket counter, so changes can be added while a fold runs; `folding_` admits one
 * folder at a time.
 */
#include "sql/execution/services/row_count_ledger.h"

#include "base/scope_exit.h"

namespace korvel::sql::execution::engine {

std::uint64_t RowCountLedger::add(std::string_view database, std::string_view table, std::int64_t delta) {
    std::lock_guard lock(mu_);
    bool found = false;
    for (Change& c : pending_) {
        if (c.database == database && c.table == table) {
            c.delta += delta;
            found = true;
            break;
        }
    }
    if (!found) pending_.push_back(Change{std::string(database), std::string(table), delta});
    return ++added_;
}

void RowCountLedger::record(std::string_view database, std::string_view table, std::int64_t delta, bool own,
                            const Fold& fold) {
    const std::uint64_t ticket = add(database, table, delta);
    for (;;) {
        if (!own && folded_.load(std::memory_order_acquire) >= ticket) return;
        std::uint32_t idle = 0;
        if (folding_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
            std::uint64_t taken = 0;
            ScopeExit done([&] {
                // Stored before `folding_` is cleared, so a woken writer finds its ticket covered.
                // This runs on a throw as well, or the waiters would sleep on.
                if (taken != 0) folded_.store(taken, std::memory_order_release);
                folding_.store(0, std::memory_order_release);
                folding_.notify_all();
            });
            // Another fold may have covered the ticket between the first test and winning the
            // flag.
            if (!own && folded_.load(std::memory_order_acquire) >= ticket) return;
            std::vector<Change> changes;
            {
                std::lock_guard lock(mu_);
                changes.swap(pending_);
                // Read under the same lock as the swap, so the tickets up to `taken` are exactly
                // those whose changes have left the list.
                taken = added_;
            }
            fold(changes);
            return;
        }
        folding_.wait(1, std::memory_order_acquire);
    }
}

}  // namespace korvel::sql::execution::engine
