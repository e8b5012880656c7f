#pragma once
// Small helpers the segment manager shares with the segment writers: segment paths as keys (compared and
// hashed component by component, "/" and "\" both separators), the reading of a stored decimal counter and
// the slicing of a batch into row ranges.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "storage/segment/path_text.h"

namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

// The storage layer's one path comparison, shared with the durable tail's barrier.
using segment::path_text::path_components;
using segment::path_text::path_key;
using segment::path_text::paths_equal;

struct PathKeyHash {
    std::size_t operator()(const fs::path& p) const;
};
struct PathKeyEqual {
    bool operator()(const fs::path& a, const fs::path& b) const { return path_key(a) == path_key(b); }
};
// Paths that differ only in redundant separators are one member.
using PathSet = std::unordered_set<fs::path, PathKeyHash, PathKeyEqual>;

// The file's text, trimmed of white space at both ends, as an unsigned decimal with an optional "+".
// 0 for a missing or unreadable file, invalid UTF-8, an empty text, a lone sign, any other character and
// a value above the u64 range. Never fails.
std::uint64_t read_u64_file(const platform::FileLayer& files, const fs::path& path);
// The same rules on a text in memory.
std::uint64_t parse_u64_text(std::string_view text);
// `text` without Unicode White_Space characters at either end; invalid UTF-8 loses only ASCII white space.
std::string_view trim_white_space(std::string_view text);

namespace helpers {
// Rows [first, first + count) of every column. `Internal` "batch slice range overflow" when the end does
// not fit, "batch slice {}..{} exceeds {} rows" when it passes the batch's end.
types::RecordBatch slice_batch(const types::RecordBatch& batch, std::uint64_t first, std::uint64_t count);
}  // namespace helpers

}  // namespace korvel::storage::segment_manager
