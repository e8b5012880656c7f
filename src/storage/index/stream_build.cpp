#include "storage/index/stream_build.h"

namespace korvel::storage::index::stream_build {

void UniqueConflictStep::operator()(KeyEntry&& entry) {
    // An empty set (a check without new rows) forwards everything without hashing.
    if (!new_keys_->empty() && new_keys_->contains(entry.key)) {
        throw duplicate_unique_key_error(table_, index_, entry.key);
    }
    next_(std::move(entry));
}

}  // namespace korvel::storage::index::stream_build
