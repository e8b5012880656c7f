// The manager's use of its four caches: cached readers, footers and column zones, and their invalidation.
// Each call turns its path into one cache key; cache mutexes are held only around one lookup, insertion or
// removal, never two at once and never while a file is opened or read.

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
    const std::string_view mine = last_component(text), wanted = last_component(key.text());
    // Lossy UTF-8 keeps separators, so differing ASCII names differ after it too.
    if (mine != wanted && all_ascii(mine) && all_ascii(wanted)) return false;
    if (text == key.text()) return true;
    const TextShape shape = text_shape(text);
    // Texts that are not UTF-8 may still be equal as lossy texts.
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

void drop_key(SegmentCaches& c, const CacheKey& key) {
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
    std::lock_guard lock(c.zones_mu);
    c.zones.remove(key);
}

}  // namespace

std::shared_ptr<SegmentCaches> new_segment_caches(std::uint64_t capacity) {
    return std::make_shared<SegmentCaches>(std::max<std::uint64_t>(capacity, 1));
}

std::shared_ptr<TableState> SegmentManager::table_state_for_key(const CacheKey& key,
                                                               const fs::path& segment) const {
    std::string_view rest = key.text();
    if (data_key_.empty()) {
        if (rest.starts_with('/')) return nullptr;
    } else if (data_key_ == "/") {
        if (!rest.starts_with('/')) return nullptr;
        rest.remove_prefix(1);
    } else {
        if (rest.size() <= data_key_.size() || !rest.starts_with(data_key_) || rest[data_key_.size()] != '/')
            return nullptr;
        rest.remove_prefix(data_key_.size() + 1);
    }
    // <database>/<table>/<file...>: further components below the table are allowed.
    const std::size_t db_end = rest.find('/');
    if (db_end == std::string_view::npos) return nullptr;
    const std::size_t table_end = rest.find('/', db_end + 1);
    if (table_end == std::string_view::npos) return nullptr;
    const std::string_view database = rest.substr(0, db_end);
    const std::string_view table = rest.substr(db_end + 1, table_end - db_end - 1);
    if (!key.ascii()) return table_state_for_path(segment);  // names are taken as lossy UTF-8 there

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
    std::shared_lock read(registry_lock_);
    auto it = registry_.find(table_key_text);
    return it == registry_.end() ? nullptr : it->second;
}

bool SegmentManager::is_active_key(const CacheKey& key, const fs::path& segment) const {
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
    if (is_active_key(key, segment)) {
        SharedReader found;
        {
            std::lock_guard lock(c.active_mu);
            found = c.active.get(key);
        }
        // Fresh only while the writer holds nothing the reader would miss; the map's mutex is released
        // before the writers' one, the order the writers' own invalidations take.
        if (found) {
            if (std::shared_ptr<TableState> state = table_state_for_key(key, segment)) {
                TableState::LockedWriters w = state->lock_active_writers();
                const ActiveSegmentWriter* writer = find_writer(w.writers, key, segment);
                if (writer && !writer->meta_dirty() && writer->rows_buffered() == 0 &&
                    writer->unflushed_rows() == 0)
                    return found;
            }
            found.reset();
        }
        drop_key(c, key);
        auto reader = std::make_shared<const segment::SegmentReader>(open_segment_reader_consistent(segment));
        std::lock_guard lock(c.active_mu);
        c.active.insert(key, reader);
        return reader;
    }

    {
        std::lock_guard lock(c.readers_mu);
        if (SharedReader hit = c.readers.get(key)) return hit;
    }
    bool in_memory = true;
    if (!is_active_key(key, segment)) {
        // A size that cannot be read maps the file.
        const std::optional<platform::FileStat> st = ctx_->files().stat(segment);
        in_memory = st && st->size < sizing_.min_seal_bytes;
    }
    std::optional<segment::SegmentReader> opened;
    try {
        opened.emplace(segment::SegmentReader::open(*ctx_, segment, in_memory));
    } catch (const DbError& e) {
        // A file whose footer offset is not yet valid is still being written.
        if (!footer_offset_not_ready(e)) throw;
        opened.emplace(open_segment_reader_consistent(segment));
        in_memory = true;
    }
    std::uint64_t charge = ReaderCache::kUnitBytes;
    if (in_memory) {
        if (const std::optional<platform::FileStat> st = ctx_->files().stat(segment)) charge = st->size;
    }
    auto reader = std::make_shared<const segment::SegmentReader>(std::move(*opened));
    std::lock_guard lock(c.readers_mu);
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
    {
        std::lock_guard lock(c.meta_mu);
        if (SharedFooter hit = c.meta.get(key)) return hit;
    }
    SharedFooter footer;
    try {
        footer = std::make_shared<const segment::SegmentFooter>(segment::reader::read_footer(*ctx_, segment).first);
    } catch (const DbError&) {
        return nullptr;  // no pruning information; the next call reads again
    }
    std::lock_guard lock(c.meta_mu);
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
    {
        std::lock_guard lock(c.zones_mu);
        if (auto hit = c.zones.get(key, *number)) return *hit;
    }
    std::optional<ColumnZone> answer = min_max_for(key, segment, *number);
    std::lock_guard lock(c.zones_mu);
    c.zones.insert(key, *number, answer);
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

void SegmentManager::invalidate_segment_caches(const fs::path& segment) {
    const CacheKey key(segment);
    drop_key(*caches_, key);
}

void SegmentManager::invalidate_table_caches(const fs::path& dir) {
    const CacheKey key(dir);
    SegmentCaches& c = *caches_;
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
    std::lock_guard lock(c.zones_mu);
    c.zones.remove_under(key.text());
}

}  // namespace korvel::storage::segment_manager
