// SUBSCRIBE, UNSUBSCRIBE, RELIABLE_SUBSCRIBE, RELIABLE_ACK and RELIABLE_UNSUBSCRIBE, and the release of the
// connection's subscriptions at its end.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "net/frame_push_sink.h"
#include "net/handler.h"
#include "net/pubsub_session/delivery_session.h"
#include "net/reliable_delivery.h"
#include "protocol/message_type.h"
#include "protocol/reliable_payload.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/change_events/change_hub.h"
#include "sql/execution/change_events/topic.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/durable_tail/names.h"
#include "storage/pubsub/reliable_pubsub.h"

namespace korvel::net {

namespace log = common::log;
namespace message_type = protocol::codec::message_type;
namespace reliable_payload = protocol::reliable_payload;
namespace channel = common::bounded_channel;
namespace change_events = sql::execution::change_events;
using storage::catalog::auth::AuthManager;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;
using storage::pubsub::ReliablePush;
using storage::pubsub::SessionId;

namespace {

constexpr std::string_view kSubscribeUnavailable = "subscriptions are not available on this connection";

std::vector<Frame> subscribe_refused(std::string_view text) { return one_reply(error_frame(text)); }

// None when `user` holds Subscribe on the object; else the refusal naming the topic as the client sent it.
std::optional<Frame> check_subscribe_permission(const AuthManager& auth, std::string_view user, std::string_view topic,
                                                ObjectType object_type, std::string_view object_name) {
    // The checked object and the topic can differ: `orders` sent while in database `sales` is
    // checked as `sales.orders`, yet the refusal says `orders`.
    if (auth.check_privilege(user, PermissionType::Subscribe, object_type, object_name)) return std::nullopt;
    log::warn(kHandlerTarget, "subscribe rejected: missing SUBSCRIBE permission",
              {{"username", user}, {"topic", topic}});
    return error_frame(fmt::format("access denied for user '{}' to SUBSCRIBE on '{}'", user, topic));
}

// The reliable hub keys a session's subscriptions by the id's bytes; LOGIN made the text, so a text that does
// not parse is a broken session.
SessionId subscribe_session_owner(const Session& s) {
    // The UUID text parser of the memtable ids reads every UUID text form.
    std::optional<SessionId> id = storage::durable_tail::parse_memtable_id(s.session_id);
    if (!id) throw InternalFault(fmt::format("session id '{}' is not a UUID", s.session_id));
    return *id;
}

}  // namespace

// Keeps a copy of the executor on the heap. Until this has run the pointer is null, and
// reliable_subscribe refuses because it has nowhere to start its tasks.
void RequestHandler::set_executor(const asio::any_io_executor& executor) {
    executor_ = std::make_shared<asio::any_io_executor>(executor);
}

// Resolves the topic to a table, a database or the whole server, checks that it exists and that
// the user may subscribe to it, then registers it with the hub. The OK reply carries the
// subscription id that unsubscribe expects back. A refusal on the way registers nothing.
std::vector<Frame> RequestHandler::subscribe(std::span<const std::uint8_t> payload) {
    std::string topic;
    try {
        // Decoded before the login check, so a malformed payload gets its own error even without a
        // session.
        topic = std::string(protocol::codec::read_string(payload).value);
    } catch (const DbError&) {
        return subscribe_refused("invalid subscribe message");
    }
    if (!session_) return subscribe_refused("not logged in");
    Session& s = *session_;
    s.last_activity = std::chrono::steady_clock::now();
    // Must come before the hub part: the sink made there dereferences the push sender.
    if (!push_sender_) return subscribe_refused(kSubscribeUnavailable);

    change_events::TopicPattern pattern;
    try {
        pattern = change_events::parse_topic(topic);
    } catch (const DbError& e) {
        // A Protocol error means the topic itself is bad and becomes a reply; other kinds go on to
        // the caller.
        if (e.kind() != ErrorKind::Protocol) throw;
        // Most refusals already name the trimmed topic in this form; the reply names it as sent, once.
        std::string_view reason = e.message();
        // A message such as "invalid subscription topic 'a.b': bad name" is cut to "bad name", the
        // 3 being the length of the separator. Without the cut the reply would carry the lead
        // twice.
        if (reason.starts_with("invalid subscription topic '")) {
            // The reasons hold no "': " of their own, so the last one ends the parser's lead.
            if (const std::size_t at = reason.rfind("': "); at != std::string_view::npos) reason.remove_prefix(at + 3);
        }
        return subscribe_refused(fmt::format("invalid subscription topic '{}': {}", topic, reason));
    }
    const std::vector<std::string>& tokens = pattern.tokens;
    // A lone star is refused rather than taken as a table name: a whole database is written
    // `database.*` and the whole server `>`.
    if (tokens.size() == 1 && tokens[0] == "*") {
        return subscribe_refused(fmt::format(
            "invalid subscription topic '{}': expected 'table', 'database.table', 'database.*' or '>'", topic));
    }
    // Decided on the trimmed tokens, so " > " is the whole server as the hub will read it.
    const bool qualified = tokens.size() == 2;
    // Just a lone `>` means the whole server; in `sales.>` it is the second token and stands for
    // the tables of one database. tokens[0] is read unchecked, so the parser must yield at least
    // one token.
    const bool everything = !qualified && tokens[0] == ">";
    // These starting values are the ones for `>`: the privilege is then needed globally.
    ObjectType object_type = ObjectType::Global;
    std::string object_name = "*";
    if (!everything) {
        // A bare table name is looked up in the session's current database: `orders` in `sales`
        // gives `sales` and `orders`. For one token, back() is that same token.
        const std::string& db = qualified ? tokens[0] : s.database;
        const std::string& table = tokens.back();
        if (!engine_->database_exists(db)) return subscribe_refused(fmt::format("database '{}' does not exist", db));
        const bool wildcard = table == "*" || table == ">";
        // A wildcard names no single table, so for it the database's existence is enough.
        if (!wildcard && !engine_->table_meta(db, table)) {
            return subscribe_refused(fmt::format("table '{}.{}' does not exist", db, table));
        }
        // `sales.*` needs the privilege on database `sales`, while `sales.orders` needs it on that
        // one table.
        object_type = wildcard ? ObjectType::Database : ObjectType::Table;
        object_name = wildcard ? db : fmt::format("{}.{}", db, table);
    }
    if (std::optional<Frame> refused =
            check_subscribe_permission(*engine_->auth(), s.user, topic, object_type, object_name)) {
        return one_reply(std::move(*refused));
    }

    const change_events::ChangeHubPtr& hub = engine_->pubsub();
    if (!hub) return subscribe_refused("pubsub is disabled");
    // Made at the first subscription and reused by later ones, so the connection has one handle
    // and release_subscriptions can drop everything under it with a single call. It stays in place
    // even if the subscribe below is refused.
    if (!subscriber_) subscriber_ = hub->new_subscriber_id(std::make_shared<FramePushSink>(*push_sender_));
    // The hub is given no session, so a bare name gets the current database in front here:
    // `orders` becomes `sales.orders`. A later change of the session's database does not move the
    // subscription.
    const std::string registered = qualified || everything ? topic : fmt::format("{}.{}", s.database, topic);
    std::uint64_t sub_id = 0;
    try {
        sub_id = hub->subscribe(subscriber_, registered);
    } catch (const DbError& e) {
        if (e.kind() != ErrorKind::Protocol) throw;
        return subscribe_refused(e.message());
    }
    log::info(kHandlerTarget, "subscription registered",
              {{"username", s.user}, {"topic", registered}, {"sub_id", sub_id}, {"conn_id", subscriber_->conn_id()}});
    return one_reply(ok_count_frame(sub_id));
}

std::vector<Frame> RequestHandler::unsubscribe(std::span<const std::uint8_t> payload) {
    // The id takes eight bytes, little-endian, and the load below relies on them being there.
    // Bytes after them are ignored.
    if (payload.size() < 8) return subscribe_refused("invalid unsubscribe message");
    if (!session_) return subscribe_refused("not logged in");
    Session& s = *session_;
    s.last_activity = std::chrono::steady_clock::now();
    const std::uint64_t sub_id = protocol::wire::load_le(payload.data(), 8);
    const change_events::ChangeHubPtr& hub = engine_->pubsub();
    // No subscriber yet, a disabled hub and an id the hub does not remove for this subscriber all
    // end in the same "not found" reply.
    if (subscriber_ && hub && hub->unsubscribe(subscriber_, sub_id)) {
        log::info(kHandlerTarget, "subscription removed", {{"username", s.user}, {"sub_id", sub_id}});
        return one_reply(ok_count_frame(0));
    }
    return subscribe_refused(fmt::format("subscription {} not found", sub_id));
}

// Checks the request, starts the task that forwards deliveries to the client, registers with the
// reliable hub, then starts the session that feeds that task. The order matters: the channel has
// its reader before anyone holds a sender, and what fails after the grant is undone.
std::vector<Frame> RequestHandler::reliable_subscribe(std::span<const std::uint8_t> payload) {
    if (!session_) return subscribe_refused("not logged in");
    Session& s = *session_;
    s.last_activity = std::chrono::steady_clock::now();

    storage::pubsub::ReliableSubscribeRequest request;
    try {
        request = reliable_payload::decode_reliable_subscribe(payload);
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    // Copied because the request is moved into the hub below, while the undo step and the log line
    // still need both names.
    const std::string db = request.db;
    const std::string table = request.table;
    // Unlike subscribe, an empty database is not filled in from the session; the client must name
    // it.
    if (db.empty() || table.empty() || table.find_first_of("*>") != std::string::npos) {
        return subscribe_refused("reliable subscriptions require an exact 'database.table' topic");
    }
    const storage::pubsub::ReliablePubSubPtr& reliable = engine_->reliable_pubsub();
    // A missing hub and an inactive one get the same answer.
    if (!reliable || !reliable->active()) return subscribe_refused("pubsub is disabled on this server");
    const auto meta = engine_->table_meta(db, table);
    if (!meta) return subscribe_refused(fmt::format("table '{}.{}' does not exist", db, table));
    if (request.filter_column) {
        const std::string& column = *request.filter_column;
        const bool found = std::any_of(meta->columns.begin(), meta->columns.end(),
                                       [&](const types::ColumnDef& c) { return c.name == column; });
        if (!found) {
            return subscribe_refused(fmt::format("filter column '{}' does not exist on '{}.{}'", column, db, table));
        }
    }
    const std::string qualified = fmt::format("{}.{}", db, table);
    if (std::optional<Frame> refused =
            check_subscribe_permission(*engine_->auth(), s.user, qualified, ObjectType::Table, qualified)) {
        return one_reply(std::move(*refused));
    }
    // The delivery task and session run on the runtime: without it nothing would drain the subscription.
    if (!push_sender_ || !executor_) return subscribe_refused(kSubscribeUnavailable);

    // Worked out before the channel and its task exist, so a throw here leaves nothing to clean
    // up.
    const SessionId owner = subscribe_session_owner(s);
    // A configured capacity of 0 is raised to 1.
    auto [deliveries_tx, deliveries_rx] = channel::make<ReliablePush>(
        std::max<std::uint64_t>(config_->pubsub.notification_channel_capacity, 1));
    spawn_forward_reliable_deliveries(*executor_, std::move(deliveries_rx), *push_sender_);
    // One sender goes to the hub with the request; the local one is kept for the delivery session
    // started below.
    request.notifier = deliveries_tx;
    request.owner = owner;
    storage::pubsub::SubscribeGrant grant;
    try {
        grant = reliable->subscribe(std::move(request));
    } catch (const DbError& e) {
        // Dropping the last sender ends the delivery task.
        return one_reply(error_frame_for(e));
    }

    // Registered from here: a failure below must not leave a subscription nobody delivers or lists.
    bool registered = false;
    ScopeExit undo([&] {
        if (registered) return;
        // Erasing an id that is not there does nothing, so this also holds when the insert itself
        // threw.
        s.reliable_sub_ids.erase(grant.id);
        // This runs in a destructor, possibly while another exception unwinds, so one escaping
        // from here would end the process.
        try {
            (void)reliable->unsubscribe(db, table, grant.id, owner);
        } catch (...) {
            // Still owned by the session: its release at disconnect removes it.
        }
    });
    // reliable_ack and reliable_unsubscribe accept just the ids in this set.
    s.reliable_sub_ids.insert(grant.id);
    // Encoded before the session is started, so a failure here is undone while no session is
    // running yet.
    Frame reply(message_type::RELIABLE_SUBSCRIBED,
                reliable_payload::encode_reliable_subscribed(reliable_payload::ReliableSubscribed{
                    .sub_id = grant.id, .stream_epoch = grant.epoch_ms, .granted_from = grant.start,
                    .floor = grant.floor}));
    // Takes the last local sender. The batch limit is raised to at least 1, as the capacity was.
    pubsub_session::spawn(*executor_, grant.table_log, grant.subscription, grant.poll_interval,
                          std::max<std::uint64_t>(config_->pubsub.max_batches_per_frame, 1),
                          std::move(deliveries_tx));
    // From here the undo step does nothing: a throw from the log line or the reply list no longer
    // takes the subscription back.
    registered = true;
    log::info(kHandlerTarget, "reliable subscription registered",
              {{"username", s.user}, {"db", db}, {"table", table}, {"sub_id", grant.id},
               {"granted_from", grant.start}});
    return one_reply(std::move(reply));
}

std::vector<Frame> RequestHandler::reliable_ack(std::span<const std::uint8_t> payload) {
    if (!session_) return subscribe_refused("not logged in");
    Session& s = *session_;
    s.last_activity = std::chrono::steady_clock::now();

    reliable_payload::ReliableAckRequest ack;
    try {
        ack = reliable_payload::decode_reliable_ack(payload);
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    const storage::pubsub::ReliablePubSubPtr& reliable = engine_->reliable_pubsub();
    // Ids of other sessions get the hub's own text, so a client learns nothing of them.
    if (!s.reliable_sub_ids.contains(ack.sub_id) || !reliable) {
        return one_reply(error_frame_for(DbError::protocol(
            fmt::format("unknown subscription id {} for {}.{}", ack.sub_id, ack.database, ack.table))));
    }
    try {
        // The set above vouches for the id alone. The database and table are as the client sent
        // them, so they go to the hub along with the owner, and its refusal becomes the reply.
        reliable->ack(ack.database, ack.table, ack.sub_id, ack.sequence, subscribe_session_owner(s));
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    return one_reply(ok_count_frame(0));
}

std::vector<Frame> RequestHandler::reliable_unsubscribe(std::span<const std::uint8_t> payload) {
    if (!session_) return subscribe_refused("not logged in");
    Session& s = *session_;
    s.last_activity = std::chrono::steady_clock::now();

    reliable_payload::ReliableUnsubscribeRequest request;
    try {
        request = reliable_payload::decode_reliable_unsubscribe(payload);
    } catch (const DbError& e) {
        return one_reply(error_frame_for(e));
    }
    const storage::pubsub::ReliablePubSubPtr& reliable = engine_->reliable_pubsub();
    // The session's own set is asked first, so an id from another session never reaches the hub.
    // The id leaves the set after the hub has confirmed the removal; otherwise it stays and can be
    // tried again.
    if (s.reliable_sub_ids.contains(request.sub_id) && reliable &&
        reliable->unsubscribe(request.database, request.table, request.sub_id, subscribe_session_owner(s))) {
        s.reliable_sub_ids.erase(request.sub_id);
        log::info(kHandlerTarget, "reliable subscription removed",
                  {{"username", s.user}, {"db", request.database}, {"table", request.table},
                   {"sub_id", request.sub_id}});
        return one_reply(ok_count_frame(0));
    }
    return subscribe_refused(fmt::format("subscription {} not found", request.sub_id));
}

// Drops the hub's subscriber first, then the session's reliable subscriptions. A repeated call
// finds no subscriber and skips the first half. The flag changes only what is logged, not what is
// released.
void RequestHandler::release_subscriptions(bool on_drop) noexcept {
    // Each half runs even when the other failed: a failure is logged and the clean-up goes on.
    auto failed = [](const char* what) noexcept {
        // Logging can throw too, and inside a noexcept function that would end the process, so it
        // is swallowed.
        try {
            log::warn(kHandlerTarget, "failed to release pubsub subscriptions", {{"error", std::string_view(what)}});
        } catch (...) {
        }
    };
    try {
        if (subscriber_) {
            // Emptied before the hub is called, so a throw there does not leave a handle to be
            // released twice. The local handle keeps the connection id readable for the log line.
            const change_events::SubscriberHandlePtr handle = std::exchange(subscriber_, nullptr);
            if (const change_events::ChangeHubPtr& hub = engine_->pubsub()) hub->remove_connection(handle);
            if (on_drop) {
                log::debug(kHandlerTarget, "pubsub subscriptions released on handler drop",
                           {{"conn_id", handle->conn_id()}});
            }
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unexpected failure");
    }
    // reliable_subscribe needs a session, so without one there is nothing more to release.
    if (!session_) return;
    try {
        Session& s = *session_;
        std::size_t removed = 0;
        if (const storage::pubsub::ReliablePubSubPtr& reliable = engine_->reliable_pubsub()) {
            // Released by owner, not by the ids in the set: this also reaches a subscription whose
            // undo in reliable_subscribe failed after its id had left the set.
            removed = reliable->release_session(subscribe_session_owner(s));
        }
        s.reliable_sub_ids.clear();
        if (removed > 0) {
            log::debug(kHandlerTarget,
                       on_drop ? "reliable pubsub subscriptions released on handler drop"
                               : "reliable pubsub subscriptions released on disconnect",
                       {{"session_id", s.session_id}, {"removed", removed}});
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unexpected failure");
    }
}

}  // namespace korvel::net
