#pragma once
// SELECT DISTINCT: hands on each row the first time it occurs and drops every later row equal to it, batch
// by batch in input order. Rows are equal when their key bytes (`ColumnArray::append_key_bytes` of every
// column) are: NULL equals NULL, NaN equals NaN, -0.0 equals 0.0. The set of keys seen is hashed with the
// process seed, since the rows are user data, and charged (key bytes + 56 per key) to the query memory
// pool, which alone bounds it: there is no spill path. Owned by its operator tree; driven by the query's
// thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/base/operator.h"
#include "common/flat_key_map.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class DistinctExec final : public Operator {
  public:
    // `pool` must outlive the operator.
    DistinctExec(std::unique_ptr<Operator> input, common::QueryMemoryPool& pool);

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;

    // The estimated bytes of the key set so far.
    std::uint64_t estimated_bytes() const { return estimated_bytes_; }
    const Operator& input() const { return *input_; }

  private:
    struct BitsHash {
        std::uint64_t k0, k1;
        std::size_t operator()(std::uint64_t bits) const;
    };
    struct BytesHash {
        std::uint64_t k0, k1;
        std::size_t operator()(const std::string& key) const;
    };

    // Marks the rows whose key is new; false when the batch is not for the typed set.
    bool mark_typed(const types::RecordBatch& batch, std::vector<std::uint8_t>& marks);
    void mark_by_bytes(const types::RecordBatch& batch, std::vector<std::uint8_t>& marks);
    // Moves the typed set's keys into the byte set, as their key bytes, for good.
    void leave_typed_set();
    void add_key(std::uint64_t key_bytes);

    std::vector<std::uint8_t> key_buffer_;
    std::vector<std::uint32_t> hashes_;  // of the current batch's typed keys
    std::string probe_;
    std::unique_ptr<Operator> input_;
    // A single fixed-width column (the common DISTINCT of one column) keys by its value's key bits, which
    // stand for exactly the same key bytes; any other shape keys by the bytes.
    std::optional<types::DataType> typed_type_;
    std::size_t typed_width_ = 0;
    bool typed_null_seen_ = false;
    bool bytes_only_ = false;
    common::FlatKeyMap<std::uint64_t, std::uint8_t, BitsHash> typed_keys_;
    common::FlatKeyMap<std::string, std::uint8_t, BytesHash> seen_keys_;
    common::MemoryReservation reservation_;
    std::uint64_t estimated_bytes_ = 0;
    bool done_ = false;
};

}  // namespace korvel::sql::execution::operators
