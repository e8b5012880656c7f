#include "storage/durable_tail/durable_rows.h"

#include <atomic>
#include <memory>

#include "base/error.h"
#include "storage/durable_tail/generations.h"

namespace korvel::storage::durable_tail {

namespace {

// Owned by the context it reads through; bound once, right after the context is built and before anyone
// can reach it.
class TailDurableRows final : public segment::DurableRows {
  public:
    std::uint64_t unflushed_tails_with_prefix(const fs::path& table_dir, const MemtableId& id) const override {
        const StorageContext* ctx = ctx_.load(std::memory_order_acquire);
        if (ctx == nullptr) throw InternalFault("durable tail asked for durable rows before its context was bound");
        return api::max_durable_rows(*ctx, table_dir, id);
    }
    void bind(const StorageContext* ctx) { ctx_.store(ctx, std::memory_order_release); }

  private:
    std::atomic<const StorageContext*> ctx_{nullptr};
};

}  // namespace

segment::StorageContextPtr install(segment::StorageContext::Parts parts) {
    auto rows = std::make_shared<TailDurableRows>();
    parts.durable_rows = rows;
    segment::StorageContextPtr ctx = segment::StorageContext::create(std::move(parts));
    rows->bind(ctx.get());
    return ctx;
}

}  // namespace korvel::storage::durable_tail
