#pragma once
// A scripted stand-in for the primary's side of a replication connection, and hand-made wire payloads.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/standby/connection.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"

namespace korvel::net::standby::testing {

namespace mt = protocol::codec::message_type;

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 8);
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

// A REPL_EVENT carrying an `AuthJson` body (tag 7, the bytes as a length-prefixed block).
inline Frame auth_event_frame(std::uint64_t seq, std::string_view json) {
    std::vector<std::uint8_t> body{7, 0};
    put_u32(body, static_cast<std::uint32_t>(json.size()));
    body.insert(body.end(), json.begin(), json.end());
    std::vector<std::uint8_t> payload;
    put_u64(payload, seq);
    put_u32(payload, static_cast<std::uint32_t>(body.size()));
    payload.insert(payload.end(), body.begin(), body.end());
    return Frame(mt::REPL_EVENT, std::move(payload));
}

inline Frame chunk_frame(std::uint64_t total, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> payload;
    put_u64(payload, total);
    put_u64(payload, offset);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return Frame(mt::REPL_SEGMENT_CHUNK, std::move(payload));
}

// The offset a REPL_SEGMENT_FETCH asks for (after its three strings), and its chunk limit.
inline std::pair<std::uint64_t, std::uint32_t> fetch_request(const Frame& f) {
    std::span<const std::uint8_t> rest = f.payload.span();
    for (int i = 0; i < 3; ++i) rest = protocol::codec::read_string(rest).rest;
    std::uint64_t offset = 0;
    std::uint32_t max = 0;
    std::memcpy(&offset, rest.data(), 8);
    std::memcpy(&max, rest.data() + 8, 4);
    return {offset, max};
}

// Answers each frame the standby sends with the frames `reply` gives; a receive with nothing queued is the
// end of the stream.
class ScriptedStream final : public FrameStream {
  public:
    std::function<std::vector<Frame>(const Frame&)> reply;
    std::deque<Frame> queued;
    std::vector<Frame> sent;

    void send(const Frame& frame) override {
        sent.push_back(frame);
        if (reply) {
            for (Frame& f : reply(frame)) queued.push_back(std::move(f));
        }
    }
    bool frame_waiting() override { return !queued.empty(); }
    std::optional<Frame> receive() override {
        if (queued.empty()) return std::nullopt;
        Frame f = std::move(queued.front());
        queued.pop_front();
        return f;
    }
};

}  // namespace korvel::net::standby::testing
