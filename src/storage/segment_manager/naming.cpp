#include "storage/segment_manager/naming.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/segment/file_names.h"
#include "base/error.h"
#include "base/log.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;
namespace path_text = segment::path_text;

namespace {

constexpr std::string_view kNamingTarget = "korvel::storage::segment_manager::naming";
constexpr char kHex[] = "0123456789ABCDEF";

bool is_name_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number of a segment name of any kind, with its raw partition key (none for an unpartitioned name).
std::optional<std::pair<std::optional<std::string>, std::uint32_t>> parse_any_segment_name(
    std::string_view name) {
    if (auto seq = parse_segment_seq(name)) return std::pair{std::optional<std::string>(), *seq};
    auto key = storage::partition::partition_key_from_file_name(name);
    if (!key) return std::nullopt;
    auto seq = parse_partition_segment_seq(name, *key);
    if (!seq) return std::nullopt;
    return std::pair{std::optional<std::string>(std::move(*key)), *seq};
}

}  // namespace

std::string escape_partition_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char ch : key) {
        auto c = static_cast<unsigned char>(ch);
        if (is_name_safe(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> unescape_partition_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string segment_name_for_seq(std::uint32_t seq) {
    return fmt::format("seg_{:05}.dat", seq);
}

std::string partition_segment_name_for_seq(std::string_view key, std::uint32_t seq) {
    std::string name = fmt::format("p{}_{:04}.dat", escape_partition_key(key), seq);
    if (name.size() > kMaxFileNameBytes) {
        throw DbError::storage("partition key is too long for a segment file name");
    }
    return name;
}

std::vector<std::string> scan_segment_files(const segment::StorageContext& ctx, const fs::path& dir) {
    const platform::FileLayer& files = ctx.files();
    std::vector<std::string> names;
    if (!files.stat(dir)) return names;
    for (const fs::path& entry : files.list(dir)) {
        std::string name = path_text::of(entry.filename());
        if (name.ends_with(".retire") || (name.size() >= 8 && name.ends_with(".replace"))) {
            if (auto listed = segment::manager_core::read_replace_journal(ctx, entry)) {
                for (const fs::path& p : *listed) {
                    if (!p.filename().empty()) names.push_back(path_text::of(p.filename()));
                }
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::uint32_t max_segment_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key) {
    std::uint32_t best = 0;
    for (const std::string& name : scan_segment_files(ctx, dir)) {
        auto seq =
            partition_key ? parse_partition_segment_seq(name, *partition_key) : parse_segment_seq(name);
        if (seq) best = std::max(best, *seq);
    }
    return best;
}

fs::path segment_path_for_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key) {
    const std::uint32_t next = max_segment_seq(ctx, dir, partition_key) + 1;
    return dir / (partition_key ? partition_segment_name_for_seq(*partition_key, next)
                                : segment_name_for_seq(next));
}

std::uint32_t max_segment_seq_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir) {
    std::uint32_t best = 0;
    for (const std::string& name : scan_segment_files(ctx, table_dir)) {
        if (auto parsed = parse_any_segment_name(name)) best = std::max(best, parsed->second);
    }
    return best;
}

PartitionSeqMap max_partition_seqs_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir) {
    PartitionSeqMap seeds;
    for (const std::string& name : scan_segment_files(ctx, table_dir)) {
        auto parsed = parse_any_segment_name(name);
        if (!parsed || !parsed->first) continue;
        std::uint32_t& entry = seeds[*parsed->first];
        entry = std::max(entry, parsed->second);
    }
    return seeds;
}

// ---- the manager's next-path operations

fs::path SegmentManager::next_segment_path(const fs::path& table_dir) {
    for (;;) {
        std::shared_ptr<TableState> state = table_state(table_key_for_dir(table_dir));
        const std::uint32_t seq = state->increment_segment_seq();
        fs::path candidate = table_dir / segment_name_for_seq(seq);
        if (!ctx_->files().exists(candidate)) return candidate;
        const std::uint32_t dir_max = max_segment_seq(*ctx_, table_dir, std::nullopt);
        log::warn(kNamingTarget, "segment sequence collision; reseeding counter from directory",
                  {{"seq", seq}, {"dir_max", dir_max}, {"table_dir", path_text::of(table_dir)}});
        state->raise_segment_seq(dir_max);
    }
}

fs::path SegmentManager::next_partition_segment_path(const fs::path& table_dir,
                                                     std::string_view partition_key) {
    for (;;) {
        std::shared_ptr<TableState> state = table_state(table_key_for_dir(table_dir));
        const std::uint32_t seq = state->increment_partition_seq(partition_key);
        fs::path candidate = table_dir / partition_segment_name_for_seq(partition_key, seq);
        if (!ctx_->files().exists(candidate)) return candidate;
        const std::uint32_t dir_max = max_segment_seq(*ctx_, table_dir, partition_key);
        log::warn(kNamingTarget, "partition segment sequence collision; reseeding counter from directory",
                  {{"seq", seq},
                   {"dir_max", dir_max},
                   {"partition_key", partition_key},
                   {"table_dir", path_text::of(table_dir)}});
        state->raise_partition_seq(partition_key, dir_max, false);
    }
}

fs::path SegmentManager::segment_file_seq(const fs::path& table_dir,
                                          std::optional<std::string_view> partition_key) {
    fs::path path = segment_path_for_seq(*ctx_, table_dir, partition_key);
    auto name = path_text::utf8_file_name(path);
    if (!name) return path;
    auto seq = partition_key ? parse_partition_segment_seq(*name, *partition_key) : parse_segment_seq(*name);
    if (!seq) return path;
    std::string key;
    try {
        key = table_key_for_dir(table_dir);
    } catch (const DbError&) {
        return path;
    }
    std::shared_ptr<TableState> state = table_state(key);
    if (partition_key) {
        state->raise_partition_seq(*partition_key, *seq, true);
    } else {
        state->raise_segment_seq(*seq);
    }
    return path;
}

}  // namespace korvel::storage::segment_manager
