#pragma once
// Operations on the pieces of an index state that several index paths share: whether a stored location
// still names a live row, the key tuple of one row, ordering an in-memory base image, the memory estimates
// of the DML paths, and the fold and ordered merge that compaction writes a new base with.
//
//   auto fold = state_ops::fold_delta_file(delta_bytes, deleted_keys, deleted_locations);
//   state_ops::merge_base_and_delta(writer, *base, std::move(fold));

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/index/codec.h"
#include "storage/index/types.h"
#include "storage/index/withdrawn_sets.h"

namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index::state_ops {

using LocationSet = std::unordered_set<RowLocation, RowLocationHash>;
using KeySetBytes = std::unordered_set<EncodedKey>;

DeletedLocationSets deleted_location_sets(const LocationSet& deleted_locations);
// The same path (with "\" read as "/") and row, or the same file name and row, is withdrawn.
bool is_deleted_location(const DeletedLocationSets& sets, const RowLocation& location);

// An empty path is live; a segment file that does not exist (ENOENT, ENOTDIR) is dead; any other failure to
// look at it is an `Io` error, since treating it as gone would free a taken key. Then the row must lie
// below the segment's row count and not be set in its delete bitmap. The reader's open error passes on.
bool location_is_live(segment_manager::SegmentManager& segments, const RowLocation& location);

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
struct SortedDelta {
    struct Entry {
        EncodedKey key;
        std::uint32_t path = 0;  // into `paths`: a delta names few segments, each once here
        std::uint64_t row = 0;
    };
    std::vector<Entry> inserted;
    std::vector<std::string> paths;
    KeySetBytes deleted_keys;
    DeletedLocationSets withdrawn;

    std::uint32_t path_number(std::string_view path);
    bool has_path(std::string_view path) const;

  private:
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, PathHash, std::equal_to<>> numbers_;
    std::uint32_t last_ = 0;
};
// The same result as `fold_delta_file` followed by sorting its keys, without a map node per key: what
// compaction merges millions of delta entries with. The seeds' lookup sets are taken as given.
SortedDelta sort_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                            DeletedLocationSets withdrawn);
void merge_sorted_delta(BaseFileWriter& writer, const BaseFileReader& base, const SortedDelta& delta);

// Writes every surviving entry of the base and the fold into `writer` in ascending key order: withdrawn
// keys hide the base's entries of the key, withdrawn locations go wherever they come from, a delta key's
// locations follow the first base entry of its key, and at most one empty-path location per key survives.
// The caller created the writer and finishes it.
void merge_base_and_delta(BaseFileWriter& writer, const BaseFileReader& base, index_codec::DeltaState fold);

// The per-entry filter of the merge.
void emit_merged_entry(BaseFileWriter& writer, std::string_view key, const RowLocation& location,
                       const DeletedLocationSets& sets, std::unordered_set<std::string>& seen_empty_path);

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
