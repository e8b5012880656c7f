#include "storage/index/segment_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "storage/index/withdrawn_sets.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index {

bool SegmentPath::live(segment_manager::SegmentManager& segments, std::uint64_t row) const {
    if (text.empty()) return true;
    struct stat st{};
    int rc = dir_fd >= 0 ? ::fstatat(dir_fd, name_in_dir.c_str(), &st, 0) : ::stat(text.c_str(), &st);
    // A directory removed and made again under its name is not the one held open: ask by the whole path.
    if (rc != 0 && dir_fd >= 0 && errno == ENOENT) rc = ::stat(text.c_str(), &st);
    if (rc != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return false;
        throw DbError::io_errno(code);
    }
    const auto reader = segments.cached_segment_reader(path);
    if (row >= reader->total_rows()) return false;
    const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
    const std::uint64_t byte = row / 8;
    if (byte >= bitmap.size()) return true;
    return (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) == 0;
}

bool SegmentPath::exists() const {
    struct stat st{};
    if (dir_fd >= 0 && ::fstatat(dir_fd, name_in_dir.c_str(), &st, 0) == 0) return true;
    return ::stat(text.c_str(), &st) == 0;
}

SegmentPaths::SegmentPaths(const std::vector<std::string>& texts) {
    paths_.reserve(texts.size());
    std::unordered_map<std::string, int> dirs;
    for (const std::string& text : texts) {
        SegmentPath& p = paths_.emplace_back();
        p.text = text;
        p.path = text;
        p.slashed = text;
        std::replace(p.slashed.begin(), p.slashed.end(), '\\', '/');
        p.file_name = state_ops::path_file_name(text).value_or(std::string());
        const std::size_t slash = text.rfind('/');
        if (text.empty() || slash == std::string::npos || slash + 1 == text.size()) continue;
        const std::string dir = slash == 0 ? std::string("/") : text.substr(0, slash);
        auto [it, fresh] = dirs.try_emplace(dir, -1);
        if (fresh) {
            it->second = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (it->second >= 0) dir_fds_.push_back(it->second);
        }
        if (it->second < 0) continue;  // looked at by the whole path
        p.dir_fd = it->second;
        p.name_in_dir = text.substr(slash + 1);
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) numbers_.try_emplace(paths_[i].text, i);
}

SegmentPaths::~SegmentPaths() {
    for (const int fd : dir_fds_) ::close(fd);
}

const SegmentPath* SegmentPaths::find(std::string_view text) const {
    const auto it = numbers_.find(text);
    return it == numbers_.end() ? nullptr : &paths_[it->second];
}

}  // namespace korvel::storage::index
