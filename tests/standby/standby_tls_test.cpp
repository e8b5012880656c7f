// The follower's TLS link: the primary's certificate must chain to the configured file and name the host
// the standby dialled; only then do frames pass.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/standby/standby.h"
#include "net/wire_client_util.h"
#include "sql/engine_test_util.h"

namespace korvel::net::standby::testing {
namespace {

namespace fs = std::filesystem;
using sql::execution::engine::testing::log_field;

// A TLS listener on 127.0.0.1 answering every LOGIN with LOGIN_FAILED "tls-ok"; failed handshakes are
// closed. Stops (and joins) when destroyed.
class TlsLoginRefuser {
  public:
    // The order matters: the context and the listening socket must be ready before the thread
    // starts, since serve() uses both at once without a lock.
    explicit TlsLoginRefuser(const net::testing::TestCertificate& cert) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // A memory BIO reads straight from the string in `cert` without copying it. Both BIOs are
        // freed before the constructor returns, so `cert` need not outlive it.
        BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
        BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        // The context takes its own references to the certificate and key, which is why the local
        // ones are released right after.
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, k);
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cb);
        BIO_free(kb);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
        // below reads back which, for port() to report.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept fail, which ends serve(); closing the descriptor alone
    // may leave the thread waiting and the join stuck. The context is freed after the join because
    // the thread makes its SSL objects from it.
    ~TlsLoginRefuser() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (true) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                // A frame starts with 3 bytes that are not inspected here, then a 4-byte body
                // length at offset 3.
                std::uint8_t head[7];
                if (SSL_read(ssl, head, 7) == 7) {
                    std::uint32_t n = 0;
                    std::memcpy(&n, head + 3, 4);
                    // The body is read to its end and dropped, so the refusal does not depend on
                    // the credentials sent.
                    std::vector<std::uint8_t> body(n);
                    std::size_t got = 0;
                    while (got < n) {
                        const int r = SSL_read(ssl, body.data() + got, static_cast<int>(n - got));
                        if (r <= 0) break;
                        got += static_cast<std::size_t>(r);
                    }
                    const std::string text = "tls-ok";
                    std::vector<std::uint8_t> reply{0x01, 0xDB, 11};
                    const auto len = static_cast<std::uint32_t>(text.size());
                    // The length is copied in host byte order, matching the memcpy that reads it
                    // above. For "tls-ok" it is 6, making a reply of 3 + 4 + 6 = 13 bytes.
                    reply.insert(reply.end(), reinterpret_cast<const std::uint8_t*>(&len),
                                 reinterpret_cast<const std::uint8_t*>(&len) + 4);
                    reply.insert(reply.end(), text.begin(), text.end());
                    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                }
                SSL_shutdown(ssl);
            }
            // OpenSSL queues errors per thread, and a refused handshake leaves entries that would
            // otherwise carry over to the next connection on this thread.
            ERR_clear_error();
            // SSL_set_fd does not hand over ownership of the descriptor, so it is closed
            // separately.
            SSL_free(ssl);
            ::close(c);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class StandbyTlsTest : public sql::execution::engine::testing::EngineTest {
  protected:
    // The error of the first attempt, after which the follower stops.
    std::string first_error(const std::string& addr, const std::string& ca_pem, bool* warned = nullptr) {
        const fs::path ca = root_ / "ca.pem";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the follower reads it. A later call overwrites it with its own
        // authority.
        std::ofstream(ca) << ca_pem;
        common::log::ScopedCapture capture;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        StandbyOptions o;
        // The wait before a reconnect becomes the stop signal, so the run ends after one attempt
        // and without any real delay.
        o.sleep = [&](std::chrono::milliseconds) { stop->store(true); };
        standby::run({.primary_addr = addr, .user = "r", .password = "pw", .database = "main",
                      .tls_ca_file = ca.string()},
                     engine_, stop, o);
        if (warned) *warned = capture.sink().contains("replication link to the primary is not encrypted");
        // The failure is read from the captured log, so the capture must be in place before the
        // run starts.
        for (const common::log::Event& e : capture.sink().events()) {
            if (e.message == "replication stream ended; reconnecting") return log_field(e, "error");
        }
        return "<none>";
    }
};

TEST_F(StandbyTlsTest, PrimaryMustPresentACertificateForTheDialledName) {
    open();
    const net::testing::TestCertificate cert = net::testing::make_test_certificate();
    const net::testing::TestCertificate other = net::testing::make_test_certificate();
    TlsLoginRefuser primary(cert);
    // Starting at true makes the check below prove that the capture was consulted and held no
    // warning.
    bool warned = true;
    // Through the link: the LOGIN reached the primary and its refusal came back.
    EXPECT_EQ(first_error(fmt::format("localhost:{}", primary.port()), cert.cert_pem, &warned), "auth error: tls-ok");
    EXPECT_FALSE(warned);
    struct Case {
        std::string name, addr, ca;
    };
    // Each case breaks one condition and keeps the other: the first has the right authority but
    // dials an address the certificate does not name, the second dials the right name but trusts
    // an unrelated certificate.
    const std::vector<Case> refused{
        {"certificate for another name", fmt::format("127.0.0.1:{}", primary.port()), cert.cert_pem},
        {"certificate of another authority", fmt::format("localhost:{}", primary.port()), other.cert_pem},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(first_error(c.addr, c.ca).starts_with("storage error: connect primary: TLS handshake failed"));
    }
}

}  // namespace
}  // namespace korvel::net::standby::testing
