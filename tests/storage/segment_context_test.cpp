#include "storage/segment/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/query_memory.h"
#include "storage/compaction/exec_permits.h"

namespace korvel::storage::segment {
namespace {

TEST(StorageContext, CannotBeBuiltWithoutADurableRowsSourceTheTransactionsOrAReplicationSink) {
    // A start-up that forgot the durable tail would otherwise read every statement as not durable and roll
    // committed statements back; one that forgot the transactions would compact under their deletions.
    StorageContext::Parts no_tail;
    no_tail.txn_mutations = std::make_shared<NoOpenTransactions>();
    no_tail.replication = std::make_shared<ReplicationSink>();
    EXPECT_THROW(StorageContext::create(std::move(no_tail)), InternalFault);
    StorageContext::Parts no_txns;
    no_txns.durable_rows = std::make_shared<NoDurableTail>();
    no_txns.replication = std::make_shared<ReplicationSink>();
    EXPECT_THROW(StorageContext::create(std::move(no_txns)), InternalFault);
    StorageContext::Parts no_sink;
    no_sink.durable_rows = std::make_shared<NoDurableTail>();
    no_sink.txn_mutations = std::make_shared<NoOpenTransactions>();
    EXPECT_THROW(StorageContext::create(std::move(no_sink)), InternalFault);

    StorageContext::Parts parts = StorageContext::standalone_parts();
    StorageContextPtr ctx = StorageContext::create(std::move(parts));
    EXPECT_EQ(ctx->shared_from_this(), ctx);
    EXPECT_EQ(ctx->replication().log(), nullptr);
}

class CountingLog : public ReplicationLog {
  public:
    void submit_event(DeleteBitmapEvent) override { ++bitmaps; }
    int bitmaps = 0;
};

TEST(StorageContext, ReplicationSinkKeepsTheFirstLogAttached) {
    ReplicationSink sink;
    auto first = std::make_shared<CountingLog>();
    EXPECT_TRUE(sink.attach_once(first));
    EXPECT_FALSE(sink.attach_once(std::make_shared<CountingLog>()));
    EXPECT_EQ(sink.log(), first);
}

// The permits and the query memory pool follow the settings of each context, whatever the process's
// installed settings were when something first asked.
TEST(StorageContext, ItsLimitsComeFromItsOwnSettings) {
    struct Case {
        std::uint64_t cpu, io, memory_mb;
        std::uint64_t want_cpu, want_io;
    };
    const Case cases[] = {{3, 5, 64, 3, 5}, {0, 0, 0, 1, 1}, {1, 2, 1, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        StorageContext::Parts parts = StorageContext::standalone_parts();
        parts.settings.limits.global_cpu_permits = c.cpu;
        parts.settings.limits.global_io_permits = c.io;
        parts.settings.limits.query_memory_limit_mb = c.memory_mb;
        StorageContextPtr ctx = StorageContext::create(std::move(parts));
        EXPECT_EQ(ctx->permits().cpu_permits(), c.want_cpu);
        EXPECT_EQ(ctx->permits().io_permits(), c.want_io);
        EXPECT_EQ(ctx->query_memory().limit_bytes(), common::QueryMemoryPool::limit_for(c.memory_mb));
        // Every permit can be held at once, and a permit outlives the context that handed it out.
        std::vector<compaction::ExecPermits::Permit> held;
        for (std::uint64_t i = 0; i < c.want_cpu; ++i) held.push_back(ctx->permits().cpu());
        for (std::uint64_t i = 0; i < c.want_io; ++i) held.push_back(ctx->permits().io());
        ctx.reset();
        held.clear();
    }
}

// With every permit taken, the next waits until one comes back.
TEST(StorageContext, APermitWaitsWhileNoneIsFree) {
    compaction::ExecPermits permits(1, 1);
    std::optional<compaction::ExecPermits::Permit> first(permits.cpu());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        compaction::ExecPermits::Permit p = permits.cpu();
        taken.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load());
    first.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
    compaction::ExecPermits::Permit io = permits.io();  // a pool of its own
}

}  // namespace
}  // namespace korvel::storage::segment
