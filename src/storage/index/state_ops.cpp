#include "storage/index/state_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::storage::index::state_ops {

namespace {
std::string state_ops_slashes(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
}  // namespace

DeletedLocationSets deleted_location_sets(const LocationSet& deleted_locations) {
    DeletedLocationSets sets;
    for (const RowLocation& l : deleted_locations) sets.add(l);
    return sets;
}

bool is_deleted_location(const DeletedLocationSets& sets, const RowLocation& location) {
    if (sets.empty()) return false;
    std::pair<std::string, std::uint64_t> probe{state_ops_slashes(location.segment_path), location.row};
    if (sets.full_paths.contains(probe)) return true;
    probe.first = path_file_name(location.segment_path).value_or(std::string());
    return sets.file_names.contains(probe);
}

bool location_is_live(segment_manager::SegmentManager& segments, const RowLocation& location) {
    if (location.segment_path.empty()) return true;
    struct stat st{};
    if (::stat(location.segment_path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return false;
        throw DbError::io_errno(code);
    }
    const auto reader = segments.cached_segment_reader(location.segment_path);
    if (location.row >= reader->total_rows()) return false;
    const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
    const std::uint64_t byte = location.row / 8;
    if (byte >= bitmap.size()) return true;
    return (bitmap[static_cast<std::size_t>(byte)] & (1u << (location.row % 8))) == 0;
}

std::optional<KeyTuple> row_key_tuple(const types::RecordBatch& key_batch, std::size_t row) {
    KeyTuple key;
    key.reserve(key_batch.columns().size());
    for (const types::ColumnArray& column : key_batch.columns()) {
        types::ScalarValue v = column.scalar(row);
        if (v.is_null()) return std::nullopt;
        key.push_back(std::move(v));
    }
    return key;
}

void sort_base_image(LegacyBaseImage& image) {
    const std::size_t n = std::min(image.key_values.size(), image.locations.size());
    struct Triple {
        EncodedKey key;
        std::size_t at;
    };
    std::vector<Triple> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) order.push_back({index_codec::encode_key(image.key_values[i]), i});
    std::stable_sort(order.begin(), order.end(), [](const Triple& a, const Triple& b) { return a.key < b.key; });
    std::vector<EncodedKey> keys;
    std::vector<KeyTuple> values;
    std::vector<RowLocation> locations;
    keys.reserve(n);
    values.reserve(n);
    locations.reserve(n);
    for (Triple& t : order) {
        keys.push_back(std::move(t.key));
        values.push_back(std::move(image.key_values[t.at]));
        locations.push_back(std::move(image.locations[t.at]));
    }
    image.keys = std::move(keys);
    image.key_values = std::move(values);
    image.locations = std::move(locations);
    image.directory.clear();
    for (std::size_t s = 0; s < n; s += kBaseBlockCapacity) {
        BlockDirectoryEntry e;
        e.first_key = image.keys[s];
        e.first_ordinal = s;
        e.entry_count = static_cast<std::uint32_t>(std::min<std::size_t>(kBaseBlockCapacity, n - s));
        image.directory.push_back(std::move(e));
    }
}

std::uint64_t variable_payload_bytes(std::span<const std::vector<types::ScalarValue>> rows) {
    std::uint64_t total = 0;
    for (const auto& row : rows) {
        total += 32 * static_cast<std::uint64_t>(row.capacity());
        for (const types::ScalarValue& v : row) {
            if (v.is_null()) continue;
            switch (v.data_type()) {
            case types::DataType::VarChar: total += v.as_string().capacity(); break;
            case types::DataType::Blob: total += v.as_bytes().capacity(); break;
            case types::DataType::Vector: total += 4 * static_cast<std::uint64_t>(v.as_vector().capacity()); break;
            default: break;
            }
        }
    }
    return total;
}

index_codec::DeltaState fold_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                                        LocationSet deleted_locations) {
    index_codec::DeltaState fold;
    fold.deleted_keys = std::move(deleted_keys);
    fold.withdrawn = deleted_location_sets(deleted_locations);
    fold.deleted_locations = std::move(deleted_locations);
    if (image.empty()) return fold;
    index_codec::DeltaParse parsed = index_codec::parse_delta_file(image);
    for (index_codec::DeltaRecord& r : parsed.records) {
        if (auto* ins = std::get_if<index_codec::DeltaRecord::Insert>(&r.value)) {
            fold.inserted[std::move(ins->key)].push_back(std::move(ins->location));
            ++fold.inserted_count;
        } else if (auto* loc = std::get_if<index_codec::DeltaRecord::DeleteLocation>(&r.value)) {
            index_codec::add_deleted_location(fold, std::move(loc->location));
        } else {
            auto& del = std::get<index_codec::DeltaRecord::DeleteKey>(r.value);
            if (auto it = fold.inserted.find(del.key); it != fold.inserted.end()) {
                fold.inserted_count -= std::min<std::uint64_t>(fold.inserted_count, it->second.size());
                fold.inserted.erase(it);
            }
            fold.deleted_keys.insert(std::move(del.key));
        }
    }
    return fold;
}

void emit_merged_entry(BaseFileWriter& writer, std::string_view key, const RowLocation& location,
                       const DeletedLocationSets& sets, std::unordered_set<std::string>& seen_empty_path) {
    if (is_deleted_location(sets, location)) return;
    if (location.segment_path.empty() && !seen_empty_path.emplace(key).second) return;
    writer.add_entry(key, location);
}

SortedDelta sort_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                            DeletedLocationSets withdrawn) {
    SortedDelta out;
    out.deleted_keys = std::move(deleted_keys);
    out.withdrawn = std::move(withdrawn);
    if (image.empty()) return out;
    if (image.size() < index_codec::kDeltaMagic.size()) throw index_codec::truncated();
    if (std::memcmp(image.data(), index_codec::kDeltaMagic.data(), index_codec::kDeltaMagic.size()) != 0) {
        throw DbError::storage("invalid unique index delta file");
    }
    // Record number of each key's last withdrawal: inserts before it are gone, as the fold drops them.
    std::unordered_map<EncodedKey, std::size_t> withdrawn_at;
    std::vector<std::size_t> insert_seq;
    // Room for about one insert per 40 bytes, the size of a short key with its location.
    out.inserted.reserve(image.size() / 40);
    insert_seq.reserve(image.size() / 40);
    std::size_t seq = 0;
    index_codec::for_each_delta_body(image, index_codec::kDeltaMagic.size(), [&](std::span<const std::uint8_t> body) {
        if (body[0] == 1) {
            // An insert read in place: its values are stepped over and its path is copied only when new.
            index_codec::Cursor in(body, 1);
            const auto key = index_codec::read_bytes(in);
            const std::uint32_t values = in.read_u32();
            for (std::uint32_t v = 0; v < values; ++v) index_codec::decode_scalar(in);
            const std::size_t path_at = in.position();
            const auto path_bytes = index_codec::read_bytes(in);
            const std::uint64_t row = in.read_u64();
            const std::string_view path(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size());
            if (!out.has_path(path)) {
                index_codec::Cursor text(body, path_at);
                index_codec::read_string(text);  // a path that is no UTF-8 fails as the full parse fails
            }
            const std::uint32_t number = out.path_number(path);
            out.inserted.push_back({EncodedKey(reinterpret_cast<const char*>(key.data()), key.size()), number, row});
            insert_seq.push_back(seq);
        } else {
            index_codec::DeltaRecord r = index_codec::parse_delta_record(body);
            if (auto* loc = std::get_if<index_codec::DeltaRecord::DeleteLocation>(&r.value)) {
                out.withdrawn.add(loc->location);
            } else {
                auto& del = std::get<index_codec::DeltaRecord::DeleteKey>(r.value);
                withdrawn_at[del.key] = seq;
                out.deleted_keys.insert(std::move(del.key));
            }
        }
        ++seq;
    });
    if (!withdrawn_at.empty()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < out.inserted.size(); ++i) {
            auto it = withdrawn_at.find(out.inserted[i].key);
            if (it != withdrawn_at.end() && it->second > insert_seq[i]) continue;
            if (kept != i) out.inserted[kept] = std::move(out.inserted[i]);
            ++kept;
        }
        out.inserted.resize(kept);
    }
    // Ordered by key, then record order, so the locations of one key keep theirs. Sorted as (first eight key
    // bytes, position) pairs: most comparisons are then one integer comparison instead of a string one.
    struct Order {
        std::uint64_t prefix;
        std::uint32_t at;
    };
    std::vector<Order> order(out.inserted.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const EncodedKey& k = out.inserted[i].key;
        std::uint64_t p = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            p = (p << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
        }
        order[i] = {p, static_cast<std::uint32_t>(i)};
    }
    std::sort(order.begin(), order.end(), [&](const Order& a, const Order& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const EncodedKey& ka = out.inserted[a.at].key;
        const EncodedKey& kb = out.inserted[b.at].key;
        if (ka.size() > 8 || kb.size() > 8 || ka.size() != kb.size()) {
            if (const int c = ka.compare(kb); c != 0) return c < 0;
        }
        return a.at < b.at;
    });
    std::vector<SortedDelta::Entry> sorted;
    sorted.reserve(order.size());
    for (const Order& o : order) sorted.push_back(std::move(out.inserted[o.at]));
    out.inserted = std::move(sorted);
    return out;
}

bool SortedDelta::has_path(std::string_view path) const {
    return (last_ < paths.size() && paths[last_] == path) || numbers_.find(path) != numbers_.end();
}

std::uint32_t SortedDelta::path_number(std::string_view path) {
    // Appenders write runs of one segment's rows: the last path answers most lookups without hashing.
    if (last_ < paths.size() && paths[last_] == path) return last_;
    auto it = numbers_.find(path);
    if (it == numbers_.end()) {
        it = numbers_.emplace(std::string(path), static_cast<std::uint32_t>(paths.size())).first;
        paths.emplace_back(path);
    }
    last_ = it->second;
    return last_;
}

void merge_sorted_delta(BaseFileWriter& writer, const BaseFileReader& base, const SortedDelta& delta) {
    const DeletedLocationSets& sets = delta.withdrawn;
    const auto& ins = delta.inserted;
    std::unordered_set<std::string> seen_empty;
    std::size_t d = 0;
    // All locations of the key at d.
    RowLocation dl;
    auto emit_delta = [&] {
        const std::size_t from = d;
        do {
            dl.segment_path.assign(delta.paths[ins[d].path]);
            dl.row = ins[d].row;
            emit_merged_entry(writer, ins[d].key, dl, sets, seen_empty);
            ++d;
        } while (d < ins.size() && ins[d].key == ins[from].key);
    };
    const bool any_deleted_keys = !delta.deleted_keys.empty();
    std::string k;
    RowLocation l;  // reused: a base entry's path is copied into its room, not allocated per entry
    for (std::uint32_t b = 0; b < base.block_count(); ++b) {
        const KeyBlockPtr block = base.block(b);
        for (std::size_t i = 0; i < block->size(); ++i) {
            k.clear();
            block->append_key(i, k);
            while (d < ins.size() && ins[d].key < k) emit_delta();
            const bool delta_here = d < ins.size() && ins[d].key == k;
            if (any_deleted_keys && delta.deleted_keys.contains(k)) {
                if (delta_here) emit_delta();
                continue;
            }
            l.segment_path.assign(block->path(i));
            l.row = block->row(i);
            emit_merged_entry(writer, k, l, sets, seen_empty);
            if (delta_here) emit_delta();
        }
    }
    while (d < ins.size()) emit_delta();
}

void merge_base_and_delta(BaseFileWriter& writer, const BaseFileReader& base, index_codec::DeltaState fold) {
    SortedDelta sorted;
    sorted.deleted_keys = std::move(fold.deleted_keys);
    sorted.withdrawn = std::move(fold.withdrawn);
    std::vector<std::pair<EncodedKey, std::vector<RowLocation>>> keys;
    keys.reserve(fold.inserted.size());
    for (auto& [key, locations] : fold.inserted) keys.emplace_back(key, std::move(locations));
    fold.inserted.clear();
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted.inserted.reserve(fold.inserted_count);
    for (auto& [key, locations] : keys) {
        for (RowLocation& l : locations) {
            const std::uint32_t path = sorted.path_number(l.segment_path);
            sorted.inserted.push_back({key, path, l.row});
        }
    }
    keys.clear();
    merge_sorted_delta(writer, base, sorted);
}

}  // namespace korvel::storage::index::state_ops
