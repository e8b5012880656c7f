#pragma once
// The replication sequence files under the data directory's `wal`: `replication_seq` on a primary (a number
// its log assigned or a standby confirmed; the next event gets one more) and `replication_applied` on a
// standby (the last event it applied). Both hold the decimal number alone, no line end.
//
//   std::optional<std::uint64_t> v = replication::read_seq_file(files, path);   // none: treat as 0
//   AppliedSeqFile applied = AppliedSeqFile::open(data_dir, files);
//   applied.record(seq);                                                         // `Io` on failure

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/fs.h"

namespace korvel::storage::replication {

namespace fs = std::filesystem;

inline constexpr std::string_view kSeqFileName = "replication_seq";
inline constexpr std::string_view kSeqTempName = "replication_seq.seq.tmp";
inline constexpr std::string_view kAppliedFileName = "replication_applied";
inline constexpr std::string_view kAppliedTempName = "replication_applied.tmp";
inline constexpr std::string_view kSeqBeforeRename = "replication.seq.before_rename";
inline constexpr std::string_view kAppliedBeforeRename = "standby.applied.before_rename";

// `<data_dir>/wal/replication_seq` and `<data_dir>/wal/replication_applied`.
fs::path seq_file_path(const fs::path& data_dir);
fs::path applied_file_path(const fs::path& data_dir);

// Never fails: a missing or unreadable file, text that is not UTF-8 or not one unsigned 64-bit decimal
// (an optional "+", digits, white space around) is none.
std::optional<std::uint64_t> read_seq_file(const platform::FileLayer& files, const fs::path& path);
// The number alone of a file's text, by the same rule.
std::optional<std::uint64_t> parse_seq_text(std::string_view text);

// The standby's applied sequence and its file. The applied value is behind a mutex; the file is written
// after it is released. Not copyable; used by the standby's replication thread.
class AppliedSeqFile {
  public:
    // Reads the file (0 when there is none). Never fails.
    static AppliedSeqFile open(const fs::path& data_dir, platform::FileLayer files = {});
    AppliedSeqFile(AppliedSeqFile&& other) noexcept;
    AppliedSeqFile& operator=(AppliedSeqFile&&) = delete;
    AppliedSeqFile(const AppliedSeqFile&) = delete;
    AppliedSeqFile& operator=(const AppliedSeqFile&) = delete;

    // What the file holds: the value read at open, then the last one written successfully.
    std::uint64_t persisted() const { return persisted_.load(std::memory_order_relaxed); }
    // Raises the applied value to at least `seq` and writes the raised value; a lower `seq` rewrites the
    // current one. `Io` when the write fails.
    void record(std::uint64_t seq);
    // Temporary written and flushed (fdatasync), renamed over the file; no directory sync: a lost rename
    // only applies an event again. `Io` on failure, `persisted` unchanged then.
    void write(std::uint64_t value);

  private:
    AppliedSeqFile(fs::path path, platform::FileLayer files, std::uint64_t value);

    fs::path path_;
    platform::FileLayer files_;
    std::mutex mu_;
    std::uint64_t applied_ = 0;  // guarded by `mu_`
    std::atomic<std::uint64_t> persisted_{0};
};

}  // namespace korvel::storage::replication
