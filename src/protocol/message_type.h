#pragma once
// The message-type bytes of the wire protocol, and which of them the payload compression leaves alone.

#include <cstdint>

namespace korvel::protocol::codec {

namespace message_type {
inline constexpr std::uint8_t QUERY = 1;
inline constexpr std::uint8_t ERROR = 3;
inline constexpr std::uint8_t PING = 4;
inline constexpr std::uint8_t PONG = 5;
inline constexpr std::uint8_t OK = 7;
inline constexpr std::uint8_t LOGIN = 8;
inline constexpr std::uint8_t LOGOUT = 9;
inline constexpr std::uint8_t LOGIN_OK = 10;
inline constexpr std::uint8_t LOGIN_FAILED = 11;
inline constexpr std::uint8_t BULK_INSERT = 35;
inline constexpr std::uint8_t BINARY_RESULT = 36;
inline constexpr std::uint8_t FLUSH = 37;
inline constexpr std::uint8_t RESULT_CHUNK = 38;
inline constexpr std::uint8_t RESULT_END = 39;
inline constexpr std::uint8_t BEGIN = 48;
inline constexpr std::uint8_t COMMIT = 49;
inline constexpr std::uint8_t ROLLBACK = 50;
inline constexpr std::uint8_t QUERY_SHARED = 64;
inline constexpr std::uint8_t PREPARE = 80;
inline constexpr std::uint8_t EXECUTE = 81;
inline constexpr std::uint8_t CLOSE_STATEMENT = 82;
inline constexpr std::uint8_t BATCH_EXECUTE = 83;
inline constexpr std::uint8_t SUBSCRIBE = 96;
inline constexpr std::uint8_t UNSUBSCRIBE = 97;
inline constexpr std::uint8_t CHANGE_INSERT = 98;
inline constexpr std::uint8_t CHANGE_DELETE = 100;
inline constexpr std::uint8_t CHANGE_UPDATE = 101;
inline constexpr std::uint8_t RELIABLE_SUBSCRIBE = 102;
inline constexpr std::uint8_t RELIABLE_SUBSCRIBED = 103;
inline constexpr std::uint8_t CHANGE_BATCH = 104;
inline constexpr std::uint8_t SEQUENCE_GAP = 105;
inline constexpr std::uint8_t RELIABLE_ACK = 106;
inline constexpr std::uint8_t RELIABLE_UNSUBSCRIBE = 107;
inline constexpr std::uint8_t REPL_HELLO = 112;
inline constexpr std::uint8_t REPL_EVENT = 113;
inline constexpr std::uint8_t REPL_SEGMENT_FETCH = 114;
inline constexpr std::uint8_t REPL_SEGMENT_CHUNK = 115;
inline constexpr std::uint8_t REPL_ACK = 116;
inline constexpr std::uint8_t REPL_SEGMENT_GONE = 117;
}  // namespace message_type

// Types whose payloads the sender never compresses: the client's statements and bulk loads (read by the
// server as they are), prepared-statement traffic, change pushes (compressed by their own rule), the
// replication event and segment streams, and the unassigned 32, 33 and 99.
constexpr bool is_compression_exempt(std::uint8_t type) {
    switch (type) {
        case message_type::QUERY:
        case 32:
        case 33:
        case message_type::BULK_INSERT:
        case message_type::PREPARE:
        case message_type::EXECUTE:
        case message_type::CLOSE_STATEMENT:
        case message_type::BATCH_EXECUTE:
        case message_type::CHANGE_INSERT:
        case 99:
        case message_type::CHANGE_DELETE:
        case message_type::CHANGE_UPDATE:
        case message_type::REPL_EVENT:
        case message_type::REPL_SEGMENT_CHUNK:
            return true;
        default:
            return false;
    }
}

// Types whose payloads the receiver never inflates: prepared-statement traffic carries binary values that
// may begin with 0x78.
constexpr bool is_inflation_exempt(std::uint8_t type) {
    return type >= message_type::PREPARE && type <= message_type::BATCH_EXECUTE;
}

}  // namespace korvel::protocol::codec
