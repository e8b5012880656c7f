// A standby's requests to its primary: REPL_HELLO starts its push thread, REPL_SEGMENT_FETCH copies a
// segment file in chunks, REPL_ACK reports what it applied.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "net/handler.h"
#include "net/repl_push.h"
#include "net/repl_snapshot.h"
#include "platform/fs.h"
#include "protocol/message_type.h"
#include "protocol/replication.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/catalog/identifier.h"
#include "storage/replication/replication.h"
#include "storage/segment/meta.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::net {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
namespace repl = storage::replication;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;

namespace {

constexpr std::uint64_t kReplMaxChunk = 4ull << 20;
constexpr std::string_view kReplUnsafePath = "REPL_SEGMENT_FETCH: unsafe path";
constexpr int kCopyAttempts = 3;
constexpr std::chrono::milliseconds kCopyRetryPause{20};

std::vector<Frame> repl_not_primary() { return one_reply(error_frame("server is not a replication primary")); }

std::vector<Frame> repl_denied(std::string_view user) {
    return one_reply(error_frame(fmt::format("access denied for user '{}' to REPLICATION", user)));
}

bool repl_may_replicate(Engine& engine, std::string_view user) {
    return engine.auth()->check_privilege(user, PermissionType::Replication, ObjectType::Global, "*");
}

// One plain component of a path below the data directory: no separator, no way up or to the directory
// itself, nothing a terminal or a log line would take for a command.
bool repl_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Whether a standby may report `applied`: no further than the log has numbered, plus what a seq file can
// lag behind that numbering (a primary restarted on a stale file re-stamps its ring after such a position).
// Anything beyond would renumber the log past positions no standby could ever reach.
bool repl_position_known(const repl::ReplicationLog& log, std::uint64_t applied) {
    const std::uint64_t last = log.next_seq() - 1;
    const std::uint64_t bound = last > std::numeric_limits<std::uint64_t>::max() - repl::ReplicationLog::kPersistInterval
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : last + repl::ReplicationLog::kPersistInterval;
    return applied <= bound;
}

}  // namespace

std::vector<Frame> RequestHandler::repl_hello(std::span<const std::uint8_t> payload) {
    if (!session_) return one_reply(error_frame("REPL_HELLO requires LOGIN first"));
    const std::shared_ptr<repl::ReplicationLog> repl_log = engine_->replication_log();
    if (!repl_log) return repl_not_primary();
    const std::optional<protocol::replication::ReplHello> hello =
        protocol::replication::decode_repl_hello(payload);
    if (!hello) return one_reply(error_frame("REPL_HELLO payload truncated"));
    const std::uint64_t from_seq = hello->from_seq;
    const std::string session_user = session_->user;
    if (hello->user != session_user) {
        return one_reply(error_frame(fmt::format("REPL_HELLO user '{}' does not match the logged-in user '{}'",
                                                 hello->user, session_user)));
    }

    // The same back-off as LOGIN: a second password check must not be a way around it.
    auto invalid = [&] {
        return one_reply(error_frame(fmt::format("REPL_HELLO credentials for user '{}' are invalid", session_user)));
    };
    const LoginThrottle::Admission admission = throttle_->admit(peer_address_, session_user);
    if (!admission.allowed) {
        if (admission.first_refusal) {
            log::warn(kHandlerTarget, "login throttled", {{"peer", peer_address_}, {"username", session_user}});
        }
        return invalid();
    }
    bool valid = false;
    try {
        valid = engine_->auth()->authenticate(hello->user, hello->password);
    } catch (const DbError&) {
        return invalid();
    }
    if (!valid) {
        throttle_->record_failure(peer_address_, session_user);
        return invalid();
    }
    throttle_->record_success(peer_address_, session_user);
    if (!repl_may_replicate(*engine_, session_user)) return repl_denied(session_user);
    if (!repl_position_known(*repl_log, from_seq)) {
        return one_reply(error_frame(fmt::format("REPL_HELLO sequence {} is beyond the primary's replication "
                                                 "sequence {}",
                                                 from_seq, repl_log->next_seq() - 1)));
    }

    repl_log->record_standby_ack(from_seq);
    if (!push_sender_) return one_reply(error_frame("replication pushes are not available on this connection"));
    // A standby with nothing gets the whole state too: the ring of this run never holds what an earlier
    // run (one that numbered too little to write its seq file) made durable.
    std::string why = from_seq == 0 ? "the standby holds nothing yet" : "the primary restarted since the standby's position";
    if (from_seq > 0 && (repl_log->resumed_from() == 0 || from_seq > repl_log->resumed_from())) {
        // Registered before the backlog is taken: an event appended meanwhile is in one of them, or both.
        auto [live_tx, live_rx] = common::bounded_channel::make<repl::SequencedEvent>(repl::kStandbyQueueCapacity);
        const repl::StandbyRegistration registration = repl_log->register_standby(std::move(live_tx));
        std::vector<repl::SequencedEvent> backlog;
        try {
            backlog = repl_log->backlog_since(from_seq);
            spawn_replication_push(ReplicationPush{registration, std::move(live_rx), std::move(backlog),
                                                   *push_sender_, repl_log, from_seq});
            return one_reply(ok_count_frame(0));
        } catch (const DbError& e) {
            repl_log->unregister_standby(registration);
            if (e.kind() != ErrorKind::Storage) return one_reply(error_frame(e.display()));
            why = e.message();
        }
    }
    // The ring cannot serve it: the standby gets the whole state, then follows from there.
    log::warn(kHandlerTarget, "standby gets a snapshot of the primary", {{"from_seq", from_seq}, {"reason", why}});
    auto [live_tx, live_rx] = common::bounded_channel::make<repl::SequencedEvent>(repl::kStandbyQueueCapacity);
    try {
        ReplSnapshot snapshot = take_repl_snapshot(engine_, repl_log, std::move(live_tx));
        ReplicationPush push{snapshot.registration, std::move(live_rx), {}, *push_sender_, repl_log, snapshot.seq};
        push.snapshot = std::move(snapshot.events);
        spawn_replication_push(std::move(push));
    } catch (const DbError& e) {
        return one_reply(error_frame(e.display()));
    }
    return one_reply(ok_count_frame(0));
}

std::vector<Frame> RequestHandler::repl_segment_fetch(std::span<const std::uint8_t> payload) {
    if (!session_) return one_reply(error_frame("REPL_SEGMENT_FETCH requires LOGIN first"));
    const std::shared_ptr<repl::ReplicationLog> repl_log = engine_->replication_log();
    if (!repl_log) return repl_not_primary();
    if (!repl_may_replicate(*engine_, session_->user)) return repl_denied(session_->user);
    const std::optional<protocol::replication::SegmentFetch> fetch =
        protocol::replication::decode_segment_fetch(payload);
    if (!fetch) return one_reply(error_frame("REPL_SEGMENT_FETCH payload truncated"));
    const std::string_view db = fetch->database;
    const std::string_view table = fetch->table;
    const std::string_view file = fetch->file;
    const std::uint64_t offset = fetch->offset;
    const std::uint64_t max_len = std::max<std::uint32_t>(fetch->max_len, 1);
    // The data directory also holds the user store and the write-ahead log: only a table's own files.
    if (!repl_plain_component(db) || !repl_plain_component(table) || !repl_plain_component(file) ||
        !storage::catalog::is_valid_identifier(storage::catalog::IdentifierKind::Database, db)) {
        return one_reply(error_frame(kReplUnsafePath));
    }

    const bool held = segment_copy_ && segment_copy_->database == db && segment_copy_->table == table &&
                      segment_copy_->file == file;
    if (offset == 0 || !held) {
        segment_copy_.reset();
        platform::File f;
        try {
            // No link is followed below the data directory, a table's or database's directory included.
            f = engine_->files().open_beneath(engine_->data_dir(), std::filesystem::path(db) / table / file);
        } catch (const DbError& e) {
            if (e.os_code() == ELOOP) return one_reply(error_frame(kReplUnsafePath));
            // Compaction, TRUNCATE and DROP take files away once their events are in the log, so a file that
            // is not there (nor its table's or database's directory) is one the standby learns the fate of
            // from those events; answering an error instead would make it retry the fetch for good.
            if (e.os_code() == ENOENT || e.os_code() == ENOTDIR) {
                return one_reply(Frame(message_type::REPL_SEGMENT_GONE, std::vector<std::uint8_t>{}));
            }
            return one_reply(error_frame(fmt::format("segment fetch failed for {}.{}/{}: {}", db, table, file,
                                                     common::os_error_text(e))));
        }
        if (f.stat().kind != platform::FileKind::Regular) return one_reply(error_frame(kReplUnsafePath));
        const std::filesystem::path path = engine_->data_dir() / db / table / file;
        std::string last_error;
        for (int attempt = 0; attempt < kCopyAttempts && !segment_copy_; ++attempt) {
            try {
                std::vector<std::uint8_t> bytes = engine_->segment_manager()->copy_segment(path, f);
                storage::segment::reader::check_whole_segment(bytes, std::filesystem::path(file));
                segment_copy_ = SegmentCopy{std::string(db), std::string(table), std::string(file), std::move(bytes)};
            } catch (const DbError& e) {
                // A file caught while a seal or a compaction writes it: whole a moment later.
                last_error = e.message();
                if (attempt + 1 < kCopyAttempts) std::this_thread::sleep_for(kCopyRetryPause * (attempt + 1));
            }
        }
        if (!segment_copy_) {
            log::warn(kHandlerTarget, "segment copy for a standby was not whole",
                      {{"db", db}, {"table", table}, {"file", file}, {"error", last_error}});
            return one_reply(error_frame(
                fmt::format("segment fetch failed for {}.{}/{}: {}", db, table, file, last_error)));
        }
    }
    const std::vector<std::uint8_t>& bytes = segment_copy_->bytes;
    const std::uint64_t size = bytes.size();
    // Sized by what is there to read, not by what was asked.
    const std::uint64_t room = offset >= size ? 0 : std::min({max_len, kReplMaxChunk, size - offset});
    std::vector<std::uint8_t> reply;
    constexpr std::size_t kHeader = protocol::replication::kChunkHeaderBytes;
    reply.reserve(kHeader + room);
    protocol::replication::put_segment_chunk_header(reply, size, offset);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset, size));
    reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(room));
    // The last chunk ends the fetch: the copy is not kept past it.
    if (offset + room >= size) segment_copy_.reset();
    return one_reply(Frame(message_type::REPL_SEGMENT_CHUNK, std::move(reply)));
}

std::vector<Frame> RequestHandler::repl_ack(std::span<const std::uint8_t> payload) {
    const std::optional<std::uint64_t> acked = protocol::replication::decode_repl_ack(payload);
    if (!acked || !session_ || !repl_may_replicate(*engine_, session_->user)) return {};
    const std::uint64_t applied = *acked;
    if (const std::shared_ptr<repl::ReplicationLog>& repl_log = engine_->replication_log()) {
        if (!repl_position_known(*repl_log, applied)) {
            log::warn(kHandlerTarget, "standby replication ack beyond the primary's sequence ignored",
                      {{"applied_seq", applied}, {"last_seq", repl_log->next_seq() - 1}});
            return {};
        }
        repl_log->record_standby_ack(applied);
    }
    log::debug(kHandlerTarget, "standby replication ack", {{"applied_seq", applied}});
    return {};
}

}  // namespace korvel::net
