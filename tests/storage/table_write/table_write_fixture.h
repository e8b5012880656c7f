// A real batch writer with its segment manager and a transaction mutation buffer, and the stores the table
// writer works on over them.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "../batch_writer_test_util.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/table_write/write_types.h"

namespace korvel::storage::table_write::testing {

class TableWriteFixture : public batch_writer::testing::BatchWriterFixture {
  protected:
    // No budget: the buffer's default.
    explicit TableWriteFixture(std::optional<std::uint64_t> txn_budget = std::nullopt) : txn_budget_(txn_budget) {}

    void SetUp() override {
        BatchWriterFixture::SetUp();
        start();
        txn_mutations_ = txn_budget_ ? std::make_shared<memtable::TxnMutations>(*txn_budget_)
                                     : std::make_shared<memtable::TxnMutations>();
    }

    WriteStores stores() {
        return WriteStores{.data_dir = data_,
                           .context = ctx(),
                           .segments = *manager_,
                           .batch_writer = *bw_,
                           .memtables = *bw_->memtables(),
                           .txn_mutations = *txn_mutations_};
    }

    std::shared_ptr<memtable::TxnMutations> txn_mutations_;

  private:
    std::optional<std::uint64_t> txn_budget_;
};

}  // namespace korvel::storage::table_write::testing
