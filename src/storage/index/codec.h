#pragma once
// Bytes of the unique-index files: the magics, the encoded key, the readers every index format is built from
// (byte strings, texts, the index varint), the delta file with its appenders, the progress file and the
// version 5 base file. The version 6 base file's writer and reader are in types.h.
//
// All integers are little-endian; no index file carries a checksum. Wrong content is a `Storage` error, an
// early end `Io` "failed to fill whole buffer". Readers check every count and length against the bytes left
// before they reserve anything.
//
//   EncodedKey key = index_codec::encode_key(values);
//   auto parsed = index_codec::parse_delta_file(files.read_file(delta_path));
//   std::uint64_t length = index_codec::append_delete_records(files, delta_path, locations, keys, parsed.end);

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/fs.h"
#include "storage/index/delta_inserts.h"
#include "storage/index/types.h"
#include "storage/index/withdrawn_sets.h"
#include "types/row_keys.h"
#include "types/scalar_value.h"

namespace korvel::storage::index::index_codec {

using Magic = std::array<std::uint8_t, 8>;
inline constexpr Magic kBaseMagic = {'K', 'V', 'I', 'U', 'K', 'V', '6', 0};
inline constexpr Magic kLegacyBaseMagic = {'K', 'V', 'I', 'U', 'K', 'V', '5', 0};
inline constexpr Magic kDeltaMagic = {'K', 'V', 'I', 'U', 'K', 'D', '2', 0};
inline constexpr Magic kProgressMagic = {'K', 'V', 'I', 'U', 'K', 'P', '1', 0};

// The delta appenders' write buffer, and the crash point between a directly written record's length and
// its body.
inline constexpr std::size_t kDeltaWriteBuffer = 1 << 20;
inline constexpr std::string_view kDeltaAfterLengthStep = "index_delta.after_length";

// `Io` "failed to fill whole buffer".
DbError truncated();

// The u32 prefix of a length: `Storage` "unique index value too long: {what} of {n} {unit}" from 2^32 on,
// so that a prefix is never cut.
std::uint32_t length_prefix(std::size_t n, std::string_view what, std::string_view unit = "bytes");

// A read position in an immutable image. A failed read moves the position to the end of the image and
// throws; the caller then abandons the image.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> image, std::size_t position = 0)
        : image_(image), pos_(position < image.size() ? position : image.size()) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return image_.size() - pos_; }
    bool at_end() const { return pos_ == image_.size(); }

    std::uint8_t read_u8();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    // The next n bytes, as a view into the image.
    std::span<const std::uint8_t> read_exact(std::uint64_t n);
    // What is left, as a view, for readers that step over many bytes at once; `skip` then moves past them.
    std::span<const std::uint8_t> rest() const { return image_.subspan(pos_); }
    void skip(std::size_t n) {
        if (n > remaining()) fail();
        pos_ += n;
    }

  private:
    [[noreturn]] void fail();

    std::span<const std::uint8_t> image_;
    std::size_t pos_;
};

// ---- keys
// Appends one value: tag, presence byte and payload, floats with their own bits.
void encode_scalar(std::string& out, const types::ScalarValue& value);
void encode_scalar(std::vector<std::uint8_t>& out, const types::ScalarValue& value);
// The u32 count, then each value in the same layout, but floats (vector elements too) by key equality:
// -0.0 as 0.0 and every NaN as the one quiet NaN (`value_order::float_key_bits`), so that keys equal
// under `value_order::key_equal` have equal bytes whether written or probed.
EncodedKey encode_key(std::span<const types::ScalarValue> values);
// The same key appended to `out`; `Exact` keeps each float's own bits instead (keys that must tell -0.0 and
// the NaN spellings apart). `types::RowKeys` writes these bytes from column data.
void append_key(std::string& out, std::span<const types::ScalarValue> values, types::KeyFloats floats);

types::ScalarValue decode_scalar(Cursor& in);
// Steps over one value, failing exactly where `decode_scalar` would, without building it.
void skip_scalar(Cursor& in);
// Reads the count and the values from the start of `bytes`; what follows the last value is ignored.
KeyTuple decode_key(std::span<const std::uint8_t> bytes);
KeyTuple decode_key(std::string_view bytes);

// ---- shapes shared by the index formats
// A byte string (u32 length, bytes), viewed in the image.
std::span<const std::uint8_t> read_bytes(Cursor& in);
// A byte string that must be UTF-8: `Storage` "decode unique index string: {}" otherwise.
std::string read_string(Cursor& in);
// Unsigned LEB128 of at most 10 bytes; a tenth byte with bit 7 set is `Storage` "invalid varint in unique
// index", and only the lowest bit of a tenth byte counts.
std::uint64_t read_varint(Cursor& in);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_string(std::vector<std::uint8_t>& out, std::string_view text);

// A read position in an open file, taken with exact preads (an interrupted read is retried; an early end is
// the truncation error). `size` is the file's size when it was opened: lengths are checked against it.
// Borrows the file.
struct FileCursor {
    const platform::File* file;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
};
std::vector<std::uint8_t> read_file_exact(FileCursor& in, std::uint64_t n);
std::vector<std::uint8_t> read_file_bytes(FileCursor& in);
std::string read_file_string(FileCursor& in);

// ---- base file entries (the blocks of versions 5 and 6)
struct BlockEntryCode {
    std::uint64_t prefix = 0;  // leading bytes shared with the block's first key
    std::span<const std::uint8_t> suffix;
    std::uint64_t path_number = 0;
    std::uint64_t row = 0;
};
BlockEntryCode read_block_entry(Cursor& in);
void put_block_entry(std::vector<std::uint8_t>& out, std::uint64_t prefix, std::string_view suffix,
                     std::uint64_t path_number, std::uint64_t row);
// The same into raw room of at least `kMaxBlockEntryHead` + suffix bytes; returns the end of the entry.
// Inline: the base writer stores one per entry.
inline constexpr std::size_t kMaxBlockEntryHead = 40;
inline std::uint8_t* store_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}
inline std::uint8_t* store_block_entry(std::uint8_t* p, std::uint64_t prefix, std::string_view suffix,
                                       std::uint64_t path_number, std::uint64_t row) {
    p = store_varint(p, prefix);
    p = store_varint(p, suffix.size());
    const std::size_t n = suffix.size();
    if (n >= 8 && n <= 16) {
        // Two overlapping word copies instead of a call for the common short suffix.
        std::memcpy(p, suffix.data(), 8);
        std::memcpy(p + n - 8, suffix.data() + n - 8, 8);
    } else if (n != 0) {
        std::memcpy(p, suffix.data(), n);
    }
    p += n;
    p = store_varint(p, path_number);
    return store_varint(p, row);
}

// A watermark as base footers and progress files store it: epoch flag, epoch, then (text, u64) pairs.
void put_watermark(std::vector<std::uint8_t>& out, const IndexWatermark& watermark);

// ---- delta file
struct DeltaRecord {
    struct Insert {
        EncodedKey key;
        KeyTuple values;  // the key's values, carried with it
        RowLocation location;
    };
    struct DeleteLocation {
        RowLocation location;
    };
    struct DeleteKey {
        EncodedKey key;
    };
    std::variant<Insert, DeleteLocation, DeleteKey> value;
};

// The records of a delta image and the offset just past the last complete one: the length an appender
// truncates a torn tail back to.
struct DeltaParse {
    std::vector<DeltaRecord> records;
    std::uint64_t end = 0;
};

// An empty image has no records; 1 to 7 bytes are the truncation error; an image that does not start with
// the delta magic is `Storage` "invalid unique index delta file".
DeltaParse parse_delta_file(std::span<const std::uint8_t> image);
// The records from `start` (clamped to the image) to the end. A torn last record (under 4 bytes left, or a
// length running past the end) ends the list with the warning "unique index delta ends in a torn record;
// ignoring the trailing bytes"; a complete record with wrong content fails the whole parse.
DeltaParse parse_delta_records(std::span<const std::uint8_t> image, std::uint64_t start);
// The same, handing each record to `take` as it is parsed instead of collecting them; returns the end.
std::uint64_t for_each_delta_record(std::span<const std::uint8_t> image, std::uint64_t start,
                                    const std::function<void(DeltaRecord&&)>& take);
// The same one level lower: each complete record's body (type byte first), unparsed, for readers that
// take only part of a record; `parse_delta_record` parses one body.
std::uint64_t for_each_delta_body(std::span<const std::uint8_t> image, std::uint64_t start,
                                  const std::function<void(std::span<const std::uint8_t>)>& take);
DeltaRecord parse_delta_record(std::span<const std::uint8_t> body);

// The fold of a record list, on top of which the base file's entries are read.
struct DeltaState {
    DeltaInserts inserted;  // in record order per key
    std::unordered_set<RowLocation, RowLocationHash> deleted_locations;
    std::unordered_set<EncodedKey> deleted_keys;
    std::uint64_t inserted_count = 0;  // locations held in `inserted`
    // `deleted_locations` as the probes look them up; changed only through `add_deleted_location`.
    state_ops::DeletedLocationSets withdrawn;
};
DeltaState fold_delta_records(std::vector<DeltaRecord> records);
// Adds a withdrawn location to both `deleted_locations` and its lookup sets.
void add_deleted_location(DeltaState& state, RowLocation location);

// The appenders write the magic into a missing or empty file. `known_length` is the end of the last complete
// record as the caller last parsed or appended it (`DeltaParse::end`, or an appender's result): a file longer
// than that ends in a torn record and is cut back to it first, so new records never land behind torn bytes.
// Callers serialise the appends of one file. Each returns the file's length after its records.
struct DeltaAppend {
    platform::File file;  // open, written, not synced: the caller syncs it (several files, then sync each)
    std::uint64_t length = 0;
};
// Syncs an appended delta (fdatasync) and, when the append created it, its directory: what the synced
// appenders do, for callers of `append_insert_records`.
void sync_appended(const platform::FileLayer& files, platform::File& file);
DeltaAppend append_insert_records(const platform::FileLayer& files, const fs::path& path,
                                  std::span<const DeltaRecord::Insert> entries,
                                  std::optional<std::uint64_t> known_length);
// Insert records as the file holds them (length, then body), a large run encoded in parts on the pool; and
// the synced append of such parts, for a caller that lets go of the records before the write is done.
std::vector<std::vector<std::uint8_t>> encode_insert_records(std::span<const DeltaRecord::Insert> entries);
// One insert record as the file holds it (length, then body), appended to `out` from the entry's parts.
void append_insert_record(std::vector<std::uint8_t>& out, std::string_view key, std::span<const types::ScalarValue> values,
                          std::string_view segment_path, std::uint64_t row);
// The same with the values already in their record layout (the u32 count, then each value with its floats'
// own bits: `types::RowKeys` with `KeyFloats::Exact`, or the key itself when it has no float).
void append_insert_record(std::vector<std::uint8_t>& out, std::string_view key, std::string_view value_bytes,
                          std::string_view segment_path, std::uint64_t row);
std::uint64_t append_encoded_records_synced(const platform::FileLayer& files, const fs::path& path,
                                            std::span<const std::vector<std::uint8_t>> encoded,
                                            std::optional<std::uint64_t> known_length);
// The same, then synced (fdatasync) and closed.
std::uint64_t append_insert_records_synced(const platform::FileLayer& files, const fs::path& path,
                                           std::span<const DeltaRecord::Insert> entries,
                                           std::optional<std::uint64_t> known_length);
// Location records, then key records, each written straight to the file (length, then body), then synced
// and closed. Both lists may be empty; a missing file is still created with its magic.
std::uint64_t append_delete_records(const platform::FileLayer& files, const fs::path& path,
                                    std::span<const RowLocation> locations, std::span<const EncodedKey> keys,
                                    std::optional<std::uint64_t> known_length);

// ---- progress file
std::vector<std::uint8_t> encode_progress(const IndexWatermark& watermark);
// The empty watermark for anything that is not a whole progress image; never throws.
IndexWatermark decode_progress(std::span<const std::uint8_t> image) noexcept;

// ---- version 5 base file (read only)
LegacyBaseImage decode_base_v5(std::span<const std::uint8_t> image);

}  // namespace korvel::storage::index::index_codec
