/*
 * Keeps one shared counter per table in a map under a combined text key. Plain look-ups take the
 * map's lock shared; adding, moving or erasing an entry takes it exclusively. Raising a counter
 * happens after that lock is released, through a compare-and-exchange loop, and throws when the
 * table has no counter registered.
 */
#include "storage/catalog/auto_increment.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::catalog {

// With next at 7, observing 41 stores 42; with next at 50 the loop ends at once and writes
// nothing. The largest value is its own target, since adding 1 would wrap to 0. A failed exchange
// reloads `seen`, so a concurrent raise past the target also ends the loop.
void AutoIncrementCounter::observe(std::uint64_t value) {
    const std::uint64_t target = value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
    std::uint64_t seen = next_.load(std::memory_order_acquire);
    while (seen < target && !next_.compare_exchange_weak(seen, target, std::memory_order_acq_rel)) {
    }
}

std::string AutoIncrementRegistry::key(std::string_view database, std::string_view table) {
    std::string k;
    k.reserve(database.size() + 1 + table.size());
    k.append(database).append(1, ':').append(table);
    return k;
}

AutoIncrementCounterPtr AutoIncrementRegistry::register_counter(std::string_view database, std::string_view table,
                                                                std::string_view column, std::uint64_t start) {
    std::string k = key(database, table);
    const auto checked = [&](const AutoIncrementCounterPtr& existing) {
        if (existing->column() != column) {
            throw DbError::internal(
                fmt::format("auto_increment column mismatch: expected {}, got {}", existing->column(), column));
        }
        return existing;
    };
    {
        std::shared_lock read(lock_);
        auto it = counters_.find(k);
        if (it != counters_.end()) return checked(it->second);
    }
    std::unique_lock write(lock_);
    // Searched again because another thread may have registered the table between the two locks;
    // without this the caller could receive a counter the map does not hold.
    auto it = counters_.find(k);
    if (it != counters_.end()) return checked(it->second);
    auto counter = std::make_shared<AutoIncrementCounter>(std::string(column), start);
    counters_.emplace(std::move(k), counter);
    return counter;
}

AutoIncrementCounterPtr AutoIncrementRegistry::get(std::string_view database, std::string_view table) const {
    const std::string k = key(database, table);
    std::shared_lock read(lock_);
    auto it = counters_.find(k);
    return it == counters_.end() ? nullptr : it->second;
}

void AutoIncrementRegistry::observe_value(std::string_view database, std::string_view table, std::uint64_t value) {
    AutoIncrementCounterPtr counter = get(database, table);
    if (!counter) throw DbError::internal(fmt::format("no auto_increment counter for table {}.{}", database, table));
    counter->observe(value);
}

void AutoIncrementRegistry::remove(std::string_view database, std::string_view table) {
    const std::string k = key(database, table);
    std::unique_lock write(lock_);
    counters_.erase(k);
}

void AutoIncrementRegistry::rename(std::string_view database, std::string_view old_table,
                                   std::string_view new_table) {
    const std::string from = key(database, old_table);
    std::string to = key(database, new_table);
    std::unique_lock write(lock_);
    auto it = counters_.find(from);
    if (it == counters_.end()) return;
    // Taken out before the erase destroys the entry; the same object is stored again, so existing
    // holders keep sharing it with the renamed table.
    AutoIncrementCounterPtr counter = std::move(it->second);
    counters_.erase(it);
    counters_.insert_or_assign(std::move(to), std::move(counter));
}

void AutoIncrementRegistry::remove_database(std::string_view database) {
    std::string prefix(database);
    // The colon belongs to the prefix, so removing `shop` takes `shop:orders` but leaves
    // `shop2:orders`.
    prefix.push_back(':');
    std::unique_lock write(lock_);
    std::erase_if(counters_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace korvel::storage::catalog
