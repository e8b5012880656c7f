/*
 * Builds the base file of a unique index by an external sort in bounded memory and puts it in
 * place of the old one. Scanned keys are encoded and pushed into an `IndexBuildSorter`, which
 * spills sorted runs into a private build directory and merges them. `build_unique_index` then
 * folds the rest into one run, writes one entry per distinct key and installs the file while
 * holding the cached old state's maintenance lock. The sorter owns both the directory and the
 * memory reservation and is moved from the scan into the build, so an error at either stage also
 * ends the directory's life.
 */
#include "storage/index/stream_build.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "common/query_cancel.h"
#include "platform/buffered_writer.h"
#include "platform/uuid.h"
#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/rebuild_scan.h"
#include "storage/index/state.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"
#include "types/row_keys.h"

namespace korvel::storage::index::stream_build {

namespace {

constexpr std::uint64_t kBuildMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, so an absurdly large estimate still compares as over budget. With
// a = max - 1 and b = 5, a is above max - 5 and the result is max.
std::uint64_t stream_build_add(std::uint64_t a, std::uint64_t b) { return a > kBuildMax - b ? kBuildMax : a + b; }

// Saturating like the sum above. `k` is a divisor here and must not be zero; the callers pass
// constants.
std::uint64_t stream_build_times(std::uint64_t k, std::uint64_t a) { return a > kBuildMax / k ? kBuildMax : a * k; }

void stream_build_put_u32(platform::BufferedWriter& out, std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.write(b);
}

// Run records store lengths in four bytes. Throwing here keeps a longer key or path from being cut
// to its low 32 bits, which would make the reader lose the record boundaries.
std::uint32_t stream_build_length(std::size_t n, const char* what) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::storage(std::string("unique index build ") + what + " too long: " + std::to_string(n) +
                               " bytes");
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// ---- budget

BuildBudget build_budget(std::uint64_t query_memory_limit_mb) {
    const std::uint64_t limit = common::QueryMemoryPool::limit_for(query_memory_limit_mb);
    // A quarter of the limit, but at least 1 byte and at most 4194304. A limit of 8388608 gives
    // 2097152; from 16777216 upwards the cap applies. Since `push` reserves twice the buffered
    // cost, a full buffer takes about half of a small limit.
    return {limit, std::min<std::uint64_t>(std::max<std::uint64_t>(limit / 4, 1), 4194304)};
}

std::uint64_t entry_cost(std::uint64_t key_length, std::uint64_t path_length) {
    // An estimate, not a measured size: a 20-byte key with a 60-byte path costs 2 * 20 + 60 + 128
    // = 228.
    return stream_build_add(stream_build_add(stream_build_times(2, key_length), path_length), 128);
}

// ---- run files

void write_run_record(platform::BufferedWriter& out, const BuildEntry& entry) {
    // Record layout, integers little-endian: key length (4 bytes), key, path length (4), path, row
    // (8). Both lengths are checked before the first byte is written, so a length error leaves no
    // partial record. `RunReader::read` relies on this exact order.
    const std::string& path = entry.location.segment_path;
    const std::uint32_t key_len = stream_build_length(entry.key.size(), "key");
    const std::uint32_t path_len = stream_build_length(path.size(), "path");
    // A typical record goes to the buffer as one piece.
    std::uint8_t small[512];
    // The 16 fixed bytes are the two lengths and the row, so the one-piece branch takes records
    // whose key and path together have at most 496 bytes. Both branches must produce identical
    // bytes, as the reader can't tell them apart.
    const std::size_t total = 16 + static_cast<std::size_t>(key_len) + path_len;
    std::uint8_t* p = small;
    auto put_u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    };
    if (total <= sizeof small) {
        put_u32(key_len);
        std::memcpy(p, entry.key.data(), key_len);
        p += key_len;
        put_u32(path_len);
        std::memcpy(p, path.data(), path_len);
        p += path_len;
        for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(entry.location.row >> (8 * i));
        out.write({small, total});
        return;
    }
    stream_build_put_u32(out, key_len);
    out.write({reinterpret_cast<const std::uint8_t*>(entry.key.data()), entry.key.size()});
    stream_build_put_u32(out, path_len);
    out.write({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
    std::uint8_t row[8];
    for (int i = 0; i < 8; ++i) row[i] = static_cast<std::uint8_t>(entry.location.row >> (8 * i));
    out.write(row);
}

// The size is taken once, here, and marks the end of the run for good, so a run must be completely
// written and flushed before a reader opens it.
RunReader::RunReader(const platform::FileLayer& files, const fs::path& path)
    : file_(files.open(path, platform::OpenMode::Read)), size_(file_.size()) {
    buffer_.reserve(kBuildIoBuffer);
}

// Overwrites the buffer, so callers come here only once it is used up. `offset_` is the file
// position just past the buffered bytes, not the position of the next record; that is `offset_`
// less the unread part of the buffer.
void RunReader::refill() {
    const std::uint64_t left = size_ - offset_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuildIoBuffer));
    buffer_.resize(n);
    if (n > 0) file_.pread_exact(buffer_, offset_);
    offset_ += n;
    at_ = 0;
}

// Copies across as many buffer refills as the request needs. Running out of file in the middle is
// the truncation error, while a request for 0 bytes succeeds even at the very end, which an empty
// key or path needs.
void RunReader::read_exact(void* out, std::size_t n) {
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        if (at_ == buffer_.size()) {
            if (offset_ == size_) throw index_codec::truncated();
            refill();
        }
        const std::size_t take = std::min(n, buffer_.size() - at_);
        std::memcpy(dst, buffer_.data() + at_, take);
        at_ += take;
        dst += take;
        n -= take;
    }
}

bool RunReader::read(BuildEntry& out) {
    // Only an end of file exactly on a record boundary is a normal end; anywhere later in the
    // record `read_exact` throws.
    if (at_ == buffer_.size()) {
        if (offset_ == size_) return false;
        refill();
    }
    auto u32 = [&] {
        std::uint8_t b[4];
        read_exact(b, 4);
        return base::load_u32(b);
    };
    std::uint8_t row[8];
    // A record wholly inside the buffer is read in place; one that crosses its end piece by piece.
    const std::uint8_t* in = buffer_.data() + at_;
    const std::size_t have = buffer_.size() - at_;
    std::size_t key_len = 0, path_len = 0;
    // Each test guards the next read and keeps the unsigned subtractions from wrapping: the first
    // makes the key length readable, the second proves at least key_len + 12 bytes, so the path
    // length is readable too, and the third proves the whole record. With a 20-byte key and a
    // 60-byte path the record has 96 bytes: have = 96 passes with 68 <= 68, have = 95 fails with
    // 68 <= 67.
    if (have >= 4 && (key_len = base::load_u32(in)) + 8 <= have - 4 &&
        (path_len = base::load_u32(in + 4 + key_len)) + 8 <= have - 8 - key_len) {
        out.key.assign(reinterpret_cast<const char*>(in + 4), key_len);
        out.location.segment_path.assign(reinterpret_cast<const char*>(in + 8 + key_len), path_len);
        std::memcpy(row, in + 8 + key_len + path_len, 8);
        at_ += 16 + key_len + path_len;
    } else {
        // The failed test may have set the lengths already, but `at_` has not moved, so reading
        // starts again at the key length.
        key_len = u32();
        out.key.resize(key_len);
        read_exact(out.key.data(), key_len);
        path_len = u32();
        out.location.segment_path.resize(path_len);
        read_exact(out.location.segment_path.data(), path_len);
        read_exact(row, 8);
    }
    const std::string& path = out.location.segment_path;
    // Pure ASCII is valid UTF-8, so the full validation runs only for paths with a byte of 0x80 or
    // above.
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        if (auto bad = base::validate_utf8(path)) throw DbError::storage(bad->message());
    }
    out.location.row = base::load_u64(row);
    return true;
}

std::optional<BuildEntry> read_run_record(RunReader& reader) {
    BuildEntry e;
    if (!reader.read(e)) return std::nullopt;
    return e;
}

// skip
void merge_runs(const platform::FileLayer& files, const fs::path& first, const fs::path& second,
                const fs::path& output) {
    RunReader a(files, first);
    RunReader b(files, second);
    platform::File out_file = files.open(output, platform::OpenMode::Truncate);
    platform::BufferedWriter out(out_file, kBuildIoBuffer);
    BuildEntry ea, eb;
    bool has_a = a.read(ea);
    bool has_b = b.read(eb);
    std::uint16_t step = 0;
    while (has_a || has_b) {
        // The counter wraps at 65536, a multiple of 1024, so the cancel check keeps its rhythm
        // however long the runs are.
        if (step++ % 1024 == 0) common::query_cancel::check_current();
        // Both inputs must be sorted by key. On equal keys `first` goes ahead, and no record is
        // dropped: duplicates are resolved only when the base is written.
        if (has_a && (!has_b || ea.key <= eb.key)) {
            write_run_record(out, ea);
            has_a = a.read(ea);
        } else {
            write_run_record(out, eb);
            has_b = b.read(eb);
        }
    }
    out.flush();
}

// ---- the sorter

IndexBuildSorter::IndexBuildSorter(platform::FileLayer files, fs::path build_dir, BuildBudget budget,
                                   common::QueryMemoryPool& pool)
    : files_(std::move(files)),
      build_dir_(std::move(build_dir)),
      budget_(budget),
      reservation_(std::string(kReservationName), budget.limit, pool) {}

// Emptying the source's `build_dir_` hands over ownership of the directory: the destructor of the
// moved-from sorter sees an empty path and leaves the files alone.
IndexBuildSorter::IndexBuildSorter(IndexBuildSorter&& other) noexcept
    : files_(other.files_),
      build_dir_(std::exchange(other.build_dir_, fs::path())),
      budget_(other.budget_),
      run_levels_(std::move(other.run_levels_)),
      next_run_number_(other.next_run_number_),
      entries_(std::move(other.entries_)),
      reservation_(std::move(other.reservation_)),
      buffered_bytes_(std::exchange(other.buffered_bytes_, 0)) {}

// Memory goes back to the pool before the slower directory removal. The removal takes everything
// in the directory, unmerged runs and a staged base included.
IndexBuildSorter::~IndexBuildSorter() {
    reservation_.release();
    if (build_dir_.empty()) return;
    files_.try_remove_all(build_dir_);
}

// Buffers one entry, first spilling the buffer when the entry would take it over budget. An entry
// that could not fit even into an empty buffer is refused before anything changes.
void IndexBuildSorter::push(EncodedKey key, RowLocation location) {
    const std::uint64_t cost = entry_cost(key.size(), location.segment_path.size());
    if (cost > budget_.buffer_budget) {
        throw DbError::resource_busy("one unique index entry exceeds the index build memory budget");
    }
    if (stream_build_add(buffered_bytes_, cost) > budget_.buffer_budget) {
        spill_run();
        buffered_bytes_ = 0;
    }
    const std::uint64_t buffered = stream_build_add(buffered_bytes_, cost);
    // Reserves twice the buffered estimate; from 2^63 the doubling would wrap, so the maximum is
    // requested instead. The resize comes before the entry is stored and counted, so if it throws,
    // `entries_` and `buffered_bytes_` still agree.
    reservation_.try_resize(buffered >= (std::uint64_t{1} << 63) ? kBuildMax : 2 * buffered);
    buffered_bytes_ = buffered;
    entries_.push_back({std::move(key), std::move(location)});
}

// Spilled and merged runs draw from the same counter, so a merge output never has the name of one
// of its inputs.
fs::path IndexBuildSorter::next_run_path() {
    return build_dir_ / (std::to_string(next_run_number_++) + ".run");
}

fs::path IndexBuildSorter::merge_and_remove(const fs::path& first, const fs::path& second) {
    const fs::path merged = next_run_path();
    // The inputs are unlinked only after the merged run is complete, so for a while the disk holds
    // the same records twice.
    merge_runs(files_, first, second, merged);
    files_.unlink(first);
    files_.unlink(second);
    return merged;
}

// Writes the buffer as one sorted run and files it in `run_levels_`. It does not reset
// `buffered_bytes_`; `push` does that itself, and the final call from the build adds no more
// entries.
void IndexBuildSorter::spill_run() {
    if (entries_.empty()) return;
    std::sort(entries_.begin(), entries_.end(), [](const BuildEntry& a, const BuildEntry& b) { return a.key < b.key; });
    fs::path run = next_run_path();
    {
        // The block ends the writer's and the file's lives before the loop below may reopen the
        // run for a merge.
        platform::File file = files_.open(run, platform::OpenMode::Truncate);
        platform::BufferedWriter out(file, kBuildIoBuffer);
        for (const BuildEntry& e : entries_) write_run_record(out, e);
        entries_.clear();
        out.flush();
    }
    // Works like adding one to a binary number: an occupied level is merged with the new run and
    // carried upwards until a level is free. A run at level n thus comes from 2^n spills. The
    // fourth spill meets level 0 (spill 3) and then level 1 (spills 1 and 2) and lands in level 2.
    // Each record is rewritten only about log2(spills) times.
    for (std::size_t level = 0;; ++level) {
        if (level == run_levels_.size()) run_levels_.emplace_back();
        if (!run_levels_[level]) {
            run_levels_[level] = std::move(run);
            return;
        }
        const fs::path held = std::move(*run_levels_[level]);
        run_levels_[level].reset();
        run = merge_and_remove(held, run);
    }
}

// Merges what the levels still hold into one run, smallest levels first, and leaves them all
// empty. After five spills, levels 0 and 2 hold one and four spills' records, and one merge joins
// them. Without any run the result is empty.
std::optional<fs::path> IndexBuildSorter::fold_runs() {
    std::optional<fs::path> current;
    for (std::optional<fs::path>& level : run_levels_) {
        if (!level) continue;
        fs::path run = std::move(*level);
        level.reset();
        current = current ? merge_and_remove(*current, run) : std::move(run);
    }
    return current;
}

// ---- the build

IndexBuildSorter create_build_dir(IndexManager& manager, std::string_view database, std::string_view table) {
    const platform::FileLayer& files = manager.files();
    const fs::path dir = manager.index_dir(database, table);
    files.create_directories(dir);
    // A fresh random name for each build keeps its run files apart from those of another build of
    // the same table.
    const fs::path build_dir =
        dir / (std::string(kBuildDirPrefix) + platform::uuid_text(segment::new_random_uuid()));
    files.create_directory(build_dir);
    const segment::StorageContext& ctx = manager.segment_manager().ctx();
    return IndexBuildSorter(files, build_dir, build_budget(ctx.settings().limits.query_memory_limit_mb),
                            ctx.query_memory());
}

// The sorter orders and compares encoded bytes only, so both overloads encode the key here, and an
// encoding error leaves the sorter as it was.
void push_entry(IndexBuildSorter& sorter, std::span<const types::ScalarValue> key, RowLocation location) {
    sorter.push(index_codec::encode_key(key), std::move(location));
}

void push_entry(IndexBuildSorter& sorter, KeyEntry&& entry) {
    sorter.push(index_codec::encode_key(entry.key), RowLocation{std::move(entry.source), entry.position});
}

void build_unique_index(IndexManager& manager, std::string_view database, std::string_view table,
                        std::string_view index, const std::vector<std::string>& key_columns,
                        IndexBuildSorter sorter_in) {
    // Declared before `staged`, hence destroyed after it: the staged file lies in the directory
    // that this sorter's destructor removes.
    IndexBuildSorter sorter(std::move(sorter_in));
    const platform::FileLayer& files = sorter.files();
    // Entries still in memory become a run as well, so the writer below has a single source. If
    // nothing was pushed there is no run, and a base without entries is written.
    sorter.spill_run();
    const std::optional<fs::path> run = sorter.fold_runs();

    const IndexPaths p = manager.index_paths(database, table, index);
    const auto write_base = [&](platform::File& file) {
        platform::BufferedWriter out(file, kBuildIoBuffer);
        BaseFileWriter writer = BaseFileWriter::create(
            out, {std::string(database), std::string(table), std::string(index), key_columns});
        if (run) {
            RunReader reader(files, *run);
            BuildEntry pending, next;
            bool has_pending = reader.read(pending);
            std::uint64_t records = has_pending ? 1 : 0;
            std::uint64_t charged = 0;
            auto write_pending = [&] {
                // Recomputes the reservation before each entry is added, as the writer's footprint
                // may have changed. With capacity 1000, a footprint of 10000, a 20-byte key and a
                // 60-byte path it is 56000 + 30000 + 4 * 336 = 87344. This replaces the amount
                // `push` reserved, and an unchanged sum skips the call.
                const std::uint64_t entries = stream_build_times(56, sorter.entry_capacity());
                const std::uint64_t base = stream_build_times(3, writer.footprint());
                const std::uint64_t own = stream_build_times(
                    4, stream_build_add(pending.location.segment_path.size() + pending.key.size(), 256));
                const std::uint64_t want = stream_build_add(stream_build_add(entries, base), own);
                if (want != charged) {
                    sorter.reservation().try_resize(want);
                    charged = want;
                }
                writer.add_entry(pending.key, pending.location);
            };
            // Reads one record ahead, since an entry may be written only once the next key is
            // known to differ. For keys A, A, B the second A replaces the first, reading B writes
            // it, and the end of the run writes B. `has_pending` never changes in the loop; the
            // `break` ends it. The swaps let the two entries reuse their string storage.
            while (has_pending) {
                const bool more = reader.read(next);
                if (more && ++records % 1024 == 0) common::query_cancel::check_current();
                if (more && next.key == pending.key) {
                    std::swap(pending, next);  // of equal keys the last one in merged order stays
                    continue;
                }
                write_pending();
                if (!more) break;
                std::swap(pending, next);
            }
        }
        IndexWatermark watermark;
        watermark.segment_rows = manager.segment_row_counts(database, table);
        watermark.flush_epoch = manager.segment_manager().flush_epoch(database, table);
        writer.finish(watermark);
        out.flush();
    };
    // Written in the build directory, which goes with the sorter: a failed install leaves nothing behind.
    platform::StagedReplace staged =
        files.stage_replace(p.base(), write_base, {.temp_path = sorter.build_dir() / kBuildBaseTmp, .before_rename_step = {}});
    files.crash_point(kBuildBaseSynced);

    // Writers of the state this build replaces wait, then find it gone from the cache and write the new one.
    const std::optional<StatePtr> old = manager.cached_state(database, table, index);
    // Held until the function returns, so the file changes and the installation of the new state
    // happen under one lock. `old` is declared first and therefore outlives the lock on its mutex.
    std::unique_lock<std::mutex> old_writers;
    if (old) old_writers = std::unique_lock<std::mutex>((*old)->maintenance_lock());
    // A directory sync that fails leaves the order of the renames and deletions on disk unknown: the index
    // is marked invalid rather than trusted.
    auto sync_or_invalidate = [&] {
        // The rethrow leaves the function before the marker is unlinked and before the new state
        // is installed.
        try {
            files.sync_directory(p.dir);
        } catch (const DbError&) {
            manager.mark_invalid(database, table, index);
            throw;
        }
    };
    // The new name is durable before the delta, progress and marker go: a crash in between must not bring
    // back the old base without its marker.
    try {
        staged.commit();
    } catch (const DbError&) {
        // A commit that failed before the rename left the old base in place, so the index keeps
        // its status. After the rename the new base may already stand next to the old delta, which
        // must not be read together.
        if (staged.renamed()) manager.mark_invalid(database, table, index);
        throw;
    }
    files.crash_point(kBuildBaseRenamed);
    files.try_unlink(p.delta());
    files.crash_point(kBuildDeltaRemoved);
    files.try_unlink(p.progress());
    files.crash_point(kBuildProgressRemoved);
    // The marker goes only once the old delta's removal is durable, so the new base is never read with
    // the old delta's key withdrawals.
    sync_or_invalidate();
    files.try_unlink(p.marker());
    files.crash_point(kBuildMarkerRemoved);

    // The new state is read back from the installed file and replaces the cached one only after
    // all file steps are done.
    auto base = BaseFileReader::open(files, p.base());
    manager.install_state(database, table, index, UniqueIndexState::from_base(std::move(base), {}));
}

// ---- entry points

namespace {

// The scan's keys straight into the sorter. With new keys, a stored key whose bytes are a new key's is
// compared as the conflict step compares it: equal values always have equal bytes, so only those rows
// need their values.
class SorterKeysSink final : public constraints::KeysSink {
  public:
    // Keeps references and views only: the sorter, the key set and both names must outlive the
    // sink. Without new keys `new_bytes_` stays empty and `take` does no lookups.
    SorterKeysSink(IndexBuildSorter& sorter, const KeySet* new_keys, std::string_view table, std::string_view index)
        : sorter_(sorter), new_keys_(new_keys), table_(table), index_(index) {
        if (new_keys_ == nullptr) return;
        for (const KeyTuple& key : *new_keys_) {
            std::string bytes;
            // `take` looks the scanned key bytes up in this set, so both sides must be encoded
            // alike, floats in canonical form included.
            index_codec::append_key(bytes, key, types::KeyFloats::Canonical);
            new_bytes_.insert(std::move(bytes));
        }
    }

    // `taken` holds row indexes within the batch, so with a first position of 1000 the indexes 0
    // and 3 are stored as rows 1000 and 1003. The conflict check comes before the push, and its
    // exception ends the scan.
    void take(const constraints::ScannedKeys& keys) override {
        for (const std::uint32_t i : keys.taken) {
            const std::string_view key = keys.keys.key(i);
            if (!new_bytes_.empty() && new_bytes_.contains(key)) check_conflict(keys.values(i));
            sorter_.push(EncodedKey(key), RowLocation{std::string(keys.source), keys.first_position + i});
        }
    }

  private:
    // Transparent hashing lets the set be searched with a view of the scanned key, without
    // building a string for each row.
    struct BytesHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void check_conflict(const KeyTuple& stored) const {
        // Equal bytes alone are no conflict: the key must also be found by value and then collide
        // under SQL equality. Otherwise the row is indexed like any other.
        const auto it = new_keys_->find(stored);
        if (it != new_keys_->end() && keys_collide(*it, stored)) {
            throw duplicate_unique_key_error(table_, index_, stored);
        }
    }

    IndexBuildSorter& sorter_;
    const KeySet* new_keys_;
    std::string_view table_;
    std::string_view index_;
    std::unordered_set<std::string, BytesHash, std::equal_to<>> new_bytes_;
};

void stream_build_run(IndexManager& manager, segment_manager::SegmentManager& segments, const MemtableList& memtables,
                      std::string_view database, std::string_view table, std::string_view index,
                      const std::vector<std::string>& key_columns, const constraints::ScanKeys& scan_keys,
                      std::string_view reason, const KeySet* new_keys) {
    // Created before the scan, so a conflict or a failed scan unwinds through the sorter and the
    // installed index files are not touched.
    IndexBuildSorter sorter = create_build_dir(manager, database, table);
    const constraints::SnapshotScan scan{segments, memtables, manager.base_dir() / std::string(database) /
                                                                  std::string(table),
                                         table, scan_keys, reason};
    SorterKeysSink keys(sorter, new_keys, table, index);
    constraints::rebuild_snapshot_by_scan(scan, keys);
    // The sink still refers to the moved-from sorter after this, so it must not be given more
    // keys.
    build_unique_index(manager, database, table, index, key_columns, std::move(sorter));
}

}  // namespace

// Takes the segment manager and the memtables from the caller, where the other entry points get
// them from `manager` and the memtable store.
void build_for_segment_rewrite(IndexManager& manager, segment_manager::SegmentManager& segments,
                               const MemtableList& memtables, std::string_view database, std::string_view table,
                               std::string_view index, const std::vector<std::string>& key_columns) {
    stream_build_run(manager, segments, memtables, database, table, index, key_columns,
                     constraints::ScanKeys::of_names(key_columns), "segment rewrite auto rebuild", nullptr);
}

// The one entry point that passes new keys: the scan that rebuilds the index also validates them,
// and a duplicate throws before anything is installed. A null `scan_keys` means the key columns by
// name.
void build_for_key_validation(IndexManager& manager, const memtable::MemtableStore& memtables,
                              std::string_view database, std::string_view table, std::string_view index,
                              const std::vector<std::string>& key_columns, const KeySet& new_keys,
                              const constraints::ScanKeys* scan_keys) {
    stream_build_run(manager, manager.segment_manager(),
                     memtables.table_memtables(std::string(database), std::string(table)), database, table, index,
                     key_columns, scan_keys ? *scan_keys : constraints::ScanKeys::of_names(key_columns),
                     "unique key validation fallback", &new_keys);
}

// Checks no new keys; duplicates among the stored rows raise no error and are reduced to one entry
// per key.
void build_for_replace_bootstrap(IndexManager& manager, const memtable::MemtableStore& memtables,
                                 std::string_view database, std::string_view table, std::string_view index,
                                 const std::vector<std::string>& key_columns) {
    stream_build_run(manager, manager.segment_manager(),
                     memtables.table_memtables(std::string(database), std::string(table)), database, table, index,
                     key_columns, constraints::ScanKeys::of_names(key_columns), "replace location index bootstrap", nullptr);
}

void build_for_rebuild_statement(IndexManager& manager, const memtable::MemtableStore& memtables,
                                 std::string_view database, std::string_view table, std::string_view index,
                                 const std::vector<std::string>& key_columns) {
    stream_build_run(manager, manager.segment_manager(),
                     memtables.table_memtables(std::string(database), std::string(table)), database, table, index,
                     key_columns, constraints::ScanKeys::of_names(key_columns), "REBUILD UNIQUE INDEX statement", nullptr);
}

// Filters a stream of stored entries: a conflicting entry throws and never reaches `next_`, and
// the others are moved on unchanged. With new keys {5}, a stored 5 throws and a stored 6 passes.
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
