/*
 * Builds change pushes in two stages: a batch becomes an event payload, compressed when large, and
 * a subscription header is then put in front of it. Because the payload holds nothing about the
 * subscription, one payload can be reused for several pushes.
 */
#include "protocol/push_message.h"

#include <algorithm>

#include "base/error.h"
#include "protocol/compress.h"
#include "protocol/result.h"
#include "protocol/wire_bytes.h"

namespace korvel::protocol::push_message {

namespace {

class FrameEncoder final : public sql::execution::change_events::PushEncoder {
  public:
    std::vector<std::uint8_t> event_payload(const types::RecordBatch& batch,
                                            std::uint64_t compress_threshold) const override {
        // Qualified because the bare name would find this method and call itself.
        return push_message::event_payload(batch, compress_threshold);
    }
    std::vector<std::uint8_t> push_message(std::uint64_t sub_id, std::uint64_t seq, std::string_view topic,
                                           std::span<const std::uint8_t> payload) const override {
        return encode(sub_id, seq, topic, payload);
    }
};

}  // namespace

std::vector<std::uint8_t> event_payload(const types::RecordBatch& batch, std::uint64_t compress_threshold) {
    std::vector<std::uint8_t> payload = result::encode_batches(batch.schema().columns, std::span(&batch, 1));
    if (payload.size() > compress_threshold) {
        try {
            // The assignment happens only after compression succeeds, so a throw leaves the plain
            // payload intact.
            payload = compress::zlib_compress(payload);
        } catch (const DbError&) {
            // Sent plain: the subscriber decodes either form.
        }
    }
    return payload;
}

std::vector<std::uint8_t> encode(std::uint64_t sub_id, std::uint64_t seq, std::string_view topic,
                                 std::span<const std::uint8_t> payload) {
    // The 20 bytes are two u64 ids and the u32 topic length. With the topic "orders" the payload
    // starts at byte 26 and runs to the end.
    std::vector<std::uint8_t> out(20 + topic.size() + payload.size());
    wire::store_u64(out.data(), sub_id);
    wire::store_u64(out.data() + 8, seq);
    wire::store_u32(out.data() + 16, static_cast<std::uint32_t>(topic.size()));
    std::copy(topic.begin(), topic.end(), out.begin() + 20);
    std::copy(payload.begin(), payload.end(), out.begin() + 20 + static_cast<std::ptrdiff_t>(topic.size()));
    return out;
}

std::shared_ptr<const sql::execution::change_events::PushEncoder> push_encoder() {
    // Built on the first call and shared by later ones; it holds no state.
    static const auto encoder = std::make_shared<const FrameEncoder>();
    return encoder;
}

}  // namespace korvel::protocol::push_message
