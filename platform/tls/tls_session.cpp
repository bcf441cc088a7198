#include "platform/tls/tls_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "platform/tls/texts.h"

namespace platform::tls {

namespace {

// AES-128-GCM first: these processors have AES instructions, and it is the
// fastest here; ChaCha20 for a peer without them, AES-256 for one that wants it.
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// What a recv may take at once when records are read ahead.
constexpr std::size_t kReadAhead = 128 * 1024;

void require(bool done, const char* what) {
    if (!done) {
        ERR_clear_error();
        throw TlsError(std::string("OpenSSL: ") + what);
    }
}

// --- A socket BIO that never raises SIGPIPE ---
// OpenSSL's own socket BIO writes with write(2): a write to a connection the
// peer reset would raise SIGPIPE and end the program. This one sends with
// MSG_NOSIGNAL and reads with recv; the socket stays its owner's.

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    ssize_t sent = 0;
    do {
        sent = ::send(socketOf(bio), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        *written = static_cast<std::size_t>(sent);
        return 1;
    }
    if (wouldBlock(errno)) BIO_set_retry_write(bio);
    return 0;
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    ssize_t received = 0;
    do {
        received = ::recv(socketOf(bio), data, size, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        *got = static_cast<std::size_t>(received);
        return 1;
    }
    // 0 is the peer's end; the record layer tells it from a close_notify.
    if (received < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
    *got = 0;
    return 0;
}

long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketMethod() {
    static const BioMethodPtr method = [] {
        BioMethodPtr made(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "udpfiletransfer socket"));
        if (!made || BIO_meth_set_write_ex(made.get(), socketWrite) != 1 ||
            BIO_meth_set_read_ex(made.get(), socketRead) != 1 || BIO_meth_set_ctrl(made.get(), socketControl) != 1)
            throw std::bad_alloc();
        return made;
    }();
    return method.get();
}

BIO* newSocketBio(int socket) {
    BIO* bio = BIO_new(socketMethod());
    if (!bio) throw std::bad_alloc();
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
    BIO_set_init(bio, 1);
    return bio;
}

// The handshake's flights and the short code's messages are small and each
// waits for an answer: Nagle's algorithm would hold each for the peer's ACK.
void sendAtOnce(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string openSslReason() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason ? std::string("(") + reason + ")" : std::string();
}

}  // namespace

// --- TlsContext ---

TlsContext::TlsContext(const Identity& identity) : context_(SSL_CTX_new(TLS_method())), own_(identity.fingerprint()) {
    if (!context_) throw std::bad_alloc();
    SSL_CTX* context = context_.get();
    require(SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1, "TLS 1.3");
    require(SSL_CTX_set_ciphersuites(context, kCipherSuites) == 1, "cipher suites");
    require(SSL_CTX_use_certificate(context, identity.certificate()) == 1, "certificate");
    require(SSL_CTX_use_PrivateKey(context, identity.key()) == 1, "key");
    // The accepting side's order decides: AES-128-GCM when both have it.
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No resumption: a resumed session would skip the certificates, and with
    // them the check of who the peer is.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    require(SSL_CTX_set_num_tickets(context, 0) == 1, "tickets");
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records read many at a time, not a header and a body per recv: two
    // system calls fewer per 16 KiB record.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAhead);
}

// --- TlsSession ---

TlsSession::TlsSession(const TlsContext& context, int socket, TlsRole role, std::optional<Fingerprint> expectedPeer)
    : ssl_(SSL_new(context.get())), expected_(expectedPeer) {
    if (!ssl_) throw std::bad_alloc();
    sendAtOnce(socket);
    SSL_set_app_data(ssl_.get(), this);
    // The accepting side asks for the connecting side's certificate too.
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &TlsSession::verifyCallback);
    BIO* bio = newSocketBio(socket);
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference, for both directions
    if (role == TlsRole::Connecting)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
}

// Called for each certificate of the chain the peer sent, and again for each
// fault found in it. Only the peer's own (depth 0) counts, and whether it is
// self-signed or expired does not: a copy's certificate is self-signed, and
// the peer is known by its key, which TLS proves (CertificateVerify).
int TlsSession::verifyCallback(int, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = ssl ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
    if (!session) return 0;
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    return session->acceptPeer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

bool TlsSession::acceptPeer(X509* certificate) noexcept {
    try {
        if (!certificate) return false;
        const Fingerprint fingerprint = fingerprintOf(certificate);
        if (seen_ && *seen_ != fingerprint) return false;
        seen_ = fingerprint;
        if (expected_ && *expected_ != fingerprint) {
            refusedPeer_ = true;
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

TlsWait TlsSession::handshake() {
    if (established_) return TlsWait::None;
    if (closed_) throw TlsError(texts::kHandshakeFailed);
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_.get());
    if (done == 1) {
        confirmPeer();
        established_ = true;
        return TlsWait::None;
    }
    switch (SSL_get_error(ssl_.get(), done)) {
        case SSL_ERROR_WANT_READ:
            return TlsWait::Readable;
        case SSL_ERROR_WANT_WRITE:
            return TlsWait::Writable;
        default:
            fail();
    }
}

// After the handshake, the certificate it ended with must be the one the
// check saw and took: a second look, not the check itself.
void TlsSession::confirmPeer() {
    X509* certificate = SSL_get0_peer_certificate(ssl_.get());
    if (!certificate || SSL_version(ssl_.get()) != TLS1_3_VERSION || !seen_ || fingerprintOf(certificate) != *seen_ ||
        (expected_ && *expected_ != *seen_))
        fail();
    peer_ = *seen_;
}

void TlsSession::fail() {
    closed_ = true;
    if (refusedPeer_) {
        ERR_clear_error();
        throw TlsError(texts::kPeerNotPinned);
    }
    throw TlsError(texts::kHandshakeFailed + openSslReason());
}

std::string_view TlsSession::cipherSuite() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

TlsSession::KeyingMaterial TlsSession::keyingMaterial(std::string_view label) const {
    KeyingMaterial material{};
    require(established_ && SSL_export_keying_material(ssl_.get(), material.data(), material.size(), label.data(),
                                                       label.size(), nullptr, 0, 0) == 1,
            "keying material");
    return material;
}

TlsTransfer TlsSession::ended(std::size_t bytes) {
    closed_ = true;
    ERR_clear_error();
    return {bytes, TlsWait::None, true};
}

TlsTransfer TlsSession::writeEnded(std::size_t bytes) {
    writeFailed_ = true;
    ERR_clear_error();
    return {bytes, TlsWait::None, true};
}

TlsTransfer TlsSession::read(std::span<char> buffer) {
    if (closed_ || !established_) return {0, TlsWait::None, closed_};
    std::size_t got = 0;
    // One record at a time comes out of SSL_read: the loop gathers what has
    // arrived, so that the owner delivers one read buffer at a time.
    while (got < buffer.size()) {
        std::size_t read = 0;
        ERR_clear_error();
        const int done = SSL_read_ex(ssl_.get(), buffer.data() + got, buffer.size() - got, &read);
        if (done == 1) {
            got += read;
            continue;
        }
        switch (SSL_get_error(ssl_.get(), done)) {
            case SSL_ERROR_WANT_READ:
                return {got, TlsWait::Readable};
            case SSL_ERROR_WANT_WRITE:
                return {got, TlsWait::Writable};
            default:
                return ended(got);
        }
    }
    return {got, TlsWait::None};
}

TlsTransfer TlsSession::write(std::string_view bytes) {
    if (closed_ || writeFailed_ || !established_) return {0, TlsWait::None, closed_ || writeFailed_};
    std::size_t taken = 0;
    // With partial writes SSL_write returns once the socket is full, after
    // at least one record: the loop goes on until it says why it stopped.
    while (taken < bytes.size()) {
        std::size_t wrote = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_.get(), bytes.data() + taken, bytes.size() - taken, &wrote) == 1) {
            taken += wrote;
            continue;
        }
        switch (SSL_get_error(ssl_.get(), 0)) {
            case SSL_ERROR_WANT_WRITE:
                return {taken, TlsWait::Writable};
            case SSL_ERROR_WANT_READ:
                return {taken, TlsWait::Readable};
            default:
                return writeEnded(taken);
        }
    }
    return {taken, TlsWait::None};
}

// Records read ahead but not yet decrypted count too: the socket will not
// announce them again.
bool TlsSession::hasBufferedBytes() const { return SSL_has_pending(ssl_.get()) == 1; }

TlsWait TlsSession::shutdown() {
    if (closed_ || writeFailed_ || !established_) return TlsWait::None;
    ERR_clear_error();
    const int done = SSL_shutdown(ssl_.get());
    if (done >= 0) return TlsWait::None;  // our close_notify went; the peer's is not awaited
    switch (SSL_get_error(ssl_.get(), done)) {
        case SSL_ERROR_WANT_WRITE:
            return TlsWait::Writable;
        case SSL_ERROR_WANT_READ:
            return TlsWait::Readable;
        default:
            ended(0);
            return TlsWait::None;
    }
}

}  // namespace platform::tls
