#pragma once
// The calling thread's few last look-ups of one kind, so a repeat needs neither its owner's lock nor a
// count on what it found. One rule decides whether an entry may be used: the owner (a cache, a registry)
// has an id no other owner ever has and a generation it raises whenever something it handed out may no
// longer hold; an entry is good only while both are what the owner reports now. Each use site names its
// own `Tag`, so sites never share slots. Thread-local state only: no locking, any thread.
//
//   using Memo = common::ThreadMemo<struct EpochTag, std::tuple<std::string, std::string>, const Cell*, 1>;
//   if (const Cell** c = Memo::find(id_, generation, std::tuple{db, table})) return **c;
//   Memo::put(id_, generation, std::tuple{db, table}, cell);

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace korvel::common {

// A fresh owner id, never 0 and never handed out twice in the process.
inline std::uint64_t next_memo_owner_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

template <class Tag, class Key, class Value, std::size_t Slots>
class ThreadMemo {
    static_assert(Slots > 0);

  public:
    // The value kept for `key` under `owner` at `generation`; null when there is none or it is stale.
    // `Probe` is anything `Key` compares equal to, so a look-up builds no key.
    template <class Probe>
    static Value* find(std::uint64_t owner, std::uint64_t generation, const Probe& key) {
        for (Entry& e : slots()) {
            if (e.owner == owner && e.generation == generation && e.key == key) return &e.value;
        }
        return nullptr;
    }

    // Keeps `value` for `key`: in the entry the key had under `owner`, else in the next slot in turn.
    template <class Probe>
    static Value& put(std::uint64_t owner, std::uint64_t generation, const Probe& key, Value value) {
        Entry* slot = nullptr;
        for (Entry& e : slots()) {
            if (e.owner == owner && e.key == key) {
                slot = &e;
                break;
            }
        }
        if (slot == nullptr) {
            std::size_t& next = next_slot();
            slot = &slots()[next++ % Slots];
            slot->key = Key(key);
        }
        slot->owner = owner;
        slot->generation = generation;
        slot->value = std::move(value);
        return slot->value;
    }

    // Lets go of every entry `owner` handed out at another generation, for values that pin memory or
    // files. Cheap when nothing changed since this thread's last call.
    static void drop_stale(std::uint64_t owner, std::uint64_t generation) {
        Seen& seen = last_seen();
        if (seen.owner == owner && seen.generation == generation) return;
        for (Entry& e : slots()) {
            if (e.owner == owner && e.generation != generation) e = Entry{};
        }
        seen = {owner, generation};
    }

  private:
    struct Entry {
        std::uint64_t owner = 0;  // 0: empty
        std::uint64_t generation = 0;
        Key key{};
        Value value{};
    };
    struct Seen {
        std::uint64_t owner = 0;
        std::uint64_t generation = 0;
    };

    static std::array<Entry, Slots>& slots() {
        thread_local std::array<Entry, Slots> s;
        return s;
    }
    static std::size_t& next_slot() {
        thread_local std::size_t n = 0;
        return n;
    }
    static Seen& last_seen() {
        thread_local Seen s;
        return s;
    }
};

}  // namespace korvel::common
