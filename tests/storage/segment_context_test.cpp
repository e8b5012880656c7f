#include "storage/segment/context.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::storage::segment {
namespace {

TEST(StorageContext, CannotBeBuiltWithoutADurableRowsSourceOrAReplicationSink) {
    // A start-up that forgot the durable tail would otherwise read every statement as not durable and roll
    // committed statements back.
    StorageContext::Parts no_tail;
    no_tail.replication = std::make_shared<ReplicationSink>();
    EXPECT_THROW(StorageContext::create(std::move(no_tail)), InternalFault);
    StorageContext::Parts no_sink;
    no_sink.durable_rows = std::make_shared<NoDurableTail>();
    EXPECT_THROW(StorageContext::create(std::move(no_sink)), InternalFault);

    StorageContext::Parts parts;
    parts.durable_rows = std::make_shared<NoDurableTail>();
    parts.replication = std::make_shared<ReplicationSink>();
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

}  // namespace
}  // namespace korvel::storage::segment
