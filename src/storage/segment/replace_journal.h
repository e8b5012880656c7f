#pragma once
// The replace and retire journal ("KVREPJ01"): the list of segment files that a publication or retirement
// is about to remove from a directory. Layout, little-endian:
//   magic "KVREPJ01" | u32 n | n x (u32 len, len bytes of UTF-8 path) | u32 CRC-32 of every byte after the
//   magic
// The same format serves "<target>.replace", "<target>.retire" and "<uuid>.retire".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::segment::manager_core {

namespace fs = std::filesystem;

inline constexpr std::string_view kReplaceJournalMagic = "KVREPJ01";
inline constexpr std::size_t kReplaceJournalMinSize = 16;

// The whole file for `paths`, each stored as its lossy UTF-8 text.
std::vector<std::uint8_t> encode_replace_journal(std::span<const fs::path> paths);

// Writes the journal through the atomic replace with the temporary "<journal>.tmp"; that one name is safe
// because publications and retirements write their journals under the directory lock (snapshot.h). The
// directory is synced after the rename so that the steps that rely on the journal never run ahead of it.
// `Io` on any failure.
void write_replace_journal(const StorageContext& ctx, const fs::path& journal, std::span<const fs::path> paths);

// The stored paths in order, or none for a journal that is gone (ENOENT) or whose bytes have a defect
// (short, bad magic, bad checksum, short entry); any other read failure is thrown. Invalid UTF-8 reads as
// U+FFFD.
std::optional<std::vector<fs::path>> read_replace_journal(const StorageContext& ctx, const fs::path& journal);
std::optional<std::vector<fs::path>> decode_replace_journal(std::span<const std::uint8_t> bytes);

// Why the committed "<target>.replace" journal `journal`, holding `listed`, cannot be trusted; none when it
// can. Until its retirement begins (which first renames it to ".retire") every segment it names is still in
// its directory, none of them is the target, and the target is a segment file: a journal that names
// anything else would leave the old rows counted beside their replacement, or retire the replacement.
std::optional<std::string> committed_replace_journal_defect(const StorageContext& ctx,
                                                            const fs::path& journal,
                                                            const std::vector<fs::path>& listed);

}  // namespace korvel::storage::segment::manager_core
