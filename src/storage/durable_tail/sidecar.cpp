/*
 * Records row deletes and updates against a memtable's tail as small checksummed files in the
 * table's tail directory, reads them back and applies them to a batch. A writer sorts the rows,
 * takes a unique number only if the memtable has a live tail, encodes, publishes through a
 * temporary file and a rename, and then hands the same bytes to the replication log. The reader
 * checks the checksum, then the magic and the counts, and yields a `SidecarOp`. `apply_sidecars`
 * replays such ops in the order given, and each op's row numbers are positions in the batch its
 * predecessors left, so the order must be kept.
 */
#include "storage/durable_tail/sidecar.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "storage/codec/crc32.h"
#include "storage/codec/utf8_input.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"
#include "types/data_type.h"

namespace korvel::storage::durable_tail {

using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

[[noreturn]] void storage_error(std::string message) {
    throw DbError::storage(std::move(message));
}

// Appends the in-memory bytes of `v`, so the type of the argument fixes the width on disk. Callers
// cast to the exact field type first; passing a `size_t` count uncast would write eight bytes
// where the decoder reads four.
template <class T>
void put(Bytes& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_bytes(Bytes& out, const void* p, std::size_t n) {
    // An empty span or string may hand over a null pointer, which `memcpy` must not receive even
    // for zero bytes.
    if (n == 0) return;
    const std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
}

// Must be the last append. The checksum argument is computed before `put` grows the buffer, so it
// covers everything written so far and not its own four bytes.
void seal(Bytes& out) {
    put(out, codec::crc32(out));
}

// Reads the update sidecar's fields; a missing byte is "truncated".
class CellReader {
  public:
    // `pos` must not lie past the end of `bytes`, as `left()` subtracts it unsigned. `take` keeps
    // this true by checking before it advances. The reader owns nothing, so the buffer has to
    // outlive it and the pointers it gives out.
    CellReader(std::span<const std::uint8_t> bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return bytes_.size() - pos_; }
    // The length is 64 bits wide so that a product such as element count times four arrives whole
    // and is compared before any narrowing. On failure the position has not moved.
    const std::uint8_t* take(std::uint64_t n) {
        if (left() < n) storage_error("durable tail update sidecar is truncated");
        const std::uint8_t* p = bytes_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    template <class T>
    T read() {
        T v;
        // Fields follow each other without padding, so a value may sit at an unaligned address;
        // copying it out avoids a misaligned load.
        std::memcpy(&v, take(sizeof(T)), sizeof(T));
        return v;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
};

// Gives the rows in ascending order, each once: {7, 2, 7} becomes {2, 7}. The caller's span is
// left as it was.
std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> rows) {
    std::vector<std::uint32_t> out(rows.begin(), rows.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The unique number a new sidecar of the memtable takes, or none when it has no live tail to attach to.
std::optional<std::uint64_t> sidecar_unique(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    // A missing directory lists as empty; a failed look at it is an error, not "no tail".
    std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx, tail_dir_of(table_dir), id);
    generations::sort_newest_first(entries);
    const GenerationState state = generations::resolve_generation(ctx, table_dir, entries, {.check_headers = true, .drop_dead_intents = true});
    // Every state but a tail gives none, which the writers report as `false`. The unique number is
    // drawn only after this test, so a refused write takes none.
    if (state.kind != GenerationState::Kind::Tail) return std::nullopt;
    return api::next_unique();
}

// Temporary, rename, directory sync.
void publish(const StorageContext& ctx, const fs::path& dir, const std::string& base, std::string_view kind,
             std::span<const std::uint8_t> bytes) {
    const fs::path temp = dir / fmt::format(".{}.{}.tmp", base, kind);
    const fs::path final_path = dir / fmt::format("{}.{}", base, kind);
    // The bytes are written and synced under the temporary name before the rename, so the final
    // name never shows a half-written file. The directory sync comes last because the rename
    // itself has to reach the disk too. A failure that throws in any step also keeps the caller
    // from replicating the sidecar.
    format::write_new_file_synced(ctx, temp, bytes);
    ctx.files().crash_point("tail.sidecar.before_rename");
    ctx.files().rename(temp, final_path);
    api::sync_dir(ctx, dir);
    ctx.files().crash_point("tail.sidecar.after_rename");
}

}  // namespace

// ---- cells and files

namespace format {

// A cell is a type tag, a null byte and then the value, whose size follows from the type or from a
// u32 length. A null stops after two bytes but keeps its tag, so it decodes to a null of the same
// type and still passes the column type check when applied. The VarChar "abc" takes 2 + 4 + 3 = 9
// bytes.
void encode_cell(Bytes& out, const ScalarValue& value) {
    const DataType t = value.data_type();
    out.push_back(types::data_type_tag(t));
    out.push_back(value.is_null() ? 1 : 0);
    if (value.is_null()) return;
    switch (t) {
        case DataType::Bool: out.push_back(value.as_bool() ? 1 : 0); return;
        case DataType::Int8:
        // Signed and unsigned types of one width share an arm, because the cast keeps just the low
        // bits. The tag tells the decoder which type to read: the byte 0xFF comes back as -1 for
        // Int8 and as 255 for UInt8.
        case DataType::UInt8: put(out, static_cast<std::uint8_t>(value.as_u64())); return;
        case DataType::Int16:
        case DataType::UInt16: put(out, static_cast<std::uint16_t>(value.as_u64())); return;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Date: put(out, static_cast<std::uint32_t>(value.as_u64())); return;
        case DataType::Float32: put(out, value.as_f32()); return;
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval: put(out, value.as_u64()); return;
        case DataType::Float64: put(out, value.as_f64()); return;
        case DataType::VarChar:
            put(out, static_cast<std::uint32_t>(value.as_string().size()));
            put_bytes(out, value.as_string().data(), value.as_string().size());
            return;
        case DataType::Blob:
            put(out, static_cast<std::uint32_t>(value.as_bytes().size()));
            put_bytes(out, value.as_bytes().data(), value.as_bytes().size());
            return;
        case DataType::Vector:
            // The stored length counts elements, not bytes: three floats give a length of 3
            // followed by 12 bytes.
            put(out, static_cast<std::uint32_t>(value.as_vector().size()));
            put_bytes(out, value.as_vector().data(), value.as_vector().size() * sizeof(float));
            return;
    }
    common::unreachable("every data type has a cell form");
}

// Returns the value with the position just past it. Cells carry no total length, so this position
// is the sole way for the caller to find the next field.
std::pair<ScalarValue, std::size_t> decode_cell(std::span<const std::uint8_t> bytes, std::size_t pos) {
    CellReader r(bytes, pos);
    const std::uint8_t* head = r.take(2);
    const DataType t = types::stored_data_type(head[0]);
    if (head[1] == 1) return {ScalarValue::null(t), r.pos()};
    ScalarValue v;
    switch (t) {
        case DataType::Bool: v = ScalarValue::boolean(r.read<std::uint8_t>() != 0); break;
        case DataType::Int8: v = ScalarValue::int8(r.read<std::int8_t>()); break;
        case DataType::UInt8: v = ScalarValue::uint8(r.read<std::uint8_t>()); break;
        case DataType::Int16: v = ScalarValue::int16(r.read<std::int16_t>()); break;
        case DataType::UInt16: v = ScalarValue::uint16(r.read<std::uint16_t>()); break;
        case DataType::Int32: v = ScalarValue::int32(r.read<std::int32_t>()); break;
        case DataType::UInt32: v = ScalarValue::uint32(r.read<std::uint32_t>()); break;
        case DataType::Date: v = ScalarValue::date(r.read<std::int32_t>()); break;
        case DataType::Float32: v = ScalarValue::float32(r.read<float>()); break;
        case DataType::Int64: v = ScalarValue::int64(r.read<std::int64_t>()); break;
        case DataType::UInt64: v = ScalarValue::uint64(r.read<std::uint64_t>()); break;
        case DataType::Decimal: v = ScalarValue::decimal(r.read<std::int64_t>()); break;
        case DataType::Time: v = ScalarValue::time(r.read<std::int64_t>()); break;
        case DataType::Timestamp: v = ScalarValue::timestamp(r.read<std::int64_t>()); break;
        case DataType::Interval: v = ScalarValue::interval(r.read<std::int64_t>()); break;
        case DataType::Float64: v = ScalarValue::float64(r.read<double>()); break;
        case DataType::VarChar: {
            const std::uint32_t n = r.read<std::uint32_t>();
            const char* p = reinterpret_cast<const char*>(r.take(n));
            std::string text(p, n);
            if (!segment::path_text::is_valid_utf8(text)) storage_error("update sidecar VarChar is not UTF-8");
            v = ScalarValue::varchar(std::move(text));
            break;
        }
        case DataType::Blob: {
            const std::uint32_t n = r.read<std::uint32_t>();
            const std::uint8_t* p = r.take(n);
            v = ScalarValue::blob(ScalarValue::Bytes(p, p + n));
            break;
        }
        case DataType::Vector: {
            const std::uint64_t n = r.read<std::uint32_t>();
            // The byte count is claimed before the list is allocated, so a false element count
            // fails as truncated instead of asking for the memory.
            const std::uint8_t* p = r.take(n * sizeof(float));
            ScalarValue::FloatList elements(static_cast<std::size_t>(n));
            if (n != 0) std::memcpy(elements.data(), p, static_cast<std::size_t>(n) * sizeof(float));
            v = ScalarValue::vector(std::move(elements));
            break;
        }
    }
    return {std::move(v), r.pos()};
}

Bytes encode_delete_sidecar(std::span<const std::uint32_t> rows) {
    Bytes out;
    // Magic, count and checksum take 4 bytes each, and every row 4 more: three rows make 24 bytes.
    out.reserve(12 + 4 * rows.size());
    put(out, kDeleteSidecarMagic);
    put(out, static_cast<std::uint32_t>(rows.size()));
    put_bytes(out, rows.data(), rows.size() * 4);
    seal(out);
    return out;
}

// The row list comes after the cells, and since cells vary in size its start is known only once
// all of them have been decoded.
Bytes encode_update_sidecar(std::span<const SidecarCell> cells, std::span<const std::uint32_t> rows) {
    Bytes out;
    put(out, kUpdateSidecarMagic);
    put(out, static_cast<std::uint32_t>(cells.size()));
    for (const SidecarCell& c : cells) {
        put(out, c.column);
        encode_cell(out, c.value);
    }
    put(out, static_cast<std::uint32_t>(rows.size()));
    put_bytes(out, rows.data(), rows.size() * 4);
    seal(out);
    return out;
}

std::vector<std::uint32_t> decode_delete_sidecar(std::span<const std::uint8_t> bytes) {
    const auto body = verify_checksum(bytes);
    if (body.size() < 8 || base::load_u32(body.data()) != kDeleteSidecarMagic) {
        storage_error("durable tail delete sidecar is corrupt");
    }
    // Held in 64 bits so that `4 * count` cannot wrap. In 32 bits a count of 0x40000000 would
    // multiply to 0 and an eight-byte body would pass the length test.
    const std::uint64_t count = base::load_u32(body.data() + 4);
    if (body.size() != 8 + 4 * count) storage_error("durable tail delete sidecar length mismatch");
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(count));
    if (count != 0) std::memcpy(rows.data(), body.data() + 8, rows.size() * 4);
    return rows;
}

std::pair<std::vector<SidecarCell>, std::vector<std::uint32_t>> decode_update_sidecar(std::span<const std::uint8_t> bytes) {
    const auto body = verify_checksum(bytes);
    if (body.size() < 8 || base::load_u32(body.data()) != kUpdateSidecarMagic) {
        storage_error("durable tail update sidecar is corrupt");
    }
    const std::uint32_t cell_count = base::load_u32(body.data() + 4);
    std::vector<SidecarCell> cells;
    // A cell takes at least six bytes, so a false count reserves no more than the bytes could hold.
    cells.reserve(std::min<std::size_t>(cell_count, (body.size() - 8) / 6));
    std::size_t pos = 8;
    for (std::uint32_t i = 0; i < cell_count; ++i) {
        CellReader r(body, pos);
        const auto column = r.read<std::uint32_t>();
        // `decode_cell` makes its own reader from the position after the column number, so `pos`
        // has to be carried forward by hand from the end it returns.
        auto [value, next] = decode_cell(body, r.pos());
        cells.push_back(SidecarCell{column, std::move(value)});
        pos = next;
    }
    CellReader r(body, pos);
    const std::uint64_t row_count = r.read<std::uint32_t>();
    // The rows must fill the rest of the body exactly; both missing and surplus bytes are refused,
    // and this is settled before the vector is sized.
    if (r.left() != 4 * row_count) storage_error("durable tail update sidecar length mismatch");
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(row_count));
    if (row_count != 0) std::memcpy(rows.data(), r.take(4 * row_count), rows.size() * 4);
    return {std::move(cells), std::move(rows)};
}

}  // namespace format

// ---- writers, reader, applier

namespace sidecar {

SidecarOp read_sidecar(const StorageContext& ctx, const fs::path& path, bool is_update) {
    const Bytes bytes = ctx.files().read_file(path);
    if (is_update) {
        auto [cells, rows] = format::decode_update_sidecar(bytes);
        return SidecarOp::update(std::move(cells), std::move(rows));
    }
    return SidecarOp::remove(format::decode_delete_sidecar(bytes));
}

bool write_delete_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                          std::span<const std::uint32_t> rows, std::span<const GuardLeg> legs) {
    // Nothing to delete counts as success, even without a live tail. `false` is kept for the case
    // where there are rows but no tail to attach them to.
    if (rows.empty()) return true;
    const std::vector<std::uint32_t> sorted = sorted_unique(rows);
    const std::optional<std::uint64_t> unique = sidecar_unique(ctx, table_dir, id);
    if (!unique) return false;
    const fs::path dir = tail_dir_of(table_dir);
    if (!legs.empty()) {
        // The guard carries the same unique number as the sidecar and is written first. In the
        // other order, a crash between the two would leave a published sidecar without its guard.
        write_statement_guard(ctx, dir, id, *unique, legs);
        ctx.files().crash_point("tail.sidecar.after_guard");
    }
    const Bytes bytes = format::encode_delete_sidecar(sorted);
    publish(ctx, dir, file_base(id, *unique), "del", bytes);
    replicate_sidecar(ctx, table_dir, id, false, *unique, bytes);
    return true;
}

bool write_update_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                          std::span<const std::uint32_t> rows, std::vector<UpdateCell> cells) {
    if (rows.empty() || cells.empty()) return true;
    // Recovery refuses a sidecar with such text, and with it the whole table: nothing is written.
    for (const UpdateCell& c : cells) codec::require_utf8_value(c.column, c.value);
    const std::vector<std::uint32_t> sorted = sorted_unique(rows);
    // Sorting brings cells for one column together, and stability keeps their given order, so the
    // loop below retains the first of them. Cells for columns 3, 1, 3 with values a, b, c become 1
    // = b and 3 = a.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const UpdateCell& a, const UpdateCell& b) { return a.column < b.column; });
    const std::optional<std::uint64_t> unique = sidecar_unique(ctx, table_dir, id);
    if (!unique) return false;
    std::vector<SidecarCell> kept;
    for (UpdateCell& c : cells) {
        if (!kept.empty() && kept.back().column == c.column) continue;
        if (c.column > 0xFFFFFFFFull) storage_error("update sidecar column index overflows u32");
        kept.push_back(SidecarCell{static_cast<std::uint32_t>(c.column), std::move(c.value)});
    }
    const Bytes bytes = format::encode_update_sidecar(kept, sorted);
    publish(ctx, tail_dir_of(table_dir), file_base(id, *unique), "upd", bytes);
    replicate_sidecar(ctx, table_dir, id, true, *unique, bytes);
    return true;
}

// Works through the ops one at a time, since a delete renumbers the rows behind it. With rows 0 to
// 4, deleting row 1 and then updating row 1 changes what was row 2 at the start.
RecordBatch apply_sidecars(RecordBatch batch, std::span<const SidecarOp> ops) {
    for (const SidecarOp& op : ops) {
        const std::size_t rows = batch.num_rows();
        if (op.kind == SidecarOp::Kind::Delete) {
            std::vector<std::uint8_t> gone(rows, 0);
            bool any = false;
            for (std::uint32_t r : op.rows) {
                // A delete passes over rows beyond the batch, whereas an update below throws for
                // them. If no row is newly marked, the batch is kept without a rebuild.
                if (r < rows) {
                    any = any || gone[r] == 0;
                    gone[r] = 1;
                }
            }
            if (!any) continue;
            std::vector<std::uint32_t> survivors;
            survivors.reserve(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                if (gone[r] == 0) survivors.push_back(static_cast<std::uint32_t>(r));
            }
            auto columns = ColumnArray::take_all(batch.columns(), survivors);
            batch = RecordBatch::try_new(batch.schema_ptr(), std::move(columns));
            continue;
        }
        std::vector<std::uint8_t> marks(rows, 0);
        for (std::uint32_t r : op.rows) {
            if (r >= rows) storage_error("durable tail update sidecar references a row outside the tail");
            marks[r] = 1;
        }
        // All row numbers have been checked by now. The cells are spliced into cloned columns, and
        // the batch is replaced only after every cell has passed its column and type checks.
        std::vector<ColumnArray> columns = ColumnArray::clone_vec(batch.columns());
        for (const SidecarCell& cell : op.cells) {
            if (cell.column >= columns.size()) {
                storage_error(fmt::format("durable tail update sidecar references column {} outside the tail", cell.column));
            }
            ColumnArray& column = columns[cell.column];
            if (column.data_type() != cell.value.data_type()) {
                storage_error("durable tail update sidecar value type does not match the tail column");
            }
            // The marks are shared by all cells of the op: one update sets the same rows in each
            // column it names.
            column = dml_update::splice_updated_values(column, cell.value, marks, rows);
        }
        batch = RecordBatch::try_new(batch.schema_ptr(), std::move(columns));
    }
    return batch;
}

void replicate_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id, bool is_update,
                       std::uint64_t unique, std::span<const std::uint8_t> bytes) {
    std::shared_ptr<segment::ReplicationLog> hook = ctx.replication().log();
    if (!hook) return;
    const fs::path table = table_dir.filename();
    // The names come from the last two parts of the path: `data/main/orders` gives database `main`
    // and table `orders`. A path ending in a separator has an empty last part and is skipped
    // without an error.
    const fs::path database = table_dir.parent_path().filename();
    if (table.empty() || database.empty()) return;
    // The event gets its own copy of the bytes, so it does not depend on the caller's buffer.
    hook->submit_sidecar(SidecarReplicationEvent{segment::path_text::of(database), segment::path_text::of(table), id,
                                                 static_cast<std::uint8_t>(is_update ? 1 : 0), unique,
                                                 Bytes(bytes.begin(), bytes.end())});
}

}  // namespace sidecar

namespace dml_update {

// Builds a new column by walking runs of equal marks: marked runs repeat `value`, the others are
// gathered from `column` in one call each. Marks 0, 1, 1, 0 give the runs [0, 1), [1, 3) and [3,
// 4). `marks` must hold at least `row_count` entries, and `value` must have the column's type,
// which `apply_sidecars` checks beforehand.
ColumnArray splice_updated_values(const ColumnArray& column, const ScalarValue& value,
                                  std::span<const std::uint8_t> marks, std::size_t row_count) {
    ColumnArray out = ColumnArray::with_capacity(column.data_type(), row_count);
    std::vector<std::uint32_t> positions;
    std::size_t i = 0;
    while (i < row_count) {
        const bool marked = marks[i] != 0;
        std::size_t end = i + 1;
        while (end < row_count && (marks[end] != 0) == marked) ++end;
        if (marked) {
            for (std::size_t k = i; k < end; ++k) out.push_scalar(value);
        } else {
            // `positions` is reused between runs and refilled with the absolute row numbers of the
            // current one, for example 3, 4, 5 for the run [3, 6).
            positions.resize(end - i);
            std::iota(positions.begin(), positions.end(), static_cast<std::uint32_t>(i));
            column.gather_into(out, positions);
        }
        i = end;
    }
    return out;
}

}  // namespace dml_update
}  // namespace korvel::storage::durable_tail
