/*
 * Holds the rules for combining an index's base file with its delta: which locations are withdrawn
 * or live, how delta records fold together, and how both sides merge into a new base. A delta
 * image is either folded into lookup structures for probes or turned into one sorted entry array
 * for a merge. The merge walks that array beside the base's blocks, which a second thread reads
 * ahead, and passes entries through a filter to the writer. In both forms a key deletion cancels
 * the inserts recorded before it, while later inserts of that key stand.
 */
#include "storage/index/state_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "common/bounded_channel.h"
#include "common/exec_pool.h"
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
    return is_deleted_location(sets, location.segment_path, location.row);
}

bool is_deleted_location(const DeletedLocationSets& sets, std::string_view path, std::uint64_t row) {
    if (sets.empty()) return false;
    // Views of the location's own text unless it needs changing: a probe builds no string.
    std::string slashed_copy;
    // `slashed` and `name` may view `slashed_copy` and `scratch`, so both strings are declared at
    // function scope and outlive the lookup.
    std::string_view slashed = path;
    if (path.find('\\') != std::string_view::npos) {
        slashed_copy = state_ops_slashes(path);
        slashed = slashed_copy;
    }
    std::string scratch;
    const std::string_view name = path_file_name_view(path, scratch).value_or(std::string_view());
    return sets.contains(slashed, name, row);
}

// An empty path names no file and counts as live. A missing file makes the location dead, but
// another failure, such as denied permission, throws: answering false there would let a duplicate
// key through.
bool location_is_live(segment_manager::SegmentManager& segments, std::string_view path, std::uint64_t row) {
    if (path.empty()) return true;
    const fs::path segment(path);
    const platform::StatResult st = segments.ctx().files().stat_or_error(segment);
    if (!st.stat) {
        if (st.error == ENOENT || st.error == ENOTDIR) return false;
        throw DbError::io_errno(st.error);
    }
    const auto reader = segments.cached_segment_reader(segment);
    // The range test comes first, so `is_deleted` is asked only about rows the segment has.
    return row < reader->total_rows() && !reader->is_deleted(row);
}

// One null column is enough to leave the row without a key, so such a row yields nothing to
// compare for uniqueness.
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

// Puts the parallel arrays into encoded-key order and rebuilds the block directory. Only the first
// n pairs are kept, n being the shorter array's length, so a value without a location is dropped.
void sort_base_image(LegacyBaseImage& image) {
    const std::size_t n = std::min(image.key_values.size(), image.locations.size());
    struct Triple {
        EncodedKey key;
        std::size_t at;
    };
    // Sorting encoded keys with their old positions lets each value and location move just once,
    // afterwards. The stable sort keeps entries with equal keys in their input order.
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
    // One directory entry per full block and one for the remainder: a capacity of C and 2C + 1
    // entries give blocks of C, C and 1. First keys are read from `image.keys`, so the sorted keys
    // must already be in place.
    for (std::size_t s = 0; s < n; s += kBaseBlockCapacity) {
        BlockDirectoryEntry e;
        e.first_key = image.keys[s];
        e.first_ordinal = s;
        e.entry_count = static_cast<std::uint32_t>(std::min<std::size_t>(kBaseBlockCapacity, n - s));
        image.directory.push_back(std::move(e));
    }
}

// Counts capacities, not sizes, since unused room is allocated too. A row with capacity 4 holding
// one string of capacity 20 adds 4 * 32 + 20 = 148; a vector value of capacity 10 adds 40.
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

// The two sets passed in are the starting point, and the image's records are applied on top in
// file order. That order matters: the same insert and key deletion give different results when
// swapped. An empty image returns the starting sets alone.
index_codec::DeltaState fold_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                                        LocationSet deleted_locations) {
    index_codec::DeltaState fold;
    fold.deleted_keys = std::move(deleted_keys);
    // Built before the next line moves `deleted_locations` away.
    fold.withdrawn = deleted_location_sets(deleted_locations);
    fold.deleted_locations = std::move(deleted_locations);
    if (image.empty()) return fold;
    index_codec::DeltaParse parsed = index_codec::parse_delta_file(image);
    for (index_codec::DeltaRecord& r : parsed.records) {
        if (auto* ins = std::get_if<index_codec::DeltaRecord::Insert>(&r.value)) {
            fold.inserted.add(ins->key, ins->location);
            ++fold.inserted_count;
        } else if (auto* loc = std::get_if<index_codec::DeltaRecord::DeleteLocation>(&r.value)) {
            index_codec::add_deleted_location(fold, std::move(loc->location));
        } else {
            auto& del = std::get<index_codec::DeltaRecord::DeleteKey>(r.value);
            // Takes off as many inserts as the erase removed, capped at the count so that the
            // unsigned value cannot wrap: 5 inserts less 2 erased leaves 3. The erase also has to
            // come before the key is moved into the set.
            fold.inserted_count -= std::min<std::uint64_t>(fold.inserted_count, fold.inserted.erase(del.key));
            fold.deleted_keys.insert(std::move(del.key));
        }
    }
    return fold;
}

namespace {

// A key's first eight bytes as one big-endian number, zero-padded: most key comparisons of the merge and
// the sort are then one integer comparison.
std::uint64_t merge_key_prefix(const char* key, std::size_t size) {
    std::uint64_t p = 0;
    // The swap gives the big-endian value on a little-endian machine. Shorter keys are built byte
    // by byte below, because an eight-byte copy would read past their end: "ab" becomes
    // 0x6162000000000000.
    if (size >= 8) {
        std::memcpy(&p, key, 8);
        return __builtin_bswap64(p);
    }
    // Without the unsigned cast, a byte of 0x80 or above could be sign-extended and set all the
    // higher bits.
    for (std::size_t b = 0; b < 8; ++b) p = (p << 8) | (b < size ? static_cast<unsigned char>(key[b]) : 0u);
    return p;
}

// <0, 0 or >0 as a sorts before, equal to or after b (unsigned bytes), given both prefixes.
int merge_key_compare(std::uint64_t pa, std::string_view a, std::uint64_t pb, std::string_view b) {
    if (pa != pb) return pa < pb ? -1 : 1;
    // Equal prefixes of keys no longer than eight bytes differ only in their zero padding.
    if (a.size() <= 8 && b.size() <= 8) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    return a.compare(b);
}

// Sorts in place on the pool: the top levels split the entries around sampled pivots, then each part is
// sorted on its own, so no second array is needed. `less` must order all entries strictly (no two equal)
// and not throw.
template <class Less>
void sort_entries_on_pool(decltype(SortedDelta::inserted)& entries, const Less& less) {
    // Each round doubles the number of parts until there is one per thread, at most 64, or until
    // the average part falls below 131,072 entries. With 1,000,000 entries and 16 threads it stops
    // at 8 parts, since 125,000 is too few to split again.
    constexpr std::size_t kMinPart = 1 << 16;
    const std::size_t want = std::min<std::size_t>(common::exec_pool::concurrency(), 64);
    using Range = std::pair<std::size_t, std::size_t>;
    std::vector<Range> parts = {{0, entries.size()}};
    while (parts.size() < want && entries.size() / parts.size() >= 2 * kMinPart) {
        std::vector<Range> next(2 * parts.size());
        common::exec_pool::run(parts.size(), [&](std::size_t i) {
            const auto [lo, hi] = parts[i];
            // A part too small to split is passed on with an empty partner. Task i thus always
            // fills slots 2i and 2i + 1, and the tasks need no lock between them.
            if (hi - lo < 2 * kMinPart) {
                next[2 * i] = {lo, hi};
                next[2 * i + 1] = {hi, hi};
                return;
            }
            const auto first = entries.begin() + static_cast<std::ptrdiff_t>(lo);
            const auto last = entries.begin() + static_cast<std::ptrdiff_t>(hi);
            // The median of evenly spaced samples: close enough to halve the part.
            constexpr std::size_t kSamples = 63;
            std::array<SortedDelta::Entry, kSamples> sample;
            // The last sample index is lo + (hi - lo) * 62 / 63, which stays below hi.
            for (std::size_t j = 0; j < kSamples; ++j) sample[j] = entries[lo + (hi - lo) * j / kSamples];
            std::nth_element(sample.begin(), sample.begin() + kSamples / 2, sample.end(), less);
            // A copy, because the partition moves entries about while still comparing against it.
            const SortedDelta::Entry pivot = sample[kSamples / 2];
            // Everything left of `mid` sorts before everything from `mid` on, so the parts stay in
            // order among themselves and need no merging after their separate sorts.
            const auto mid = std::partition(first, last, [&](const SortedDelta::Entry& e) { return less(e, pivot); });
            const auto m = static_cast<std::size_t>(mid - entries.begin());
            next[2 * i] = {lo, m};
            next[2 * i + 1] = {m, hi};
        });
        parts = std::move(next);
    }
    common::exec_pool::run(parts.size(), [&](std::size_t i) {
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(parts[i].first),
                  entries.begin() + static_cast<std::ptrdiff_t>(parts[i].second), less);
    });
}

// Together with `std::equal_to<>` this lets the maps be searched by a string view without building
// a key string for each lookup.
struct MergeTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Gives the merge what `fold_delta_file` would, but reads inserts in place. The entries refer to
// key bytes inside `image`, so the image must outlive the result.
SortedDelta sort_delta_file(std::span<const std::uint8_t> image, KeySetBytes deleted_keys,
                            DeletedLocationSets withdrawn) {
    SortedDelta out;
    out.deleted_keys = std::move(deleted_keys);
    out.withdrawn = std::move(withdrawn);
    if (image.empty()) return out;
    // The size is tested first because the comparison below reads the full length of the magic.
    if (image.size() < index_codec::kDeltaMagic.size()) throw index_codec::truncated();
    if (std::memcmp(image.data(), index_codec::kDeltaMagic.data(), index_codec::kDeltaMagic.size()) != 0) {
        throw DbError::storage("invalid unique index delta file");
    }
    out.borrowed_keys_ = reinterpret_cast<const char*>(image.data());
    // Where in the image each key was last withdrawn: inserts before it are gone, as the fold drops them.
    std::unordered_map<EncodedKey, std::uint64_t, MergeTextHash, std::equal_to<>> withdrawn_at;
    // Room for about one insert per 40 bytes, the size of a short key with its location.
    out.inserted.reserve(image.size() / 40);
    index_codec::for_each_delta_body(image, index_codec::kDeltaMagic.size(), [&](std::span<const std::uint8_t> body) {
        if (body[0] == 1) {
            // An insert read in place: its values are stepped over and its path is copied only when new.
            index_codec::Cursor in(body, 1);
            // Fields must be read in record order: key, value count, values, path, row. The values
            // are not needed, but have to be stepped over to reach the path.
            const auto key = index_codec::read_bytes(in);
            const std::uint32_t values = in.read_u32();
            for (std::uint32_t v = 0; v < values; ++v) index_codec::skip_scalar(in);
            const std::size_t path_at = in.position();
            const auto path_bytes = index_codec::read_bytes(in);
            const std::uint64_t row = in.read_u64();
            const std::string_view path(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size());
            // Looking the path up first means its text is validated only when new; later inserts
            // with the same path skip both the check and the copy.
            std::optional<std::uint32_t> number = out.known_path(path);
            if (!number) {
                index_codec::Cursor text(body, path_at);
                index_codec::read_string(text);  // a path that is no UTF-8 fails as the full parse fails
                number = out.path_number(path);
            }
            const auto* k = reinterpret_cast<const char*>(key.data());
            // The key is stored as an offset and a size. The offset also records the insert's
            // place in the file, which the filter and the sort below rely on.
            out.inserted.push_back({merge_key_prefix(k, key.size()),
                                    static_cast<std::uint64_t>(key.data() - image.data()), row,
                                    static_cast<std::uint32_t>(key.size()), *number});
        } else {
            index_codec::DeltaRecord r = index_codec::parse_delta_record(body);
            if (auto* loc = std::get_if<index_codec::DeltaRecord::DeleteLocation>(&r.value)) {
                out.withdrawn.add(loc->location);
            } else {
                auto& del = std::get<index_codec::DeltaRecord::DeleteKey>(r.value);
                // Keeps the latest deletion's offset, copying the key before the next line moves
                // it. An insert of the key at offset 100 falls to a deletion at 150, while one at
                // 200 survives.
                withdrawn_at.insert_or_assign(del.key, static_cast<std::uint64_t>(body.data() - image.data()));
                out.deleted_keys.insert(std::move(del.key));
            }
        }
    });
    if (!withdrawn_at.empty()) {
        // Waits until the whole image is read, as a deletion may follow at any distance. Survivors
        // are moved down within the same array: `kept` never passes the entry being read, so
        // nothing unread is overwritten.
        std::size_t kept = 0;
        for (const SortedDelta::Entry& e : out.inserted) {
            auto it = withdrawn_at.find(out.key(e));
            if (it != withdrawn_at.end() && it->second > e.key_at) continue;
            out.inserted[kept++] = e;
        }
        out.inserted.resize(kept);
    }
    // Ordered by key, then record order, which the key's place in the image follows.
    sort_entries_on_pool(out.inserted, [&](const SortedDelta::Entry& a, const SortedDelta::Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        // With equal prefixes and equal sizes of at most eight bytes the keys are identical, so
        // their bytes need no look. Otherwise the full keys decide.
        if (a.key_size > 8 || b.key_size > 8 || a.key_size != b.key_size) {
            if (const int c = out.key(a).compare(out.key(b)); c != 0) return c < 0;
        }
        // Offsets differ between entries, so no two compare equal, which the pool sort requires.
        return a.key_at < b.key_at;
    });
    return out;
}

std::size_t SortedDelta::recent_slot(std::string_view path) {
    // Segment paths differ mostly in their last bytes.
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(path.size(), 8);
    // Skipped for an empty path, whose data pointer may be null. The bytes a short path does not
    // fill stay zero.
    if (n != 0) std::memcpy(&tail, path.data() + path.size() - n, n);
    // The shift leaves six bits, so slots run from 0 to 63.
    return static_cast<std::size_t>(((tail + path.size()) * 0x9E3779B97F4A7C15ull) >> 58);
}

std::optional<std::uint32_t> SortedDelta::known_path(std::string_view path) {
    // A slot holds the path number plus one, so 0 can mean unused: path 0 is stored as 1.
    // Different paths may share a slot, hence the text comparison; a mismatch costs a map lookup
    // and then takes the slot over.
    std::uint32_t& slot = recent_[recent_slot(path)];
    if (slot != 0 && paths[slot - 1] == path) return slot - 1;
    auto it = numbers_.find(path);
    if (it == numbers_.end()) return std::nullopt;
    slot = it->second + 1;
    return it->second;
}

std::uint32_t SortedDelta::path_number(std::string_view path) {
    if (auto known = known_path(path)) return *known;
    // Numbers count up from 0 in order of first appearance, so a number is also the path's index
    // in `paths`.
    const auto number = static_cast<std::uint32_t>(paths.size());
    numbers_.emplace(std::string(path), number);
    paths.emplace_back(path);
    recent_[recent_slot(path)] = number + 1;
    return number;
}

namespace {

// Every location of one path side of the merge, ready to hand to the writer: the path text is set once and
// only the row changes per entry, and the path's withdrawn rows are looked up once.
struct MergePathSlots {
    std::vector<RowLocation> at;
    std::vector<const WithdrawnRowsByPath::Rows*> withdrawn;

    // Both vectors are indexed by path number. The row pointers come from `rows`, which therefore
    // has to outlive this object.
    MergePathSlots(const std::vector<std::string>& paths, WithdrawnRowsByPath& rows) {
        at.reserve(paths.size());
        withdrawn.reserve(paths.size());
        for (const std::string& p : paths) {
            at.push_back({p, 0});
            withdrawn.push_back(rows.rows(p));
        }
    }
};

// The merge's output filter. A key's entries arrive together, so one empty-path location per key is kept by
// remembering the last key that had one.
class MergeEmitter {
  public:
    explicit MergeEmitter(BaseFileWriter& writer) : writer_(&writer) {}

    void emit(std::string_view key, MergePathSlots& slots, std::uint32_t path, std::uint64_t row) {
        // Tested before the empty-path rule, so a withdrawn entry does not use up the one
        // empty-path location its key may have.
        if (const auto* rows = slots.withdrawn[path]; rows != nullptr && rows->contains(row)) return;
        RowLocation& at = slots.at[path];
        if (at.segment_path.empty()) {
            // Remembering a single key works only while a key's entries arrive without another key
            // between them. Of two empty-path entries for one key the first is written and the
            // second dropped, whatever their rows.
            if (has_empty_path_key_ && empty_path_key_ == key) return;
            empty_path_key_.assign(key);
            has_empty_path_key_ = true;
        }
        at.row = row;
        writer_->add_entry(key, at);
    }

  private:
    BaseFileWriter* writer_;
    std::string empty_path_key_;
    bool has_empty_path_key_ = false;
};

// The base's blocks in order, read and decoded on a thread of their own a few batches ahead of the merge
// (or here, when no thread can be started). A read error reaches the merge at the block it belongs to.
class MergeBlockReader {
  public:
    explicit MergeBlockReader(const BaseFileReader& base) : base_(&base) {
        auto [tx, rx] = common::bounded_channel::make<Batch>(kBatchesAhead);
        rx_ = std::move(rx);
        try {
            // The thread captures `this` but uses only `base_`, which is set before it starts and
            // not changed afterwards. The other members belong to the merging thread.
            ahead_ = std::thread([this, tx = std::move(tx)]() mutable { read_ahead(tx); });
        } catch (const std::system_error&) {
            rx_ = {};
        }
    }
    MergeBlockReader(const MergeBlockReader&) = delete;
    MergeBlockReader& operator=(const MergeBlockReader&) = delete;
    ~MergeBlockReader() {
        // Closing has to precede the join: a reader blocked on a full channel would otherwise wait
        // for a receive that no longer comes.
        rx_.close();  // a reader still ahead stops at its next send
        if (ahead_.joinable()) ahead_.join();
    }

    // Null after the last block.
    const KeyBlock* next() {
        // A loop, because a batch that failed on its first block carries an error and no blocks.
        // The returned pointer holds until a later call replaces the batch.
        while (at_ >= batch_.blocks.size()) {
            // If block 20 fails in the batch starting at 16, blocks 16 to 19 are handed out before
            // the error is thrown.
            if (batch_.error) std::rethrow_exception(std::exchange(batch_.error, nullptr));
            if (!fill()) return nullptr;
        }
        return batch_.blocks[at_++].get();
    }

  private:
    static constexpr std::size_t kBatchBlocks = 16;
    static constexpr std::size_t kBatchesAhead = 4;
    struct Batch {
        std::vector<KeyBlockPtr> blocks;
        std::exception_ptr error;  // after the blocks
    };

    // `from` must be below the block count, or `to - from` would wrap. A base of 40 blocks is read
    // as 0 to 15, 16 to 31 and 32 to 39.
    Batch read_batch(std::uint32_t from) const {
        Batch batch;
        const std::uint32_t to = std::min<std::uint32_t>(base_->block_count(), from + kBatchBlocks);
        batch.blocks.reserve(to - from);
        // Errors are carried in the batch because an exception leaving the reading thread would
        // end the process.
        try {
            for (std::uint32_t b = from; b < to; ++b) batch.blocks.push_back(base_->block(b));
        } catch (...) {
            batch.error = std::current_exception();
        }
        return batch;
    }
    void read_ahead(common::bounded_channel::Sender<Batch>& tx) const {
        for (std::uint32_t b = 0; b < base_->block_count(); b += kBatchBlocks) {
            Batch batch = read_batch(b);
            // Noted before the batch is moved into the channel. A failed batch is still sent, so
            // the merge learns of the error, and is the last one.
            const bool failed = batch.error != nullptr;
            if (tx.send(std::move(batch)) != common::bounded_channel::SendResult::Sent || failed) return;
        }
    }
    bool fill() {
        // The thread stays joinable until the destructor joins it, even after its work is done, so
        // the choice between channel and direct reading does not change midway.
        if (ahead_.joinable()) {
            std::optional<Batch> got = rx_.recv();
            if (!got) return false;
            batch_ = std::move(*got);
        } else {
            if (next_read_ >= base_->block_count()) return false;
            batch_ = read_batch(next_read_);
            next_read_ += kBatchBlocks;
        }
        at_ = 0;
        return true;
    }

    const BaseFileReader* base_;
    common::bounded_channel::Receiver<Batch> rx_;
    std::thread ahead_;
    Batch batch_;
    std::size_t at_ = 0;
    std::uint32_t next_read_ = 0;
};

}  // namespace

// Merges two inputs that must both be in ascending key order. With base keys A and C and delta
// keys B and C, the writer receives A, B, the base's C and then the delta's C.
void merge_sorted_delta(BaseFileWriter& writer, const BaseFileReader& base, const SortedDelta& delta) {
    // Declared before the two slot tables, which keep pointers into it.
    WithdrawnRowsByPath withdrawn(delta.withdrawn);
    MergePathSlots delta_paths(delta.paths, withdrawn);
    MergePathSlots base_paths(base.paths(), withdrawn);
    MergeEmitter out(writer);
    const auto& ins = delta.inserted;
    std::size_t d = 0;
    // All locations of the key at d.
    auto emit_delta = [&] {
        const SortedDelta::Entry& first = ins[d];
        const std::string_view key = delta.key(first);
        // Writes at least one entry and leaves d at the next key. The prefix test spares most full
        // key comparisons.
        do {
            out.emit(key, delta_paths, ins[d].path, ins[d].row);
            ++d;
        } while (d < ins.size() && ins[d].prefix == first.prefix && delta.key(ins[d]) == key);
    };
    const bool any_deleted_keys = !delta.deleted_keys.empty();
    std::string k;
    MergeBlockReader blocks(base);
    while (const KeyBlock* block = blocks.next()) {
        for (std::size_t i = 0; i < block->size(); ++i) {
            k.clear();
            block->append_key(i, k);
            const std::uint64_t kp = merge_key_prefix(k.data(), k.size());
            int c = 1;
            // Delta keys that sort before the base key go out first. On leaving the loop, either
            // the delta is used up or c tells whether its next key equals this one.
            while (d < ins.size() && (c = merge_key_compare(ins[d].prefix, delta.key(ins[d]), kp, k)) < 0) {
                emit_delta();
            }
            const bool delta_here = d < ins.size() && c == 0;
            // The deletion removes the base's location only. Delta entries still present under
            // this key were inserted after it and are written.
            if (any_deleted_keys && delta.deleted_keys.contains(k)) {
                if (delta_here) emit_delta();
                continue;
            }
            out.emit(k, base_paths, block->path_number(i), block->row(i));
            if (delta_here) emit_delta();
        }
    }
    while (d < ins.size()) emit_delta();
}

// Rebuilds a folded delta as sorted entries so that both forms share one merge. The fold is taken
// by value because its sets are moved out and its inserts cleared along the way.
void merge_base_and_delta(BaseFileWriter& writer, const BaseFileReader& base, index_codec::DeltaState fold) {
    SortedDelta sorted;
    sorted.deleted_keys = std::move(fold.deleted_keys);
    sorted.withdrawn = std::move(fold.withdrawn);
    std::vector<std::pair<EncodedKey, std::vector<RowLocation>>> keys;
    keys.reserve(fold.inserted.size());
    fold.inserted.for_each_key([&](std::string_view key, const std::vector<RowLocation>& locations) {
        keys.emplace_back(key, locations);
    });
    fold.inserted.clear();
    // A key's locations travel as one list, so sorting the keys leaves the order within each list
    // alone.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted.inserted.reserve(fold.inserted_count);
    for (auto& [key, locations] : keys) {
        // Offsets rather than pointers, since `own_keys_` may reallocate as it grows. Keys "ab"
        // and "cde" start at 0 and 2, and all locations of a key share its offset.
        const std::uint64_t at = sorted.own_keys_.size();
        sorted.own_keys_.append(key);
        for (RowLocation& l : locations) {
            sorted.inserted.push_back({merge_key_prefix(key.data(), key.size()), at, l.row,
                                       static_cast<std::uint32_t>(key.size()), sorted.path_number(l.segment_path)});
        }
    }
    keys.clear();
    merge_sorted_delta(writer, base, sorted);
}

}  // namespace korvel::storage::index::state_ops
