// CREATE: tables with their keys and options, and the hand-over to indexes, databases, users and roles.

#include "base/error.h"
#include "sql/parser/grammar.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::parser {

namespace {

// IF NOT EXISTS, when IF is current.
bool parse_if_not_exists(Parser& p) {
    // Without IF nothing is consumed. Once IF has been read, NOT EXISTS is mandatory.
    if (!p.accept(TokenKind::If)) return false;
    p.expect(TokenKind::Not);
    p.expect(TokenKind::Exists);
    return true;
}

// name {"," name} ")", after the "(" has been read.
void parse_name_list_tail(Parser& p, std::vector<std::string>& out) {
    // The body runs before the test, so an empty list fails, and so does a comma with no name
    // after it. Names are appended to whatever the list already holds.
    do {
        out.push_back(p.expect_identifier());
    } while (p.accept(TokenKind::Comma));
    p.expect(TokenKind::RightParen);
}

std::vector<std::string> parse_parenthesized_names(Parser& p) {
    p.expect(TokenKind::LeftParen);
    std::vector<std::string> names;
    parse_name_list_tail(p, names);
    return names;
}

// "(" name ")"
std::string parse_parenthesized_name(Parser& p) {
    p.expect(TokenKind::LeftParen);
    std::string name = p.expect_identifier();
    p.expect(TokenKind::RightParen);
    return name;
}

// Expects CLUSTER to be current. The parentheses are optional: "CLUSTER BY a, b" and "CLUSTER BY
// (a, b)" give the same two names.
std::vector<std::string> parse_cluster_by(Parser& p) {
    p.skip();
    p.expect(TokenKind::By);
    if (p.at(TokenKind::LeftParen)) return parse_parenthesized_names(p);
    std::vector<std::string> names;
    do {
        names.push_back(p.expect_identifier());
    } while (p.accept(TokenKind::Comma));
    return names;
}

// After PARTITION BY.
PartitionDef parse_partition_spec(Parser& p) {
    PartitionDef def;
    // HASH has a token kind of its own, so it is tested before an identifier is demanded; the
    // other strategies arrive as plain words.
    if (p.accept(TokenKind::Hash)) {
        p.expect(TokenKind::LeftParen);
        def.column = p.expect_identifier();
        // The bucket count may be left out: HASH(id) gives 10 buckets and HASH(id, 4) gives 4. The
        // number goes into both the strategy and the parameter.
        const std::int32_t buckets = p.accept(TokenKind::Comma) ? p.expect_integer() : 10;
        p.expect(TokenKind::RightParen);
        def.strategy.kind = PartitionStrategy::Hash{buckets};
        def.param = buckets;
        return def;
    }
    // This word is either a strategy or a column name, and only the comparisons below tell which.
    // A column called day therefore cannot be named bare: "PARTITION BY day" goes on to demand a
    // parenthesis.
    std::string word = p.expect_identifier();
    const auto one_column = [&](PartitionStrategy strategy) {
        def.column = parse_parenthesized_name(p);
        def.strategy = strategy;
    };
    if (ascii_iequals(word, "DAY")) {
        one_column({PartitionStrategy::Day{}});
    } else if (ascii_iequals(word, "MONTH")) {
        one_column({PartitionStrategy::Month{}});
    } else if (ascii_iequals(word, "YEAR")) {
        one_column({PartitionStrategy::Year{}});
    } else if (ascii_iequals(word, "MOD")) {
        // Unlike the bucket count of HASH, the modulus has no default.
        p.expect(TokenKind::LeftParen);
        def.column = p.expect_identifier();
        p.expect(TokenKind::Comma);
        const std::int32_t modulus = p.expect_integer();
        p.expect(TokenKind::RightParen);
        def.strategy.kind = PartitionStrategy::Mod{modulus};
        def.param = modulus;
    } else {
        // Any other word is the column itself, partitioned by value: "PARTITION BY region".
        def.column = std::move(word);
        def.strategy.kind = PartitionStrategy::Value{};
    }
    return def;
}

// The equals sign is optional, so "COMPRESSION_LEVEL 3" and "COMPRESSION_LEVEL = 3" read alike.
// The number is handed on without a range check.
std::int32_t parse_compression_level(Parser& p) {
    p.skip();
    p.accept(TokenKind::Equals);
    return p.expect_integer();
}

Durability parse_durability(Parser& p) {
    p.skip();
    p.accept(TokenKind::Equals);
    // Lowered first so that any letter case matches; the error message therefore shows the word in
    // lower case.
    const std::string word = ascii_lowercase(p.expect_identifier());
    if (word == "strict") return Durability::Strict;
    if (word == "relaxed") return Durability::Relaxed;
    throw DbError::sql("expected DURABILITY = STRICT or RELAXED, got '" + message_excerpt(word) + "'");
}

// Options in any order, each at most once; a repeated one or any other token ends the statement.
void parse_table_options(Parser& p, Statement::CreateTable& t) {
    for (;;) {
        const Token& tok = p.peek();
        if (tok.is(TokenKind::Cluster) && !t.cluster_by) {
            t.cluster_by = parse_cluster_by(p);
        } else if (tok.is(TokenKind::Partition) && !t.partition_by) {
            p.skip();
            p.expect(TokenKind::By);
            t.partition_by = parse_partition_spec(p);
        } else if (tok.is_keyword_ttl() && !t.ttl) {
            t.ttl = parse_ttl_clause(p);
        } else if (tok.is(TokenKind::Hot) && !t.hot) {
            t.hot = parse_hot_clause(p);
        } else if (tok.is_word("COMPRESSION_LEVEL") && !t.compression_level) {
            t.compression_level = parse_compression_level(p);
        } else if (tok.is_word("DURABILITY") && !t.durability) {
            t.durability = parse_durability(p);
        } else {
            return;
        }
    }
}

Statement parse_create_table(Parser& p) {
    p.expect(TokenKind::Table);
    Statement::CreateTable t;
    t.if_not_exists = parse_if_not_exists(p);
    t.name = p.parse_object_name();
    p.expect(TokenKind::LeftParen);
    // Columns and table-level keys may be mixed in any order. The body runs at least once, so
    // "CREATE TABLE t ()" fails when a column name is expected.
    for (;;) {
        if (p.accept(TokenKind::Primary)) {
            p.expect(TokenKind::Key);
            p.expect(TokenKind::LeftParen);
            parse_name_list_tail(p, t.primary_key);
        } else if (p.at_word("UNIQUE")) {
            t.unique_keys.push_back(parse_unique_key_def(p));
        } else {
            t.columns.push_back(parse_column_def(p));
        }
        // One trailing comma is accepted.
        if (!p.accept(TokenKind::Comma) || p.at(TokenKind::RightParen)) break;
    }
    p.expect(TokenKind::RightParen);
    parse_table_options(p, t);
    return t;
}

Statement parse_create_database(Parser& p) {
    p.skip();
    Statement::CreateDatabase d;
    d.if_not_exists = parse_if_not_exists(p);
    d.name = p.expect_identifier();
    return d;
}

Statement parse_create_user(Parser& p) {
    // Opened before anything after CREATE is consumed and closed only once the password has been
    // taken, so that the credential is read entirely inside the secret span. Keep this order when
    // adding clauses.
    p.begin_secret();
    p.skip();
    Statement::CreateUser u;
    u.name = p.expect_identifier();
    // IDENTIFIED BY may be left out as a whole, but BY must follow IDENTIFIED.
    if (p.accept(TokenKind::Identified)) p.expect(TokenKind::By);
    if (!p.at(TokenKind::StringLiteral)) p.fail_at_current("expected credential string, got ");
    u.password = p.take_text();
    p.end_secret();
    return u;
}

Statement parse_create_role(Parser& p) {
    p.skip();
    return Statement::CreateRole{p.expect_identifier()};
}

}  // namespace

// Chooses by the token after CREATE and leaves it current, because the functions called consume
// their own keyword. UNIQUE is the exception: it is skipped here and passed on as a flag. Nothing
// is returned after the last call, so fail_at_current must not come back.
Statement parse_create(Parser& p) {
    p.expect(TokenKind::Create);
    const Token& t = p.peek();
    switch (t.kind()) {
        case TokenKind::Table: return parse_create_table(p);
        case TokenKind::Database: return parse_create_database(p);
        case TokenKind::User: return parse_create_user(p);
        case TokenKind::Role: return parse_create_role(p);
        default: break;
    }
    if (t.is_word("UNIQUE")) {
        p.skip();
        return parse_create_index(p, true);
    }
    if (t.is_word("INDEX")) return parse_create_index(p, false);
    p.fail_at_current("expected TABLE, DATABASE, USER, ROLE, or INDEX after CREATE, got ");
}

// Expects UNIQUE to be current. A name is possible only after KEY or INDEX: "UNIQUE (a)" and
// "UNIQUE KEY (a)" are unnamed, while "UNIQUE KEY k (a, b)" is named k.
UniqueKeyDef parse_unique_key_def(Parser& p) {
    p.skip();
    UniqueKeyDef key;
    if (p.at(TokenKind::Key) || p.at_word("INDEX")) {
        p.skip();
        if (!p.at(TokenKind::LeftParen)) key.name = p.expect_identifier();
    }
    key.columns = parse_parenthesized_names(p);
    return key;
}

// The parentheses and the separator are both optional, so "TTL (ts INTERVAL 60)", "TTL ts, 60" and
// "TTL ts 60" all mean sixty seconds on ts. An opening parenthesis must be closed.
TtlDef parse_ttl_clause(Parser& p) {
    if (!p.peek().is_keyword_ttl()) p.fail_at_current("expected TTL table option, got ");
    p.skip();
    const bool paren = p.accept(TokenKind::LeftParen);
    TtlDef ttl;
    ttl.column = p.expect_identifier();
    if (p.at_word("INTERVAL") || p.at(TokenKind::Comma)) p.skip();
    const std::int32_t seconds = p.expect_integer();
    if (paren) p.expect(TokenKind::RightParen);
    // Zero is refused as well as negative numbers.
    if (seconds <= 0) throw DbError::sql("TTL duration must be a positive number of seconds");
    ttl.duration_secs = seconds;
    return ttl;
}

// Expects HOT to be current. INDEX and CLOSE AT may follow in either order or be absent, and a
// repeated one overwrites the earlier value.
HotDef parse_hot_clause(Parser& p) {
    p.skip();
    p.expect(TokenKind::By);
    HotDef hot;
    hot.time_column = parse_parenthesized_name(p);
    for (;;) {
        if (p.at_word("INDEX")) {
            p.skip();
            hot.index_column = parse_parenthesized_name(p);
        } else if (p.at_word("CLOSE")) {
            p.skip();
            if (!p.at_word("AT")) p.fail_at_current("expected AT in HOT CLOSE clause, got ");
            p.skip();
            if (!p.at(TokenKind::StringLiteral) && !p.at(TokenKind::Identifier)) {
                p.fail_at_current("expected close time in HOT CLOSE AT clause, got ");
            }
            // Kept as the text written; its form as a time is not checked here.
            hot.close_time = p.take_text();
        } else if (p.at(TokenKind::Keep)) {
            // Caught by name so that the user is told the replacement syntax; otherwise the clause
            // would end here and leave KEEP unread.
            throw DbError::sql(
                "HOT KEEP N DAYS is no longer supported; use HOT BY (...) INDEX (...) [CLOSE AT 'HH:MM']");
        } else {
            return hot;
        }
    }
}

// INDEX is checked again because after CREATE UNIQUE the caller has not looked at the next token.
Statement parse_create_index(Parser& p, bool unique) {
    if (!p.at_word("INDEX")) p.fail_at_current("expected INDEX after CREATE, got ");
    p.skip();
    Statement::CreateIndex index;
    index.unique = unique;
    index.if_not_exists = parse_if_not_exists(p);
    index.name = p.expect_identifier();
    p.expect(TokenKind::On);
    index.table = p.parse_object_name();
    index.columns = parse_parenthesized_names(p);
    // Without TYPE the field keeps the default it was built with.
    if (p.at_word("TYPE")) {
        p.skip();
        index.index_type = parse_index_type(p);
    }
    return index;
}

// Returns a lower-case name in every branch, so "TYPE BTree" gives "btree". SET and HASH have
// token kinds of their own and would fail the identifier test, so they are taken first.
std::string parse_index_type(Parser& p) {
    if (p.accept(TokenKind::Set)) return "set";
    // HASH is a keyword; the index code names it among the unsupported types.
    if (p.accept(TokenKind::Hash)) return "hash";
    if (!p.at(TokenKind::Identifier)) p.fail_at_current("expected index type name, got ");
    return ascii_lowercase(p.take_text());
}

}  // namespace korvel::sql::parser
