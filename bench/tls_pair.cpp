// The least a file transfer over TLS 1.3 costs here: tcp_pair's exchange
// inside a TLS 1.3 session with AES-128-GCM (the fast mode's first choice),
// blocking calls, no event loop. The sender SSL_writes its size (8 bytes,
// big-endian) and the file in 256 KiB pieces read with pread (this kernel
// has no kTLS for sendfile); the receiver SSL_reads into one buffer and
// write()s each piece to its file, then answers one byte. Each side makes an
// Ed25519 key and a self-signed certificate at start, as an installation
// does once, and shows it; neither checks the other's (the fast mode checks
// a fingerprint, which costs nothing per byte).
//
// With --hash both sides also hash every byte with SHA-256, as the fast mode
// does: the sender sends the digest after the file, and the receiver answers
// 1 when it agrees, 2 when it differs.
//
//   tls_pair receive PORT OUT_FILE [--hash]
//   tls_pair send HOST PORT FILE [--hash]
//
// Prints as tcp_pair does: "READY", "ELAPSED <seconds>" (from the connect,
// handshake included, to the receiver's answer), "RUSAGE <user s> <sys s>
// <max resident KiB>".
//
// A FILE of "-" sends standard input and an OUT_FILE of "-" writes to
// standard output (a tar piped through, whose size is not known at the
// start): the size field is then all ones and the bytes follow in pieces,
// each after its length (4 bytes, big-endian), a length of 0 ending them.
// The receiver then prints its lines on standard error.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/pair_support.h"
#include "bench/stream_pair.h"
#include "transfer/unique_fd.h"

namespace {

using namespace bench;

constexpr std::uint64_t kStreamed = ~std::uint64_t{0};

// Where the READY/ELAPSED/RUSAGE lines go: standard error when standard
// output carries the received bytes.
FILE* report = stdout;

template <class T, void (*Free)(T*)>
struct Freeing {
    void operator()(T* object) const noexcept { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freeing<T, Free>>;
using Context = Owned<SSL_CTX, SSL_CTX_free>;
using Session = Owned<SSL, SSL_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;

// TLS 1.3 with AES-128-GCM alone, and a fresh self-signed Ed25519 identity.
Context makeContext() {
    Context context(SSL_CTX_new(TLS_method()));
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Certificate certificate(X509_new());
    if (!context || !key || !certificate) fail("OpenSSL");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tls_pair"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), nullptr) <= 0 ||
        SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context.get(), "TLS_AES_128_GCM_SHA256") != 1 ||
        SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
        fail("TLS settings");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

void tlsWrite(SSL* ssl, const char* data, std::size_t size) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, data, size, &written) != 1 || written != size) fail("SSL_write");
}

void tlsReadAll(SSL* ssl, char* data, std::size_t size) {
    while (size > 0) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, data, size, &got) != 1) fail("SSL_read");
        data += got;
        size -= got;
    }
}

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::uint32_t pieceLength(SSL* ssl) {
    std::array<char, 4> field{};
    tlsReadAll(ssl, field.data(), field.size());
    std::uint32_t value = 0;
    for (const char byte : field) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// The pieces of a streamed send, up to its piece of length 0; gives the
// bytes left then (none).
std::uint64_t receiveStreamed(SSL* ssl, int out, Hash& hash, std::vector<char>& piece) {
    for (std::uint32_t length = pieceLength(ssl); length != 0; length = pieceLength(ssl)) {
        if (length > piece.size()) piece.resize(length);
        tlsReadAll(ssl, piece.data(), length);
        hash.update(piece.data(), length);
        writeAll(out, piece.data(), length);
    }
    return 0;
}

// Sends what the descriptor gives until its end, each piece after its length.
void sendStreamed(SSL* ssl, int in, Hash& hash, std::vector<char>& piece) {
    for (;;) {
        const ssize_t got = ::read(in, piece.data() + 4, piece.size() - 4);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("read");
        auto length = static_cast<std::uint32_t>(got);
        for (int i = 3; i >= 0; --i, length >>= 8)
            piece[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
        hash.update(piece.data() + 4, static_cast<std::size_t>(got));
        tlsWrite(ssl, piece.data(), static_cast<std::size_t>(got) + 4);
        if (got == 0) return;
    }
}

int receive(int port, const char* outPath, bool hashing) {
    const Context context = makeContext();
    const UniqueFd listener = listenTcp(port);
    const bool toOutput = std::string_view(outPath) == "-";
    if (toOutput) report = stderr;
    const UniqueFd out(toOutput ? ::dup(STDOUT_FILENO)
                                : ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) fail(outPath);
    std::fputs("READY\n", report);
    std::fflush(report);

    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) fail("accept");
    noDelay(connection.get());
    const Session ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 || SSL_accept(ssl.get()) != 1) fail("handshake");
    std::array<char, 8> sizeField{};
    tlsReadAll(ssl.get(), sizeField.data(), sizeField.size());
    std::uint64_t left = fromBigEndian(sizeField);
    Hash hash(hashing);
    std::vector<char> piece(kPieceSize);
    if (left == kStreamed) left = receiveStreamed(ssl.get(), out.get(), hash, piece);
    while (left > 0) {
        const std::size_t wanted = left < piece.size() ? static_cast<std::size_t>(left) : piece.size();
        std::size_t got = 0;
        if (SSL_read_ex(ssl.get(), piece.data(), wanted, &got) != 1) fail("SSL_read");
        hash.update(piece.data(), got);
        writeAll(out.get(), piece.data(), got);
        left -= got;
    }
    char verdict = kAgreed;
    if (hash.on()) {
        Digest theirs{};
        tlsReadAll(ssl.get(), reinterpret_cast<char*>(theirs.data()), theirs.size());
        if (hash.finish() != theirs) verdict = kDiffers;
    }
    tlsWrite(ssl.get(), &verdict, 1);
    SSL_shutdown(ssl.get());
    printOwnUsage(report);
    return verdict == kAgreed ? 0 : 1;
}

int send(const char* host, int port, const char* path, bool hashing) {
    const Context context = makeContext();
    const bool fromInput = std::string_view(path) == "-";
    const UniqueFd in(fromInput ? ::dup(STDIN_FILENO) : ::open(path, O_RDONLY | O_CLOEXEC));
    if (!in) fail(path);
    struct stat info {};
    if (!fromInput && ::fstat(in.get(), &info) != 0) fail(path);
    const auto size = fromInput ? kStreamed : static_cast<std::uint64_t>(info.st_size);
    const sockaddr_in to = address(host, port);

    const auto start = Clock::now();
    const UniqueFd socket = connectTcp(to);
    noDelay(socket.get());
    const Session ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1 || SSL_connect(ssl.get()) != 1) fail("handshake");
    const auto sizeField = bigEndian(size);
    tlsWrite(ssl.get(), sizeField.data(), sizeField.size());
    Hash hash(hashing);
    std::vector<char> piece(kPieceSize);
    if (fromInput) sendStreamed(ssl.get(), in.get(), hash, piece);
    for (std::uint64_t offset = 0; !fromInput && offset < size;) {
        const std::size_t wanted = size - offset < piece.size() ? size - offset : piece.size();
        const ssize_t got = ::pread(in.get(), piece.data(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("read");
        hash.update(piece.data(), static_cast<std::size_t>(got));
        tlsWrite(ssl.get(), piece.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    if (hash.on()) {
        const Digest digest = hash.finish();
        tlsWrite(ssl.get(), reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    char verdict = 0;
    tlsReadAll(ssl.get(), &verdict, 1);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("ELAPSED %.6f\n", elapsed.count());
    std::printf("CIPHER %s\n", SSL_get_cipher_name(ssl.get()));
    printOwnUsage(report);
    if (verdict != kAgreed) {
        std::fputs("tls_pair: the receiver's digest differs\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // What OpenSSL says of a failed handshake or setting follows the failure's own line.
    failureDetails = [] { ERR_print_errors_fp(stderr); };
    return runPair(argc, argv, "usage: tls_pair receive PORT OUT_FILE|- [--hash] | send HOST PORT FILE|- [--hash]\n",
                   receive, send);
}
