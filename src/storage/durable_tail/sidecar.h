#pragma once
// Update and delete sidecars: a DELETE or UPDATE of rows still in a memtable changes the memtable in memory
// and records the change as one small immutable file beside its live tail instead of rewriting the tail.
// A delete sidecar "<id>.<unique>.del" is "DROK", u32 count, the ascending row positions and a CRC-32; an
// update sidecar "<id>.<unique>.upd" is "UROK", u32 cell count, per cell a u32 column index and a typed cell,
// u32 row count, the rows and a CRC-32. Row positions count the memtable's rows after every earlier sidecar.
// Whenever the tail is read back the sidecars newer than it are applied in the order they were written.
//
// The writers run on the statement's thread under the table's or partitions' mutation locks and take no
// lock of their own. On a primary they hand each new sidecar to the replication log of the context they take.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/durable_tail/names.h"
#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::durable_tail {

struct SidecarCell {
    std::uint32_t column = 0;
    types::ScalarValue value;
    friend bool operator==(const SidecarCell&, const SidecarCell&) = default;
};

// One recorded change of a tail's rows: the rows to delete, or the rows that take every cell's value.
struct SidecarOp {
    enum class Kind : std::uint8_t { Delete, Update };
    Kind kind = Kind::Delete;
    std::vector<std::uint32_t> rows;
    std::vector<SidecarCell> cells;  // Update only

    static SidecarOp remove(std::vector<std::uint32_t> rows) { return {Kind::Delete, std::move(rows), {}}; }
    static SidecarOp update(std::vector<SidecarCell> cells, std::vector<std::uint32_t> rows) {
        return {Kind::Update, std::move(rows), std::move(cells)};
    }
    friend bool operator==(const SidecarOp&, const SidecarOp&) = default;
};

// A cell the UPDATE path hands over; the column index is checked against the u32 field when it is written.
struct UpdateCell {
    std::uint64_t column = 0;
    types::ScalarValue value;
};

// One leg of a multi-memtable statement: a memtable that received its rows and the rows it must hold
// durably (statement guards).
struct GuardLeg {
    MemtableId memtable_id{};
    std::string partition_key;
    std::uint64_t required_rows = 0;
    friend bool operator==(const GuardLeg&, const GuardLeg&) = default;
};

// A written sidecar as a standby stores it: the whole file with its checksum.
using SidecarReplicationEvent = segment::SidecarEvent;

namespace format {

inline constexpr std::uint32_t kDeleteSidecarMagic = 0x4B4F5244;  // the bytes "DROK"
inline constexpr std::uint32_t kUpdateSidecarMagic = 0x4B4F5255;  // the bytes "UROK"

// Type tag, null flag (1 for NULL), the value by type.
void encode_cell(Bytes& out, const types::ScalarValue& value);
// The cell at `pos` and the position after it.
std::pair<types::ScalarValue, std::size_t> decode_cell(std::span<const std::uint8_t> bytes, std::size_t pos);
// `rows` as given (callers sort and deduplicate).
Bytes encode_delete_sidecar(std::span<const std::uint32_t> rows);
Bytes encode_update_sidecar(std::span<const SidecarCell> cells, std::span<const std::uint32_t> rows);
std::vector<std::uint32_t> decode_delete_sidecar(std::span<const std::uint8_t> bytes);
std::pair<std::vector<SidecarCell>, std::vector<std::uint32_t>> decode_update_sidecar(std::span<const std::uint8_t> bytes);

}  // namespace format

namespace sidecar {

SidecarOp read_sidecar(const StorageContext& ctx, const fs::path& path, bool is_update);

// True when the deletion is durably recorded (or there was nothing to record), false when the memtable
// has no live tail to attach it to. With legs, the statement guard is written first.
bool write_delete_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                          std::span<const std::uint32_t> rows, std::span<const GuardLeg> legs);
bool write_update_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                          std::span<const std::uint32_t> rows, std::vector<UpdateCell> cells);

// Every op applied in list order.
types::RecordBatch apply_sidecars(types::RecordBatch batch, std::span<const SidecarOp> ops);

// Hands a written sidecar to the replication log of the context's sink; nothing when none is attached or
// the table directory lacks its table or database name.
void replicate_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id, bool is_update,
                       std::uint64_t unique, std::span<const std::uint8_t> bytes);

}  // namespace sidecar

namespace dml_update {

// A new column of the column's type: each run of marked rows (non-zero marks) takes `value` once per row,
// each run of unmarked rows is copied from the column; the append's error (a value of another type) is
// thrown. UPDATE forwards here.
types::ColumnArray splice_updated_values(const types::ColumnArray& column, const types::ScalarValue& value,
                                         std::span<const std::uint8_t> marks, std::size_t row_count);

}  // namespace dml_update
}  // namespace korvel::storage::durable_tail
