#pragma once
// The worst leading key a top-N above the scan can still keep. A row whose leading key goes after it can
// never be among the top-N's rows, so a row group whose zone map shows no row reaching it is skipped
// undecoded, and in the others that key column is decoded first and the other columns only for the rows
// that reach it. A row that ties it stays: the later keys decide. The top-N publishes its k-th kept key
// as it goes; before a segment's row groups are read, its footer may already prove a cut (row groups whose
// every row reaches a value, together holding k live rows). Only keys of integer-like types take a cut,
// whose range comparison is exact. Published and read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

struct ScanSpec;

class TopNCut {
  public:
    // `column` is a position in the table schema; `descending` the key's direction (NULLs go first then);
    // `k` the rows the top-N keeps.
    TopNCut(std::uint64_t column, bool descending, std::uint64_t k)
        : column_(column), descending_(descending), k_(k) {}

    static bool supports(types::DataType t);

    std::uint64_t column() const { return column_; }
    bool descending() const { return descending_; }

    // A later value only ever narrows the cut; a NULL is ignored, and so is a value of another type than
    // the first one published.
    void publish(const types::ScalarValue& value);
    std::optional<types::ScalarValue> current() const;
    // The same without a lock: the value's type and its integer. Every row-group task of a scan asks.
    struct Key {
        types::DataType type;
        std::int64_t value;
    };
    std::optional<Key> current_key() const {
        if (!set_.load(std::memory_order_acquire)) return std::nullopt;
        return Key{type_, key_.load(std::memory_order_acquire)};
    }

    // Publishes what the footer of `reader` proves, once per reader; only for a scan whose every live row
    // reaches the top-N (no condition, no expiry).
    void take_footer(const ScanSpec& spec, const storage::segment::SegmentReader& reader);

  private:
    const std::uint64_t column_;
    const bool descending_;
    const std::uint64_t k_;
    mutable std::mutex mu_;
    std::optional<types::ScalarValue> value_;
    // `value_` as `current_key` reads it; `type_` is written once, before `set_` is raised.
    std::atomic<bool> set_{false};
    std::atomic<std::int64_t> key_{0};
    types::DataType type_ = types::DataType::Int64;
    std::vector<const storage::segment::SegmentReader*> footers_taken_;
    // The reader whose footer was taken last, so that its row groups need not search the list.
    std::atomic<const storage::segment::SegmentReader*> last_footer_{nullptr};
};

namespace top_n_cut {

// What the cut makes of one row group of a segment whose columns are the table's.
struct RowGroupCut {
    bool skip = false;                        // no row of the group reaches the cut
    std::optional<types::ScalarValue> bound;  // else the comparison the group's rows must pass, if any
};
RowGroupCut for_row_group(TopNCut& cut, const ScanSpec& spec, const storage::segment::SegmentReader& reader,
                          std::size_t g);

}  // namespace top_n_cut
}  // namespace korvel::sql::execution::scan
