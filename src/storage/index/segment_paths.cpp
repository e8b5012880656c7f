#include "storage/index/segment_paths.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <cerrno>

#include "base/error.h"
#include "common/thread_memo.h"
#include "storage/index/withdrawn_sets.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reader_cache.h"

namespace korvel::storage::index {

namespace {

// This thread's last readers taken from a segment manager's reader cache, so a probe of a segment it has
// just read needs neither the cache's mutex nor a count on the shared reader. An entry is used only while
// the cache reports no reader left or replaced since it was taken. Every `kRecencyEvery`th use goes to the
// cache again, so the segments probed most stay the most recently used there. A thread keeps at most
// `kReaderMemos` readers alive past their eviction, until it probes that manager again.
struct ReaderMemoEntry {
    std::uint32_t uses = 0;
    std::shared_ptr<const segment::SegmentReader> reader;
};
constexpr std::size_t kReaderMemos = 16;
constexpr std::uint32_t kRecencyEvery = 64;
// Owner: the reader cache; generation: its count of readers let go or replaced.
using ReaderMemo = common::ThreadMemo<struct ReaderMemoTag, std::string, ReaderMemoEntry, kReaderMemos>;

const segment::SegmentReader& memo_reader(segment_manager::SegmentManager& segments, const SegmentPath& p,
                                          std::shared_ptr<const segment::SegmentReader>& hold) {
    segment_manager::SegmentCaches& caches = segments.caches();
    const std::uint64_t cache = caches.readers.id();
    const std::uint64_t now = caches.readers.changes();
    // The cache let a reader go: let go of every one kept from before, so a segment compacted or dropped
    // away does not stay mapped (with its disk space) here until its slot is reused.
    ReaderMemo::drop_stale(cache, now);
    if (ReaderMemoEntry* m = ReaderMemo::find(cache, now, p.text)) {
        if (++m->uses % kRecencyEvery != 0) return *m->reader;
    }
    hold = segments.cached_segment_reader(p.path);
    const segment_manager::CacheKey key(p.path);
    std::uint64_t changes = 0;
    {
        std::lock_guard lock(caches.readers_mu);
        // Only the cached reader is kept: one opened past the cache (an active segment, one too large for
        // it) is asked for again each time.
        if (caches.readers.peek(key) != hold) return *hold;
        changes = caches.readers.changes();
    }
    ReaderMemo::put(cache, changes, p.text, ReaderMemoEntry{0, hold});
    return *hold;
}

}  // namespace

bool SegmentPath::live(segment_manager::SegmentManager& segments, std::uint64_t row) const {
    if (text.empty()) return true;
    platform::StatResult st = dir ? files->stat_at(*dir, name_in_dir) : files->stat_or_error(path);
    // A directory removed and made again under its name is not the one held open: ask by the whole path.
    if (!st.stat && dir && st.error == ENOENT) st = files->stat_or_error(path);
    if (!st.stat) {
        if (st.error == ENOENT || st.error == ENOTDIR) return false;
        throw DbError::io_errno(st.error);
    }
    std::shared_ptr<const segment::SegmentReader> hold;
    const segment::SegmentReader& r = memo_reader(segments, *this, hold);
    return row < r.total_rows() && !r.is_deleted(row);
}

const segment::SegmentReader& SegmentPath::reader(segment_manager::SegmentManager& segments,
                                                  std::shared_ptr<const segment::SegmentReader>& hold) const {
    return memo_reader(segments, *this, hold);
}

bool SegmentPath::exists() const {
    if (dir && files->stat_at(*dir, name_in_dir).stat) return true;
    return files->stat(path).has_value();
}

SegmentPaths::SegmentPaths(const std::vector<std::string>& texts, const platform::FileLayer& files)
    : files_(files) {
    paths_.reserve(texts.size());
    std::unordered_map<std::string, const platform::File*> dirs;
    for (const std::string& text : texts) {
        SegmentPath& p = paths_.emplace_back();
        p.text = text;
        p.path = text;
        p.slashed = text;
        p.files = &files_;
        std::replace(p.slashed.begin(), p.slashed.end(), '\\', '/');
        p.file_name = state_ops::path_file_name(text).value_or(std::string());
        const std::size_t slash = text.rfind('/');
        if (text.empty() || slash == std::string::npos || slash + 1 == text.size()) continue;
        const std::string dir = slash == 0 ? std::string("/") : text.substr(0, slash);
        auto [it, fresh] = dirs.try_emplace(dir, nullptr);
        if (fresh) {
            try {
                dirs_.push_back(std::make_unique<platform::File>(files_.open_directory(dir)));
                it->second = dirs_.back().get();
            } catch (const DbError&) {
                // looked at by the whole path
            }
        }
        if (it->second == nullptr) continue;
        p.dir = it->second;
        p.name_in_dir = text.substr(slash + 1);
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) numbers_.try_emplace(paths_[i].text, i);
}

const SegmentPath* SegmentPaths::find(std::string_view text) const {
    const auto it = numbers_.find(text);
    return it == numbers_.end() ? nullptr : &paths_[it->second];
}

}  // namespace korvel::storage::index
