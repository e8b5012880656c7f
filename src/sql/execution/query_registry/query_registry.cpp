#include "sql/execution/query_registry/query_registry.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "common/hash_seed.h"
#include "common/password_mask.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::query_registry {

namespace utf8 = functions::utf8;

namespace {

// The first raw prefix masked for a listing; a text that needs more is masked in growing prefixes.
constexpr std::size_t kRegistryFirstMaskedBytes = 4096;

// The normalised text, read only until it holds more than the cap (`overflowed` then), and then cut.
std::string registry_normalise(std::string_view sql, bool& overflowed) {
    std::string out;
    out.reserve(std::min(sql.size(), kMaxInfoBytes + 4));
    overflowed = false;
    bool space_pending = false;
    std::size_t i = 0;
    while (i < sql.size()) {
        if (const std::size_t ws = utf8::white_space_at(sql, i)) {
            space_pending = !out.empty();
            i += ws;
            continue;
        }
        if (space_pending) {
            out += ' ';
            space_pending = false;
        }
        const std::size_t end = utf8::next_char(sql, i);
        out.append(sql.substr(i, end - i));
        i = end;
        // One byte beyond the cap tells whether the byte at the cap starts a character; nothing later can
        // change the bytes kept.
        if (out.size() > kMaxInfoBytes) {
            overflowed = true;
            break;
        }
    }
    if (out.size() > kMaxInfoBytes) out.resize(utf8::floor_boundary(out, kMaxInfoBytes));
    return out;
}

// The listed text of `sql`, its passwords masked. Masking a prefix cut at a character boundary masks an
// open literal to the end, so the listing of a prefix that already overflows the cap is that of the whole
// text: a long statement is neither copied nor scanned beyond what its listing needs.
std::string registry_listed_text(std::string_view sql) {
    std::size_t take = utf8::ceil_boundary(sql, std::min(sql.size(), kRegistryFirstMaskedBytes));
    for (;;) {
        const std::string masked = common::mask_password_literals(sql.substr(0, take));
        bool overflowed = false;
        std::string out = registry_normalise(masked, overflowed);
        // The mask reads only ASCII spaces between words; a statement spelled with other white space is
        // masked again once that has become plain spaces. '***' stays '***'.
        if (overflowed || take == sql.size()) return common::mask_password_literals(out);
        take = utf8::ceil_boundary(sql, std::min(sql.size(), take * 4));
    }
}

std::uint8_t registry_phase_of(std::uint8_t state) {
    if (state == CancelToken::kNotCancellable) return CancelToken::kNotCancellable;
    if (state == CancelToken::kRunning) return CancelToken::kRunning;
    return CancelToken::kNew;
}

}  // namespace

std::string normalise_statement_text(std::string_view sql) {
    bool overflowed = false;
    return registry_normalise(sql, overflowed);
}

// ---- registration

QueryRegistration::QueryRegistration(QueryRegistration&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {
    other.id_ = 0;
}

QueryRegistration& QueryRegistration::operator=(QueryRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        registry_ = std::move(other.registry_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void QueryRegistration::reset() noexcept {
    if (!registry_) return;
    registry_->deregister(id_);
    registry_.reset();
    id_ = 0;
}

// ---- registry

std::size_t QueryRegistry::IdHash::operator()(std::uint64_t id) const noexcept {
    return static_cast<std::size_t>(common::seeded_int_hash(id));
}

std::shared_ptr<QueryRegistry> QueryRegistry::create() {
    return std::shared_ptr<QueryRegistry>(new QueryRegistry());
}

std::shared_ptr<const ListedRequest> QueryRegistry::listing(std::string session_id, std::string user,
                                                            std::string database, std::string_view sql) {
    return std::make_shared<const ListedRequest>(ListedRequest{
        .session_id = std::move(session_id),
        .user = std::move(user),
        .database = std::move(database),
        .info = registry_listed_text(sql),
    });
}

QueryRegistration QueryRegistry::register_query(const std::shared_ptr<QueryRegistry>& registry,
                                                std::shared_ptr<CancelToken> token, std::string session_id,
                                                std::string user, std::string database,
                                                std::string_view sql) {
    if (!registry || !token) throw InternalFault("a query registration needs a registry and a token");
    return register_query(registry, std::move(token),
                          listing(std::move(session_id), std::move(user), std::move(database), sql));
}

QueryRegistration QueryRegistry::register_query(const std::shared_ptr<QueryRegistry>& registry,
                                                std::shared_ptr<CancelToken> token,
                                                std::shared_ptr<const ListedRequest> listed) {
    if (!registry || !token || !listed) throw InternalFault("a query registration needs a registry, a token and a listing");
    const std::uint64_t id = token->query_id();
    RunningQuery entry{.listed = std::move(listed), .started = Clock::now(), .token = std::move(token)};
    std::optional<RunningQuery> replaced;  // released after the lock
    {
        Shard& shard = registry->shard_of(id);
        const std::lock_guard write(shard.lock);
        auto [it, inserted] = shard.entries.try_emplace(id, std::move(entry));
        if (!inserted) replaced = std::exchange(it->second, std::move(entry));
    }
    return QueryRegistration(registry, id);
}

void QueryRegistry::deregister(std::uint64_t id) noexcept {
    Shard& shard = shard_of(id);
    decltype(shard.entries)::node_type removed;  // released after the lock
    std::unique_lock write(shard.lock);
    removed = shard.entries.extract(id);
    write.unlock();
}

bool QueryRegistry::kill(std::uint64_t id, std::string reason) const {
    const Shard& shard = shard_of(id);
    const std::lock_guard read(shard.lock);
    const auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return false;
    it->second.token->cancel(std::move(reason));
    return true;
}

std::vector<RunningQuerySnapshot> QueryRegistry::list() const {
    const Clock::time_point now = Clock::now();
    std::vector<RunningQuerySnapshot> out;
    for (const Shard& shard : shards_) {
        const std::lock_guard read(shard.lock);
        for (const auto& [id, q] : shard.entries) {
            const CancelToken& token = *q.token;
            const ListedRequest& listed = *q.listed;
            const std::uint8_t phase = registry_phase_of(token.state());
            const std::optional<Clock::time_point> deadline = token.deadline();
            const bool cancelled =
                phase != CancelToken::kNotCancellable &&
                (token.cancelled_flag()->load(std::memory_order_acquire) || (deadline && now >= *deadline));
            out.push_back(RunningQuerySnapshot{
                .session_id = listed.session_id,
                .user = listed.user,
                .database = listed.database,
                .info = listed.info,
                .id = token.query_id(),
                .elapsed_secs = static_cast<std::uint64_t>(std::max<Clock::rep>(
                    0, std::chrono::duration_cast<std::chrono::seconds>(now - q.started).count())),
                .cancelled = cancelled,
                .phase = phase,
            });
        }
    }
    std::stable_sort(
        out.begin(), out.end(),
        [](const RunningQuerySnapshot& a, const RunningQuerySnapshot& b) { return a.id > b.id; });
    return out;
}

}  // namespace korvel::sql::execution::query_registry
