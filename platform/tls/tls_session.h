// TLS 1.3 between two copies of ours, over a connected, non-blocking TCP
// socket that someone else owns, driven by that owner's event loop.
//
// Both sides present their installation's certificate (identity.h), the
// connecting side's too. Who the peer is comes from the handshake alone: the
// peer's certificate is checked inside it, and when the caller expects a
// pinned fingerprint, a peer with another one fails the handshake before any
// byte of ours is read or written under it. After the handshake the session
// tells the peer's fingerprint and keying material exported from it, which
// the short code (transfer/fast/short_code.h) binds.
//
// How it slides under TcpConnection: the connection keeps its socket and
// notifiers; after the TCP connect or accept it calls handshake() whenever
// the socket is ready in the way the last call asked for, and attaches its
// session once handshake() returns TlsWait::None. recv becomes read(),
// which fills the connection's read buffer from as many records as are
// there; send becomes write(), which keeps SSL_write's partial-write rule:
// `bytes` taken from the front, and after a wait the next call starts with
// the same bytes again (the connection's pending_ and sent_ already do so).
// sendFileRange reads one piece of the file into pending_ (no sendfile:
// this kernel has no kTLS) and lets write() take it. A wait for the other
// direction (TlsWait::Readable from write(), a key update) enables that
// notifier. read() may leave bytes inside the session, read ahead from the
// socket or decrypted, that the socket's notifier will not announce again:
// hasBufferedBytes() says to read again before waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/tls/identity.h"
#include "platform/tls/openssl_ptr.h"
#include "transfer/errors.h"

namespace platform::tls {

// The handshake failed: the peer is not the one pinned, or the connection
// does not carry TLS 1.3 from a copy of ours. The text is for the user.
class TlsError : public transfer::Exception {
public:
    using transfer::Exception::Exception;
};

enum class TlsRole { Connecting, Accepting };

// What a call waits for before it can go on: nothing (it is done), the
// socket readable, or the socket writable.
enum class TlsWait { None, Readable, Writable };

// What read() or write() did: the bytes it delivered or took, what it waits
// for to do more (never nothing when write() took less than all), and whether the connection has ended (the peer closed
// it, it broke, or a record was damaged: nothing more comes either way).
struct TlsTransfer {
    std::size_t bytes = 0;
    TlsWait wait = TlsWait::None;
    bool closed = false;
};

// The settings every session of this copy shares: TLS 1.3 alone, its cipher
// suites, and the installation's key and certificate.
class TlsContext {
public:
    explicit TlsContext(const Identity& identity);

    SSL_CTX* get() const noexcept { return context_.get(); }
    const Fingerprint& ownFingerprint() const noexcept { return own_; }

private:
    ContextPtr context_;
    Fingerprint own_;
};

class TlsSession {
public:
    // The label of the keying material that the short code binds.
    static constexpr std::string_view kCodeLabel = "EXPORTER-udpfiletransfer-code";
    static constexpr std::size_t kKeyingMaterialSize = 32;
    using KeyingMaterial = std::array<std::uint8_t, kKeyingMaterialSize>;

    // A session over `socket`, which must stay open while it lives. With
    // `expectedPeer`, the peer must show that fingerprint (a pinned peer);
    // without, any certificate is taken and its fingerprint told, for the
    // users to compare the short code.
    TlsSession(const TlsContext& context, int socket, TlsRole role, std::optional<Fingerprint> expectedPeer = {});
    // OpenSSL's callbacks find the session by its address: it stays where it is.
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Takes the handshake as far as the socket lets it: TlsWait::None once it
    // is done. Raises TlsError when it fails; the session is of no more use.
    TlsWait handshake();
    bool established() const noexcept { return established_; }

    // The peer's certificate's fingerprint, once established.
    const Fingerprint& peerFingerprint() const noexcept { return peer_; }
    // The fingerprint the peer showed, also when the handshake refused it
    // for not being the expected one (refusedPeer()), so that the user can be
    // told what changed.
    const std::optional<Fingerprint>& presentedFingerprint() const noexcept { return seen_; }
    bool refusedPeer() const noexcept { return refusedPeer_; }
    // The cipher suite agreed on ("TLS_AES_128_GCM_SHA256"), once established.
    std::string_view cipherSuite() const;
    // Keying material both ends derive alike from this handshake alone.
    KeyingMaterial keyingMaterial(std::string_view label = kCodeLabel) const;

    // Decrypts into `buffer` as much as has arrived, up to its size. Still
    // hands out what came before a failed write: a peer that hung up while
    // bytes came to it (its reset ends our writes) may have said why first.
    TlsTransfer read(std::span<char> buffer);
    // Encrypts and sends from the front of `bytes` as much as the socket takes.
    // After a wait, the next call must start with the bytes not taken. Once
    // one has failed, no more is written; reads go on.
    TlsTransfer write(std::string_view bytes);
    // Bytes taken from the socket that read() has not handed out yet.
    bool hasBufferedBytes() const;
    // Tells the peer that nothing more comes: TlsWait::None once said; the
    // owner then closes the socket.
    TlsWait shutdown();

private:
    // OpenSSL's verify callback: the peer's own certificate goes to acceptPeer.
    static int verifyCallback(int preverified, X509_STORE_CTX* store);
    bool acceptPeer(X509* certificate) noexcept;
    void confirmPeer();
    [[noreturn]] void fail();
    TlsTransfer ended(std::size_t bytes);
    TlsTransfer writeEnded(std::size_t bytes);

    SslPtr ssl_;
    std::optional<Fingerprint> expected_;
    std::optional<Fingerprint> seen_;  // what the handshake's check saw
    Fingerprint peer_{};
    bool refusedPeer_ = false;
    bool established_ = false;
    bool closed_ = false;       // nothing more is read or written
    bool writeFailed_ = false;  // nothing more is written
};

}  // namespace platform::tls
