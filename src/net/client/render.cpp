#include "net/client/render.h"

#include <cerrno>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "common/json/float_plain.h"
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
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    line.append(buf, res.ptr);
}

// Digit strings work for every scale, so a scale beyond what 64 bits can divide by still reads right.
void render_append_decimal(std::string& line, std::int64_t v, std::int32_t scale) {
    if (scale <= 0) {
        render_append_int(line, v);
        return;
    }
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::string digits;
    render_append_int(digits, magnitude);
    const std::size_t s = static_cast<std::size_t>(scale);
    if (digits.size() < s + 1) digits.insert(0, s + 1 - digits.size(), '0');
    if (v < 0) line.push_back('-');
    line.append(digits, 0, digits.size() - s);
    line.push_back('.');
    line.append(digits, digits.size() - s, s);
}

}  // namespace

BufferedWriter::BufferedWriter(std::FILE* out, std::size_t capacity) : out_(out), capacity_(capacity) {
    buffer_.reserve(capacity_);
    flockfile(out_);
}

BufferedWriter::~BufferedWriter() {
    if (!error_) drain();
    funlockfile(out_);
}

bool BufferedWriter::fail() {
    const int code = errno != 0 ? errno : EIO;
    error_ = common::SystemError{code, DbError::io_errno(code).message()};
    return false;
}

bool BufferedWriter::drain() {
    if (buffer_.empty()) return true;
    errno = 0;
    const std::size_t n = std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    const bool ok = n == buffer_.size();
    buffer_.clear();
    return ok || fail();
}

bool BufferedWriter::write(std::string_view bytes) {
    if (error_) return false;
    if (buffer_.size() + bytes.size() > capacity_ && !drain()) return false;
    if (bytes.size() >= capacity_) {
        errno = 0;
        return std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size() || fail();
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
}

bool BufferedWriter::flush() {
    if (error_ || !drain()) return false;
    errno = 0;
    return std::fflush(out_) == 0 || fail();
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
    for (const types::RecordBatch& batch : batches) {
        const std::vector<types::ColumnArray>& cols = batch.columns();
        const std::size_t rows = cols.empty() ? 0 : cols.front().len();
        for (std::size_t row = 0; row < rows; ++row) {
            line.clear();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (i != 0) line.push_back('\t');
                if (i < cols.size()) {
                    format_cell(line, cols[i], row, columns[i].scale);
                } else {
                    line.append("NULL");
                }
            }
            line.push_back('\n');
            if (!out.write(line)) return out.error();
        }
    }
    if (!out.flush()) return out.error();
    return std::nullopt;
}

void format_cell(std::string& line, const types::ColumnArray& column, std::size_t row, std::int32_t scale) {
    const types::ColumnArray& plain = column.materialized();
    if (plain.null_bitmap().is_set(row)) {
        line.append("NULL");
        return;
    }
    visit_column(
        [&]<class A>(const A& a) {
            if constexpr (std::is_same_v<A, types::VarCharArray>) {
                line.append(a.data.string_at(row));
            } else if constexpr (std::is_same_v<A, types::BlobArray>) {
                render_append_list(line, a.data.bytes_at(row), [&](std::uint8_t b) { render_append_int(line, b); });
            } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                render_append_list(line, a.row(row),
                                   [&](float f) { common::json::append_vector_element(line, f); });
            } else if constexpr (requires { A::kType; typename A::Elem; }) {
                const auto v = a.values[row];
                if constexpr (A::kType == DataType::Bool) {
                    line.append(v != 0 ? "true" : "false");
                } else if constexpr (A::kType == DataType::Float32) {
                    common::json::append_f32_text(line, v);
                } else if constexpr (A::kType == DataType::Float64) {
                    common::json::append_f64_text(line, v);
                } else if constexpr (A::kType == DataType::Decimal) {
                    render_append_decimal(line, v, scale);
                } else {
                    render_append_int(line, v);
                }
            } else {
                // `materialized` leaves no view behind.
                common::unreachable("cell of a column view");
            }
        },
        plain);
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
        if (ns < u.size && u.size != 1) continue;
        std::string out = fmt::format("{}", ns / u.size);
        if (const std::uint64_t rest = ns % u.size; rest != 0) {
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

std::optional<common::SystemError> print_timing_summary(std::FILE* out, std::chrono::nanoseconds total, std::optional<std::chrono::nanoseconds> server,
                          const std::optional<ClientTimings>& client, std::chrono::nanoseconds output,
                          std::optional<std::uint64_t> rows) {
    const std::string suffix = rows ? fmt::format(", rows: {}", *rows) : std::string();
    const std::string server_text = server ? format_duration(*server) : std::string("n/a");
    const std::string client_text = client ? format_duration(client->recv) : std::string("n/a");
    const std::string line = fmt::format("(total: {}, server: {}, client_recv: {}, output: {}{})\n",
                                         format_duration(total), server_text, client_text, format_duration(output),
                                         suffix);
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), out) == line.size()) return std::nullopt;
    const int code = errno != 0 ? errno : EIO;
    return common::SystemError{code, DbError::io_errno(code).message()};
}

}  // namespace korvel::net::client
