#pragma once
// The segment-manager steps compaction calls that the manager does not offer yet: sealing a table's or a
// partition's active segments, and publishing a replacement with the retirement of its inputs. The
// built-in implementation (`builtin_services`) does them with what the manager and the directory snapshot
// have; the manager's own operations take its place once they exist. Shared; any thread.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::compaction {

namespace fs = std::filesystem;

class CompactionServices {
  public:
    virtual ~CompactionServices() = default;

    // ---- sealing
    virtual void seal_for_close_of_day(segment_manager::SegmentManager& m, std::string_view db,
                                       std::string_view table) = 0;
    virtual void seal_partition_for_compaction(segment_manager::SegmentManager& m, std::string_view db,
                                               std::string_view table, std::string_view partition_key) = 0;
    // ---- publication: the temporary file under the final name, the inputs retired, in one journaled step
    virtual void retire_replaced_segment(segment_manager::SegmentManager& m, const fs::path& tmp_path,
                                         const fs::path& final_path, const std::vector<fs::path>& inputs) = 0;
};

std::shared_ptr<CompactionServices> builtin_services();

}  // namespace korvel::storage::compaction
