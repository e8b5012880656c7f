#pragma once
// Storage contexts for the segment tests: the plain file layer, no durable tail and an empty replication
// sink unless a test asks for its own.

#include <functional>
#include <memory>

#include "platform/fault.h"
#include "storage/segment/context.h"

namespace korvel::storage::segment {

// The durable tail's answer given by a function of the test.
class DurableRowsFn : public DurableRows {
  public:
    using Fn = std::function<std::uint64_t(const fs::path&, const MemtableId&)>;
    explicit DurableRowsFn(Fn fn) : fn_(std::move(fn)) {}
    std::uint64_t unflushed_tails_with_prefix(const fs::path& dir, const MemtableId& id) const override {
        return fn_(dir, id);
    }

  private:
    Fn fn_;
};

inline StorageContextPtr make_test_context(DurableRowsFn::Fn durable = {},
                                           std::shared_ptr<platform::FaultInjector> faults = {},
                                           std::shared_ptr<ReplicationSink> sink = {}) {
    StorageContext::Parts parts = StorageContext::standalone_parts();
    parts.files = platform::FileLayer(std::move(faults));
    if (durable) parts.durable_rows = std::make_shared<DurableRowsFn>(std::move(durable));
    if (sink) parts.replication = std::move(sink);
    parts.settings = StorageSettings::installed();
    return StorageContext::create(std::move(parts));
}

// The shared default context of the tests.
inline const StorageContext& ctx() {
    static StorageContextPtr c = make_test_context();
    return *c;
}

}  // namespace korvel::storage::segment
