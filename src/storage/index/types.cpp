/*
 * Writes and reads a unique index's base file: a header, blocks of ascending keys, and a footer
 * with the block directory, the segment paths and the watermark. The writer takes entries in key
 * order, stores each as a prefix shared with its block's first key plus a suffix, and replaces
 * paths by numbers. The reader loads header and footer at open and fetches blocks on demand. Point
 * lookups search the directory, then compare entries in the raw block bytes; whole decoded blocks
 * go through a small cache under a mutex. Images decoded from an older layout live in that cache
 * alone.
 */
#include "storage/index/types.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "base/little_endian.h"
#include "base/saturating.h"
#include "storage/index/codec.h"

namespace korvel::storage::index {

namespace codec = index_codec;

namespace {

constexpr std::size_t kBaseOutputBuffer = 8 * 1024;
constexpr std::size_t kBlockBufferStart = 8 * 1024;
// The file ends in a u64 that holds the footer's offset; a reader starts there to find the footer.
constexpr std::uint64_t kTrailerSize = 8;
// A directory entry's fixed fields and its key's length prefix: the least one entry takes.
constexpr std::uint64_t kMinDirectoryEntry = 32;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        // On a little-endian machine the lowest byte of the word is the first in memory, so the
        // trailing zero bits of the XOR, divided by 8, count the equal leading bytes. "abcdefgh"
        // against "abcdXfgh" first differs at bit 32 or above, within byte 4, which gives 4.
        if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
        i += 8;
    }
    // With n = 11 the loop stops at i = 8 and this step loads bytes 3 to 10. Bytes 3 to 7 are
    // known equal, so a difference at byte 9 shows up as byte 6 of the word, and 3 + 6 = 9.
    if (i < n && n >= 8) {
        // The last eight bytes, overlapping what is known equal.
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + n - 8, 8);
        std::memcpy(&y, b.data() + n - 8, 8);
        return x == y ? n : n - 8 + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Equality of short texts without a library call: segment paths are compared once per entry. Fixed-size
// comparisons of 16 bytes compile to one vector compare each.
bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    // Below 16 bytes the final overlapping comparison would start before the text.
    if (n < 16) return a == b;
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
        if (std::memcmp(a.data() + i, b.data() + i, 16) != 0) return false;
    }
    // Covers the tail that the loop leaves: for 20 bytes the loop checks 0 to 15 and this checks 4
    // to 19.
    return std::memcmp(a.data() + n - 16, b.data() + n - 16, 16) == 0;
}

// memcmp order without a library call: keys and their suffixes are a few words long.
int compare_bytes(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    const std::size_t n = std::min(an, bn);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // The swap makes the first byte in memory the most significant, so an integer comparison
        // gives byte order. Unswapped, the bytes 01 02 would load as a larger number than 02 01.
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    // With all common bytes equal, the shorter key sorts first.
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

}  // namespace

// Combines both fields, so rows of one segment spread out while equal locations still hash alike.
std::size_t RowLocationHash::operator()(const RowLocation& location) const {
    const std::size_t h = std::hash<std::string>{}(location.segment_path);
    return h ^ (std::hash<std::uint64_t>{}(location.row) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// ---- BaseFileWriter

BaseFileWriter BaseFileWriter::create(platform::BufferedWriter& out, const BaseFileHeader& header) {
    // The writer keeps a pointer to `out`, which must outlive it.
    BaseFileWriter w(out);
    std::vector<std::uint8_t> head(codec::kBaseMagic.begin(), codec::kBaseMagic.end());
    codec::put_string(head, header.database);
    codec::put_string(head, header.table);
    codec::put_string(head, header.index);
    codec::put_u32(head, codec::length_prefix(header.columns.size(), "index", "columns"));
    for (const std::string& c : header.columns) codec::put_string(head, c);
    out.write(head);
    // Block offsets in the directory count from the start of the file, so `out` must stand at the
    // file's start when the header is written.
    w.offset_ = head.size();
    w.block_.resize(kBlockBufferStart);
    return w;
}

// Returns the path's position in the footer's path table. A small direct-mapped table answers for
// recently used paths, so that a run of entries from the same segments skips the hash map.
std::uint64_t BaseFileWriter::path_number(const std::string& path) {
    // Segment paths differ mostly in their last bytes.
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(path.size(), 8);
    std::memcpy(&tail, path.data() + path.size() - n, n);
    // The shift keeps the top 8 bits of the product, so the slot lies in 0 to 255. Paths shorter
    // than 8 bytes leave the rest of `tail` zero.
    const std::size_t slot = ((tail + path.size()) * 0x9E3779B97F4A7C15ull) >> 56;
    const RecentPath& r = recent_paths_[slot];
    // Size 0 marks an unused slot, so an empty path goes through the map every time. The full text
    // is compared because different paths can share a slot.
    if (r.size == path.size() && r.size != 0 && same_text(std::string_view(r.text, r.size), path)) [[likely]] {
        return r.number;
    }
    return new_path_number(path, slot);
}

std::uint64_t BaseFileWriter::new_path_number(const std::string& path, std::size_t slot) {
    // The number offered is the current size of `paths_`, which is the position the path gets when
    // it is appended below. A known path keeps its earlier number.
    auto [it, fresh] = path_numbers_.try_emplace(path, paths_.size());
    if (fresh) {
        codec::length_prefix(path.size(), "segment path");
        paths_.push_back(path);
        // The text is held twice, as map key and in `paths_`, so it is charged twice: a path of 40
        // bytes adds 2 * 40 + 128 = 208.
        memory_estimate_ =
            base::saturating_add(memory_estimate_, base::saturating_add(2 * std::uint64_t{path.size()}, 128));
    }
    RecentPath& r = recent_paths_[slot];
    // A path too long for the slot's fixed text, or a number beyond 32 bits, stays out of the slot
    // and is answered by the map. Overwriting another path's slot costs that path one map lookup,
    // not its number.
    if (!path.empty() && path.size() <= sizeof r.text && it->second <= std::numeric_limits<std::uint32_t>::max()) {
        r.size = static_cast<std::uint32_t>(path.size());
        r.number = static_cast<std::uint32_t>(it->second);
        std::memcpy(r.text, path.data(), path.size());
    }
    return it->second;
}

// Keys must arrive in ascending byte order, with equal keys next to each other. That is not
// checked here, yet the binary search over a block and the early stop of a scan both depend on it.
void BaseFileWriter::add_entry(std::string_view key, const RowLocation& location) {
    std::size_t prefix;
    if (block_count_ == 0) {
        codec::length_prefix(key.size(), "key");
        first_key_.assign(key);
        prefix = key.size();
    } else {
        // The prefix is measured against the block's first key, not the preceding one, so an entry
        // can be compared without decoding those before it. The first entry itself is stored with
        // its whole key as prefix and an empty suffix.
        prefix = common_prefix(key, first_key_);
    }
    const std::string_view suffix = key.substr(prefix);
    const std::uint64_t path = path_number(location.segment_path);
    // Room grows by doubling, so the block is written in place without a resize per entry.
    if (block_.size() - block_len_ < codec::kMaxBlockEntryHead + suffix.size()) {
        // Doubling alone may not be enough for a long suffix, hence the larger of the two sizes.
        // store_block_entry is given no end pointer, so the room must exist before the call.
        block_.resize(std::max(2 * block_.size(), block_len_ + codec::kMaxBlockEntryHead + suffix.size()));
    }
    std::uint8_t* at = block_.data() + block_len_;
    block_len_ = static_cast<std::size_t>(codec::store_block_entry(at, prefix, suffix, path, location.row) - block_.data());
    ++total_;
    // Blocks are cut by entry count alone, so a run of equal keys can continue in the next block;
    // lookups follow it there.
    if (++block_count_ == kBaseBlockCapacity) flush_block();
}

void BaseFileWriter::flush_block() {
    if (block_count_ == 0) return;
    const auto bytes = std::span(block_.data(), block_len_);
    out_->write(bytes);
    BlockDirectoryEntry d;
    // `total_` already includes this block's entries: with 10 written in total and 4 in the block,
    // the first ordinal is 6.
    d.first_ordinal = total_ - block_count_;
    d.entry_count = block_count_;
    d.offset = offset_;
    d.byte_length = codec::length_prefix(block_len_, "index block");
    offset_ += block_len_;
    // The key's size must be read before the key is moved into the directory entry on the next
    // line.
    memory_estimate_ = base::saturating_add(memory_estimate_, first_key_.size());
    d.first_key = std::move(first_key_);
    directory_.push_back(std::move(d));
    // Gives the moved-from string a definite empty value. `block_` keeps its room, and resetting
    // the two counters is enough to start the next block.
    first_key_.clear();
    block_len_ = 0;
    block_count_ = 0;
}

void BaseFileWriter::finish(const IndexWatermark& watermark) {
    flush_block();
    // Taken after the last flush, which moves `offset_` past the final block.
    const std::uint64_t footer_at = offset_;
    std::vector<std::uint8_t> footer;
    codec::put_u64(footer, total_);
    codec::put_u32(footer, kBaseBlockCapacity);
    // The order of the fields from here on is the order in which BaseFileReader::open reads them;
    // a change on one side needs the same change on the other.
    codec::put_u32(footer, codec::length_prefix(directory_.size(), "index", "blocks"));
    for (const BlockDirectoryEntry& d : directory_) {
        codec::put_bytes(footer, as_bytes(d.first_key));
        codec::put_u64(footer, d.first_ordinal);
        codec::put_u32(footer, d.entry_count);
        codec::put_u64(footer, d.offset);
        codec::put_u32(footer, d.byte_length);
    }
    codec::put_u32(footer, codec::length_prefix(paths_.size(), "index", "paths"));
    for (const std::string& p : paths_) codec::put_string(footer, p);
    codec::put_watermark(footer, watermark);
    codec::put_u64(footer, footer_at);
    out_->write(footer);
    offset_ += footer.size();
    // The buffered tail has to reach the file before the callback in write_base_file returns and
    // the file is renamed into place.
    out_->flush();
}

// Writes to the final path plus ".tmp" and has it replace the final file. `fill` adds the entries
// and returns the watermark, which can thus depend on what was scanned, since it goes into the
// footer. If `fill` throws, no footer is written.
void write_base_file(const platform::FileLayer& files, const fs::path& final_path, const BaseFileHeader& header,
                     const std::function<IndexWatermark(BaseFileWriter&)>& fill) {
    fs::path temp = final_path;
    temp += ".tmp";
    files.replace_atomic_with(
        final_path,
        [&](platform::File& f) {
            platform::BufferedWriter out(f, kBaseOutputBuffer);
            BaseFileWriter w = BaseFileWriter::create(out, header);
            const IndexWatermark watermark = fill(w);
            w.finish(watermark);
        },
        {.temp_path = temp, .before_rename_step = kBaseBeforeRenameStep});
}

// ---- KeyBlock

void KeyBlock::append_key(std::size_t i, std::string& out) const {
    // A key is the first `prefix` bytes of the block's first key followed by the entry's own
    // suffix: first key "apple1", prefix 5 and suffix "7" give "apple7". The text is added to
    // `out`, which is not cleared.
    const Entry& e = entries_[i];
    out.append(first_key_, 0, e.prefix);
    out.append(reinterpret_cast<const char*>(suffixes_.data() + e.suffix_at), e.suffix_len);
}

EncodedKey KeyBlock::key(std::size_t i) const {
    EncodedKey out;
    out.reserve(entries_[i].prefix + entries_[i].suffix_len);
    append_key(i, out);
    return out;
}

// Negative when entry i sorts before `key`, positive when after, zero when equal. `shared` must be
// the common prefix length of the block's first key and `key`; callers compute it once and reuse
// it for the whole block.
int KeyBlock::compare_from(std::size_t i, std::string_view key, std::size_t shared) const {
    const Entry& e = entries_[i];
    if (e.prefix > shared) {
        // The entry begins with more of the first key than the key shares with it: the byte at `shared`
        // decides, or the key ends there and sorts first.
        if (shared == key.size()) return 1;
        // With first key "apple1", key "apply" and shared = 4, an entry with prefix 5 is decided
        // by 'e' against 'y' and sorts before the key. The index is in range because the entry's
        // prefix is longer than `shared`.
        return static_cast<unsigned char>(first_key_[shared]) < static_cast<unsigned char>(key[shared]) ? -1 : 1;
    }
    // The entry's leading bytes equal the key's: only the suffix is left to compare.
    return compare_bytes(suffixes_.data() + e.suffix_at, e.suffix_len,
                         reinterpret_cast<const std::uint8_t*>(key.data()) + e.prefix, key.size() - e.prefix);
}

int KeyBlock::compare_key(std::size_t i, std::string_view key) const {
    return compare_from(i, key, common_prefix(first_key_, key));
}

std::size_t KeyBlock::lower_bound(std::string_view key) const { return equal_run(key).first; }

// Returns the half-open range of entries equal to `key`. For an absent key both ends are the
// position where it would be inserted.
std::pair<std::size_t, std::size_t> KeyBlock::equal_run(std::string_view key) const {
    const std::size_t shared = common_prefix(first_key_, key);
    std::size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // Equal entries move `hi`, not `lo`, so the search ends on the first entry of a run of
        // equal keys.
        if (compare_from(mid, key, shared) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    std::size_t end = lo;
    while (end < entries_.size() && compare_from(end, key, shared) == 0) ++end;
    return {lo, end};
}

// ---- BlockCache

KeyBlockPtr BlockCache::get(std::uint32_t n) {
    auto it = slots_.find(n);
    if (it == slots_.end()) return nullptr;
    // The list runs from least to most recently used. Splicing moves the node without invalidating
    // the iterator kept in the slot. As even a lookup changes the list, callers need the lock for
    // it too.
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return it->second.block;
}

void BlockCache::insert(std::uint32_t n, KeyBlockPtr block) {
    auto [it, fresh] = slots_.try_emplace(n);
    it->second.block = std::move(block);
    // A block that replaces one under the same number keeps its place in the recency list, so the
    // list holds one node per slot.
    if (fresh) it->second.recency = recency_.insert(recency_.end(), n);
    while (slots_.size() > capacity_) {
        // The slot goes first because its number is read from the list's front node. Whoever still
        // holds the evicted block's shared pointer can go on using it.
        slots_.erase(recency_.front());
        recency_.pop_front();
    }
}

// ---- BaseFileReader

std::shared_ptr<const BaseFileReader> BaseFileReader::open(const platform::FileLayer& files,
                                                            const fs::path& path) {
    std::shared_ptr<BaseFileReader> r(new BaseFileReader(kBlockCacheCapacity));
    r->files_ = files;
    r->file_ = files.open(path, platform::OpenMode::Read);
    const std::uint64_t size = r->file_.size();
    // Also keeps the subtraction of the trailer size below from wrapping around.
    if (size < codec::kBaseMagic.size() + kTrailerSize) throw DbError::storage("unique index base file too short");
    codec::FileCursor in{&r->file_, 0, size};
    if (codec::read_file_exact(in, codec::kBaseMagic.size()) !=
        std::vector<std::uint8_t>(codec::kBaseMagic.begin(), codec::kBaseMagic.end())) {
        throw DbError::storage("unsupported unique index version");
    }
    r->header_.database = codec::read_file_string(in);
    r->header_.table = codec::read_file_string(in);
    r->header_.index = codec::read_file_string(in);
    const auto column_head = codec::read_file_exact(in, 4);
    const std::uint32_t columns = base::load_u32(column_head.data());
    // Each name takes at least its length prefix: a corrupt count ends here, not after millions of reads.
    if (std::uint64_t{columns} * 4 > size - in.position) throw codec::truncated();
    for (std::uint32_t i = 0; i < columns; ++i) r->header_.columns.push_back(codec::read_file_string(in));
    const std::uint64_t header_end = in.position;

    // Jumps from the header to the last eight bytes, which say where the footer begins.
    in.position = size - kTrailerSize;
    const auto trailer = codec::read_file_exact(in, kTrailerSize);
    const std::uint64_t footer_at = base::load_u64(trailer.data());
    // The footer must start at or after the header's end and before the trailer. This also keeps
    // the length computed for the footer read above zero.
    if (footer_at < header_end || footer_at >= size - kTrailerSize) {
        throw DbError::storage("corrupt unique index footer offset");
    }
    // The footer is read whole: its length is bounded by the file.
    in.position = footer_at;
    const std::vector<std::uint8_t> footer = codec::read_file_exact(in, size - kTrailerSize - footer_at);
    codec::Cursor f(footer);
    r->total_ = f.read_u64();
    if (f.read_u32() == 0) throw DbError::storage("corrupt unique index block size");
    const std::uint32_t blocks = f.read_u32();
    // Bounds the reservation below by the size of the footer actually read: 320 bytes admit at
    // most 10 blocks. The product is computed in 64 bits, so a huge count cannot wrap.
    if (kMinDirectoryEntry * blocks > footer.size()) throw DbError::storage("corrupt unique index block count");
    r->directory_.reserve(blocks);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        BlockDirectoryEntry d;
        const auto key = codec::read_bytes(f);
        d.first_key.assign(reinterpret_cast<const char*>(key.data()), key.size());
        d.first_ordinal = f.read_u64();
        d.entry_count = f.read_u32();
        d.offset = f.read_u64();
        d.byte_length = f.read_u32();
        // Blocks must follow one another without gaps: entry counts 4 and 3 require first ordinals
        // 0 and 4. Empty blocks are refused because the writer does not produce them.
        if (d.first_ordinal != sum || d.entry_count == 0) {
            throw DbError::storage("corrupt unique index block directory");
        }
        // Compares by subtraction so that a large offset cannot overflow: in a file of 100 bytes,
        // offset 90 with length 20 fails as 10 < 20. block_bytes and read_block later cut these
        // windows out of the mapping without checking again.
        if (d.offset >= size || size - d.offset < d.byte_length) {
            throw DbError::storage("corrupt unique index block data window");
        }
        sum += d.entry_count;
        r->directory_.push_back(std::move(d));
    }
    auto paths = std::make_shared<std::vector<std::string>>();
    const std::uint32_t path_count = f.read_u32();
    for (std::uint32_t i = 0; i < path_count; ++i) paths->push_back(codec::read_string(f));
    r->paths_ = std::move(paths);
    const std::uint8_t flag = f.read_u8();
    const std::uint64_t epoch = f.read_u64();
    // The epoch's eight bytes are read whatever the flag says, so the fields after them stay
    // aligned; the value counts when the flag is 1.
    if (flag == 1) r->watermark_.flush_epoch = epoch;
    const std::uint32_t segments = f.read_u32();
    for (std::uint32_t i = 0; i < segments; ++i) {
        std::string segment = codec::read_string(f);
        r->watermark_.segment_rows.insert_or_assign(std::move(segment), f.read_u64());
    }
    if (sum != r->total_) throw DbError::storage("corrupt unique index entry count");
    // Probes then read blocks without a system call. A file that cannot be mapped is read with pread.
    try {
        r->map_ = files.map(r->file_);
    } catch (const DbError&) {
        return r;
    }
    // A mapping is used when it covers exactly the size that was checked, and then the file handle
    // can go, since the mapping outlives it. Otherwise the mapping is dropped and the handle
    // stays. Block reads tell the two cases apart by whether the mapping is empty.
    if (r->map_.bytes().size() == size) {
        r->file_ = platform::File();
    } else {
        r->map_ = platform::MappedFile();
    }
    return r;
}

std::shared_ptr<const BaseFileReader> BaseFileReader::from_decoded_v5(LegacyBaseImage image,
                                                                     const platform::FileLayer& files) {
    // These blocks have no file to be read from again, so the cache must hold the entire
    // directory: an evicted block would be lost.
    const std::size_t capacity = std::max(kBlockCacheCapacity, image.directory.size());
    std::shared_ptr<BaseFileReader> r(new BaseFileReader(capacity));
    r->files_ = files;
    auto paths = std::make_shared<std::vector<std::string>>(std::move(image.paths));
    // Blocks store path numbers; a text repeated in the table keeps its first number.
    std::unordered_map<std::string, std::uint32_t> numbers;
    for (std::size_t i = 0; i < paths->size(); ++i) numbers.try_emplace((*paths)[i], static_cast<std::uint32_t>(i));
    // A location whose text the table lacks (an image not read from a file) gets a number of its own.
    auto number_of = [&](const std::string& path) {
        auto [it, fresh] = numbers.try_emplace(path, static_cast<std::uint32_t>(paths->size()));
        if (fresh) paths->push_back(path);
        return it->second;
    };
    const std::size_t keys = image.keys.size();
    for (std::size_t j = 0; j < image.directory.size(); ++j) {
        BlockDirectoryEntry& d = image.directory[j];
        if (d.first_ordinal > keys) throw DbError::storage("corrupt unique index block directory");
        const std::size_t begin = static_cast<std::size_t>(d.first_ordinal);
        // Cuts the last block off at the number of keys present: with 5 keys, first ordinal 4 and
        // count 3 give the range 4 to 5.
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(d.first_ordinal + d.entry_count, keys));
        auto block = std::make_shared<KeyBlock>();
        // The blocks share this vector with the reader, so paths that number_of appends later are
        // visible through all of them.
        block->paths_ = paths;
        for (std::size_t k = begin; k < end; ++k) {
            const EncodedKey& key = image.keys[k];
            const RowLocation& loc = image.locations[k];
            const std::uint32_t path_number = number_of(loc.segment_path);
            // Keys are stored whole, with prefix 0, so the block's first key stays empty. The
            // suffix offset is the size of `suffixes_` before the insertion below, so the order of
            // the two steps matters.
            block->entries_.push_back(
                {block->suffixes_.size(), loc.row, 0, static_cast<std::uint32_t>(key.size()), path_number});
            block->suffixes_.insert(block->suffixes_.end(), key.begin(), key.end());
        }
        r->cache_.insert(static_cast<std::uint32_t>(j), std::move(block));
        d.offset = 0;
        d.byte_length = 0;
    }
    // Sends probes to the cache, the one place where these blocks exist. Relaxed order is enough
    // because no other thread has the reader yet.
    r->cache_used_.store(true, std::memory_order_relaxed);
    r->memory_backed_ = true;
    r->header_ = std::move(image.header);
    r->directory_ = std::move(image.directory);
    r->paths_ = std::move(paths);
    r->watermark_ = std::move(image.watermark);
    r->total_ = keys;
    return r;
}

bool BaseFileReader::block_cached(std::uint32_t n) const {
    std::lock_guard lock(cache_mu_);
    return cache_.contains(n);
}

std::size_t BaseFileReader::cached_block_count() const {
    std::lock_guard lock(cache_mu_);
    return cache_.size();
}

// Returns the decoded block, from the cache if possible. Reading and decoding happen without the
// lock, so a slow read does not hold up other threads; the price is that two threads may decode
// the same block.
KeyBlockPtr BaseFileReader::block(std::uint32_t n) const {
    {
        std::lock_guard lock(cache_mu_);
        if (KeyBlockPtr hit = cache_.get(n)) return hit;
    }
    if (n >= directory_.size()) throw DbError::storage("unique index block out of range");
    if (memory_backed()) throw DbError::storage("unique index memory-backed block missing from cache");
    KeyBlockPtr fresh = read_block(n);
    std::lock_guard lock(cache_mu_);
    // Another thread may have decoded the same block meanwhile: keep the one already shared.
    if (KeyBlockPtr raced = cache_.get(n)) return raced;
    cache_.insert(n, fresh);
    // The release store pairs with the acquire load in cached_probe and comes after the block is
    // in the cache.
    cache_used_.store(true, std::memory_order_release);
    return fresh;
}

KeyBlockPtr BaseFileReader::read_block(std::uint32_t n) const {
    const BlockDirectoryEntry& d = directory_[n];
    auto block = std::make_shared<KeyBlock>();
    // An empty mapping means the file was not mapped and must be read through its handle.
    if (map_.bytes().empty()) {
        block->suffixes_.resize(d.byte_length);
        file_.pread_exact(block->suffixes_, d.offset);
    } else {
        const auto bytes = map_.bytes().subspan(static_cast<std::size_t>(d.offset), d.byte_length);
        block->suffixes_.assign(bytes.begin(), bytes.end());
    }
    block->first_key_ = d.first_key;
    block->paths_ = paths_;
    // An entry takes at least four bytes, one for each of its four varints, so 100 bytes hold at
    // most 25 entries. This keeps a wrong count in the directory from reserving too much.
    block->entries_.reserve(std::min<std::size_t>(d.entry_count, d.byte_length / 4));
    const std::size_t path_count = paths_->size();
    codec::Cursor in(block->suffixes_);
    while (!in.at_end()) {
        // The suffix stays where it was read: entries point into the block's own bytes.
        const codec::BlockEntryCode e = codec::read_block_entry(in);
        // append_key and compare_from index the first key by this prefix without a check of their
        // own.
        if (e.prefix > d.first_key.size()) throw DbError::storage("corrupt unique index block key prefix");
        if (e.path_number >= path_count) throw DbError::storage("corrupt unique index block path reference");
        // The suffix is kept as an offset into `suffixes_`, which must not change after this loop.
        block->entries_.push_back({static_cast<std::uint64_t>(e.suffix.data() - block->suffixes_.data()), e.row,
                                   static_cast<std::uint32_t>(e.prefix), static_cast<std::uint32_t>(e.suffix.size()),
                                   static_cast<std::uint32_t>(e.path_number)});
    }
    return block;
}

namespace {

// Decodes seven bits per byte, lowest group first, with the high bit meaning that more follow: AC
// 02 is 44 + (2 << 7) = 300. Every byte is checked against `end`.
[[gnu::noinline]] std::uint64_t raw_varint_long(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (p == end) throw DbError::storage("corrupt unique index block entry");
        const std::uint8_t b = *p++;
        // Nine bytes supply 63 bits, so the tenth can add just bit 63; a tenth byte that asks for
        // another is an error.
        if (i == 9) {
            if (b & 0x80) throw DbError::storage("invalid varint in unique index");
            return value | (static_cast<std::uint64_t>(b & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) return value;
    }
    return value;
}

// One varint of a raw block entry; the bounds are the block's. Lengths and path numbers take one byte,
// rows up to three.
inline std::uint64_t raw_varint(const std::uint8_t*& p, const std::uint8_t* end) {
    // With three bytes left, the short forms need no further bounds checks. They cover values up
    // to 2097151.
    if (end - p >= 3) [[likely]] {
        const std::uint64_t b0 = p[0];
        if (b0 < 0x80) {
            p += 1;
            return b0;
        }
        const std::uint64_t b1 = p[1];
        if (b1 < 0x80) {
            p += 2;
            return (b0 & 0x7F) | (b1 << 7);
        }
        const std::uint64_t b2 = p[2];
        if (b2 < 0x80) {
            p += 3;
            return (b0 & 0x7F) | ((b1 & 0x7F) << 7) | (b2 << 14);
        }
    }
    // `p` has not moved yet, so the slow path decodes the number from its first byte.
    return raw_varint_long(p, end);
}

}  // namespace

// The result points into the mapping or into `buffer`; in the second case it holds until the
// buffer is used for another block. The buffer grows but does not shrink, hence the explicit
// length in the returned span.
std::span<const std::uint8_t> BaseFileReader::block_bytes(std::uint32_t n, std::vector<std::uint8_t>& buffer) const {
    const BlockDirectoryEntry& d = directory_[n];
    if (!map_.bytes().empty()) return map_.bytes().subspan(static_cast<std::size_t>(d.offset), d.byte_length);
    if (buffer.size() < d.byte_length) buffer.resize(d.byte_length);
    file_.pread_exact(std::span(buffer.data(), d.byte_length), d.offset);
    return {buffer.data(), d.byte_length};
}

// True means that the block was cached and searched, even if the key is not in it; false sends the
// caller to the block's bytes.
bool BaseFileReader::cached_probe(std::uint32_t n, std::string_view key, std::vector<BaseLocation>& out) const {
    // Probes fill no cache: until a merge or a memory-backed image puts blocks there, they skip its lock.
    // A block cached meanwhile is missed and read from the file, whose bytes are the same.
    if (!cache_used_.load(std::memory_order_acquire)) return false;
    KeyBlockPtr b;
    {
        std::lock_guard lock(cache_mu_);
        // The shared pointer keeps the block alive after the lock is released, even if another
        // thread evicts it during the search.
        b = cache_.get(n);
    }
    if (!b) return false;
    const auto [first, end] = b->equal_run(key);
    for (std::size_t i = first; i < end; ++i) out.push_back({b->path_number(i), b->row(i)});
    return true;
}

void BaseFileReader::scan_block(std::uint32_t n, std::string_view key, std::vector<BaseLocation>& out) const {
    if (cached_probe(n, key, out)) return;
    if (memory_backed()) throw DbError::storage("unique index memory-backed block missing from cache");
    // A probe compares the block's entries in place (in the mapping, or read into this thread's buffer),
    // building a location only for the key's own entries: decoding and caching the whole block cost more
    // than the read.
    thread_local std::vector<std::uint8_t> buffer;
    scan_block_from(block_bytes(n, buffer), n, 0, key, out);
}

// Appends the locations of `key` and returns the offset of the first entry that sorts after it, or
// the block's length. `from` must be the start of an entry. With entries b, b, d, a scan for "b"
// returns the offset of d, where a scan for a larger key can resume.
std::size_t BaseFileReader::scan_block_from(std::span<const std::uint8_t> bytes, std::uint32_t n, std::size_t from,
                                            std::string_view key, std::vector<BaseLocation>& out) const {
    const std::uint8_t* const begin = bytes.data();
    const std::uint8_t* p = begin + from;
    const std::uint8_t* const end = begin + bytes.size();
    const std::string_view first_key = directory_[n].first_key;
    const std::size_t shared = common_prefix(first_key, key);
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    const std::size_t path_count = paths_->size();
    while (p != end) {
        const std::uint8_t* const entry = p;
        const std::uint64_t prefix = raw_varint(p, end);
        const std::uint64_t suffix_len = raw_varint(p, end);
        if (prefix > first_key.size()) throw DbError::storage("corrupt unique index block key prefix");
        // Checked before `p` moves, so the pointer does not pass the end of the block.
        if (suffix_len > static_cast<std::uint64_t>(end - p)) throw DbError::storage("corrupt unique index block entry");
        const std::uint8_t* suffix = p;
        p += suffix_len;
        int c;
        // The same comparison as KeyBlock::compare_from, done on raw bytes; the two must agree on
        // the order.
        if (prefix > shared) {
            c = shared == key.size() ? 1
                                     : (static_cast<unsigned char>(first_key[shared]) < k[shared] ? -1 : 1);
        } else {
            c = compare_bytes(suffix, static_cast<std::size_t>(suffix_len), k + prefix, key.size() - prefix);
        }
        // Entries ascend: the key's run is over, or was never here.
        if (c > 0) return static_cast<std::size_t>(entry - begin);
        // Read for smaller entries as well, since `p` has to reach the next entry.
        const std::uint64_t path_number = raw_varint(p, end);
        const std::uint64_t row = raw_varint(p, end);
        if (path_number >= path_count) throw DbError::storage("corrupt unique index block path reference");
        if (c == 0) out.push_back({static_cast<std::uint32_t>(path_number), row});
    }
    return bytes.size();
}

std::size_t BaseFileReader::first_block_for(std::string_view key) const {
    // The blocks whose first key sorts before the key.
    const auto at = std::lower_bound(directory_.begin(), directory_.end(), key,
                                     [](const BlockDirectoryEntry& d, std::string_view k) {
                                         return compare_bytes(reinterpret_cast<const std::uint8_t*>(d.first_key.data()),
                                                              d.first_key.size(),
                                                              reinterpret_cast<const std::uint8_t*>(k.data()),
                                                              k.size()) < 0;
                                     });
    const std::size_t n = static_cast<std::size_t>(at - directory_.begin());
    // A key below the first block's first key is nowhere in the file, which the directory's size
    // signals; a key equal to it starts in block 0. With first keys b, f and m, "a" gives 3, "b"
    // gives 0, "h" gives 1 and "f" gives 0, because a run of f may begin at the end of block 0.
    if (n == 0) return directory_.empty() || directory_.front().first_key != key ? directory_.size() : 0;
    return n - 1;  // the key's run may start inside the last block that begins below it
}

void BaseFileReader::find(std::string_view key, std::vector<BaseLocation>& out) const {
    if (directory_.empty()) return;
    std::size_t n = first_block_for(key);
    if (n == directory_.size()) return;
    for (;;) {
        scan_block(static_cast<std::uint32_t>(n), key, out);
        // Goes on while the next block begins with the key itself, the sign that the run may
        // extend into it.
        if (++n >= directory_.size() || directory_[n].first_key != key) return;
    }
}

// Looks up many keys, reading a block once for neighbouring ascending keys that fall into it.
// `take` gets the key's index and its locations, is not called for keys without any, and ends the
// search by returning true. It must not call find_sorted on the same thread, as `bytes` may still
// point into the thread's buffer.
void BaseFileReader::find_sorted(std::span<const std::string_view> keys,
                                 const std::function<bool(std::size_t, std::span<const BaseLocation>)>& take) const {
    if (directory_.empty()) return;
    thread_local std::vector<std::uint8_t> buffer;
    std::vector<BaseLocation> found;
    // The block the last key's scan stopped in, its bytes and where it stopped.
    std::size_t open = directory_.size();
    std::span<const std::uint8_t> bytes;
    std::size_t stopped = 0;
    // Cached or memory-backed blocks are read through the one-key road.
    const bool in_place = !memory_backed() && !cache_used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view key = keys[i];
        found.clear();
        std::size_t n = first_block_for(key);
        if (n == directory_.size()) continue;
        // A repeated key cannot resume where the last scan stopped, because that point lies past
        // its own entries.
        if (!in_place || (i > 0 && keys[i - 1] >= key)) {
            // Out of order or repeated: this key alone, from its blocks' starts; the next key starts afresh.
            find(key, found);
            // No block has this number, so the next key loads its block again and scans from the
            // start.
            open = directory_.size();
        } else {
            if (n != open) {
                open = n;
                bytes = block_bytes(static_cast<std::uint32_t>(n), buffer);
                stopped = 0;
            }
            stopped = scan_block_from(bytes, static_cast<std::uint32_t>(n), stopped, key, found);
            // A run that goes on into the next blocks, which begin with the key.
            while (++n < directory_.size() && directory_[n].first_key == key) {
                // Records the last block read, so a following larger key in that block resumes
                // behind this run.
                open = n;
                bytes = block_bytes(static_cast<std::uint32_t>(n), buffer);
                stopped = scan_block_from(bytes, static_cast<std::uint32_t>(n), 0, key, found);
            }
        }
        if (!found.empty() && take(i, found)) return;
    }
}

// Turns path numbers into path texts, copying one for each location found; `find` leaves the
// numbers as they are.
std::vector<RowLocation> BaseFileReader::lookup(std::string_view key) const {
    std::vector<BaseLocation> found;
    find(key, found);
    std::vector<RowLocation> out;
    out.reserve(found.size());
    for (const BaseLocation& l : found) out.push_back({(*paths_)[l.path], l.row});
    return out;
}

}  // namespace korvel::storage::index
