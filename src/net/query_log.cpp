#include "net/query_log.h"

#include <utility>

namespace korvel::net::query_log {

// Stand-in bodies until the writer lands.
void init_query_log(const fs::path&, std::uint64_t, const platform::FileLayer&) {}
bool is_running() { return false; }
std::uint64_t size_limit_bytes(std::uint64_t max_size_mb) { return max_size_mb << 20; }
fs::path rotated_path(const fs::path& path) { return fs::path(path.native() + ".1"); }
void rotate_query_log(const platform::FileLayer&, const fs::path&) {}
QueryLogFile open_query_log_file(const platform::FileLayer& files, const fs::path& path, std::uint64_t) {
    return QueryLogFile{files, path, 0, {}};
}
void query_log_writer(QueryLogFile, LineReceiver) {}
bool offer_line(LineSender& sender, std::string line) {
    return sender.try_send(std::move(line)) == common::bounded_channel::SendResult::Sent;
}
bool is_read_statement_text(std::string_view) { return false; }
bool is_eligible(std::string_view) { return false; }
void record(std::string_view, std::string_view, std::string_view, std::string_view, std::chrono::nanoseconds) {}
std::string escape_field(std::string_view text) { return std::string(text); }
std::string format_time(std::chrono::system_clock::time_point) { return {}; }
std::uint64_t elapsed_ms(std::chrono::nanoseconds) { return 0; }
std::string format_line(std::chrono::system_clock::time_point, std::string_view, std::string_view, std::string_view,
                        std::string_view, std::chrono::nanoseconds) {
    return {};
}

}  // namespace korvel::net::query_log
