#pragma once
// What the withdrawn-location test and the liveness test need of each segment path of a base file, worked
// out once when an index state is built instead of once per probed location: the path as the reader cache
// takes it, its withdrawn-set forms, and an open descriptor of its directory so that the `stat` of a
// candidate resolves one name instead of the whole path. Immutable after construction; any thread. Owns
// the directory descriptors (one per distinct directory) and looks through its file layer. Not copyable.
//
//   SegmentPaths paths(base.paths(), base.files());
//   if (!sets.contains(paths[n].slashed, paths[n].file_name, row) && paths[n].live(segments, row)) ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"

namespace korvel::storage::segment {
class SegmentReader;
}  // namespace korvel::storage::segment

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index {

struct SegmentPath {
    std::string text;        // as the base stores it
    std::filesystem::path path;
    std::string slashed;     // "\" read as "/"
    std::string file_name;   // `state_ops::path_file_name`, empty for none
    const platform::File* dir = nullptr;  // null: the whole path is looked at
    std::string name_in_dir; // what `dir` resolves
    const platform::FileLayer* files = nullptr;

    // Whether the file system can tell anything of the path (any failure: no).
    bool exists() const;
    // The rules of `state_ops::location_is_live` for row `row` of this path.
    bool live(segment_manager::SegmentManager& segments, std::uint64_t row) const;
    // The segment manager's reader of the path, as `cached_segment_reader` gives it, mostly from this
    // thread's memo (no shared lock, no count); `hold` keeps one not taken from the memo alive. Valid until
    // this thread's next call.
    const segment::SegmentReader& reader(segment_manager::SegmentManager& segments,
                                         std::shared_ptr<const segment::SegmentReader>& hold) const;
};

class SegmentPaths {
  public:
    SegmentPaths() = default;
    SegmentPaths(const std::vector<std::string>& texts, const platform::FileLayer& files);
    SegmentPaths(const SegmentPaths&) = delete;
    SegmentPaths& operator=(const SegmentPaths&) = delete;

    const SegmentPath& operator[](std::size_t n) const { return paths_[n]; }
    std::size_t size() const { return paths_.size(); }
    // The entry of a path text, null when the base does not name it.
    const SegmentPath* find(std::string_view text) const;

  private:
    platform::FileLayer files_;
    std::vector<SegmentPath> paths_;
    std::unordered_map<std::string_view, std::size_t> numbers_;  // views into `paths_`
    std::vector<std::unique_ptr<platform::File>> dirs_;
};

}  // namespace korvel::storage::index
