#include "storage/index/stream_build.h"

namespace korvel::storage::index::stream_build {

void UniqueConflictStep::operator()(KeyEntry&& entry) {
    // An empty set (a check without new rows) forwards everything without hashing.
    // The set finds the key by key equality; SQL equality then decides, so a NaN key collides with nothing.
    if (!new_keys_->empty()) {
        const auto it = new_keys_->find(entry.key);
        if (it != new_keys_->end() && keys_collide(*it, entry.key)) {
            throw duplicate_unique_key_error(table_, index_, entry.key);
        }
    }
    next_(std::move(entry));
}

}  // namespace korvel::storage::index::stream_build
