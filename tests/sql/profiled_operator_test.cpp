#include "sql/execution/operators/profile/profiled_operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/query_memory.h"
#include "common/query_profile.h"
#include "operators_test_util.h"
#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using common::OperatorProfileSnapshot;
using common::ProfileDuration;
using common::QueryProfile;

constexpr auto kPfNap = std::chrono::milliseconds(2);

// Whole nanoseconds of a short duration.
std::uint64_t pf_nanos(const ProfileDuration& d) {
    return d.seconds * 1'000'000'000 + d.nanos;
}
constexpr std::uint64_t kPfNapNanos = std::chrono::nanoseconds(kPfNap).count();

// Grows a reservation on `pool` to `bytes` inside each pull, naps, then hands on its child's batch.
class PfReservingChild final : public Operator {
  public:
    PfReservingChild(std::unique_ptr<Operator> input, common::QueryMemoryPool& pool, std::uint64_t bytes)
        : input_(std::move(input)),
          reservation_("reserving", std::numeric_limits<std::uint64_t>::max(), pool),
          bytes_(bytes) {}

    std::optional<RecordBatch> next_batch() override {
        reservation_.try_resize(bytes_);
        common::profile::record_current_spill(1, 10);
        std::this_thread::sleep_for(kPfNap);
        return input_->next_batch();
    }

  private:
    std::unique_ptr<Operator> input_;
    common::MemoryReservation reservation_;
    std::uint64_t bytes_;
};

// Pulls its child, then writes a spill file of its own.
class PfSpillingParent final : public Operator {
  public:
    explicit PfSpillingParent(std::unique_ptr<Operator> input) : input_(std::move(input)) {}
    std::optional<RecordBatch> next_batch() override {
        std::optional<RecordBatch> out = input_->next_batch();
        common::profile::record_current_spill(2, 200);
        return out;
    }

  private:
    std::unique_ptr<Operator> input_;
};

OperatorProfileSnapshot pf_only_entry(const QueryProfile& profile) {
    const std::vector<OperatorProfileSnapshot> all = profile.snapshot_all();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? OperatorProfileSnapshot{} : all[0];
}

TEST(ProfiledOperator, PassesBatchesUnchangedAndCountsThem) {
    auto profile = std::make_shared<QueryProfile>();
    const std::vector<RecordBatch> in = {
        op_ints(3), op_ints(200), op_ints(0),
        RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(), {}, 9)};
    ProfiledOperator op(profile->register_operator(0, "Scan t", 5), std::make_unique<ScriptedChild>(in));
    std::uint64_t peak = 0;
    for (const RecordBatch& want : in) {
        const std::optional<RecordBatch> got = op.next_batch();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->schema_ptr(), want.schema_ptr());
        op_expect_columns(*got, want, want.schema().columns,
                          want.columns().empty() ? std::vector<int>{} : std::vector<int>{0});
        peak = std::max(peak, scan::batch_memory_size(want));
    }
    EXPECT_FALSE(op.next_batch());

    const OperatorProfileSnapshot s = pf_only_entry(*profile);
    EXPECT_EQ(s.name, "Scan t");
    EXPECT_EQ(s.estimated_rows, 5u);
    EXPECT_EQ(s.actual_rows, 3u + 200u + 0u + 9u);
    EXPECT_EQ(s.batches, 4u);  // the end of the stream is no batch
    EXPECT_GT(peak, 0u);
    EXPECT_EQ(s.peak_memory, peak);
}

TEST(ProfiledOperator, AnErrorPassesThroughWithItsTimeCreditedAndTheStackRestored) {
    auto profile = std::make_shared<QueryProfile>();
    common::QueryMemoryPool pool(common::QueryMemoryPool::limit_for(0));
    std::size_t pulls = 0;
    auto failing = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{op_ints(4)},
                                                   DbError::sql("division by zero"), &pulls);
    ProfiledOperator op(profile->register_operator(0, "Project", 0),
                    std::make_unique<PfReservingChild>(std::move(failing), pool, 64));
    ASSERT_TRUE(op.next_batch());
    try {
        op.next_batch();
        ADD_FAILURE() << "the error was swallowed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "division by zero");
    }
    EXPECT_EQ(pulls, 2u);
    // The failed call popped itself: a later credit on this thread lands nowhere.
    common::profile::record_current_peak_memory(std::uint64_t{1} << 40);

    const OperatorProfileSnapshot s = pf_only_entry(*profile);
    EXPECT_EQ(s.batches, 1u);
    EXPECT_EQ(s.actual_rows, 4u);
    EXPECT_LT(s.peak_memory, std::uint64_t{1} << 40);
    // Two naps, one in each call, the failed one included.
    EXPECT_GE(pf_nanos(s.elapsed), 2 * kPfNapNanos);
}

TEST(ProfiledOperator, ForwardsInListFiltersAndCreditsNothing) {
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes);
        auto profile = std::make_shared<QueryProfile>();
        auto child = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}, takes);
        const ScriptedChild& seen = *child;
        ProfiledOperator op(profile->register_operator(0, "Scan t", 0), std::move(child));
        EXPECT_EQ(op.push_in_list_filter({1, {ScalarValue::int64(4), ScalarValue::int64(9)}}), takes);
        ASSERT_EQ(seen.offered().size(), 1u);
        EXPECT_EQ(seen.offered()[0].column, 1u);
        EXPECT_EQ(seen.offered()[0].values,
                  (std::vector<ScalarValue>{ScalarValue::int64(4), ScalarValue::int64(9)}));
        const OperatorProfileSnapshot s = pf_only_entry(*profile);
        EXPECT_EQ(s.elapsed, ProfileDuration{});
        EXPECT_EQ(s.batches, 0u);
    }
}

TEST(ProfiledOperator, CreditsInsideAChildsCallLandOnTheChild) {
    // Sort (depth 0) over a reserving child wrapped as Scan (depth 1): the reservation and the spill are
    // made while the scan is the innermost current operator, so they are the scan's; the sort sees its
    // output batch and its own spill. Time is inclusive: the sort's contains the scan's.
    auto profile = std::make_shared<QueryProfile>();
    common::QueryMemoryPool pool(common::QueryMemoryPool::limit_for(0));
    constexpr std::uint64_t kReserved = std::uint64_t{1} << 24;
    common::OperatorProfileHandle sort = profile->register_operator(0, "Sort", 0);
    common::OperatorProfileHandle scanned = profile->register_operator(1, "Scan t", 0);
    auto reserving = std::make_unique<PfReservingChild>(
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{op_ints(8)}), pool, kReserved);
    ProfiledOperator root(sort, std::make_unique<PfSpillingParent>(
                                    std::make_unique<ProfiledOperator>(scanned, std::move(reserving))));
    const std::optional<RecordBatch> out = root.next_batch();
    ASSERT_TRUE(out);
    EXPECT_FALSE(root.next_batch());

    const std::vector<OperatorProfileSnapshot> all = profile->snapshot_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].peak_memory, kReserved);
    EXPECT_EQ(all[0].peak_memory, scan::batch_memory_size(*out));
    EXPECT_LT(all[0].peak_memory, kReserved);
    EXPECT_EQ(all[0].actual_rows, 8u);
    EXPECT_EQ(all[1].actual_rows, 8u);
    EXPECT_GE(pf_nanos(all[1].elapsed), kPfNapNanos);
    EXPECT_GE(pf_nanos(all[0].elapsed), pf_nanos(all[1].elapsed));
    // The spill made during the child's call is the child's; the parent's own, after it, the parent's. The
    // end of the stream pulled once more from each.
    EXPECT_EQ(all[1].spill_files, 2u);
    EXPECT_EQ(all[1].spill_bytes, 20u);
    EXPECT_EQ(all[0].spill_files, 2u);
    EXPECT_EQ(all[0].spill_rows, 4u);
}

}  // namespace
}  // namespace korvel::sql::execution::operators
