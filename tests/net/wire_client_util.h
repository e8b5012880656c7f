/*
 * Lets a test speak the framed protocol at byte level, over plain TCP or TLS. A request runs from
 * payload through `encode` and `send_raw` to the socket, and `send_raw` equally takes bytes that
 * form no valid frame. Replies run the other way: `read` moves what the socket holds into a buffer
 * kept between calls and hands out one decoded frame per call, so frames that arrive together come
 * out one after another. The port and certificate helpers hold no state and do not depend on the
 * client.
 */
#pragma once
// A raw frame client for the server tests: a blocking TCP socket to 127.0.0.1, optionally under TLS (the
// test's own OpenSSL client, no verification), frames written with the codec and read back with it.
// Also the test-made certificate and the free-port helper. One thread per client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/receive_buffer.h"

namespace korvel::net::testing {

using WireBytes = std::vector<std::uint8_t>;
using protocol::codec::Frame;

// The texts as the requests carry them: each one length-prefixed, in order.
inline WireBytes wire_strings(std::initializer_list<std::string_view> texts) {
    WireBytes b;
    for (std::string_view t : texts) protocol::codec::put_string(b, t);
    return b;
}

// A port that was free a moment ago (bound to 0 and released).
inline std::uint16_t free_port() {
    // Port 0 makes the kernel pick an unused port, which getsockname reads back. Once the socket
    // is closed another process can take that port, so a caller that binds it must be ready to
    // retry with a fresh one, as `TestServer::start` does.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A self-signed certificate for "localhost" and its key, as PEM texts.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

inline TestCertificate make_test_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions are stored from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are seconds from now: valid since a minute ago, for another hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject, signed with the certificate's own key, is what makes it
    // self-signed. The signature covers the fields set above, so it has to come last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // Copies the text before freeing the BIO, because `data` points into memory the BIO owns.
    auto to_text = [](BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return text;
    };
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    BIO* kb = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the key comes out as unencrypted PEM.
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    TestCertificate out{to_text(cb), to_text(kb)};
    // The certificate keeps its own reference to the key, so each of the two is released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

class WireClient {
  public:
    enum class Mode { Plain, Tls };
    // `small_window`: a tiny receive buffer, set before connecting, so a client that stops reading stalls
    // the server's writes at once.
    explicit WireClient(std::uint16_t port, Mode mode = Mode::Plain, bool small_window = false) {
        const bool tls = mode == Mode::Tls;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (small_window) {
            int size = 4096;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        // Turns Nagle's algorithm off, so a small frame leaves at once and does not wait for
        // earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
        }
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;
    ~WireClient() {
        // SSL_set_fd does not hand over ownership of the descriptor: SSL_free leaves it open, and
        // the close below is the one that ends it.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    void send_raw(const WireBytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A call may take only part of the bytes, so the next one resumes at `done`: if 4 of
            // 10 went out, it offers the remaining 6. On the plain path MSG_NOSIGNAL turns a write
            // to a closed peer into an error return; a SIGPIPE would end the test process.
            const long n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // Needs no connection, so a test can build a frame, cut or alter its bytes and pass the result
    // to `send_raw`. Compression is off, which leaves the payload in the frame as it was given.
    static WireBytes encode(std::uint8_t type, const WireBytes& payload) {
        WireBytes out;
        protocol::codec::FrameCodec(1u << 30).with_compression_threshold(protocol::codec::kNeverCompress)
            .encode(Frame(type, WireBytes(payload)), out);
        return out;
    }
    void send(std::uint8_t type, const WireBytes& payload = {}) { send_raw(encode(type, payload)); }

    // The next frame, or none at the end of the stream (or after `limit`: `timed_out` tells).
    std::optional<Frame> read(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        // One deadline covers the whole call, however many reads a frame takes: with the default
        // 20 seconds, a first piece after 15 leaves 5 for the rest.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        timed_out_ = false;
        for (;;) {
            // Decoding comes before any wait, since an earlier read may have brought this frame in
            // already. Waiting for more bytes would then run into the limit with the answer at
            // hand.
            if (std::optional<Frame> f = codec_.decode(buffer_)) return f;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return std::nullopt;
            }
            // OpenSSL can hold decrypted bytes of a record it has already taken off the socket.
            // poll does not see those and could wait for nothing, so it is skipped while some are
            // pending.
            if (!(ssl_ && SSL_pending(ssl_) > 0)) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) == 0) continue;
            }
            const std::span<std::uint8_t> room = buffer_.prepare();
            const long n = ssl_ ? SSL_read(ssl_, room.data(), static_cast<int>(room.size()))
                                : ::recv(fd_, room.data(), room.size(), 0);
            // End of stream and a socket error both return none with `timed_out_` still false,
            // which is how a caller tells a cut connection from a silent one.
            if (n <= 0) return std::nullopt;
            buffer_.commit(static_cast<std::size_t>(n));
        }
    }
    // Speaks for the latest `read` only, which clears the flag on entry.
    bool timed_out() const { return timed_out_; }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    protocol::codec::FrameCodec codec_{1u << 30};
    protocol::codec::ReceiveBuffer buffer_;
    bool timed_out_ = false;
};

}  // namespace korvel::net::testing
