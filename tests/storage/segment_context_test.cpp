#include "storage/segment/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/query_memory.h"
#include "support/ignoring_replication_log.h"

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

class CountingLog : public korvel::test::IgnoringReplicationLog {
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

// The query memory pool follows the settings of each context, whatever the process's installed settings
// were when something first asked.
TEST(StorageContext, ItsLimitsComeFromItsOwnSettings) {
    for (const std::uint64_t memory_mb : {64, 0, 1}) {
        SCOPED_TRACE(memory_mb);
        StorageContext::Parts parts = StorageContext::standalone_parts();
        parts.settings.limits.query_memory_limit_mb = memory_mb;
        StorageContextPtr ctx = StorageContext::create(std::move(parts));
        EXPECT_EQ(ctx->query_memory().limit_bytes(), common::QueryMemoryPool::limit_for(memory_mb));
    }
}

}  // namespace
}  // namespace korvel::storage::segment
