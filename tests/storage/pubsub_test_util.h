/*
 * Builds the inputs for the pub/sub tests: batches of consecutive integers, session ids, live
 * counters and subscriptions that a test then adds to a log itself. Sequence ranges serve as the
 * expected ring contents. The fixture gives tests that touch the disk a fresh directory each.
 */
#pragma once
// Batches, sessions and a scratch bookmark root for the reliable pub/sub tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/pubsub/reliable_pubsub.h"
#include "storage/pubsub/table_log.h"

namespace korvel::storage::pubsub::testing {

namespace fs = std::filesystem;

// `n` INT64 rows in one column "id", starting at `first`.
inline BatchPtr int_batch(std::size_t n, std::int64_t first = 0) {
    types::Int64Array a;
    for (std::size_t k = 0; k < n; ++k) a.values.push_back(first + static_cast<std::int64_t>(k));
    // One cleared bit per row, so no value is null.
    a.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(a));
    return std::make_shared<const types::RecordBatch>(types::RecordBatch::try_new(
        types::Schema{std::vector<types::ColumnDef>{types::ColumnDef::make("id", types::DataType::Int64)}},
        std::move(cols)));
}

inline SessionId session(std::uint8_t n) {
    SessionId id{};
    id[0] = n;
    return id;
}

inline LiveCount live_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// An unregistered subscription whose next sequence is `next_seq`.
inline SubscriptionPtr subscription(std::uint64_t id, std::uint64_t next_seq, SessionId owner = session(1)) {
    // `start` is the last sequence already seen: next_seq 5 gives start 4. A next_seq of 0 would
    // wrap, so pass at least 1.
    return std::make_shared<ReliableSubscription>(ReliableSubscription::Init{
        .db = "shop", .table = "orders", .id = id, .owner = owner, .start = next_seq - 1});
}

inline std::vector<std::uint64_t> seq_range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    // Gives an empty list when `first` is above `last`.
    for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
    return out;
}

// A directory of its own per test, removed afterwards.
class PubSubDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep parallel runs apart; the parent directory is the one
        // cleared and removed.
        root_ = fs::temp_directory_path() /
                ("korvel-pubsub-" + std::to_string(::getpid()) + "-" + info->name()) / "pubsub";
        fs::remove_all(root_.parent_path());
        fs::create_directories(root_);
    }
    void TearDown() override {
        // The error code overload keeps a failed clean-up from throwing.
        std::error_code ec;
        fs::remove_all(root_.parent_path(), ec);
    }
    fs::path root_;
};

}  // namespace korvel::storage::pubsub::testing
