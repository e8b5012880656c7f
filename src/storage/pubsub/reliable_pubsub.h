#pragma once
// The reliable hub: the table commit logs of reliable subscriptions, the bounded commit channel that writers
// hand committed inserted rows to, the `pubsub-publisher` thread that numbers them into the logs, and the
// bookmark files of named subscriptions under `<data_dir>/pubsub`. One per engine, shared by reference
// counting; every method may be called from any thread.
//
//   auto hub = ReliablePubSub::open(settings, data_dir / "pubsub", ctx->files());
//   SubscribeGrant g = hub->subscribe(std::move(request));     // Protocol DbError on a refusal
//   hub->append_commit("shop", "orders", batch);                 // never blocks
//   hub->ack("shop", "orders", g.id, 42, session);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/bounded_channel.h"
#include "common/config/server_config.h"
#include "platform/fs.h"
#include "platform/rw_lock.h"
#include "storage/pubsub/reliable_push.h"
#include "storage/pubsub/table_log.h"

namespace korvel::storage::pubsub {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

// Built by the request handler from a reliable subscribe message.
struct ReliableSubscribeRequest {
    // Resume after `sequence` (the last one the client processed) instead of at the tip.
    bool from_sequence = false;
    std::uint64_t sequence = 0;
    std::string db;
    std::string table;
    std::optional<std::string> name;  // none for an empty name
    std::optional<std::string> filter_column;
    std::optional<FilterValues> filter_values;
    ReliableNotifier notifier;
    SessionId owner{};
};

struct SubscribeGrant {
    std::uint64_t id = 0;
    // Changes with every start of the server, when all sequences begin again at 1.
    std::uint64_t epoch_ms = 0;
    // Last sequence counted as delivered: delivery begins at start + 1.
    std::uint64_t start = 0;
    // Oldest sequence still retained for the table.
    std::uint64_t floor = 0;
    TableLogPtr table_log;
    SubscriptionPtr subscription;
    std::chrono::milliseconds poll_interval{50};
};

// Where a named subscription's bookmark goes, and when it was last written.
struct BookmarkTarget {
    std::string name;
    std::string db;
    std::string table;
    fs::path root;
    std::optional<WallClock::time_point> last_write;
    // Tells a subscription that left through a gap, which removes it from its log alone.
    SubscriptionPtr subscription;
};

// One item of the commit channel.
struct CommitRecord {
    std::shared_ptr<const std::string> db;
    std::shared_ptr<const std::string> table;
    BatchPtr batch;
};

// Keeps ASCII letters, digits and '-'; every other character (each byte of a non-ASCII one) becomes '_'.
std::string sanitize_path_component(std::string_view text);
// `<root>/<db>/<table>/<name>` with each component sanitised; none when a component is empty, which would
// take a level out of the path.
std::optional<fs::path> bookmark_directory(const fs::path& root, std::string_view db, std::string_view table,
                            std::string_view name);
// The one-line JSON object of a bookmark file.
std::string bookmark_json(std::string_view db, std::uint64_t last_acked, std::string_view name,
                          std::string_view table, WallClock::time_point now);
// `last_acked` of a bookmark file's text; none when it is not a JSON object with a non-negative integer there.
std::optional<std::uint64_t> parse_bookmark(std::string_view text);

class ReliablePubSub {
  public:
    // How the hub's commit records reach the logs: its own thread, or a test's calls of `publish_pending`.
    enum class Publisher : std::uint8_t { Thread, Manual };
    static constexpr std::string_view kPublisherThread = "pubsub-publisher";
    // The crash point between the bookmark's temporary and its rename.
    static constexpr std::string_view kBookmarkBeforeRename = "pubsub.bookmark_before_rename";
    // Acks of one subscription closer together than this write its bookmark once.
    static constexpr WallClock::duration kBookmarkInterval = std::chrono::milliseconds(500);

    // The active hub with its publisher thread; "spawn pubsub publisher thread" when it cannot start.
    static std::shared_ptr<ReliablePubSub> open(const common::config::PubSubSettings& settings, fs::path root,
                                                platform::FileLayer files, Publisher publisher = Publisher::Thread);
    // The inactive hub of a server without pub/sub: no root, no channel, no thread; refuses subscriptions.
    static std::shared_ptr<ReliablePubSub> disabled();

    ReliablePubSub(const ReliablePubSub&) = delete;
    ReliablePubSub& operator=(const ReliablePubSub&) = delete;
    ~ReliablePubSub();

    bool active() const { return active_; }
    // Milliseconds since the Unix epoch at open (at least 1); 0 for the disabled hub.
    std::uint64_t epoch_ms() const { return epoch_ms_; }
    const std::optional<fs::path>& root() const { return root_; }
    const common::config::PubSubSettings& settings() const { return settings_; }
    std::uint64_t live_count() const { return live_count_->load(); }

    // ---- subscriptions (Protocol DbError on every refusal)
    SubscribeGrant subscribe(ReliableSubscribeRequest request);
    // Only `session`'s own subscription is acknowledged; `now` drives the bookmark interval.
    void ack(std::string_view db, std::string_view table, std::uint64_t id, std::uint64_t seq,
             const SessionId& session, WallClock::time_point now = WallClock::now());
    // True when `session`'s subscription `id` of that table was removed.
    bool unsubscribe(std::string_view db, std::string_view table, std::uint64_t id, const SessionId& session);
    // Removes every subscription of `session`; returns how many. Also writes and forgets the bookmarks of
    // subscriptions that a gap removed.
    std::size_t release_session(const SessionId& session);

    // ---- writers
    // Whether any table log is live; false for the disabled hub.
    bool has_live_subscriptions() const;
    // Whether this table's commits are handed on: its log exists and is not idle.
    bool has_live_table_log(std::string_view db, std::string_view table) const;
    // Hands a committed inserted batch to the publisher without waiting; a table without a log is skipped, a
    // full channel loses the batch and gaps the table's subscriptions.
    void append_commit(std::string_view db, std::string_view table, BatchPtr batch);

    // ---- table logs
    TableLogPtr table_log(std::string_view db, std::string_view table) const;
    TableLogPtr table_log_or_create(std::string_view db, std::string_view table);
    static bool batch_ready(const TableLog& log, const ReliableSubscription& subscription) {
        return log.batch_ready(subscription);
    }

    // ---- bookmarks
    // Writes the bookmark of a named subscription; every failure is ignored.
    void save_bookmark(std::uint64_t id, std::uint64_t last_acked, WallClock::time_point now = WallClock::now());
    std::optional<std::uint64_t> read_bookmark(std::string_view db, std::string_view table,
                                               std::string_view name) const;

    // ---- the publisher's steps
    // Manual publisher: moves the waiting commit records (up to `limit`) into their logs; returns how many.
    std::size_t publish_pending(std::size_t limit = SIZE_MAX);
    // Retires the logs idle at `now`, as the publisher does after 200 ms without a commit record.
    void retire_idle_logs(Clock::time_point now);

  private:
    struct Key {
        std::string db;
        std::string table;
        auto operator<=>(const Key&) const = default;
    };
    struct KeyLess {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a < b; }
        bool operator()(const Key& a, const std::pair<std::string_view, std::string_view>& b) const;
        bool operator()(const std::pair<std::string_view, std::string_view>& a, const Key& b) const;
    };

    ReliablePubSub(common::config::PubSubSettings settings, std::optional<fs::path> root, platform::FileLayer files,
                   std::uint64_t epoch_ms, bool active);
    static void run_publisher(std::weak_ptr<ReliablePubSub> hub,
                              common::bounded_channel::Receiver<CommitRecord> receiver);
    void publish(CommitRecord record);
    // Writes the bookmark of the target; the bookmark mutex is held.
    void write_bookmark_locked(BookmarkTarget& target, std::uint64_t last_acked, WallClock::time_point now);
    // The bookmark written with `acked` and the target forgotten, after a removal.
    void finish_removed(const ReliableSubscription& removed);
    void forget_gapped_bookmarks();

    const common::config::PubSubSettings settings_;
    const std::optional<fs::path> root_;
    const platform::FileLayer files_;
    const std::uint64_t epoch_ms_;
    const bool active_;
    const LiveCount live_count_;
    std::atomic<std::uint64_t> next_subscription_id_{1};

    mutable platform::RwLock logs_lock_;
    std::map<Key, TableLogPtr, KeyLess> logs_;

    std::mutex sender_mu_;
    std::optional<common::bounded_channel::Sender<CommitRecord>> sender_;
    // Held by the hub itself only for the manual publisher.
    std::mutex manual_mu_;
    std::optional<common::bounded_channel::Receiver<CommitRecord>> manual_receiver_;

    std::mutex bookmarks_mu_;
    std::map<std::uint64_t, BookmarkTarget> bookmarks_;

    // Joined by the destructor, so that no thread of the hub outlives it (a fork right after a shutdown
    // must not find it half gone); detached only when the hub's last owner is that thread itself.
    std::thread publisher_;
};

using ReliablePubSubPtr = std::shared_ptr<ReliablePubSub>;

}  // namespace korvel::storage::pubsub
