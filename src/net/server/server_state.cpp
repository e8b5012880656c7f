// The shared state and the TLS configuration read from PEM files.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/log.h"
#include "net/server/io_detail.h"
#include "net/server/pending_logins.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace korvel::net::server {

namespace log = common::log;

namespace {

// Turns a server's configuration into the state its connections share, reading the TLS certificate
// chain and key from PEM files when TLS is on. ServerState::create first checks that both files
// exist, then load_tls_config splits each into sections, parses the ones it needs with OpenSSL and
// installs them in one SSL_CTX. Only after that are the slot pools sized from the settings, so a
// TLS failure leaves no state behind. Failures on the way become `Config` errors whose prefix
// names the failed step.
constexpr std::size_t kPemReadBuffer = 8192;

struct PemSection {
    std::string label;
    std::string text;  // the whole section, BEGIN and END lines included
};

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so a later
// failure can't report leftovers. Call it right after the failing call; code 0 means the queue was
// empty.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Every section of the file in order, read through a fixed buffer; `read_failure` prefixes a read error.
std::vector<PemSection> read_pem_sections(platform::File& file, std::string_view read_failure) {
    std::vector<PemSection> sections;
    // Outlives each read, so a line split across two buffers is joined before take_line sees it.
    std::string line;
    std::optional<PemSection> open;
    std::vector<std::uint8_t> buffer(kPemReadBuffer);
    auto take_line = [&](std::string_view l) {
        // CRLF files yield the same section text as LF files, and the comparison with the END line
        // below still matches.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        constexpr std::string_view kBegin = "-----BEGIN ";
        constexpr std::string_view kEnd = "-----END ";
        constexpr std::string_view kDashes = "-----";
        if (!open) {
            // The size test refuses an empty label: the prefix is 11 characters and the dashes 5,
            // so a line needs at least 17. "-----BEGIN CERTIFICATE-----" has 27, which leaves the
            // 11 of "CERTIFICATE". Text outside a section is skipped.
            if (l.starts_with(kBegin) && l.ends_with(kDashes) && l.size() > kBegin.size() + kDashes.size()) {
                open = PemSection{std::string(l.substr(kBegin.size(), l.size() - kBegin.size() - kDashes.size())), ""};
                open->text.append(l).push_back('\n');
            }
            return;
        }
        open->text.append(l).push_back('\n');
        if (l.starts_with(kEnd)) {
            if (l != fmt::format("-----END {}-----", open->label)) {
                throw DbError::config(fmt::format("{}: mismatched PEM section end for {}", read_failure, open->label));
            }
            sections.push_back(std::move(*open));
            // Moving the section out leaves the optional engaged; without the reset the following
            // lines would be added to a moved-from section.
            open.reset();
        }
    };
    for (;;) {
        std::size_t n = 0;
        try {
            n = file.read_some(buffer);
        } catch (const DbError& e) {
            throw DbError::config(fmt::format("{}: {}", read_failure, os_error_text(e)));
        }
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(buffer[i]);
            if (c == '\n') {
                take_line(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
    }
    // The last line may lack a newline, and it is often the END line that closes the section.
    if (!line.empty()) take_line(line);
    if (open) throw DbError::config(fmt::format("{}: PEM section {} has no end", read_failure, open->label));
    return sections;
}

platform::File open_pem(const std::string& path, std::string_view failure) {
    try {
        return platform::FileLayer{}.open(path, platform::OpenMode::Read);
    } catch (const DbError& e) {
        throw DbError::config(fmt::format("{}: {}", failure, os_error_text(e)));
    }
}

// An encrypted key gets no password: it fails instead of prompting.
int pem_no_password(char*, int, int, void*) { return 0; }

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads `text` in place without a copy, so the string must outlive it. Both callers use it
// within the loop pass that holds the section.
std::unique_ptr<BIO, BioFree> pem_bio(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// At least 1, which query_slot_count relies on when it computes n - 1.
std::uint64_t shared_slot_count(const common::config::ServerSettings& server) {
    return std::max<std::uint64_t>(server.max_concurrent_requests, 1);
}

std::uint64_t query_slot_count(const common::config::ServerSettings& server) {
    const std::uint64_t n = shared_slot_count(server);
    // Leaves at least one query slot however large the reservation: n = 10 with 4 reserved gives
    // 6, with 20 reserved min(9, 20) = 9 gives 1.
    return n - std::min(n - 1, server.reserved_bulk_slots);
}

// With 16 processors this gives 8; with 1 the division gives 0 and the floor of 2 applies.
std::uint64_t login_slot_count() { return std::max<std::uint64_t>(2, platform::available_parallelism() / 2); }

void check_tls_files(const std::string& cert_path, const std::string& key_path) {
    // An empty path or a failing stat counts as not found. The files' content is judged only by
    // load_tls_config.
    const auto readable = [](const std::string& path) {
        if (path.empty()) return false;
        try {
            return platform::FileLayer{}.stat(path).has_value();
        } catch (const DbError&) {
            return false;
        }
    };
    if (!readable(cert_path)) throw DbError::config(fmt::format("TLS certificate file not found: {}", cert_path));
    if (!readable(key_path)) throw DbError::config(fmt::format("TLS private key file not found: {}", key_path));
}

std::shared_ptr<const TlsConfig> load_tls_config(const std::string& cert_path, const std::string& key_path) {
    std::vector<std::unique_ptr<X509, X509Free>> chain;
    {
        platform::File file = open_pem(cert_path, "Failed to open cert file");
        for (const PemSection& s : read_pem_sections(file, "Failed to read certificates")) {
            // Other sections, such as a key kept in the same file, are passed over; one bad
            // certificate fails the whole load.
            if (s.label != "CERTIFICATE") continue;
            auto bio = pem_bio(s.text);
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, pem_no_password, nullptr);
            if (!cert) throw DbError::config(fmt::format("Failed to read certificates: {}", openssl_error_text()));
            chain.emplace_back(cert);
        }
        if (chain.empty()) throw DbError::config("No certificates found in cert file");
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    {
        platform::File file = open_pem(key_path, "Failed to open key file");
        for (const PemSection& s : read_pem_sections(file, "Failed to read private key")) {
            // "ENCRYPTED PRIVATE KEY" is not in the list, so a file with only that section ends in
            // "No private key found".
            if (s.label != "RSA PRIVATE KEY" && s.label != "PRIVATE KEY" && s.label != "EC PRIVATE KEY") continue;
            auto bio = pem_bio(s.text);
            EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_no_password, nullptr);
            if (!k) throw DbError::config(fmt::format("Failed to read private key: {}", openssl_error_text()));
            key.reset(k);
            break;
        }
        if (!key) throw DbError::config("No private key found in key file");
    }
    auto tls = std::make_shared<TlsConfig>();
    SSL_CTX* ctx = tls->context.native_handle();
    // Builds the error when called, so it reads the OpenSSL queue of the step that has just
    // failed.
    const auto refuse = [] { return DbError::config(fmt::format("Failed to create TLS config: {}", openssl_error_text())); };
    SSL_CTX_set_default_passwd_cb(ctx, pem_no_password);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) throw refuse();
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // The first certificate in the file must be the server's own; the others follow as its chain
    // in file order. The context takes its own references, so `chain` and `key` may free theirs on
    // return.
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) throw refuse();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) throw refuse();
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw refuse();
    // A key that doesn't belong to the certificate fails here, at startup, rather than in
    // handshakes.
    if (SSL_CTX_check_private_key(ctx) != 1) throw refuse();
    return tls;
}

std::shared_ptr<ServerState> ServerState::create(std::shared_ptr<const common::config::ServerConfig> config,
                                                 std::shared_ptr<sql::execution::engine::Engine> engine) {
    auto state = std::make_shared<ServerState>();
    if (config->tls.enabled) {
        try {
            // Checked apart from loading, so the log tells a missing file from one that can't be
            // parsed.
            check_tls_files(config->tls.cert_path, config->tls.key_path);
        } catch (const DbError& e) {
            log::error(kServerTarget, fmt::format("TLS configuration invalid: {}", e.display()));
            throw;
        }
        try {
            state->tls = load_tls_config(config->tls.cert_path, config->tls.key_path);
        } catch (const DbError& e) {
            log::error(kServerTarget, fmt::format("Failed to load TLS configuration: {}", e.display()));
            throw;
        }
    }
    const common::config::ServerSettings& s = config->server;
    // A configured 0 becomes one connection.
    state->connection_limit = SlotPool::create(std::max<std::uint64_t>(s.max_connections, 1));
    state->shared_slots = SlotPool::create(shared_slot_count(s));
    state->query_slots = SlotPool::create(query_slot_count(s));
    state->admin_slots = SlotPool::create(2);
    state->login_slots = SlotPool::create(login_slot_count());
    state->throttle = std::make_shared<LoginThrottle>();
    state->pending_logins =
        PendingLogins::create(PendingLogins::cap_for(s.max_connections), PendingLogins::kDefaultDeadline);
    // Moved last, because the code above still reads through `config`; `s` stays valid since the
    // state now owns the same object.
    state->config = std::move(config);
    state->engine = std::move(engine);
    return state;
}

}  // namespace korvel::net::server
