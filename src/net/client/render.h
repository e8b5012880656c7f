#pragma once
// The client's text output: result sets as tab-separated lines (a header of column names, then one line per
// row), the text of each cell by its column's type, the duration notation and the timing line that closes
// every statement's output. Writers are used by one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/client/outcome.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::net::client {

// The client's one buffer in front of standard output (or another descriptor): 8192 bytes, written out with
// write(2) whenever it fills and on `flush`. The first failed write is kept and ends all writing; what is
// buffered at destruction is written out unless writing already failed. Not copyable; one thread.
class BufferedWriter {
  public:
    static constexpr std::size_t kCapacity = 8192;

    explicit BufferedWriter(int fd);
    ~BufferedWriter();
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    bool write(std::string_view bytes) {
        if (bytes.size() <= kCapacity - used_ && !error_) {
            std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
            return true;
        }
        return write_slow(bytes);
    }
    // Writes the buffer out.
    bool flush();
    const std::optional<common::SystemError>& error() const { return error_; }

  private:
    bool write_slow(std::string_view bytes);
    bool put(std::string_view bytes);

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::optional<common::SystemError> error_;
};

// Writes the header and every row of every batch, then flushes; the first I/O error ends it and is returned.
std::optional<common::SystemError> render_result(BufferedWriter& out, std::span<const types::ColumnDef> columns,
                                                 std::span<const types::RecordBatch> batches);

// Appends the text of row `row` of `column`; `scale` places the point of a DECIMAL.
void format_cell(std::string& line, const types::ColumnArray& column, std::size_t row, std::int32_t scale);

// 0ns, 999ns, 1.001µs, 1.5ms, 2s, 2.000123s: the largest unit the duration reaches, then the remainder's
// digits without trailing zeros. A negative duration is written as 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// "(total: {}, server: {}, client_recv: {}, output: {}{})\n", "n/a" for an absent figure, ", rows: {}" when
// a row count is given; written and flushed. The writer's first failure, if writing failed.
std::optional<common::SystemError> print_timing_summary(BufferedWriter& out, std::chrono::nanoseconds total,
                                                        std::optional<std::chrono::nanoseconds> server,
                                                        const std::optional<ClientTimings>& client,
                                                        std::chrono::nanoseconds output,
                                                        std::optional<std::uint64_t> rows);

}  // namespace korvel::net::client
