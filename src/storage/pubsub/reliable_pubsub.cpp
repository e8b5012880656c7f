/*
 * Moves committed batches from writers to per-table logs and manages the subscriptions that read
 * them. Writers queue records on a bounded channel without waiting, and a publisher thread, or
 * manual calls to publish_pending, appends them to the logs. A commit is queued only if its table
 * already has a log, which subscribing creates. Named subscriptions also keep their acknowledged
 * position in a bookmark file, from which a later subscription of that name can resume. Separate
 * locks cover the log map, the sender, the manual receiver and the bookmarks; bookmark files are
 * written under the bookmark lock.
 */
#include "storage/pubsub/reliable_pubsub.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "platform/thread_name.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::pubsub {

namespace channel = common::bounded_channel;

namespace {

constexpr std::string_view kBookmarkFile = "bookmark.json";
constexpr std::string_view kBookmarkTemp = "bookmark.json.tmp";
// Lower bound for the configured capacity: a setting of 10 still gives a channel of 64 records.
constexpr std::size_t kMinCommitChannel = 64;
// How long the publisher waits for a record before it wakes to look for idle logs.
constexpr auto kPublisherWait = std::chrono::milliseconds(200);

std::uint64_t wall_millis(WallClock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A time before 1970 becomes 0 instead of wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

DbError disabled_error() { return DbError::protocol("pubsub is disabled on this server"); }

// Whether the names a bookmark file carries, where it carries them, are the ones asked for: sanitising
// folds different names into one directory, and another subscription's bookmark there is not this one's.
bool bookmark_names_match(std::string_view text, std::string_view db, std::string_view table,
                          std::string_view name) {
    try {
        common::json::Reader r(text);
        if (r.peek_ws() != '{') return false;
        r.eat();
        bool first = true;
        std::string_view key;
        while (r.next_key(first, key)) {
            const std::string_view* want = key == "db"      ? &db
                                           : key == "table" ? &table
                                           : key == "name"  ? &name
                                                            : nullptr;
            r.parse_colon();
            if (!want) {
                r.skip_value();
                continue;
            }
            if (r.peek_ws() != '"') return false;
            if (r.read_string() != *want) return false;
        }
        // A key that is absent does not count against the file. The text after the object is not
        // looked at here, because read_bookmark has already put the whole text through
        // parse_bookmark.
        return true;
    } catch (const common::json::Error&) {
        return false;
    }
}

}  // namespace

// Makes one directory name out of arbitrary text by keeping ASCII letters, digits and '-'. Dots
// and separators become '_', so ".." turns into "__" and cannot climb out of the root. The mapping
// is not reversible: "a.b" and "a_b" both give "a_b", which is why the bookmark file also stores
// the real names.
std::string sanitize_path_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            out.push_back(keep ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        // One '_' per character: a lead byte and its continuation bytes go together.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The scan stops at the first byte that is no continuation, so a cut-off sequence does not
        // swallow its neighbour: E2 82 followed by 'a' gives "_a". A stray continuation byte has
        // length 1 and becomes its own '_'.
        std::size_t j = i + 1;
        while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        out.push_back('_');
        i = j;
    }
    return out;
}

std::optional<fs::path> bookmark_directory(const fs::path& root, std::string_view db, std::string_view table,
                                           std::string_view name) {
    // An empty component would drop a directory level and let different subscriptions land in the
    // same place, so there is no directory at all then.
    if (db.empty() || table.empty() || name.empty()) return std::nullopt;
    return root / sanitize_path_component(db) / sanitize_path_component(table) / sanitize_path_component(name);
}

// Stores the names as given, not in their sanitised form, since bookmark_names_match compares them
// with the names asked for.
std::string bookmark_json(std::string_view db, std::uint64_t last_acked, std::string_view name,
                          std::string_view table, WallClock::time_point now) {
    std::string out;
    common::json::Writer w(out, common::json::Style::Compact);
    w.begin_object();
    w.key("db");
    w.string_value(db);
    w.key("last_acked");
    w.uint_value(last_acked);
    w.key("name");
    w.string_value(name);
    w.key("table");
    w.string_value(table);
    w.key("updated_at");
    w.uint_value(wall_millis(now));
    w.end_object();
    return out;
}

// Reads the acknowledged sequence and ignores other keys. If last_acked occurs more than once the
// last occurrence decides, even when it is unusable: 5 followed by a string gives no value. A
// missing key leaves `valid` false, and a reader error anywhere in the text also gives no value.
std::optional<std::uint64_t> parse_bookmark(std::string_view text) {
    if (!segment::path_text::is_valid_utf8(text)) return std::nullopt;
    try {
        common::json::Reader r(text);
        if (r.peek_ws() != '{') return std::nullopt;
        r.eat();
        std::optional<std::uint64_t> last_acked;
        bool valid = false;
        bool first = true;
        std::string_view key;
        while (r.next_key(first, key)) {
            const bool wanted = key == "last_acked";
            r.parse_colon();
            if (!wanted) {
                r.skip_value();
                continue;
            }
            const int c = r.peek_ws();
            if (c == '-' || (c >= '0' && c <= '9')) {
                const common::json::Number n = r.read_number("u64");
                valid = n.kind == common::json::Number::Kind::U64;
                last_acked = n.u;
            } else {
                r.skip_value();
                valid = false;
            }
        }
        r.end_map();
        r.end();
        if (!valid) return std::nullopt;
        return last_acked;
    } catch (const common::json::Error&) {
        return std::nullopt;
    }
}

// These two overloads compare a stored key with a pair of views, so a lookup needs no string
// copies. Both must keep the same order, database first and then table, or lookups in the map
// would miss entries.
bool ReliablePubSub::KeyLess::operator()(const Key& a, const std::pair<std::string_view, std::string_view>& b) const {
    return std::pair<std::string_view, std::string_view>(a.db, a.table) < b;
}
bool ReliablePubSub::KeyLess::operator()(const std::pair<std::string_view, std::string_view>& a, const Key& b) const {
    return a < std::pair<std::string_view, std::string_view>(b.db, b.table);
}

ReliablePubSub::ReliablePubSub(common::config::PubSubSettings settings, std::optional<fs::path> root,
                               platform::FileLayer files, std::uint64_t epoch_ms, bool active)
    : settings_(std::move(settings)),
      root_(std::move(root)),
      files_(std::move(files)),
      epoch_ms_(epoch_ms),
      active_(active),
      live_count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ReliablePubSub::~ReliablePubSub() {
    {
        // The closed channel ends the publisher's wait at once.
        std::lock_guard lock(sender_mu_);
        sender_.reset();
    }
    // A disabled or manually driven hub has no thread to wait for.
    if (!publisher_.joinable()) return;
    // The publisher holds a strong reference while it handles a record, so the last reference can
    // go away on its own thread. A thread cannot join itself; detached, it returns to its loop and
    // ends there, because the channel is closed or the weak pointer no longer locks.
    if (publisher_.get_id() == std::this_thread::get_id()) {
        publisher_.detach();
    } else {
        publisher_.join();
    }
}

std::shared_ptr<ReliablePubSub> ReliablePubSub::open(const common::config::PubSubSettings& settings, fs::path root,
                                                     platform::FileLayer files, Publisher publisher) {
    const std::size_t capacity = static_cast<std::size_t>(
        std::max<std::uint64_t>(settings.commit_ring_capacity, kMinCommitChannel));
    auto [tx, rx] = channel::make<CommitRecord>(capacity);
    // Raised to at least 1, so an active hub never carries the epoch 0 that a disabled one has.
    const std::uint64_t epoch = std::max<std::uint64_t>(wall_millis(WallClock::now()), 1);
    std::shared_ptr<ReliablePubSub> hub(new ReliablePubSub(settings, std::move(root), std::move(files), epoch, true));
    hub->sender_.emplace(std::move(tx));
    // No thread is started in this mode; records stay in the channel until publish_pending is
    // called.
    if (publisher == Publisher::Manual) {
        hub->manual_receiver_.emplace(std::move(rx));
        return hub;
    }
    try {
        // The thread gets a weak pointer, since a strong one would keep the hub alive and its
        // destructor, which ends the thread, would never run. The receiver belongs to the thread,
        // so it remains valid even after the hub is gone.
        hub->publisher_ = std::thread([weak = std::weak_ptr<ReliablePubSub>(hub), receiver = std::move(rx)]() mutable {
            run_publisher(std::move(weak), std::move(receiver));
        });
    } catch (const std::system_error& e) {
        throw DbError::internal(fmt::format("spawn pubsub publisher thread: {}", e.what()));
    }
    return hub;
}

// An inactive hub without root, channel or thread: subscribe and ack throw, append_commit does
// nothing, and the queries report false.
std::shared_ptr<ReliablePubSub> ReliablePubSub::disabled() {
    return std::shared_ptr<ReliablePubSub>(
        new ReliablePubSub(common::config::PubSubSettings{}, std::nullopt, platform::FileLayer{}, 0, false));
}

// ---- the publisher

void ReliablePubSub::run_publisher(std::weak_ptr<ReliablePubSub> weak, channel::Receiver<CommitRecord> receiver) {
    platform::set_current_thread_name(kPublisherThread);
    for (;;) {
        std::optional<CommitRecord> record;
        const channel::RecvStatus status = receiver.recv_for(record, kPublisherWait);
        if (status == channel::RecvStatus::Closed) return;
        // The strong reference lasts for one pass of the loop and is released before the next
        // wait, so waiting does not delay the hub's destruction.
        std::shared_ptr<ReliablePubSub> hub = weak.lock();
        if (!hub) return;
        if (status == channel::RecvStatus::Item) {
            hub->publish(std::move(*record));
        } else {
            // Reached when the wait ran out without a record, so a steady stream of commits
            // postpones the retiring of idle logs.
            hub->retire_idle_logs(Clock::now());
        }
    }
}

void ReliablePubSub::publish(CommitRecord record) {
    TableLogPtr log = table_log_or_create(*record.db, *record.table);
    log->append(std::move(record.batch));
}

std::size_t ReliablePubSub::publish_pending(std::size_t limit) {
    // Held for the whole drain, so that two callers cannot interleave and append records out of
    // channel order.
    std::lock_guard lock(manual_mu_);
    if (!manual_receiver_) return 0;
    std::size_t done = 0;
    // With five records waiting and a limit of 3, three are published and two stay queued. The
    // loop also ends once the channel has nothing to give.
    while (done < limit) {
        std::optional<CommitRecord> record;
        if (manual_receiver_->try_recv(record) != channel::RecvStatus::Item) break;
        publish(std::move(*record));
        ++done;
    }
    return done;
}

void ReliablePubSub::retire_idle_logs(Clock::time_point now) {
    // A shared lock is enough, because the map itself stays unchanged.
    std::shared_lock lock(logs_lock_);
    for (const auto& [key, log] : logs_) log->retire_if_idle(now);
}

// ---- table logs

TableLogPtr ReliablePubSub::table_log(std::string_view db, std::string_view table) const {
    std::shared_lock lock(logs_lock_);
    auto it = logs_.find(std::pair<std::string_view, std::string_view>(db, table));
    // The returned shared pointer keeps the log usable after the map lock is released.
    return it == logs_.end() ? nullptr : it->second;
}

TableLogPtr ReliablePubSub::table_log_or_create(std::string_view db, std::string_view table) {
    if (TableLogPtr found = table_log(db, table)) return found;
    std::unique_lock lock(logs_lock_);
    // Another thread may have created the log between the shared lookup and this lock. Without the
    // second lookup, emplace would keep the other log while this caller went on with one that is
    // not in the map and gets no batches.
    auto it = logs_.find(std::pair<std::string_view, std::string_view>(db, table));
    if (it != logs_.end()) return it->second;
    // The live counter is shared by all logs of the hub, which lets subscribe check one limit
    // across tables. It is reference-counted because a grant hands the log out, and the log may
    // outlive the hub.
    auto log = std::make_shared<TableLog>(std::string(db), std::string(table), live_count_,
                                          TableLog::Limits{settings_.log_max_batches, settings_.log_max_bytes_mb});
    logs_.emplace(Key{std::string(db), std::string(table)}, log);
    return log;
}

bool ReliablePubSub::has_live_subscriptions() const {
    if (!active_) return false;
    std::shared_lock lock(logs_lock_);
    return std::any_of(logs_.begin(), logs_.end(), [](const auto& entry) { return !entry.second->idle(); });
}

bool ReliablePubSub::has_live_table_log(std::string_view db, std::string_view table) const {
    if (!active_) return false;
    // A plain lookup, so asking about a table does not create a log for it.
    TableLogPtr log = table_log(db, table);
    return log && !log->idle();
}

void ReliablePubSub::append_commit(std::string_view db, std::string_view table, BatchPtr batch) {
    if (!active_) return;
    TableLogPtr log = table_log(db, table);
    // No log means no subscription has been asked for on this table, so the batch is dropped
    // before anything is copied.
    if (!log) return;
    // The names are copied because the record is published later, when the caller's views may no
    // longer be valid.
    CommitRecord record{std::make_shared<const std::string>(db), std::make_shared<const std::string>(table),
                        std::move(batch)};
    // Also taken by the destructor when it drops the sender, so the check and the send below see
    // the same sender.
    std::lock_guard lock(sender_mu_);
    if (!sender_) return;
    // The writer does not wait when the channel is full. The batch is lost to the log, which is
    // marked so that the gap is not passed over silently; subscribe applies such a pending reset
    // before it reads the log's range.
    if (sender_->try_send(std::move(record)) != channel::SendResult::Sent) log->mark_reset_pending();
}

// ---- subscriptions

SubscribeGrant ReliablePubSub::subscribe(ReliableSubscribeRequest request) {
    if (!active_) throw disabled_error();
    // A configured limit of 0 acts as 1.
    const std::uint64_t limit = std::max<std::uint64_t>(settings_.max_subscriptions, 1);
    if (live_count_->load() >= limit) {
        throw DbError::protocol(fmt::format("subscription limit reached ({})", settings_.max_subscriptions));
    }
    TableLogPtr log = table_log_or_create(request.db, request.table);
    // Clearing idleness and applying a pending reset come before floor and tip are read, so the
    // start is chosen from the range as it stands afterwards.
    log->clear_idle();
    log->apply_pending_reset();
    const std::uint64_t floor = log->floor();
    const std::uint64_t tip = log->tip();
    std::uint64_t start = tip;
    if (request.from_sequence) {
        // A start names the last sequence already seen, so floor - 1 is still acceptable: with
        // floor 5 and tip 9, a request for 4 starts at 4, 3 is refused and 20 is cut to 9. The
        // subtraction needs a floor of at least 1.
        if (request.sequence < floor - 1) {
            throw DbError::protocol(fmt::format("requested sequence {} is no longer retained; floor is {}",
                                                request.sequence, floor));
        }
        start = std::min(tip, request.sequence);
    }
    if (request.name && root_) {
        const std::optional<std::uint64_t> bookmark = read_bookmark(log->db(), log->table(), *request.name);
        // A bookmark can only move the start back, and only within what is retained. With floor 5,
        // tip 9 and no requested sequence, bookmark 6 starts at 6, while 3 and 12 are ignored and
        // the start stays 9.
        if (bookmark && *bookmark >= floor - 1 && *bookmark < start) start = *bookmark;
    }
    const std::uint64_t id = next_subscription_id_.fetch_add(1);
    auto subscription = std::make_shared<ReliableSubscription>(ReliableSubscription::Init{
        .db = log->db(),
        .table = log->table(),
        .filter_column = std::move(request.filter_column),
        .filter_values = std::move(request.filter_values),
        .name = std::move(request.name),
        .notifier = std::move(request.notifier),
        .id = id,
        .owner = request.owner,
        .start = start,
    });
    log->add_subscription(subscription);
    // The publisher may have retired the log between the first clear and the registration.
    log->clear_idle();
    // The request's name has been moved from by now, so the subscription's copy is used.
    if (subscription->name && root_) {
        std::lock_guard lock(bookmarks_mu_);
        // The target holds its own names and the subscription itself, so the final position can
        // still be written after the log has let the subscription go. The empty write time makes
        // the first ack write at once.
        bookmarks_.emplace(id, BookmarkTarget{*subscription->name, log->db(), log->table(), *root_, std::nullopt,
                                              subscription});
    }
    // At least 1 ms, so a setting of 0 does not ask the subscriber to poll without a pause.
    const auto poll = std::chrono::milliseconds(std::max<std::uint64_t>(settings_.poll_interval_ms, 1));
    return SubscribeGrant{id, epoch_ms_, start, floor, std::move(log), std::move(subscription), poll};
}

void ReliablePubSub::ack(std::string_view db, std::string_view table, std::uint64_t id, std::uint64_t seq,
                         const SessionId& session, WallClock::time_point now) {
    if (!active_) throw disabled_error();
    TableLogPtr log = table_log(db, table);
    if (!log) throw DbError::protocol(fmt::format("unknown table {}.{}", db, table));
    // The log checks the id, the session and the order of sequences first; a refused ack throws
    // before any bookmark is touched.
    const AckOutcome outcome = log->acknowledge(id, session, seq);
    switch (outcome.kind) {
        case AckOutcome::Kind::UnknownSubscription:
            throw DbError::protocol(fmt::format("unknown subscription id {} for {}.{}", id, log->db(), log->table()));
        case AckOutcome::Kind::BelowAcknowledged:
            throw DbError::protocol(
                fmt::format("subscription ack sequence {} is below acknowledged {}", seq, outcome.acked));
        case AckOutcome::Kind::Stored:
            break;
    }
    std::lock_guard lock(bookmarks_mu_);
    auto it = bookmarks_.find(id);
    // A subscription without a name, or a hub without a root, has no bookmark to write.
    if (it == bookmarks_.end()) return;
    // Limits file writes to one per interval for each subscription. A skipped ack is not lost: the
    // log has stored it, and finish_removed writes the latest acknowledged position when the
    // subscription ends.
    if (const std::optional<WallClock::time_point>& last = it->second.last_write) {
        // A write time ahead of now means the clock went back: wait for it rather than write on every ack.
        if (*last > now || now - *last < kBookmarkInterval) return;
    }
    write_bookmark_locked(it->second, seq, now);
}

bool ReliablePubSub::unsubscribe(std::string_view db, std::string_view table, std::uint64_t id,
                                 const SessionId& session) {
    if (!active_) return false;
    TableLogPtr log = table_log(db, table);
    // The lookup includes the session, so one session cannot end another's subscription by its id.
    if (!log || !log->find_subscription(id, session)) return false;
    SubscriptionPtr removed = log->remove_subscription(id);
    // Empty when another thread removed the subscription first; that caller then does the
    // finishing.
    if (!removed) return false;
    finish_removed(*removed);
    return true;
}

std::size_t ReliablePubSub::release_session(const SessionId& session) {
    if (!active_) return 0;
    std::vector<TableLogPtr> logs;
    {
        // The pointers are copied so that the map lock is not held while subscriptions are removed
        // and bookmark files written.
        std::shared_lock lock(logs_lock_);
        logs.reserve(logs_.size());
        for (const auto& [key, log] : logs_) logs.push_back(log);
    }
    std::size_t count = 0;
    for (const TableLogPtr& log : logs) {
        for (std::uint64_t id : log->subscription_ids_of(session)) {
            SubscriptionPtr removed = log->remove_subscription(id);
            if (!removed) continue;
            ++count;
            finish_removed(*removed);
        }
    }
    // Also covers subscriptions of any session that were marked removed without going through
    // finish_removed.
    forget_gapped_bookmarks();
    return count;
}

void ReliablePubSub::forget_gapped_bookmarks() {
    std::lock_guard lock(bookmarks_mu_);
    for (auto it = bookmarks_.begin(); it != bookmarks_.end();) {
        const ReliableSubscription& s = *it->second.subscription;
        if (!s.removed.load()) {
            ++it;
            continue;
        }
        // Writes the last acknowledged position before the target is erased, as nothing else would
        // save it afterwards.
        write_bookmark_locked(it->second, s.acked.load(), WallClock::now());
        it = bookmarks_.erase(it);
    }
}

void ReliablePubSub::finish_removed(const ReliableSubscription& removed) {
    std::lock_guard lock(bookmarks_mu_);
    auto it = bookmarks_.find(removed.id);
    // The entry may already be gone, since forget_gapped_bookmarks can reach a removed
    // subscription first. Whichever comes first writes and erases, under the same lock.
    if (it == bookmarks_.end()) return;
    if (removed.name) write_bookmark_locked(it->second, removed.acked.load(), WallClock::now());
    bookmarks_.erase(it);
}

// ---- bookmarks

void ReliablePubSub::save_bookmark(std::uint64_t id, std::uint64_t last_acked, WallClock::time_point now) {
    // Writes at once, without the interval that ack observes; an unknown id is ignored.
    std::lock_guard lock(bookmarks_mu_);
    auto it = bookmarks_.find(id);
    if (it == bookmarks_.end()) return;
    write_bookmark_locked(it->second, last_acked, now);
}

// The caller holds bookmarks_mu_. Subscriptions with the same names share one directory and one
// temporary file name, so unserialised writes could mix their contents.
void ReliablePubSub::write_bookmark_locked(BookmarkTarget& target, std::uint64_t last_acked,
                                           WallClock::time_point now) {
    const std::optional<fs::path> dir = bookmark_directory(target.root, target.db, target.table, target.name);
    if (!dir) return;
    try {
        files_.create_directories(*dir);
    } catch (const DbError&) {
        // Leaves last_write untouched, so the next ack tries again at once.
        return;
    }
    const std::string text = bookmark_json(target.db, last_acked, target.name, target.table, now);
    const fs::path temp = *dir / kBookmarkTemp;
    // A failed write keeps the previous bookmark: the rename happens only after a whole temporary.
    try {
        platform::File f = files_.open(temp, platform::OpenMode::Truncate);
        f.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // Lets go of the open file before the rename, which some platforms refuse while a file is
        // open.
        f = platform::File();
        files_.crash_point(kBookmarkBeforeRename);
        files_.rename(temp, *dir / kBookmarkFile);
    } catch (const DbError&) {
    }
    // Set even when the write above failed, so a failing disk is tried once per interval and not
    // on every ack.
    target.last_write = now;
}

std::optional<std::uint64_t> ReliablePubSub::read_bookmark(std::string_view db, std::string_view table,
                                                           std::string_view name) const {
    if (!root_) return std::nullopt;
    const std::optional<fs::path> dir = bookmark_directory(*root_, db, table, name);
    if (!dir) return std::nullopt;
    std::string text;
    try {
        text = files_.read_file_text(*dir / kBookmarkFile);
    } catch (const DbError&) {
        // A missing or unreadable file counts as no bookmark, and subscribe keeps the start it had
        // chosen.
        return std::nullopt;
    }
    const std::optional<std::uint64_t> last_acked = parse_bookmark(text);
    // A bookmark written for "a.b" lies in the same directory as one for "a_b"; comparing the
    // stored names keeps one from resuming at the other's position.
    if (!last_acked || !bookmark_names_match(text, db, table, name)) return std::nullopt;
    return last_acked;
}

}  // namespace korvel::storage::pubsub
