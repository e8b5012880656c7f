#pragma once
// The live auto-increment counters, one per table with an `auto_increment` column, keyed "<database>:<table>".
// The catalog keeps only a copy (`TableMeta::auto_increment_next_value`), which the engine refreshes from
// here before it saves. One registry per engine, shared; any thread. The registry's lock covers only the
// map; counters change by atomic operations, so holders of a counter need no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rw_lock.h"

namespace korvel::storage::catalog {

// One table's counter: the column it numbers and the value the next generated row receives.
class AutoIncrementCounter {
  public:
    AutoIncrementCounter(std::string column, std::uint64_t next) : column_(std::move(column)), next_(next) {}
    AutoIncrementCounter(const AutoIncrementCounter&) = delete;
    AutoIncrementCounter& operator=(const AutoIncrementCounter&) = delete;

    const std::string& column() const { return column_; }
    std::uint64_t current() const { return next_.load(std::memory_order_acquire); }
    // Raises the next value above `value` (saturating at the largest value); never lowers it.
    void observe(std::uint64_t value);
    // The value the next row receives, the counter moving on past it.
    std::uint64_t allocate() { return next_.fetch_add(1, std::memory_order_acq_rel); }
    // TRUNCATE TABLE starts the numbering again.
    void reset(std::uint64_t next) { next_.store(next, std::memory_order_release); }

  private:
    const std::string column_;
    std::atomic<std::uint64_t> next_;
};

using AutoIncrementCounterPtr = std::shared_ptr<AutoIncrementCounter>;

class AutoIncrementRegistry {
  public:
    AutoIncrementRegistry() = default;
    AutoIncrementRegistry(const AutoIncrementRegistry&) = delete;
    AutoIncrementRegistry& operator=(const AutoIncrementRegistry&) = delete;

    static std::string key(std::string_view database, std::string_view table);

    // `register`: the table's counter, created with `start` when absent; an existing one keeps its value.
    // `Internal` "auto_increment column mismatch: expected {}, got {}" when it numbers another column.
    AutoIncrementCounterPtr register_counter(std::string_view database, std::string_view table,
                                             std::string_view column, std::uint64_t start);
    // None when the table has no counter.
    AutoIncrementCounterPtr get(std::string_view database, std::string_view table) const;
    // Raises the table's counter above an explicitly written value; `Internal` "no auto_increment counter for
    // table {}.{}" without one.
    void observe_value(std::string_view database, std::string_view table, std::uint64_t value);
    // Nothing when the table has no counter.
    void remove(std::string_view database, std::string_view table);
    // Moves the counter to the new name, replacing one stored there; nothing when the table has none.
    void rename(std::string_view database, std::string_view old_table, std::string_view new_table);
    // Every counter whose key begins with "<database>:".
    void remove_database(std::string_view database);

  private:
    mutable platform::RwLock lock_;
    std::unordered_map<std::string, AutoIncrementCounterPtr> counters_;
};

}  // namespace korvel::storage::catalog
