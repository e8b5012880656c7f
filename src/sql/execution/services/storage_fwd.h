#pragma once
// The storage handles the engine's headers name by pointer or reference only: declared here once, so those
// headers need none of the storage headers.

namespace korvel::storage::batch_writer {
class BatchWriter;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::bulk_payload {
struct BulkPayload;
}  // namespace korvel::storage::bulk_payload
namespace korvel::storage::catalog {
class AutoIncrementRegistry;
}  // namespace korvel::storage::catalog
namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema
namespace korvel::storage::hot_store {
class HotStoreManager;
}  // namespace korvel::storage::hot_store
namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::memtable {
class Memtable;
class MemtableStore;
class TxnMutations;
}  // namespace korvel::storage::memtable
namespace korvel::storage::segment_manager {
class SegmentManager;
struct DeferredCommitOutputs;
}  // namespace korvel::storage::segment_manager
