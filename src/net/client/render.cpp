/*
 * Turns result sets and timings into text and writes it to a file descriptor through
 * BufferedWriter. For each batch render_prepare picks one cell writer per column; render_result
 * then builds every row in one reused string and hands it to the writer. BufferedWriter keeps the
 * first failure for good, so a false from `write` or `flush` means that error() holds the reason,
 * which the printing functions return. Durations become text in format_duration, for the closing
 * timing line.
 */
#include "net/client/render.h"

#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "base/float_plain.h"
#include "platform/fd_write.h"
#include "types/column_views.h"

namespace korvel::net::client {
namespace {

using types::DataType;

// Bytes, elements of a vector: "[a, b]".
template <class T, class Append>
void render_append_list(std::string& line, std::span<const T> items, Append append) {
    line.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) line.append(", ");
        append(items[i]);
    }
    line.push_back(']');
}

template <class I>
void render_append_int(std::string& line, I v) {
    // A 64-bit integer takes at most 20 characters with its sign, so 24 suffice and the result
    // needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    line.append(buf, res.ptr);
}

// By digits rather than by dividing by 10^scale, so a scale past 18 (which no 64-bit power of ten reaches) still
// prints the stored integer with the point `scale` digits from its end.
void render_append_decimal(std::string& line, std::int64_t v, std::int32_t scale) {
    if (scale <= 0) {
        render_append_int(line, v);
        return;
    }
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
    // signed form.
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[24];
    const std::size_t len = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, magnitude).ptr - buf);
    const std::size_t s = static_cast<std::size_t>(scale);
    if (v < 0) line.push_back('-');
    if (len > s) {
        // With scale 2, -12345 has five digits: the sign, then "123", the point and "45".
        line.append(buf, len - s);
        line.push_back('.');
        line.append(buf + (len - s), s);
    } else {
        line.append("0.");
        // With scale 2, 5 is padded by one zero to "0.05"; 12 has as many digits as the scale and
        // needs none, "0.12".
        line.append(s - len, '0');
        line.append(buf, len);
    }
}

// One column of a batch as the renderer prints it: its plain form and the writer of its type, chosen once per
// batch instead of once per cell. No `write` means the batch lacks the column: every cell is "NULL".
using RenderCell = void (*)(std::string& line, const types::ColumnArray& plain, std::size_t row, std::int32_t scale);
// `column` points at data kept by the batch's own column, so a RenderColumn must not outlive that
// batch.
struct RenderColumn {
    RenderCell write = nullptr;
    const types::ColumnArray* column = nullptr;
    std::int32_t scale = 0;
};

template <class A>
void render_cell(std::string& line, const types::ColumnArray& column, std::size_t row, std::int32_t scale) {
    const A& a = column.stored<A>();
    if (a.nulls.is_set(row)) {
        line.append("NULL");
        return;
    }
    if constexpr (std::is_same_v<A, types::VarCharArray>) {
        line.append(a.data.string_at(row));
    } else if constexpr (std::is_same_v<A, types::BlobArray>) {
        render_append_list(line, a.data.bytes_at(row), [&](std::uint8_t b) { render_append_int(line, b); });
    } else if constexpr (std::is_same_v<A, types::VectorArray>) {
        render_append_list(line, a.row(row), [&](float f) { base::append_vector_element(line, f); });
    } else {
        const auto v = a.values[row];
        if constexpr (A::kType == DataType::Bool) {
            line.append(v != 0 ? "true" : "false");
        } else if constexpr (A::kType == DataType::Float32) {
            base::append_f32_text(line, v);
        } else if constexpr (A::kType == DataType::Float64) {
            base::append_f64_text(line, v);
        } else if constexpr (A::kType == DataType::Decimal) {
            render_append_decimal(line, v, scale);
        } else {
            // Types without a branch of their own, such as Date and Timestamp, print as their
            // stored integer.
            render_append_int(line, v);
        }
    }
}

// Views (dictionary, run-length, gathered) are printed from their plain form, which the column keeps once made.
RenderColumn render_prepare(const types::ColumnArray& column, std::int32_t scale) {
    const types::ColumnArray& plain = column.materialized();
    const RenderCell write = visit_column(
        []<class A>(const A&) -> RenderCell {
            if constexpr (requires { A::kType; }) {
                return &render_cell<A>;
            } else {
                // materialized() has already replaced the views, which are told apart here by
                // having no kType.
                common::unreachable("cell of a column view");
            }
        },
        plain);
    return RenderColumn{write, &plain, scale};
}

}  // namespace

BufferedWriter::BufferedWriter(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kCapacity)) {}

// The result of this flush is lost, so code that must know about a failure has to call `flush`
// itself first.
BufferedWriter::~BufferedWriter() { (void)flush(); }

bool BufferedWriter::put(std::string_view bytes) {
    if (auto failure = platform::write_fd_all(fd_, bytes)) {
        error_ = std::move(failure);
        return false;
    }
    return true;
}

// Reached when the bytes do not fit or after a failure. With 8000 bytes buffered, a 300-byte piece
// does not fit in the remaining 192: the 8000 go out first, which keeps the order, and the 300
// start the empty buffer.
bool BufferedWriter::write_slow(std::string_view bytes) {
    if (error_) return false;
    if (!flush()) return false;
    // Pieces as large as the buffer go straight through.
    if (bytes.size() >= kCapacity) return put(bytes);
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return true;
}

bool BufferedWriter::flush() {
    if (error_) return false;
    const std::size_t n = used_;
    // Reset before the write, so the same bytes are not handed over a second time if it fails.
    used_ = 0;
    return n == 0 || put(std::string_view(buffer_.get(), n));
}

std::optional<common::SystemError> render_result(BufferedWriter& out, std::span<const types::ColumnDef> columns,
                                                 std::span<const types::RecordBatch> batches) {
    std::string line;
    line.reserve(24 * columns.size() + 1);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) line.push_back('\t');
        line.append(columns[i].name);
    }
    line.push_back('\n');
    if (!out.write(line)) return out.error();
    std::vector<RenderColumn> prepared;
    for (const types::RecordBatch& batch : batches) {
        const std::vector<types::ColumnArray>& cols = batch.columns();
        // The first column gives the row count of the batch; a batch without columns prints no
        // rows.
        const std::size_t rows = cols.empty() ? 0 : cols.front().len();
        // Drops the pointers into the previous batch while keeping the vector's memory.
        prepared.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            prepared.push_back(i < cols.size() ? render_prepare(cols[i], columns[i].scale) : RenderColumn{});
        }
        for (std::size_t row = 0; row < rows; ++row) {
            line.clear();
            for (std::size_t i = 0; i < prepared.size(); ++i) {
                if (i != 0) line.push_back('\t');
                const RenderColumn& c = prepared[i];
                if (c.write == nullptr) {
                    line.append("NULL");
                } else {
                    c.write(line, *c.column, row, c.scale);
                }
            }
            line.push_back('\n');
            if (!out.write(line)) return out.error();
        }
    }
    // Without this, a failure on the last buffered bytes would surface only in the destructor,
    // which discards it.
    if (!out.flush()) return out.error();
    return std::nullopt;
}

void format_cell(std::string& line, const types::ColumnArray& column, std::size_t row, std::int32_t scale) {
    // render_prepare always sets a writer, so no null check is needed. The type is dispatched on
    // each call, which render_result avoids by preparing whole columns.
    const RenderColumn c = render_prepare(column, scale);
    c.write(line, *c.column, row, c.scale);
}

std::string format_duration(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
    struct Unit {
        std::uint64_t size;
        int digits;
        std::string_view name;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
    for (const Unit& u : kUnits) {
        // Only the last unit accepts a duration smaller than itself, which lets 0 end as "0ns".
        if (ns < u.size && u.size != 1) continue;
        std::string out = fmt::format("{}", ns / u.size);
        if (const std::uint64_t rest = ns % u.size; rest != 0) {
            // Padding keeps the remainder's leading zeros: 1001 ns is 1 µs with rest 1, padded to
            // "001", giving "1.001µs". The trimming loop ends because a non-zero rest has a
            // non-zero digit.
            std::string frac = fmt::format("{:0{}}", rest, u.digits);
            while (frac.back() == '0') frac.pop_back();
            out.push_back('.');
            out.append(frac);
        }
        out.append(u.name);
        return out;
    }
    common::unreachable("duration without a unit");
}

std::optional<common::SystemError> print_timing_summary(BufferedWriter& out, std::chrono::nanoseconds total,
                                                        std::optional<std::chrono::nanoseconds> server,
                                                        const std::optional<ClientTimings>& client,
                                                        std::chrono::nanoseconds output,
                                                        std::optional<std::uint64_t> rows) {
    const std::string suffix = rows ? fmt::format(", rows: {}", *rows) : std::string();
    const std::string server_text = server ? format_duration(*server) : std::string("n/a");
    // Of the client's timings just `recv` is shown; `send` and `decode` do not appear in the line.
    const std::string client_text = client ? format_duration(client->recv) : std::string("n/a");
    const std::string line = fmt::format("(total: {}, server: {}, client_recv: {}, output: {}{})\n",
                                         format_duration(total), server_text, client_text, format_duration(output),
                                         suffix);
    if (!out.write(line) || !out.flush()) return out.error();
    return std::nullopt;
}

}  // namespace korvel::net::client
