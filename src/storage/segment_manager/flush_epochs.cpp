#include "storage/segment_manager/flush_epochs.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/log.h"
#include "common/fnv1a.h"
#include "common/thread_memo.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;
namespace path_text = segment::path_text;

namespace {

constexpr std::string_view kFlushEpochsTarget = "korvel::storage::segment_manager::flush_epochs";
constexpr std::size_t kStripes = 16;

// Persists of one epoch file run one at a time. The stripe follows the file name, so two tables whose names
// sanitise alike (sales-eu, sales_eu), which share one file, also share a stripe.
std::mutex& persist_stripe(std::string_view file_name) {
    static std::array<std::mutex, kStripes>* stripes = new std::array<std::mutex, kStripes>;
    return (*stripes)[common::fnv1a::hash64(file_name) % kStripes];
}

// Length of the UTF-8 character starting with `lead`; a stray byte counts as one character.
std::size_t char_length(unsigned char lead, std::size_t left) {
    std::size_t n = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 1;
    return n <= left ? n : 1;
}

}  // namespace

void sanitize_epoch_name_part(std::string_view name, std::string& out) {
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_';
        out.push_back(keep ? name[i] : '_');
        i += char_length(c, name.size() - i);
    }
}

fs::path SegmentManager::flush_epoch_path(const fs::path& data_dir, std::string_view database,
                                          std::string_view table) {
    std::string file;
    file.reserve(database.size() + table.size() + 8);
    sanitize_epoch_name_part(database, file);
    file.append("--");
    sanitize_epoch_name_part(table, file);
    file.append(".epoch");
    return data_dir / "meta" / "flush_epochs" / file;
}

namespace {

// The last table a thread asked about: probes ask for the same table's epoch once per key, and a shared lock
// taken by every core on every probe was what kept them from scaling. A table's cell is never removed, so
// the memo's generation stays 0.
using FlushEpochMemo = common::ThreadMemo<struct FlushEpochMemoTag, std::tuple<std::string, std::string>,
                                          const std::atomic<std::uint64_t>*, 1>;

}  // namespace

std::uint64_t SegmentManager::flush_epoch(std::string_view database, std::string_view table) {
    const std::tuple<std::string_view, std::string_view> probe{database, table};
    if (const std::atomic<std::uint64_t>* const* memo = FlushEpochMemo::find(cache_id_, 0, probe)) {
        return (*memo)->load(std::memory_order_acquire);
    }
    const std::string key = table_key(database, table);
    const std::atomic<std::uint64_t>* cell = nullptr;
    {
        std::shared_lock read(epoch_lock_);
        auto it = epochs_.find(key);
        if (it != epochs_.end()) cell = &it->second;
    }
    if (cell == nullptr) {
        const std::uint64_t stored =
            read_u64_file(ctx_->files(), flush_epoch_path(data_dir_, database, table));
        std::unique_lock write(epoch_lock_);
        cell = &epochs_.try_emplace(key, stored).first->second;
    }
    FlushEpochMemo::put(cache_id_, 0, probe, cell);
    return cell->load(std::memory_order_acquire);
}

void SegmentManager::advance_flush_epoch(std::string_view database, std::string_view table) {
    raise_flush_epoch(database, table);
    persist_flush_epoch(database, table);
}

void SegmentManager::raise_flush_epoch(std::string_view database, std::string_view table) {
    const std::string key = table_key(database, table);
    const platform::FileLayer& files = ctx_->files();
    {
        std::unique_lock write(epoch_lock_);
        auto it = epochs_.find(key);
        if (it == epochs_.end()) {
            it = epochs_.emplace(key, read_u64_file(files, flush_epoch_path(data_dir_, database, table))).first;
        }
        const std::uint64_t now = it->second.load(std::memory_order_relaxed);
        if (now != UINT64_MAX) it->second.store(now + 1, std::memory_order_release);
    }
    files.crash_point(kEpochAfterAdvance);
}

void SegmentManager::persist_flush_epoch(std::string_view database, std::string_view table) {
    const std::string key = table_key(database, table);
    const fs::path path = flush_epoch_path(data_dir_, database, table);
    const platform::FileLayer& files = ctx_->files();
    std::lock_guard stripe(persist_stripe(path.filename().native()));
    std::uint64_t value = 0;
    {
        std::shared_lock read(epoch_lock_);
        auto it = epochs_.find(key);
        if (it == epochs_.end()) return;  // never raised: nothing newer than the file to store
        value = it->second.load(std::memory_order_acquire);
    }
    if (!path.has_parent_path()) return;
    // A table whose name sanitises like another's shares its file: never write below what is stored.
    value = std::max(value, read_u64_file(files, path));
    const fs::path temp = path_text::with_extension(path, "epoch.tmp");
    try {
        files.create_directories(path.parent_path());
        files.replace_atomic(path, std::to_string(value),
                             {.temp_path = temp, .before_rename_step = kEpochBeforeRename});
        files.crash_point(kEpochAfterPersist);
    } catch (const DbError& e) {
        files.try_unlink(temp);
        log::error(kFlushEpochsTarget, "failed to persist memtable flush epoch; in-memory epoch still advanced",
                   {{"key", key}, {"error", e.display()}});
    }
}

void SegmentManager::bump_content_epoch_for_segment(const fs::path& segment) {
    std::pair<std::string, std::string> names;
    try {
        names = table_names_for_segment(segment);
    } catch (const DbError& e) {
        log::debug(kFlushEpochsTarget, "cannot resolve table for content-epoch bump",
                   {{"path", path_text::of(segment)}, {"error", e.display()}});
        return;
    }
    advance_flush_epoch(names.first, names.second);
}

}  // namespace korvel::storage::segment_manager
