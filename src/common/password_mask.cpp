#include "common/password_mask.h"

#include <cstddef>
#include <cstring>

#include "base/ascii.h"

namespace korvel::common {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes that end a bare word: a bare token is whatever runs up to one of them.
bool ends_word(char c) {
    return is_space(c) || c == '\'' || c == '"' || c == '`' || c == ';' || c == '(' || c == ')' || c == ',' ||
           c == '=';
}

// Whether "user" appears in any case: a text without it holds no statement to mask. Most texts have none,
// and memchr finds the few candidates.
bool mentions_user(std::string_view sql) {
    for (const char u : {'u', 'U'}) {
        std::size_t at = 0;
        while (at + 4 <= sql.size()) {
            const void* hit = std::memchr(sql.data() + at, u, sql.size() - 3 - at);
            if (!hit) break;
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - sql.data());
            if (ascii_iequals(sql.substr(at, 4), "user")) return true;
            ++at;
        }
    }
    return false;
}

// One pass over the statements of a text, as the SQL lexer splits it: comments and quoted names are copied
// as they are, and a ";" outside them ends a statement.
class Masker {
  public:
    explicit Masker(std::string_view sql) : sql_(sql) { out_.reserve(sql.size()); }

    std::string run() {
        while (i_ < sql_.size()) {
            const char c = sql_[i_];
            if (is_space(c)) {
                out_ += c;
                ++i_;
            } else if (c == '-' && next_is('-')) {
                copy_to(sql_.find('\n', i_));
            } else if (c == '/' && next_is('*')) {
                const std::size_t close = sql_.find("*/", i_ + 2);
                copy_to(close == std::string_view::npos ? close : close + 2);
            } else if (c == ';') {
                out_ += c;
                ++i_;
                tokens_ = 0;
                user_statement_ = false;
                secret_next_ = false;
                after_secret_ = false;
            } else if (c == '\'' || c == '"' || c == '`') {
                token(quoted_end(c), c == '\'');
            } else if (c == '(' || c == ')' || c == ',' || c == '=') {
                token(i_ + 1, false);
            } else {
                std::size_t end = i_ + 1;
                while (end < sql_.size() && !ends_word(sql_[end]) && sql_.compare(end, 2, "--") != 0 &&
                       sql_.compare(end, 2, "/*") != 0) {
                    ++end;
                }
                token(end, false);
            }
        }
        return std::move(out_);
    }

  private:
    bool next_is(char c) const { return i_ + 1 < sql_.size() && sql_[i_ + 1] == c; }

    void copy_to(std::size_t end) {
        if (end == std::string_view::npos) end = sql_.size();
        out_.append(sql_.substr(i_, end - i_));
        i_ = end;
    }

    // The end of the quoted text at `i_`; a doubled quote stands for itself, and a quote left open runs to
    // the end of the text.
    std::size_t quoted_end(char quote) const {
        std::size_t at = i_ + 1;
        for (;;) {
            at = sql_.find(quote, at);
            if (at == std::string_view::npos) return sql_.size();
            if (at + 1 < sql_.size() && sql_[at + 1] == quote) {
                at += 2;
                continue;
            }
            return at + 1;
        }
    }

    // The token at `i_` ending before `end`. In a user statement string literals are masked, and so is
    // whatever token stands where a password goes (after BY, PASSWORD or PASSWORD =): a password written
    // as a bare word or a quoted name fails to parse, but its text still reaches the log.
    void token(std::size_t end, bool string_literal) {
        const std::string_view text = sql_.substr(i_, end - i_);
        if (after_secret_ && !continues_user_statement(text)) {
            // What follows a password is no part of the statement: the password most likely runs on (an
            // escape the lexer does not know, a quote left out), so nothing after its keyword is shown.
            mask_rest();
            return;
        }
        after_secret_ = false;
        if (tokens_ < 2) {
            ++tokens_;
            if (tokens_ == 1) {
                first_is_create_or_alter_ = ascii_iequals(text, "create") || ascii_iequals(text, "alter");
            } else {
                user_statement_ = first_is_create_or_alter_ && ascii_iequals(text, "user");
            }
        }
        const bool secret = user_statement_ && (string_literal || (secret_next_ && text != "="));
        if (user_statement_) {
            if (text == "=") {
                secret_next_ = after_password_;
            } else {
                secret_next_ = ascii_iequals(text, "by") || ascii_iequals(text, "password");
            }
            after_password_ = ascii_iequals(text, "password");
        }
        if (secret) {
            secret_at_ = out_.size();
            out_ += kPasswordMask;
            after_secret_ = true;
            // 'ab\' was meant to go on past its quote, perhaps past a ";".
            if (string_literal && text.size() >= 3 && text[text.size() - 2] == '\\') {
                mask_rest();
                return;
            }
        } else {
            out_ += text;
        }
        i_ = end;
    }

    // Words that may follow a password in CREATE USER and ALTER USER.
    static bool continues_user_statement(std::string_view text) {
        return ascii_iequals(text, "identified") || ascii_iequals(text, "password") || ascii_iequals(text, "lock") ||
               ascii_iequals(text, "unlock");
    }

    // The mask stands for everything from the latest password on.
    void mask_rest() {
        out_.resize(secret_at_);
        out_ += kPasswordMask;
        i_ = sql_.size();
    }

    std::string_view sql_;
    std::string out_;
    std::size_t i_ = 0;
    std::size_t tokens_ = 0;  // of the current statement, counted up to two
    bool first_is_create_or_alter_ = false;
    bool user_statement_ = false;
    bool secret_next_ = false;
    bool after_password_ = false;
    bool after_secret_ = false;    // the latest token of a user statement was its password
    std::size_t secret_at_ = 0;    // where in `out_` the mask of that password begins
};

}  // namespace

std::string mask_password_literals(std::string_view sql) {
    if (!mentions_user(sql)) return std::string(sql);
    return Masker(sql).run();
}

}  // namespace korvel::common
