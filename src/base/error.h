#pragma once
// The error type of the system: fallible operations throw `DbError`; a broken internal invariant throws
// `InternalFault`, which is a separate type so that no `catch (const DbError&)` can swallow it.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace korvel::common {

// The nine kinds, in declaration order.
enum class ErrorKind : std::uint8_t { Io, Protocol, Auth, Config, Storage, Sql, Internal, Network, ResourceBusy };

// The variant name of a kind ("Io", "Protocol", ...), as the diagnostic form spells it.
std::string_view error_kind_name(ErrorKind kind);

// A system I/O failure kept whole: the errno value and the system's own text for it.
struct SystemError {
    int code = 0;
    std::string text;
};

// Value type: copied or moved along the call chain, thrown by fallible functions.
class DbError : public std::exception {
public:
    DbError(ErrorKind kind, std::string message);
    explicit DbError(SystemError system);

    // One factory per kind; the message never carries the kind's prefix.
    static DbError io(SystemError system) { return DbError(std::move(system)); }
    static DbError io_errno(int code);  // the text comes from the system
    static DbError protocol(std::string m) { return {ErrorKind::Protocol, std::move(m)}; }
    static DbError auth(std::string m) { return {ErrorKind::Auth, std::move(m)}; }
    static DbError config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
    static DbError storage(std::string m) { return {ErrorKind::Storage, std::move(m)}; }
    static DbError sql(std::string m) { return {ErrorKind::Sql, std::move(m)}; }
    static DbError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
    static DbError network(std::string m) { return {ErrorKind::Network, std::move(m)}; }
    static DbError resource_busy(std::string m) { return {ErrorKind::ResourceBusy, std::move(m)}; }
    // A `ResourceBusy` refusal that the same statement meets again however often it is sent (a memory or
    // size limit of the query itself): never marked retryable, whatever its message says.
    static DbError resource_limit(std::string m) {
        DbError e(ErrorKind::ResourceBusy, std::move(m));
        e.lasting_limit_ = true;
        return e;
    }

    ErrorKind kind() const { return kind_; }
    // The message; for `Io`, the system error's text.
    const std::string& message() const { return message_; }
    // The errno of an `Io` error, 0 for every other kind.
    int os_code() const { return os_code_; }

    // "SQL error: ..." and so on: the text logged and sent to clients.
    std::string display() const;
    const char* what() const noexcept override { return display_.c_str(); }
    // `Sql("message with \"escapes\"")`, `Io(Os { code: 2, text: "..." })`.
    std::string debug() const;

    // The text of an error reply: the display text, except that a `ResourceBusy` error that is neither about
    // an exhausted budget nor a `resource_limit` is marked "[RETRYABLE]" so that clients may retry
    // read-only statements.
    std::string client_text() const;
    bool is_retryable() const;

    // Set on the failures to resolve a column or table name, so that whoever decides what such a failure
    // means (an outer reference of a subquery) does not have to read the message. Copies keep it.
    DbError& mark_unresolved_name() {
        unresolved_name_ = true;
        return *this;
    }
    bool is_unresolved_name() const { return unresolved_name_; }
    bool is_lasting_limit() const { return lasting_limit_; }

private:
    ErrorKind kind_;
    bool unresolved_name_ = false;
    bool lasting_limit_ = false;
    int os_code_ = 0;
    std::string message_;
    std::string display_;
};

// A broken precondition or invariant: abandons the operation that meets it.
class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Throws an `InternalFault` for code the caller proved cannot run; the text keeps the familiar form.
[[noreturn]] void unreachable(std::string_view why);

// Escapes a string the way the diagnostic forms quote it: "a\"b\n".
std::string debug_quote(std::string_view text);

// A system error's message, with "(os error {})" for an `Io` error that carries a code: the form the
// start-up and service messages show.
std::string os_error_text(const DbError& e);

}  // namespace korvel::common

namespace korvel {
using common::DbError;
using common::ErrorKind;
using common::InternalFault;
}  // namespace korvel
