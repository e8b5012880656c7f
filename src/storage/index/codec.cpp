/*
 * Encodes and decodes the bytes of unique index data: keys, base file entries, the delta log, the
 * progress file and the version 5 base image. Encoders append through `put_le` and `put_prefixed`;
 * decoders pull from a `Cursor` that throws on a short read. A delta is a magic followed by
 * length-prefixed bodies, which `for_each_delta_body` walks, `parse_record` decodes and
 * `fold_delta_records` applies in file order. Appends first cut the file to the length the caller
 * knows, then write, and the synced forms finish with `sync_appended`.
 */
#include "storage/index/codec.h"

#include <functional>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/little_endian.h"
#include "base/log.h"
#include "common/exec_pool.h"
#include "platform/buffered_writer.h"
#include "storage/codec/block_format.h"
#include "base/utf8.h"
#include "storage/column_encoding/varint.h"
#include "types/value_order.h"

namespace korvel::storage::index::index_codec {

// Writers depend on this too: vector elements and record lengths are copied out as raw memory.
static_assert(std::endian::native == std::endian::little, "index integers are read by plain loads");

namespace {

using types::DataType;
using types::ScalarValue;

constexpr std::string_view kLogTarget = "korvel::storage::index::index_codec";
// Highest tag the readers accept. A type added with a larger tag must raise it, or `decode_scalar`
// and `skip_scalar` refuse values that the encoder writes.
constexpr std::uint8_t kMaxTag = 19;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
void append(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

template <class Out, class T>
void put_le(Out& out, T v) {
    std::uint8_t b[sizeof v];
    base::store_le_as(b, v);
    append(out, b, sizeof v);
}

// The length is checked before the first byte is appended, so an oversized value adds neither
// prefix nor payload.
template <class Out>
void put_prefixed(Out& out, const void* p, std::size_t n, std::string_view what) {
    put_le(out, length_prefix(n, what));
    append(out, p, n);
}

// How floats are written: a key writes them by key equality (`value_order::float_key_bits`: -0.0 as 0.0,
// every NaN as the one quiet NaN), so a key and its probe meet whichever spelling either side holds; a
// value carried beside its key keeps its own bits.
enum class FloatBits { Exact, Key };

// Writes a type tag, a presence byte and, for a present value, its payload. Fixed-width types
// other than BOOL take 8 bytes whatever their width, so an INT32 of 5 is the tag, 1, then 05 and
// seven zero bytes. `decode_scalar` and `skip_scalar` must consume exactly this shape.
template <FloatBits F = FloatBits::Exact, class Out>
void encode_scalar_into(Out& out, const ScalarValue& v) {
    const DataType t = v.data_type();
    // Lengths are checked before the tag goes out, so a refused value leaves the buffer as it was.
    if (!v.is_null()) {
        if (t == DataType::VarChar) length_prefix(v.as_string().size(), "VARCHAR");
        if (t == DataType::Blob) length_prefix(v.as_bytes().size(), "BLOB");
        if (t == DataType::Vector) length_prefix(v.as_vector().size(), "VECTOR", "elements");
    }
    // A NULL keeps its type tag and ends after these two bytes, so NULLs of different types encode
    // differently and decode back to their own type.
    const std::uint8_t head[2] = {types::data_type_tag(t), static_cast<std::uint8_t>(v.is_null() ? 0 : 1)};
    append(out, head, 2);
    if (v.is_null()) return;
    switch (t) {
        case DataType::Bool: {
            const std::uint8_t b = v.as_bool() ? 1 : 0;
            append(out, &b, 1);
            return;
        }
        case DataType::Float32: {
            // The single's own bits in the low half, not the value widened to a double.
            const float f = v.as_f32();
            // For example 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3F 00 00 00 00.
            // With `Key`, -0.0f is written as 0 instead of 0x80000000.
            const std::uint32_t bits =
                F == FloatBits::Key ? types::value_order::float_key_bits(f) : std::bit_cast<std::uint32_t>(f);
            put_le(out, static_cast<std::uint64_t>(bits));
            return;
        }
        case DataType::Float64: {
            const double d = v.as_f64();
            put_le(out, F == FloatBits::Key ? types::value_order::float_key_bits(d) : std::bit_cast<std::uint64_t>(d));
            return;
        }
        case DataType::VarChar:
            put_prefixed(out, v.as_string().data(), v.as_string().size(), "VARCHAR");
            return;
        case DataType::Blob:
            put_prefixed(out, v.as_bytes().data(), v.as_bytes().size(), "BLOB");
            return;
        case DataType::Vector: {
            const auto& f = v.as_vector();
            // The bare cast loses nothing, because the element count passed `length_prefix` before
            // the tag was written.
            put_le(out, static_cast<std::uint32_t>(f.size()));
            // Only NaNs and zeros can have a second spelling. A vector without them is appended in
            // one copy, and both branches write the same number of bytes.
            const bool respell = F == FloatBits::Key && std::any_of(f.begin(), f.end(), [](float x) {
                return x != x || x == 0.0f;
            });
            if (respell) {
                for (float x : f) put_le(out, types::value_order::float_key_bits(x));
            } else {
                append(out, f.data(), f.size() * sizeof(float));
            }
            return;
        }
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            // Stored sign- or zero-extended already, as the format wants.
            put_le(out, v.as_u64());
            return;
    }
    common::unreachable("scalar value of no known type");
}

ScalarValue decode_fixed(DataType t, std::uint64_t field) {
    return ScalarValue::from_fixed_bits(t, field);
}

void check_text(std::span<const std::uint8_t> bytes) {
    if (auto bad = base::validate_utf8(bytes)) {
        throw DbError::storage("decode unique index string: " + bad->message());
    }
}

std::string checked_text(std::span<const std::uint8_t> bytes) {
    check_text(bytes);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Values of a count read from the input: each takes at least two bytes, so the reservation never exceeds
// what the input could hold.
KeyTuple decode_values(Cursor& in) {
    const std::uint32_t count = in.read_u32();
    KeyTuple out;
    // A count of 4 billion with 20 bytes left reserves 10 values; the loop then throws when the
    // bytes run out.
    out.reserve(std::min<std::size_t>(count, in.remaining() / 2));
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(decode_scalar(in));
    return out;
}

// Keys are binary, so they are taken as they are, without the UTF-8 check that `checked_text`
// makes.
EncodedKey key_text(std::span<const std::uint8_t> bytes) {
    return EncodedKey(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

DbError truncated() { return codec::unexpected_eof(); }

// Throws instead of narrowing: a size of 0x100000005 would otherwise be stored as 5, and a reader
// would take the rest of the value for the next field.
std::uint32_t length_prefix(std::size_t n, std::string_view what, std::string_view unit) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::storage(fmt::format("unique index value too long: {} of {} {}", what, n, unit));
    }
    return static_cast<std::uint32_t>(n);
}

// ---- Cursor

void Cursor::fail() {
    // The cursor moves to the end before the throw, so a caller that catches the error cannot go
    // on reading from the middle of a broken value.
    pos_ = image_.size();
    throw truncated();
}

std::uint8_t Cursor::read_u8() {
    if (pos_ >= image_.size()) fail();
    return image_[pos_++];
}

std::uint32_t Cursor::read_u32() {
    if (remaining() < 4) fail();
    const auto v = base::load_le_as<std::uint32_t>(image_.data() + pos_);
    pos_ += 4;
    return v;
}

std::uint64_t Cursor::read_u64() {
    if (remaining() < 8) fail();
    const auto v = base::load_le_as<std::uint64_t>(image_.data() + pos_);
    pos_ += 8;
    return v;
}

// The full 64-bit length is compared before it is narrowed. The result is a view into the image,
// so the image must outlive it; a length of 0 gives an empty view even at the end.
std::span<const std::uint8_t> Cursor::read_exact(std::uint64_t n) {
    if (n > remaining()) fail();
    auto out = image_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

// ---- keys

void encode_scalar(std::string& out, const ScalarValue& value) { encode_scalar_into(out, value); }
void encode_scalar(std::vector<std::uint8_t>& out, const ScalarValue& value) { encode_scalar_into(out, value); }

EncodedKey encode_key(std::span<const ScalarValue> values) {
    EncodedKey out;
    // Four bytes for the count and ten for each fixed-width value: tag, presence and an 8-byte
    // field. Two INT64 values need exactly 24 bytes; strings, blobs and vectors may make the
    // buffer grow.
    out.reserve(4 + values.size() * 10);
    append_key(out, values, types::KeyFloats::Canonical);
    return out;
}

// The value count comes first, then the values in order. Keys that are compared as bytes need
// `Canonical`, since under the exact spelling 0.0 and -0.0 would be two keys. Both spellings have
// the same layout, so `decode_values` reads either.
void append_key(std::string& out, std::span<const ScalarValue> values, types::KeyFloats floats) {
    put_le(out, length_prefix(values.size(), "key", "values"));
    for (const ScalarValue& v : values) {
        if (floats == types::KeyFloats::Canonical) {
            encode_scalar_into<FloatBits::Key>(out, v);
        } else {
            encode_scalar_into<FloatBits::Exact>(out, v);
        }
    }
}

ScalarValue decode_scalar(Cursor& in) {
    const std::uint8_t tag = in.read_u8();
    const std::uint8_t presence = in.read_u8();
    // The tag is checked before the cast to `DataType`, and for a NULL as well. A presence byte
    // other than 0 counts as present.
    if (tag == 0 || tag > kMaxTag) throw DbError::storage(fmt::format("unknown scalar tag {}", tag));
    const auto t = static_cast<DataType>(tag);
    if (presence == 0) return ScalarValue::null(t);
    switch (t) {
        case DataType::Bool: return ScalarValue::boolean(in.read_u8() != 0);
        case DataType::VarChar: return ScalarValue::varchar(read_string(in));
        case DataType::Blob: {
            auto b = read_bytes(in);
            return ScalarValue::blob(ScalarValue::Bytes(b.begin(), b.end()));
        }
        case DataType::Vector: {
            const std::uint32_t count = in.read_u32();
            // The count is widened before the multiplication: 0x40000000 elements are 2^32 bytes,
            // which 32-bit arithmetic would turn into 0. Claiming the bytes before the list is
            // allocated also makes a false count fail as truncated input rather than as a huge
            // allocation.
            auto raw = in.read_exact(std::uint64_t{count} * sizeof(float));
            ScalarValue::FloatList f(count);
            if (count != 0) std::memcpy(f.data(), raw.data(), raw.size());
            return ScalarValue::vector(std::move(f));
        }
        default: return decode_fixed(t, in.read_u64());
    }
}

// Moves past one value without building it, and must advance exactly as far as `decode_scalar`.
// VARCHAR bytes are still checked as UTF-8, so text that decoding would refuse is not skipped
// silently.
void skip_scalar(Cursor& in) {
    const std::uint8_t tag = in.read_u8();
    const std::uint8_t presence = in.read_u8();
    if (tag == 0 || tag > kMaxTag) throw DbError::storage(fmt::format("unknown scalar tag {}", tag));
    if (presence == 0) return;
    switch (static_cast<DataType>(tag)) {
        case DataType::Bool: in.read_u8(); return;
        case DataType::VarChar: check_text(read_bytes(in)); return;
        case DataType::Blob: read_bytes(in); return;
        case DataType::Vector: {
            const std::uint32_t count = in.read_u32();
            in.read_exact(std::uint64_t{count} * sizeof(float));
            return;
        }
        default: in.read_u64(); return;
    }
}

// Reads as many values as the leading count names and does not look at bytes after them. Floats
// from a canonical key come back in their canonical spelling, so a -0.0 that went in is 0.0 here.
KeyTuple decode_key(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    return decode_values(in);
}

KeyTuple decode_key(std::string_view bytes) { return decode_key(as_bytes(bytes)); }

// ---- shared shapes

std::span<const std::uint8_t> read_bytes(Cursor& in) {
    const std::uint32_t n = in.read_u32();
    return in.read_exact(n);
}

std::string read_string(Cursor& in) { return checked_text(read_bytes(in)); }

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last. AC 02
// gives 0x2C + (2 << 7) = 44 + 256 = 300. Both branches leave the cursor just past the bytes they
// used.
std::uint64_t read_varint(Cursor& in) {
    std::uint64_t value = 0;
    if (in.remaining() >= 10) {
        // Room for the longest varint: the bytes are read without a bound check each.
        const std::uint8_t* p = in.rest().data();
        for (unsigned i = 0; i < 9; ++i) {
            const std::uint8_t b = p[i];
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                in.skip(i + 1);
                return value;
            }
        }
        in.skip(9);
    } else {
        for (unsigned i = 0; i < 9; ++i) {
            const std::uint8_t b = in.read_u8();
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) return value;
        }
    }
    // Nine bytes supply 63 bits, so only bit 0 of the tenth still has a place, as bit 63. A
    // continuation bit here would ask for an eleventh byte and is refused; the bits between are
    // ignored.
    const std::uint8_t last = in.read_u8();
    if (last & 0x80) throw DbError::storage("invalid varint in unique index");
    return value | (static_cast<std::uint64_t>(last & 1) << 63);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    put_prefixed(out, bytes.data(), bytes.size(), "byte string");
}
void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
    put_prefixed(out, text.data(), text.size(), "text");
}

std::vector<std::uint8_t> read_file_exact(FileCursor& in, std::uint64_t n) {
    // Written as a subtraction because `position + n` could wrap for a large `n`. The check comes
    // before the buffer is allocated, so a false length cannot request more memory than the file
    // has bytes left.
    if (in.position > in.size || n > in.size - in.position) throw truncated();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    in.file->pread_exact(out, in.position);
    // The position advances only after the read has succeeded.
    in.position += n;
    return out;
}

std::vector<std::uint8_t> read_file_bytes(FileCursor& in) {
    const auto head = read_file_exact(in, 4);
    return read_file_exact(in, base::load_le_as<std::uint32_t>(head.data()));
}

std::string read_file_string(FileCursor& in) { return checked_text(read_file_bytes(in)); }

// ---- base file entries

BlockEntryCode read_block_entry(Cursor& in) {
    BlockEntryCode e;
    e.prefix = read_varint(in);
    // The inner call runs first and consumes the suffix length, then that many bytes are taken.
    // The suffix is a view into the image, so an entry must not outlive the buffer behind the
    // cursor.
    e.suffix = in.read_exact(read_varint(in));
    e.path_number = read_varint(in);
    e.row = read_varint(in);
    return e;
}

void put_block_entry(std::vector<std::uint8_t>& out, std::uint64_t prefix, std::string_view suffix,
                     std::uint64_t path_number, std::uint64_t row) {
    const std::size_t at = out.size();
    // Grows to the largest size the entry can have, encodes in place, then cuts back to the real
    // end. `suffix` must not point into `out`, because this resize may move the buffer.
    out.resize(at + kMaxBlockEntryHead + suffix.size());
    const std::uint8_t* end = store_block_entry(out.data() + at, prefix, suffix, path_number, row);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void put_watermark(std::vector<std::uint8_t>& out, const IndexWatermark& watermark) {
    // The flag tells epoch 0 from no epoch. The 8-byte epoch field is written either way, so the
    // segment count sits at a fixed place and a watermark without segments takes 1 + 8 + 4 = 13
    // bytes.
    out.push_back(watermark.flush_epoch ? 1 : 0);
    put_u64(out, watermark.flush_epoch.value_or(0));
    put_u32(out, length_prefix(watermark.segment_rows.size(), "watermark", "segments"));
    for (const auto& [path, rows] : watermark.segment_rows) {
        put_string(out, path);
        put_u64(out, rows);
    }
}

// ---- delta file

namespace {

// Body of a type 1 record: type, key, value count, values, segment path, row. Both
// `append_insert_record` overloads write the same sequence and case 1 of `parse_record` reads it,
// so a change of layout has to reach all of them.
void encode_insert_body(std::vector<std::uint8_t>& body, const DeltaRecord::Insert& e) {
    body.clear();
    body.push_back(1);
    put_prefixed(body, e.key.data(), e.key.size(), "key");
    put_u32(body, length_prefix(e.values.size(), "key", "values"));
    // The values keep their exact float bits although the key beside them may hold the canonical
    // ones, so the original -0.0 can be recovered from the record.
    for (const ScalarValue& v : e.values) encode_scalar_into(body, v);
    put_string(body, e.location.segment_path);
    put_u64(body, e.location.row);
}

// The body must not be empty, since its first byte is read as the type without a check;
// `for_each_delta_body` refuses zero-length records before calling here. The cursor starts at 1,
// just past that type byte.
DeltaRecord parse_record(std::span<const std::uint8_t> body) {
    Cursor in(body, 1);
    switch (body[0]) {
        case 1: {
            DeltaRecord::Insert r;
            r.key = key_text(read_bytes(in));
            r.values = decode_values(in);
            r.location.segment_path = read_string(in);
            r.location.row = in.read_u64();
            return {std::move(r)};
        }
        case 2: {
            DeltaRecord::DeleteLocation r;
            r.location.segment_path = read_string(in);
            r.location.row = in.read_u64();
            return {std::move(r)};
        }
        case 3: return {DeltaRecord::DeleteKey{key_text(read_bytes(in))}};
        default:
            throw DbError::storage(fmt::format("invalid unique index delta record type {}", body[0]));
    }
}

// The file opened for appending, cut back to the caller's known length, with the magic written when it is
// empty. Returns its length.
std::uint64_t prepare_append(platform::File& f, std::optional<std::uint64_t> known_length) {
    // With 120 bytes on disk and a known length of 100, the last 20 are cut off. A known length
    // beyond the file's size changes nothing, and without one the append continues at the current
    // end. A result of 0 tells the caller to write the magic.
    std::uint64_t size = f.size();
    if (known_length && size > *known_length) {
        // Less than the magic is no valid delta at all: start it over.
        const std::uint64_t keep = *known_length < kDeltaMagic.size() ? 0 : *known_length;
        f.truncate(keep);
        size = keep;
    }
    return size;
}

}  // namespace

void sync_appended(const platform::FileLayer& files, platform::File& file) {
    file.sync_data();
    // A delta this append created is lost with its synced records unless its name is durable too.
    if (file.created()) files.sync_directory(file.path().parent_path());
}

DeltaParse parse_delta_file(std::span<const std::uint8_t> image) {
    // An empty file is a valid delta without records, whereas one that ends inside the magic is an
    // error.
    if (image.empty()) return {};
    if (image.size() < kDeltaMagic.size()) throw truncated();
    if (std::memcmp(image.data(), kDeltaMagic.data(), kDeltaMagic.size()) != 0) {
        throw DbError::storage("invalid unique index delta file");
    }
    return parse_delta_records(image, kDeltaMagic.size());
}

// `start` has to be a record boundary, such as the `end` of an earlier parse or the magic's size;
// the four bytes found there are taken as a length.
DeltaParse parse_delta_records(std::span<const std::uint8_t> image, std::uint64_t start) {
    DeltaParse out;
    out.end = for_each_delta_record(image, start, [&](DeltaRecord&& r) { out.records.push_back(std::move(r)); });
    return out;
}

std::uint64_t for_each_delta_record(std::span<const std::uint8_t> image, std::uint64_t start,
                                    const std::function<void(DeltaRecord&&)>& take) {
    return for_each_delta_body(image, start, [&](std::span<const std::uint8_t> body) { take(parse_record(body)); });
}

DeltaRecord parse_delta_record(std::span<const std::uint8_t> body) { return parse_record(body); }

// Calls `take` for each whole record and returns the offset after the last one. In a 30-byte image
// starting at 8, a length of 10 puts the body at 12-21 and the end at 22; if the next length is 9
// with only 4 bytes left, the walk stops and returns 22. Given to the next append as its known
// length, that offset cuts the torn tail away.
std::uint64_t for_each_delta_body(std::span<const std::uint8_t> image, std::uint64_t start,
                                  const std::function<void(std::span<const std::uint8_t>)>& take) {
    DeltaParse out;
    const std::size_t size = image.size();
    std::size_t p = start < size ? static_cast<std::size_t>(start) : size;
    out.end = p;
    while (p < size) {
        if (size - p < 4) {
            common::log::warn(kLogTarget, "unique index delta ends in a torn record; ignoring the trailing bytes");
            break;
        }
        const auto n = base::load_le_as<std::uint32_t>(image.data() + p);
        const std::size_t remaining = size - p - 4;
        if (n > remaining) {
            common::log::warn(kLogTarget, "unique index delta ends in a torn record; ignoring the trailing bytes",
                              {{"remaining", remaining}});
            break;
        }
        // No record is empty, since each has at least its type byte. A zero length is therefore an
        // error, not a torn tail to be ignored.
        if (n == 0) throw truncated();
        take(image.subspan(p + 4, n));
        p += 4 + std::size_t{n};
        out.end = p;
    }
    return out.end;
}

// File order matters, because a key delete withdraws only the inserts before it. Insert A, delete
// key A, insert A ends with one inserted entry for A, a count of 1, and A still in `deleted_keys`.
DeltaState fold_delta_records(std::vector<DeltaRecord> records) {
    DeltaState s;
    // Sized once for every insert: a delta of millions of keys would otherwise rehash all of them many times.
    std::size_t inserts = 0;
    std::size_t key_bytes = 0;
    for (const DeltaRecord& r : records) {
        if (const auto* ins = std::get_if<DeltaRecord::Insert>(&r.value)) {
            ++inserts;
            key_bytes += ins->key.size();
        }
    }
    s.inserted.reserve(inserts, key_bytes);
    for (DeltaRecord& r : records) {
        if (auto* ins = std::get_if<DeltaRecord::Insert>(&r.value)) {
            s.inserted.add(ins->key, ins->location);
            ++s.inserted_count;
        } else if (auto* loc = std::get_if<DeltaRecord::DeleteLocation>(&r.value)) {
            add_deleted_location(s, std::move(loc->location));
        } else {
            auto& del = std::get<DeltaRecord::DeleteKey>(r.value);
            const std::uint64_t n = s.inserted.erase(del.key);
            // The count stops at 0 rather than wrapping around.
            s.inserted_count = n < s.inserted_count ? s.inserted_count - n : 0;
            // The key is moved from here, so `erase` above has to use it first.
            s.deleted_keys.insert(std::move(del.key));
        }
    }
    return s;
}

void add_deleted_location(DeltaState& state, RowLocation location) {
    // Takes the location before the next line moves it away.
    state.withdrawn.add(location);
    state.deleted_locations.insert(std::move(location));
}

std::vector<std::vector<std::uint8_t>> encode_insert_records(std::span<const DeltaRecord::Insert> entries) {
    constexpr std::size_t kPartRecords = 32768;
    // One part per 32768 entries, at most as many as the pool's concurrency and at least one.
    // 100000 entries with eight threads make 3 parts; fewer than 65536 make one, encoded on the
    // calling thread.
    const std::size_t parts =
        std::max<std::size_t>(1, std::min(common::exec_pool::concurrency(), entries.size() / kPartRecords));
    const auto encode_part = [&](std::size_t part) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> body;
        // Each part ends where the next begins, so no entry is lost or doubled: 100000 entries in
        // 3 parts split at 33333 and 66666.
        const std::size_t first = entries.size() * part / parts;
        const std::size_t end = entries.size() * (part + 1) / parts;
        for (std::size_t i = first; i < end; ++i) {
            encode_insert_body(body, entries[i]);
            const std::uint32_t n = length_prefix(body.size(), "delta record");
            std::uint8_t length[4];
            std::memcpy(length, &n, 4);
            bytes.insert(bytes.end(), length, length + 4);
            bytes.insert(bytes.end(), body.begin(), body.end());
        }
        return bytes;
    };
    if (parts == 1) return {encode_part(0)};
    return common::exec_pool::map(parts, encode_part);
}

void append_insert_record(std::vector<std::uint8_t>& out, std::string_view key, std::span<const ScalarValue> values,
                          std::string_view segment_path, std::uint64_t row) {
    // Remembered as an offset, not a pointer, because the buffer may move while the record grows.
    // The zero written next holds the place of the length until the body is complete.
    const std::size_t at = out.size();
    put_u32(out, 0);
    out.push_back(1);
    put_prefixed(out, key.data(), key.size(), "key");
    put_u32(out, length_prefix(values.size(), "key", "values"));
    for (const ScalarValue& v : values) encode_scalar_into(out, v);
    put_string(out, segment_path);
    put_u64(out, row);
    // The length leaves out its own four bytes: a record begun at offset 8 in a buffer that now
    // ends at 50 stores 38.
    const std::uint32_t n = length_prefix(out.size() - at - 4, "delta record");
    std::memcpy(out.data() + at, &n, 4);
}

void append_insert_record(std::vector<std::uint8_t>& out, std::string_view key, std::string_view value_bytes,
                          std::string_view segment_path, std::uint64_t row) {
    const std::size_t at = out.size();
    put_u32(out, 0);
    out.push_back(1);
    put_prefixed(out, key.data(), key.size(), "key");
    // `value_bytes` goes in unchanged, so it must already hold the 4-byte value count followed by
    // the encoded values, the form `append_key` writes; with another form `parse_record` would
    // misread the path and row behind it.
    append(out, value_bytes.data(), value_bytes.size());
    put_string(out, segment_path);
    put_u64(out, row);
    const std::uint32_t n = length_prefix(out.size() - at - 4, "delta record");
    std::memcpy(out.data() + at, &n, 4);
}

namespace {

// Writes the parts in the order given and leaves the file open in the result, not yet synced, so
// the caller decides when the records become durable.
DeltaAppend append_encoded(const platform::FileLayer& files, const fs::path& path,
                           std::span<const std::vector<std::uint8_t>> encoded,
                           std::optional<std::uint64_t> known_length) {
    DeltaAppend out;
    out.file = files.open(path, platform::OpenMode::Append);
    const std::uint64_t size = prepare_append(out.file, known_length);
    platform::BufferedWriter pending(out.file, kDeltaWriteBuffer);
    if (size == 0) pending.write(kDeltaMagic);
    for (const std::vector<std::uint8_t>& bytes : encoded) pending.write(bytes);
    try {
        pending.flush();
    } catch (const DbError& e) {
        throw DbError::storage("unique index delta flush failed: " + e.message());
    }
    // The magic went through the same writer, so it is already part of `bytes_written()`.
    out.length = size + pending.bytes_written();
    return out;
}

}  // namespace

DeltaAppend append_insert_records(const platform::FileLayer& files, const fs::path& path,
                                  std::span<const DeltaRecord::Insert> entries,
                                  std::optional<std::uint64_t> known_length) {
    // Encoding comes before the file is opened, so a value that is too long fails without creating
    // or trimming the delta.
    const std::vector<std::vector<std::uint8_t>> encoded = encode_insert_records(entries);
    return append_encoded(files, path, encoded, known_length);
}

std::uint64_t append_encoded_records_synced(const platform::FileLayer& files, const fs::path& path,
                                            std::span<const std::vector<std::uint8_t>> encoded,
                                            std::optional<std::uint64_t> known_length) {
    DeltaAppend a = append_encoded(files, path, encoded, known_length);
    sync_appended(files, a.file);
    return a.length;
}

std::uint64_t append_insert_records_synced(const platform::FileLayer& files, const fs::path& path,
                                           std::span<const DeltaRecord::Insert> entries,
                                           std::optional<std::uint64_t> known_length) {
    DeltaAppend a = append_insert_records(files, path, entries, known_length);
    sync_appended(files, a.file);
    return a.length;
}

// Writes one record per location, then one per key, straight to the file without the buffered
// writer, and syncs once at the end. With both lists empty it still creates the file with its
// magic if needed.
std::uint64_t append_delete_records(const platform::FileLayer& files, const fs::path& path,
                                    std::span<const RowLocation> locations, std::span<const EncodedKey> keys,
                                    std::optional<std::uint64_t> known_length) {
    platform::File f = files.open(path, platform::OpenMode::Append);
    std::uint64_t length = prepare_append(f, known_length);
    if (length == 0) {
        f.write_all(kDeltaMagic);
        length = kDeltaMagic.size();
    }
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> head;
    // Length and body are separate writes with a crash point between them. Stopping there leaves a
    // length with no body behind it, which `for_each_delta_body` treats as a torn tail, so earlier
    // records stay readable.
    auto write_record = [&] {
        head.clear();
        put_u32(head, length_prefix(body.size(), "delta record"));
        f.write_all(head);
        files.crash_point(kDeltaAfterLengthStep);
        f.write_all(body);
        length += head.size() + body.size();
    };
    for (const RowLocation& loc : locations) {
        body.clear();
        body.push_back(2);
        put_string(body, loc.segment_path);
        put_u64(body, loc.row);
        write_record();
    }
    for (const EncodedKey& key : keys) {
        body.clear();
        body.push_back(3);
        put_prefixed(body, key.data(), key.size(), "key");
        write_record();
    }
    sync_appended(files, f);
    return length;
}

// ---- progress file

std::vector<std::uint8_t> encode_progress(const IndexWatermark& watermark) {
    std::vector<std::uint8_t> out(kProgressMagic.begin(), kProgressMagic.end());
    put_watermark(out, watermark);
    return out;
}

// Never throws: a wrong magic, a short image or a bad path each give an empty watermark. The
// partly filled `w` is local to the try block, so segments read before an error are dropped with
// it.
IndexWatermark decode_progress(std::span<const std::uint8_t> image) noexcept {
    if (image.size() < kProgressMagic.size() ||
        std::memcmp(image.data(), kProgressMagic.data(), kProgressMagic.size()) != 0) {
        return {};
    }
    try {
        Cursor in(image, kProgressMagic.size());
        IndexWatermark w;
        const std::uint8_t flag = in.read_u8();
        const std::uint64_t epoch = in.read_u64();
        if (flag == 1) w.flush_epoch = epoch;
        const std::uint32_t count = in.read_u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string path = read_string(in);
            // If a path appears twice, the later row count wins.
            w.segment_rows.insert_or_assign(std::move(path), in.read_u64());
        }
        return w;
    } catch (...) {
        // Unreadable progress means nothing is covered yet.
        return {};
    }
}

// ---- version 5 base file

LegacyBaseImage decode_base_v5(std::span<const std::uint8_t> image) {
    if (image.size() < kLegacyBaseMagic.size()) throw truncated();
    if (std::memcmp(image.data(), kLegacyBaseMagic.data(), kLegacyBaseMagic.size()) != 0) {
        throw DbError::storage("unsupported unique index version");
    }
    Cursor in(image, kLegacyBaseMagic.size());
    LegacyBaseImage out;
    out.header.database = read_string(in);
    out.header.table = read_string(in);
    out.header.index = read_string(in);
    const std::uint32_t columns = in.read_u32();
    for (std::uint32_t i = 0; i < columns; ++i) out.header.columns.push_back(read_string(in));
    out.total = in.read_u64();
    in.read_u32();  // block capacity, not needed to read
    const std::uint32_t blocks = in.read_u32();
    // Nothing is reserved from the counts in the image; the lists grow as items are read, so a
    // false count ends in a truncation error instead of a large allocation.
    for (std::uint32_t i = 0; i < blocks; ++i) {
        BlockDirectoryEntry d;
        d.first_ordinal = in.read_u64();
        d.entry_count = in.read_u32();
        d.first_key = key_text(read_bytes(in));
        out.directory.push_back(std::move(d));
    }
    const std::uint32_t path_count = in.read_u32();
    for (std::uint32_t i = 0; i < path_count; ++i) out.paths.push_back(read_string(in));
    std::uint64_t read = 0;
    for (const BlockDirectoryEntry& d : out.directory) {
        // Every entry takes at least four bytes, so a false count ends at the image's end.
        for (std::uint32_t k = 0; k < d.entry_count; ++k) {
            const BlockEntryCode e = read_block_entry(in);
            if (e.prefix > d.first_key.size()) throw DbError::storage("corrupt unique index key prefix");
            if (e.path_number >= out.paths.size()) throw DbError::storage("corrupt unique index path reference");
            // The prefix is taken from the block's first key, not from the entry before. With
            // first key "abcd", prefix 2 and suffix "xy" the key is "abxy", and the next entry
            // starts from "abcd" again.
            EncodedKey key = d.first_key.substr(0, static_cast<std::size_t>(e.prefix));
            key.append(reinterpret_cast<const char*>(e.suffix.data()), e.suffix.size());
            out.key_values.push_back(decode_key(key));
            out.keys.push_back(std::move(key));
            out.locations.push_back({out.paths[static_cast<std::size_t>(e.path_number)], e.row});
            ++read;
        }
    }
    // `total` was read before the blocks, so it can be checked against the entries only once all
    // of them are decoded.
    if (read != out.total) throw DbError::storage("corrupt unique index entry count");
    const std::uint8_t flag = in.read_u8();
    const std::uint64_t epoch = in.read_u64();
    if (flag == 1) out.watermark.flush_epoch = epoch;
    const std::uint32_t segments = in.read_u32();
    for (std::uint32_t i = 0; i < segments; ++i) {
        // Unlike `put_watermark`, which writes each path as text, this layout names a segment by
        // its number in the path table, so the table has to be complete by now.
        const std::uint64_t path_number = read_varint(in);
        const std::uint64_t rows = in.read_u64();
        if (path_number >= out.paths.size()) {
            throw DbError::storage("corrupt unique index watermark path reference");
        }
        out.watermark.segment_rows.insert_or_assign(out.paths[static_cast<std::size_t>(path_number)], rows);
    }
    return out;
}

}  // namespace korvel::storage::index::index_codec
