#pragma once
// `TableWriter`: the one place a statement changes a table's stored rows. Under the table's (or the
// statement's partitions') mutation locks it locates rows over the memtables and segments, removes located
// positions with their sidecars, delete journals and commit intent in one crash order, and puts removed
// memtable rows back when a statement fails. Statements keep their own semantics (predicates, values, key
// checks, messages) and hand it positions. Made per statement on its thread; the stores and the locks'
// proof must outlive it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/table_write/write_types.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::segment {
class SegmentReader;
}  // namespace korvel::storage::segment

namespace korvel::storage::table_write {

class TableWriter {
  public:
    TableWriter(const WriteStores& stores, const batch_writer::HeldTableLocks& locks, std::string_view database,
                std::string_view table);
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    const std::filesystem::path& table_dir() const { return table_dir_; }

    // ---- locating
    // A flush that claimed memtables before the locks has rows in neither the memtables nor the segments
    // until it lands: both are read only after this.
    void wait_claimed_flushes() const;
    // The manager's shared reader of a listed segment.
    std::shared_ptr<const segment::SegmentReader> segment_reader(const std::filesystem::path& segment) const;
    // The active writers keep their own copy of the footer and take no delete bitmap, so a segment still
    // being written is sealed first; the rows a reader saw are the rows sealed, at the same row numbers.
    void seal_if_active(const std::filesystem::path& segment) const;

    // ---- removing
    // The whole removal of a statement outside a transaction: the memtables first, then every segment side
    // by side, each journaled; changes in several places wait on one anchor until all are in, and the
    // commit intent written then keeps them all. Every segment is attempted; the first failure in list
    // order is the outcome's, and what did apply is durable and counted.
    DeleteOutcome delete_positions(std::span<const MemtableDeletion> memtables,
                                   std::span<const SegmentDeletion> segments) const;
    // Replaces each memtable's data by its surviving batch, in list order, and makes each removal durable
    // (delete sidecar, rewritten tail or clear marker; nothing for a memtable a transaction owns). On any
    // failure every memtable this call changed is put back first, then the error is thrown. The removed
    // rows' keys over `key_indexes` (places are table positions) are noted in the record.
    RowDeleteRecord remove_memtable_rows(std::span<const MemtableDeletion> deletions,
                                         std::span<const StatementLeg> statement_record,
                                         std::span<const RemovedKeyIndex> key_indexes = {}) const;
    // Puts each recorded memtable back to its batch before removal, the last removed first, with a tail
    // that holds it (or, when that tail cannot be written, its guarded removal record taken back, or else
    // flushed to segments inside the locks); a transaction's memtable gets no tail before it commits.
    // Every memtable is attempted; the first error met is returned, none when all went back.
    std::optional<DbError> restore_memtable_rows(const RowDeleteRecord& record) const;

  private:
    WriteStores stores_;
    const batch_writer::HeldTableLocks& locks_;
    std::string database_;
    std::string table_;
    std::filesystem::path table_dir_;
};

// Appends the source's lists to the target's, in order, and adds its rows; removed keys join those of the
// same index.
void merge_delete_records(RowDeleteRecord& target, RowDeleteRecord&& source);

}  // namespace korvel::storage::table_write
