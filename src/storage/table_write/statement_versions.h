#pragma once
// The private statement id a transactional UPDATE writes its new versions under: the rows go in as the
// id's pending rows and are handed to the open transaction only once every step of the statement has
// succeeded, so that a failed statement leaves the transaction as it was. The charges named here are the
// transaction registry's. One statement's thread, under the statement's lock scope.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::table_write {

// A fresh id, never a transaction's.
std::uint64_t next_statement_id(const WriteStores& stores);
// Appends `batch` as pending rows of `statement_id` in `partition`, without marking the partition written.
void append_statement_rows(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::string_view partition, types::RecordBatch batch,
                           std::span<const types::ColumnDef> schema, std::uint64_t statement_id);
// Marks the statement's memtables as holding update images and hands them to the transaction.
void hand_statement_rows(const WriteStores& stores, std::uint64_t statement_id, std::uint64_t txn);
// Throws away the statement's pending rows; the batch writer's error is thrown.
void rollback_statement_rows(const WriteStores& stores, std::uint64_t statement_id);
// Drops what the registry holds for the statement id (its charge and entries). Never fails.
void discard_statement_entries(const WriteStores& stores, std::uint64_t statement_id);

// ---- the transaction registry's charges
std::uint64_t txn_charged_bytes(const WriteStores& stores, std::uint64_t txn);
// Moves the source's charge plus `extra` to the target and drops the source's record; returns the amount.
std::uint64_t transfer_txn_charge(const WriteStores& stores, std::uint64_t source, std::uint64_t target,
                                  std::string_view database, std::string_view table, std::uint64_t extra);
void release_txn_charge(const WriteStores& stores, std::uint64_t txn, std::uint64_t bytes);

}  // namespace korvel::storage::table_write
