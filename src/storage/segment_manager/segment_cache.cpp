// The manager's use of its four caches: cached readers, footers and column zones, and their invalidation.
// Each call turns its path into one cache key; cache mutexes are held only around one lookup, insertion or
// removal, never two at once and never while a file is opened or read.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reader_cache.h"

namespace korvel::storage::segment_manager {

namespace {

bool is_separator_char(char c) {
    return c == '/' || c == '\\';
}

// The last component of a path text, as its component list would end.
std::string_view last_component(std::string_view s) {
    for (;;) {
        while (!s.empty() && is_separator_char(s.back())) s.remove_suffix(1);
        std::size_t start = s.size();
        while (start > 0 && !is_separator_char(s[start - 1])) --start;
        const std::string_view last = s.substr(start);
        if (last != "." || start == 0) return last == "." ? std::string_view() : last;
        s.remove_suffix(1);
    }
}

bool all_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// `paths_equal` without building component lists in the usual cases: another file name settles it.
bool writer_has_key(const ActiveSegmentWriter& writer, const CacheKey& key, const fs::path& segment) {
    const std::string& text = writer.path().native();
    const std::string_view mine = last_component(text), wanted = key.file_name();
    // Lossy UTF-8 keeps separators, so differing ASCII names differ after it too.
    if (mine != wanted && all_ascii(mine) && all_ascii(wanted)) return false;
    if (text == key.text()) return true;
    const TextShape shape = text_shape(text);
    // Beyond ASCII the key's text form is not trusted; the component comparison decides.
    if (!shape.ascii || !key.ascii()) return paths_equal(writer.path(), segment);
    return !shape.key_form && CacheKey(writer.path()).text() == key.text();
}

ActiveSegmentWriter* find_writer(ActiveWriterMap& writers, const CacheKey& key, const fs::path& segment) {
    for (auto& [partition, writer] : writers) {
        if (writer && writer_has_key(*writer, key, segment)) return writer.get();
    }
    return nullptr;
}

bool footer_offset_not_ready(const DbError& e) {
    return e.kind() == ErrorKind::Storage && e.message().starts_with("invalid embedded footer offset ");
}

std::optional<ColumnZone> zone_of(const std::vector<segment::ColumnStats>& stats, std::uint64_t column) {
    if (column >= stats.size()) return std::nullopt;
    const segment::ColumnStats& s = stats[column];
    if (s.row_count == 0 || s.min.is_null() || s.max.is_null()) return std::nullopt;
    return ColumnZone{s.min, s.max, s.null_count, s.row_count};
}

std::atomic<std::uint64_t> segment_cache_manager_ids{1};

void drop_key(SegmentCaches& c, const CacheKey& key) {
    c.epochs.bump(key);
    {
        std::lock_guard lock(c.active_mu);
        c.active.remove(key);
    }
    {
        std::lock_guard lock(c.readers_mu);
        c.readers.remove(key);
    }
    {
        std::lock_guard lock(c.meta_mu);
        c.meta.remove(key);
    }
    {
        std::lock_guard lock(c.zones_mu);
        c.zones.remove(key);
    }
    c.blocks->invalidate(key.text());
}

}  // namespace

std::uint64_t next_cache_manager_id() {
    return segment_cache_manager_ids.fetch_add(1, std::memory_order_relaxed);
}

SegmentManager::TableMemo& SegmentManager::table_memo() {
    thread_local TableMemo memo;
    return memo;
}

std::shared_ptr<SegmentCaches> new_segment_caches(std::uint64_t capacity) {
    auto caches = std::make_shared<SegmentCaches>(std::max<std::uint64_t>(capacity, 1));
    caches->blocks = std::make_shared<segment::BlockCache>(
        segment::BlockCache::default_budget(), [](const fs::path& path) { return std::string(CacheKey(path).text()); });
    return caches;
}

std::uint64_t active_writer_name_bit(std::string_view file_name) {
    // Segment names differ in their last digits; the first and last eight bytes and the length suffice
    // for a filter that only has to be cheap (an equal bit only sends the check to the writers' mutex).
    auto load = [](const char* p, std::size_t n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        return w;
    };
    const std::size_t n = file_name.size();
    const std::size_t k = std::min<std::size_t>(n, 8);
    const std::uint64_t head = load(file_name.data(), k), tail = load(file_name.data() + n - k, k);
    const std::uint64_t h = ((head * 0x9E3779B97F4A7C15ull) ^ tail ^ n) * 0xBF58476D1CE4E5B9ull;
    return std::uint64_t{1} << (h >> 58);
}

std::uint64_t active_writer_name_bits(const ActiveWriterMap& writers) {
    constexpr std::size_t kNamedWriters = 8;  // more would set most bits anyway
    if (writers.size() > kNamedWriters) return ~std::uint64_t{0};
    std::uint64_t bits = 0;
    for (const auto& [partition, writer] : writers) {
        if (!writer) continue;
        const std::string_view name = last_component(writer->path().native());
        if (!all_ascii(name)) return ~std::uint64_t{0};
        bits |= active_writer_name_bit(name);
    }
    return bits;
}

std::optional<std::pair<std::string_view, std::string_view>> SegmentManager::key_table_names(
    const CacheKey& key) const {
    std::string_view rest = key.text();
    if (data_key_.empty()) {
        if (rest.starts_with('/')) return std::nullopt;
    } else if (data_key_ == "/") {
        if (!rest.starts_with('/')) return std::nullopt;
        rest.remove_prefix(1);
    } else {
        if (rest.size() <= data_key_.size() || !rest.starts_with(data_key_) || rest[data_key_.size()] != '/')
            return std::nullopt;
        rest.remove_prefix(data_key_.size() + 1);
    }
    // <database>/<table>/<file...>: further components below the table are allowed.
    const std::size_t db_end = rest.find('/');
    if (db_end == std::string_view::npos) return std::nullopt;
    const std::size_t table_end = rest.find('/', db_end + 1);
    if (table_end == std::string_view::npos) return std::nullopt;
    return std::pair(rest.substr(0, db_end), rest.substr(db_end + 1, table_end - db_end - 1));
}

// A registered state leaves the registry only by removal, which flags it: an unflagged memo of the same
// manager and key is still the registered table.
SegmentManager::TableMemo* SegmentManager::memo_for(std::string_view database, std::string_view table) const {
    TableMemo& memo = table_memo();
    if (memo.manager == cache_id_ && memo.summary && memo.key.size() == database.size() + table.size() + 1 &&
        memo.key.starts_with(database) && memo.key[database.size()] == ':' &&
        std::string_view(memo.key).substr(database.size() + 1) == table &&
        !memo.summary->removed.load(std::memory_order_acquire))
        return &memo;
    return nullptr;
}

// The memo of the table whose directory (as key text, with its "/") starts the key, and the rest.
const SegmentManager::TableMemo* SegmentManager::memo_for_key(const CacheKey& key, std::string_view& rest) const {
    const TableMemo& memo = table_memo();
    const std::string_view text = key.text();
    if (memo.manager != cache_id_ || !memo.summary || text.size() <= memo.prefix.size() ||
        std::memcmp(text.data(), memo.prefix.data(), memo.prefix.size()) != 0 ||
        memo.summary->removed.load(std::memory_order_acquire))
        return nullptr;
    rest = text.substr(memo.prefix.size());
    return &memo;
}

std::shared_ptr<TableState> SegmentManager::table_state_for_key(const CacheKey& key,
                                                               const fs::path& segment) const {
    const auto names = key_table_names(key);
    if (!names) return nullptr;
    const auto [database, table] = *names;
    if (!key.ascii()) return table_state_for_path(segment);  // names are taken as lossy UTF-8 there
    if (TableMemo* memo = memo_for(database, table)) {
        if (std::shared_ptr<TableState> state = memo->state.lock(); state && !state->removed()) return state;
    }

    char buffer[192];
    std::string long_key;
    std::string_view table_key_text;
    if (database.size() + table.size() + 1 <= sizeof buffer) {
        database.copy(buffer, database.size());
        buffer[database.size()] = ':';
        table.copy(buffer + database.size() + 1, table.size());
        table_key_text = std::string_view(buffer, database.size() + table.size() + 1);
    } else {
        long_key = table_key(database, table);
        table_key_text = long_key;
    }
    std::shared_ptr<TableState> found;
    {
        std::shared_lock read(registry_lock_);
        auto it = registry_.find(table_key_text);
        if (it == registry_.end()) return nullptr;
        found = it->second;
    }
    TableMemo& memo = table_memo();
    memo.manager = cache_id_;
    memo.key.assign(table_key_text);
    memo.prefix.assign(key.text().substr(0, static_cast<std::size_t>(table.data() + table.size() + 1 - key.text().data())));
    memo.state = found;
    memo.summary = found->writer_summary();
    return found;
}

bool SegmentManager::writer_names_rule_out(const CacheKey& key) const {
    // Writers' file names differ from the key's: no writer has the path (as `writer_has_key` decides).
    if (!key.ascii()) return false;
    std::string_view rest;
    const TableMemo* memo = memo_for_key(key, rest);
    return memo && (memo->summary->name_bits.load(std::memory_order_acquire) &
                    active_writer_name_bit(key.file_name())) == 0;
}

bool SegmentManager::is_active_key(const CacheKey& key, const fs::path& segment) const {
    if (writer_names_rule_out(key)) return false;
    std::shared_ptr<TableState> state = table_state_for_key(key, segment);
    if (!state || !state->may_have_active_writers()) return false;
    TableState::LockedWriters w = state->lock_active_writers();
    return find_writer(w.writers, key, segment) != nullptr;
}

std::shared_ptr<const segment::SegmentReader> SegmentManager::cached_segment_reader(const fs::path& segment) {
    const CacheKey key(segment);
    return cached_reader_for(key, segment);
}

std::shared_ptr<const segment::SegmentReader> SegmentManager::cached_reader_for(const CacheKey& key,
                                                                               const fs::path& segment) {
    SegmentCaches& c = *caches_;
    bool active = false;
    if (!writer_names_rule_out(key)) {
        std::shared_ptr<TableState> state = table_state_for_key(key, segment);
        if (state && state->may_have_active_writers()) {
            // Fresh only while the writer holds nothing the reader would miss; checked and looked up under
            // the writers' mutex, which the writers' own invalidations also take before a cache mutex.
            TableState::LockedWriters w = state->lock_active_writers();
            if (const ActiveSegmentWriter* writer = find_writer(w.writers, key, segment)) {
                active = true;
                if (!writer->meta_dirty() && writer->rows_buffered() == 0 && writer->unflushed_rows() == 0) {
                    std::lock_guard lock(c.active_mu);
                    if (SharedReader found = c.active.get(key)) return found;
                }
            }
        }
    }
    if (active) {
        // The count is read after the open's own flushes, under the writers' mutex: a flush or a delete of
        // the writer after the open let the mutex go changes it, and a clean writer would then have this
        // older reader served.
        drop_key(c, key);
        std::uint64_t epoch = 0;
        auto reader =
            std::make_shared<const segment::SegmentReader>(open_segment_reader_consistent(segment, &key, &epoch));
        std::lock_guard lock(c.active_mu);
        if (c.epochs.of(key) == epoch) c.active.insert(key, reader);
        return reader;
    }

    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(c.readers_mu);
        if (SharedReader hit = c.readers.get(key)) return hit;
        epoch = c.epochs.of(key);
    }
    bool in_memory = true;
    if (!is_active_key(key, segment)) {
        // A size that cannot be read maps the file.
        const std::optional<platform::FileStat> st = ctx_->files().stat_or_error(segment).stat;
        in_memory = st && st->size < sizing_.min_seal_bytes;
    }
    std::optional<segment::SegmentReader> opened;
    try {
        opened.emplace(segment::SegmentReader::open(*ctx_, segment, in_memory, reader_options()));
    } catch (const DbError& e) {
        // A file whose footer offset is not yet valid is still being written.
        if (!footer_offset_not_ready(e)) throw;
        opened.emplace(open_segment_reader_consistent(segment));
        in_memory = true;
    }
    // Every reader reads its chunks by position and holds only its footer index: none holds the file.
    const std::uint64_t charge = ReaderCache::kUnitBytes;
    auto reader = std::make_shared<const segment::SegmentReader>(std::move(*opened));
    // A file renamed over the name while it was opened: the reader holds the old one.
    const std::optional<platform::FileStat> now = ctx_->files().stat_or_error(segment).stat;
    if (!now || (reader->inode() != 0 && now->inode != reader->inode())) return reader;
    std::lock_guard lock(c.readers_mu);
    // Invalidated while it was opened: it may show the footer from before the change.
    if (c.epochs.of(key) != epoch) return reader;
    return c.readers.insert(key, std::move(reader), charge);
}

std::shared_ptr<const segment::SegmentFooter> SegmentManager::segment_meta(const fs::path& segment) {
    const CacheKey key(segment);
    return meta_for(key, segment);
}

std::shared_ptr<const segment::SegmentFooter> SegmentManager::meta_for(const CacheKey& key,
                                                                      const fs::path& segment) {
    if (is_active_key(key, segment)) return nullptr;
    SegmentCaches& c = *caches_;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(c.meta_mu);
        if (SharedFooter hit = c.meta.get(key)) return hit;
        epoch = c.epochs.of(key);
    }
    SharedFooter footer;
    try {
        // The footer a reader of the file takes, the sidecar's while one is there: the groups pruned from it
        // are then the reader's groups, also for a file an append left with a footer past its sidecar.
        const std::optional<platform::FileStat> st = ctx_->files().stat(segment);
        if (!st) return nullptr;
        segment::SegmentFooter parsed =
            segment::reader::parse_footer(segment::reader::load_footer_bytes(*ctx_, segment, st->size).footer);
        parsed.tail_entries.clear();
        footer = std::make_shared<const segment::SegmentFooter>(std::move(parsed));
    } catch (const DbError&) {
        return nullptr;  // no pruning information; the next call reads again
    }
    std::lock_guard lock(c.meta_mu);
    if (c.epochs.of(key) != epoch) return footer;
    return c.meta.insert(key, std::move(footer));
}

std::optional<ColumnZone> SegmentManager::segment_column_zone_map(const fs::path& segment,
                                                                  std::span<const types::ColumnDef> catalog,
                                                                  std::uint64_t position) {
    if (position >= catalog.size()) return std::nullopt;
    const CacheKey key(segment);
    const types::ColumnDef& column = catalog[position];
    std::optional<std::size_t> number;
    if (SharedFooter footer = meta_for(key, segment)) {
        number = segment::catalog_view::find_in_segment(column, footer->columns);
    } else {
        try {
            number = segment::catalog_view::find_in_segment(column, cached_reader_for(key, segment)->columns());
        } catch (const DbError&) {
            return std::nullopt;
        }
    }
    if (!number) return std::nullopt;
    if (is_active_key(key, segment)) return min_max_for(key, segment, *number);
    SegmentCaches& c = *caches_;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(c.zones_mu);
        if (auto hit = c.zones.get(key, *number)) return *hit;
        epoch = c.epochs.of(key);
    }
    std::optional<ColumnZone> answer = min_max_for(key, segment, *number);
    std::lock_guard lock(c.zones_mu);
    if (c.epochs.of(key) == epoch) c.zones.insert(key, *number, answer);
    return answer;
}

std::optional<ColumnZone> SegmentManager::segment_column_min_max(const fs::path& segment,
                                                                 std::uint64_t column) {
    const CacheKey key(segment);
    return min_max_for(key, segment, column);
}

std::optional<ColumnZone> SegmentManager::min_max_for(const CacheKey& key, const fs::path& segment,
                                                      std::uint64_t column) {
    // A footer's statistics are final: a reader is asked only when there is no footer.
    if (SharedFooter footer = meta_for(key, segment)) return zone_of(footer->segment_stats, column);
    try {
        return zone_of(cached_reader_for(key, segment)->segment_stats(), column);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

segment::BlockCache& SegmentManager::block_cache() const { return *caches_->blocks; }

void SegmentManager::invalidate_segment_caches(const fs::path& segment) {
    const CacheKey key(segment);
    drop_key(*caches_, key);
    if (const CacheListener* listener = cache_listener_.get()) (*listener)(segment, true);
}

bool SegmentManager::set_cache_listener(CacheListener listener) { return cache_listener_.set(std::move(listener)); }

void SegmentManager::invalidate_table_caches(const fs::path& dir) {
    const CacheKey key(dir);
    SegmentCaches& c = *caches_;
    c.epochs.bump_all();
    {
        std::lock_guard lock(c.active_mu);
        c.active.remove_under(key.text());
    }
    {
        std::lock_guard lock(c.readers_mu);
        c.readers.remove_under(key.text());
    }
    {
        std::lock_guard lock(c.meta_mu);
        c.meta.remove_under(key.text());
    }
    {
        std::lock_guard lock(c.zones_mu);
        c.zones.remove_under(key.text());
    }
    c.blocks->invalidate_if([&](std::string_view path) { return key_under(path, key.text()); });
    if (const CacheListener* listener = cache_listener_.get()) (*listener)(dir, false);
}

}  // namespace korvel::storage::segment_manager
