#pragma once
// `QueryRegistry`: the engine-wide list of the requests running now, which SHOW PROCESSLIST lists and KILL
// QUERY cancels through. It owns no request: an entry holds the request's shared cancellation token and a few
// descriptive texts, and lives from `register_query` until its `QueryRegistration` is dropped. Shared by
// reference counting between the engine and every registration; any thread.
//
//   auto registry = QueryRegistry::create();
//   QueryRegistration r = QueryRegistry::register_query(registry, token, s.session_id, s.user, s.database, sql);
//   registry->kill(id, "query 7 was killed by user 'root'");   // true while `r` lives
//   std::vector<RunningQuerySnapshot> rows = registry->list();    // newest first

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/query_cancel.h"

namespace korvel::sql::execution::query_registry {

using common::query_cancel::CancelToken;
using Clock = std::chrono::steady_clock;

// The longest statement text an entry keeps, in bytes.
inline constexpr std::size_t kMaxInfoBytes = 512;

// What a request is listed as, apart from its token and its start. Immutable, so that a request asked
// again and again (a kept constant SELECT) is listed under the same one without building it anew.
struct ListedRequest {
    std::string session_id;
    std::string user;
    std::string database;
    std::string info;  // normalised, at most `kMaxInfoBytes`
};

// One registered request; never changed once registered (what changes lives in the token).
struct RunningQuery {
    std::shared_ptr<const ListedRequest> listed;
    Clock::time_point started;
    std::shared_ptr<CancelToken> token;
};

// One row of `QueryRegistry::list`.
struct RunningQuerySnapshot {
    std::string session_id;
    std::string user;
    std::string database;
    std::string info;
    std::uint64_t id = 0;
    std::uint64_t elapsed_secs = 0;
    bool cancelled = false;   // never while the token is past its commit point
    std::uint8_t phase = 0;   // 0 planning, 1 executing, 2 committing
};

// The text as listed: split at Unicode white space, the non-empty pieces joined by one space, then cut to at
// most `kMaxInfoBytes` at a character boundary. Only as much of `sql` is read as the result needs.
std::string normalise_statement_text(std::string_view sql);

class QueryRegistry;

// Keeps one entry registered; dropping it (on any thread) removes the entry. Move-only.
class QueryRegistration {
  public:
    QueryRegistration() = default;
    QueryRegistration(QueryRegistration&& other) noexcept;
    QueryRegistration& operator=(QueryRegistration&& other) noexcept;
    QueryRegistration(const QueryRegistration&) = delete;
    QueryRegistration& operator=(const QueryRegistration&) = delete;
    ~QueryRegistration() { reset(); }

    std::uint64_t id() const { return id_; }
    // Removes the entry now; nothing for an empty registration.
    void reset() noexcept;

  private:
    friend class QueryRegistry;
    QueryRegistration(std::shared_ptr<QueryRegistry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}

    std::shared_ptr<QueryRegistry> registry_;
    std::uint64_t id_ = 0;
};

class QueryRegistry {
  public:
    // An empty registry.
    static std::shared_ptr<QueryRegistry> create();
    QueryRegistry(const QueryRegistry&) = delete;
    QueryRegistry& operator=(const QueryRegistry&) = delete;

    // Registers the request of `token` under its query id, replacing an entry of the same id. Passwords of
    // user statements are masked before the text is normalised. `registry` and `token` must not be null.
    static QueryRegistration register_query(const std::shared_ptr<QueryRegistry>& registry,
                                            std::shared_ptr<CancelToken> token, std::string session_id,
                                            std::string user, std::string database, std::string_view sql);
    // The same under a listing made before: see `listing`. `listed` must not be null.
    static QueryRegistration register_query(const std::shared_ptr<QueryRegistry>& registry,
                                            std::shared_ptr<CancelToken> token,
                                            std::shared_ptr<const ListedRequest> listed);
    // What `register_query` lists a request of `sql` as: its passwords masked, then its text normalised.
    static std::shared_ptr<const ListedRequest> listing(std::string session_id, std::string user,
                                                        std::string database, std::string_view sql);

    // Cancels the running request `id` with `reason` (a first reason already given stays); false when no
    // request of that id is registered.
    bool kill(std::uint64_t id, std::string reason) const;
    // Every registered request, highest id first.
    std::vector<RunningQuerySnapshot> list() const;

  private:
    QueryRegistry() = default;
    friend class QueryRegistration;
    void deregister(std::uint64_t id) noexcept;

    // Keyed by the process's random hash key, so that ids cannot be chosen to collide.
    struct IdHash {
        std::size_t operator()(std::uint64_t id) const noexcept;
    };

    // Every request registers and deregisters, and a group commit wakes dozens of them at once: one lock
    // for all of them made a convoy. Ids are sequential, so their low bits spread them over the shards.
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::uint64_t, RunningQuery, IdHash> entries;  // under `lock`
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard_of(std::uint64_t id) { return shards_[id % kShards]; }
    const Shard& shard_of(std::uint64_t id) const { return shards_[id % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace korvel::sql::execution::query_registry
