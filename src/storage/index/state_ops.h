#pragma once
// Operations on the pieces of an index state that several index paths share: whether a stored location
// still names a live row, the key tuple of one row, ordering an in-memory base image, the memory estimates
// of the DML paths, and the fold and ordered merge that compaction writes a new base with.
//
//   auto fold = state_ops::fold_delta_file(delta_bytes, deleted_keys, deleted_locations);
//   state_ops::merge_base_and_delta(writer, *base, std::move(fold));

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/large_buffer.h"
#include "storage/index/codec.h"
#include "storage/index/types.h"
#include "storage/index/withdrawn_sets.h"

namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index {
class UniqueIndexState;
}  // namespace korvel::storage::index

namespace korvel::storage::index::state_ops {

using LocationSet = std::unordered_set<RowLocation, RowLocationHash>;
using KeySetBytes = std::unordered_set<EncodedKey>;

DeletedLocationSets deleted_location_sets(const LocationSet& deleted_locations);
// The same path (with "\" read as "/") and row, or the same file name and row, is withdrawn.
bool is_deleted_location(const DeletedLocationSets& sets, const RowLocation& location);
bool is_deleted_location(const DeletedLocationSets& sets, std::string_view path, std::uint64_t row);

// An empty path is live; a segment file that does not exist (ENOENT, ENOTDIR) is dead; any other failure to
// look at it is an `Io` error, since treating it as gone would free a taken key. Then the row must lie
// below the segment's row count and not be set in its delete bitmap. The reader's open error passes on.
bool location_is_live(segment_manager::SegmentManager& segments, std::string_view path, std::uint64_t row);

// The row's values of a batch that holds exactly the key columns; none when any of them is NULL.
std::optional<KeyTuple> row_key_tuple(const types::RecordBatch& key_batch, std::size_t row);

// Orders the image's entries by encoded key (equal keys keep their order), makes its key list match, and
// rebuilds its block directory in blocks of 256. An encoding error leaves the image unchanged.
void sort_base_image(LegacyBaseImage& image);

// 32 bytes per value slot each row has room for, plus the reserved payload bytes of text, bytes and vectors
// (4 per float). A plain sum.
std::uint64_t variable_payload_bytes(std::span<const std::vector<types::ScalarValue>> rows);

// The fold of a delta file image on top of the given withdrawn keys and locations: `inserted` in record
// order, `deleted_keys`, `deleted_locations` with its lookup sets; `inserted_count` counts the locations.
// An image of 1 to 7 bytes is the truncation error, a wrong magic `Storage` "invalid unique index delta
// file".
index_codec::DeltaState fold_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                                        LocationSet deleted_locations);

// A fold in the form the merge walks: the inserted locations that no later key withdrawal removed, ordered
// by key and, within a key, by record order; the withdrawn keys; and the withdrawn locations' lookup sets.
// An entry is flat: its key stays in the delta image it was read from (or in the fold's own key bytes), its
// path is a number into `paths`.
struct SortedDelta {
    struct Entry {
        std::uint64_t prefix = 0;  // the key's first eight bytes, big-endian, zero-padded
        std::uint64_t key_at = 0;  // into the key bytes; grows with record order
        std::uint64_t row = 0;
        std::uint32_t key_size = 0;
        std::uint32_t path = 0;  // into `paths`: a delta names few segments, each once here
    };
    std::vector<Entry, platform::LargeBufferAllocator<Entry>> inserted;
    std::vector<std::string> paths;
    KeySetBytes deleted_keys;
    DeletedLocationSets withdrawn;

    std::string_view key(const Entry& e) const {
        return {(borrowed_keys_ != nullptr ? borrowed_keys_ : own_keys_.data()) + e.key_at, e.key_size};
    }
    // The path's number, added when new.
    std::uint32_t path_number(std::string_view path);
    // The number of a path already added.
    std::optional<std::uint32_t> known_path(std::string_view path);

  private:
    friend SortedDelta sort_delta_file(std::span<const std::uint8_t>, KeySetBytes, DeletedLocationSets);
    friend void merge_base_and_delta(BaseFileWriter&, const BaseFileReader&, index_codec::DeltaState);
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static std::size_t recent_slot(std::string_view path);
    std::unordered_map<std::string, std::uint32_t, PathHash, std::equal_to<>> numbers_;
    // Recently used numbers plus one by a cheap hash of the path's last bytes: a delta names few paths, and
    // most lookups end here with one comparison instead of hashing the whole text.
    std::array<std::uint32_t, 64> recent_{};
    const char* borrowed_keys_ = nullptr;  // the delta image
    std::string own_keys_;
};
// The same result as `fold_delta_file` followed by sorting its keys, without a map node or a string per
// key: what compaction merges millions of delta entries with. The result views the image's keys, so the
// image must outlive it. The seeds' lookup sets are taken as given.
SortedDelta sort_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                            DeletedLocationSets withdrawn);
void merge_sorted_delta(BaseFileWriter& writer, const BaseFileReader& base, const SortedDelta& delta);

// Writes every surviving entry of the base and the fold into `writer` in ascending key order: withdrawn
// keys hide the base's entries of the key, withdrawn locations go wherever they come from, a delta key's
// locations follow the first base entry of its key, and at most one empty-path location per key survives.
// The caller created the writer and finishes it.
void merge_base_and_delta(BaseFileWriter& writer, const BaseFileReader& base, index_codec::DeltaState fold);

// Taken when any tuple's encoded key has a live entry in the state. Tuples are encoded in order (the first
// encoding error passes on), then sorted and deduplicated so the probe sees each key once; an empty list is
// false.
bool find_duplicate_keys(segment_manager::SegmentManager& segments, const UniqueIndexState& state,
                         std::span<const KeyTuple> keys);
// The encoded keys of the tuples in ascending byte order without duplicates.
std::vector<EncodedKey> sorted_unique_keys(std::span<const KeyTuple> keys);

}  // namespace korvel::storage::index::state_ops

namespace korvel::storage::index::txn_dml {

// The staged row-image pairs' estimated size: the per-pair size comes from the update and delete paths,
// which own the image type.
template <class Image, class SizeOf>
std::uint64_t sum_image_bytes(std::span<const Image> images, SizeOf&& image_bytes) {
    std::uint64_t total = 0;
    for (const Image& image : images) total += static_cast<std::uint64_t>(image_bytes(image));
    return total;
}

}  // namespace korvel::storage::index::txn_dml
