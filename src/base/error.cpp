/*
 * Builds each error's texts and picks the form a reader gets. The constructors join the kind's
 * prefix and the message once, and `display()` and `what()` then hand out that stored string.
 * `client_text()` starts from the same string but switches to a retry notice when `is_retryable()`
 * agrees, while `debug()` goes back to the bare message and quotes it through `debug_quote`.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace korvel::common {

namespace {

std::string_view prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io: return "I/O error: ";
        case ErrorKind::Protocol: return "protocol error: ";
        case ErrorKind::Auth: return "auth error: ";
        case ErrorKind::Config: return "config error: ";
        case ErrorKind::Storage: return "storage error: ";
        case ErrorKind::Sql: return "SQL error: ";
        case ErrorKind::Internal: return "internal error: ";
        case ErrorKind::Network: return "network error: ";
        case ErrorKind::ResourceBusy: return "resource busy: ";
    }
    // Reached only by a value outside the enumerators; the text then goes out with no prefix.
    return "";
}

std::string system_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // The conversion to `std::string` copies the text while `buf` is still alive.
    return text;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io: return "Io";
        case ErrorKind::Protocol: return "Protocol";
        case ErrorKind::Auth: return "Auth";
        case ErrorKind::Config: return "Config";
        case ErrorKind::Storage: return "Storage";
        case ErrorKind::Sql: return "Sql";
        case ErrorKind::Internal: return "Internal";
        case ErrorKind::Network: return "Network";
        case ErrorKind::ResourceBusy: return "ResourceBusy";
    }
    return "";
}

// Members are initialised in declaration order, so `message_` is filled before `display_` reads
// it. `display_` must use the member, as the parameter has been moved from by then.
DbError::DbError(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(std::string(prefix(kind)) + message_) {}

DbError::DbError(SystemError system)
    : kind_(ErrorKind::Io),
      os_code_(system.code),
      message_(std::move(system.text)),
      display_(std::string(prefix(ErrorKind::Io)) + message_) {}

DbError DbError::io_errno(int code) { return DbError(SystemError{code, system_text(code)}); }

std::string DbError::display() const { return display_; }

std::string DbError::debug() const {
    // An `Io` error built from a kind and a message shows code 0 here.
    if (kind_ == ErrorKind::Io) {
        return fmt::format("Io(Os {{ code: {}, text: {} }})", os_code_, debug_quote(message_));
    }
    return fmt::format("{}({})", error_kind_name(kind_), debug_quote(message_));
}

bool DbError::is_retryable() const {
    if (kind_ != ErrorKind::ResourceBusy || lasting_limit_) return false;
    // The decision rests on the message's wording: a busy error saying "memory budget reached" is
    // not retryable, so rewording such a message can turn it into one clients resend.
    for (std::string_view phrase : {"memory budget", "transaction budget", "exceeded the budget"}) {
        if (message_.find(phrase) != std::string::npos) return false;
    }
    return true;
}

std::string DbError::client_text() const {
    if (!is_retryable()) return display_;
    // The blank runs are part of the text clients match on: 22 spaces each.
    return fmt::format(
        "[RETRYABLE] resource busy: {} (transient server-side contention; the                      built-in client "
        "auto-retries this only for read-only statements                      \u2014 SELECT/SHOW/EXPLAIN; writes "
        "must be retried by the application)",
        message_);
}

void unreachable(std::string_view why) {
    throw InternalFault(fmt::format("internal error: entered unreachable code: {}", why));
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string os_error_text(const DbError& e) {
    // Code 2 adds " (os error 2)" to the message; code 0 counts as no code and adds nothing.
    if (e.kind() == ErrorKind::Io && e.os_code() != 0) return fmt::format("{} (os error {})", e.message(), e.os_code());
    return e.message();
}

}  // namespace korvel::common
